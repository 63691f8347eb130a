// src/net/host_lookup.h
#pragma once

#include "net/sock_addr.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Network {

// What one host text came to, as ResolveIPv4Host judges it.
struct HostLookupResult
{
    HostResolution resolution = HostResolution::NotNow;
    in_addr address{};  // when Resolved
    std::wstring why;   // when not Resolved
};

// Host texts with what they came to. A name may take the resolver seconds (a name server that does not
// answer: its timeout times its attempts times the servers), so a table is filled where waiting is
// harmless and handed to those that must not wait.
using HostLookupTable = std::map<std::wstring, HostLookupResult, std::less<>>;

// The names among the texts, each once: the texts only a lookup can judge.
std::vector<std::wstring> HostNamesOf(const std::vector<std::wstring>& hosts);

// Looks each text up with ResolveIPv4Host, one after another: blocks for as long as the resolver takes.
// Never on a thread others wait for.
HostLookupTable LookUpHosts(const std::vector<std::wstring>& hosts);

// Answers of earlier lookups, kept for a while, for a caller that looks the same names up again and again
// (the names other drivers listen on, at every change): a name whose name server does not answer holds the
// caller that asks first for a bounded time, and no caller while that lookup is under way. Thread-safe.
class HostLookupCache
{
public:
    explicit HostLookupCache(std::chrono::milliseconds keep);
    ~HostLookupCache();
    HostLookupCache(const HostLookupCache&) = delete;
    HostLookupCache& operator=(const HostLookupCache&) = delete;

    // The answers known for the names; a name without one younger than `keep` is looked up, and waited for
    // up to `limit`; a name whose lookup an earlier call began and that has not answered is left out at
    // once. What is left out is for the caller to compare by its text.
    HostLookupTable LookUp(const std::vector<std::wstring>& hosts, std::chrono::milliseconds limit);
    // Answers found elsewhere (a lookup of the caller's own).
    void Remember(const HostLookupTable& table);

private:
    struct State;
    std::shared_ptr<State> _state;  // shared with the lookups under way
};

// The verdict on a host text without waiting: an address or a text that can never be one by its text
// alone, a name by the table; a name the table lacks comes out NotNow ("... is not looked up yet").
HostResolution JudgeHost(std::wstring_view host, const HostLookupTable* table, in_addr& address,
                         std::wstring& why);

// The host text as a socket takes it with no lookup of its own: an address, or a name replaced by the
// address the table gives it, written as four numbers ("192.0.2.1"). Resolved then; otherwise the verdict
// of JudgeHost, with why, and the text as it was.
HostResolution ReplaceNameByAddress(std::wstring& host, const HostLookupTable* table, std::wstring& why);

// Looks the texts up as LookUpHosts does, on lookup threads of its own, and calls done once with every
// text's result. done runs on a lookup thread, or on the calling thread before
// this returns when no text needs a name server; it may run after the caller has gone, so it holds what
// it uses. A lookup under way cannot be called back: a caller that no longer wants it lets done do
// nothing.
void LookUpHostsAsync(const std::vector<std::wstring>& hosts, std::function<void(HostLookupTable)> done);

}  // namespace Network
