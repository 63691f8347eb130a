/*
 * Lists the addresses in a driver's settings and finds out whether two listening places would
 * contend for one port. The kind of settings a DriverConfig holds decides which members are
 * listed, and ListenPlaces narrows them to those the driver binds, joined with their ports. Each
 * text is then judged against a host table the caller passes in, which DriverAddressTexts and
 * StoredListenAddresses supply the names for. SameListenPlace compares two places on that basis,
 * and both conflict checks rest on it, one within a configuration and one against the stored
 * drivers.
 */
#include "config/driver_addresses.h"

#include "common/text/text_convert.h"
#include "storage/key_storage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cwctype>
#include <optional>

namespace quillon {

namespace {

// What a listen address binds: an address, nothing (a text that gives none), or not known yet.
struct BoundAddress
{
    // Nothing and Unknown must stay apart: a place that binds nothing clashes with no other, while
    // an unknown one is still compared by its name and with the wildcard.
    enum class Kind
    {
        Address,
        Nothing,
        Unknown,
    };
    Kind kind = Kind::Unknown;
    in_addr_t address = 0;
};

// Drops the reason JudgeHost gives, as the comparisons need just the outcome; FirstUnusableAddress
// is where that reason gets reported.
BoundAddress Bind(const std::wstring& text, const Network::HostLookupTable* hosts)
{
    in_addr address{};
    std::wstring why;
    switch (Network::JudgeHost(text, hosts, address, why)) {
    case Network::HostResolution::Resolved:
        return {BoundAddress::Kind::Address, address.s_addr};
    case Network::HostResolution::Never:
        return {BoundAddress::Kind::Nothing, 0};
    case Network::HostResolution::NotNow:
        break;
    }
    return {};
}

// The kind is tested first because an unknown or unusable address also carries 0 and would pass
// for the wildcard.
bool IsWildcard(const BoundAddress& bound)
{
    return bound.kind == BoundAddress::Kind::Address && bound.address == htonl(INADDR_ANY);
}

// Host names are compared without letter case, and "host." is "host".
std::wstring NameKey(std::wstring_view text)
{
    // Takes off a single dot, so "Host.Example." and "host.example" share a key but "host.." keeps
    // one.
    if (!text.empty() && text.back() == L'.') {
        text.remove_suffix(1);
    }
    std::wstring key(text);
    // Folds ASCII letters only, so the key does not depend on how the locale treats other
    // characters.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](wchar_t c) { return c < 0x80 ? static_cast<wchar_t>(std::towlower(c)) : c; });
    return key;
}

// The place as a 409 names it: its configured text, and the address it binds when that is spelt
// otherwise ("localhost:50002 (127.0.0.1)").
std::wstring ShownPlace(const ListenPlace& place, const Network::HostLookupTable* hosts)
{
    std::wstring shown = place.address + L":" + std::to_wstring(place.port);
    const BoundAddress bound = Bind(place.address, hosts);
    if (bound.kind != BoundAddress::Kind::Address) {
        return shown;
    }
    char numeric[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = bound.address;
    if (inet_ntop(AF_INET, &address, numeric, sizeof(numeric)) != nullptr &&
        text::UTF8_UTF16(numeric) != place.address) {
        shown += L" (" + text::UTF8_UTF16(numeric) + L")";
    }
    return shown;
}

void AddAddress(std::vector<DriverAddress>& out, const wchar_t* member, const std::wstring& text)
{
    if (!text.empty()) {
        out.push_back({member, text});
    }
}

}  // namespace

// The order of the list counts: FirstUnusableAddress reports the earliest entry that fails. An
// unset optional is turned into an empty text, which AddAddress leaves out.
std::vector<DriverAddress> DriverAddresses(const RtpProxyDriverInfo& settings)
{
    std::vector<DriverAddress> out;
    AddAddress(out, L"Remote.ListenRtpAddress", settings.ListenRtpAddress);
    AddAddress(out, L"Remote.ListenRtpAddress2", settings.ListenRtpAddress2.value_or(std::wstring()));
    AddAddress(out, L"Remote.RemoteRtpAddress", settings.RemoteRtpAddress);
    AddAddress(out, L"Remote.RemoteRtpAddress2", settings.RemoteRtpAddress2.value_or(std::wstring()));
    return out;
}

std::vector<DriverAddress> DriverAddresses(const VelorumDriverInfo& settings)
{
    std::vector<DriverAddress> out;
    AddAddress(out, L"ServerConnectionInfo.SelfIpAddr1", settings.SelfIpAddr1);
    AddAddress(out, L"ServerConnectionInfo.SelfIpAddr2", settings.SelfIpAddr2);
    AddAddress(out, L"ServerConnectionInfo.ServerIpAddrA1", settings.ServerIpAddrA1);
    AddAddress(out, L"ServerConnectionInfo.ServerIpAddrA2", settings.ServerIpAddrA2);
    AddAddress(out, L"ServerConnectionInfo.ServerIpAddrB1", settings.ServerIpAddrB1);
    AddAddress(out, L"ServerConnectionInfo.ServerIpAddrB2", settings.ServerIpAddrB2);
    return out;
}

// Settings of any other kind give an empty list, which the callers here treat as nothing to check.
std::vector<DriverAddress> DriverAddresses(const DriverConfig& config)
{
    if (const auto* proxy = config.GetIf<RtpProxyDriverInfo>()) {
        return DriverAddresses(*proxy);
    }
    if (const auto* link = config.GetIf<VelorumDriverInfo>()) {
        return DriverAddresses(*link);
    }
    return {};
}

std::vector<std::wstring> DriverAddressTexts(const DriverConfig& config)
{
    std::vector<std::wstring> texts;
    for (const DriverAddress& address : DriverAddresses(config)) {
        texts.push_back(address.text);
    }
    return texts;
}

std::pair<std::wstring, std::wstring> FirstUnusableAddress(const std::vector<DriverAddress>& addresses,
                                                           const Network::HostLookupTable* hosts)
{
    for (const DriverAddress& address : addresses) {
        in_addr resolved{};
        std::wstring why;
        if (Network::JudgeHost(address.text, hosts, resolved, why) == Network::HostResolution::Never) {
            return {address.member, why};
        }
    }
    return {};
}

// Remote addresses are left out, since the driver sends to them and binds no socket there.
std::vector<ListenPlace> ListenPlaces(const DriverConfig& config)
{
    std::vector<ListenPlace> out;
    const auto add = [&out](const wchar_t* member, const std::wstring& address, uint32_t port) {
        if (!address.empty() && port != 0) {
            out.push_back({member, address, port});
        }
    };
    if (const auto* proxy = config.GetIf<RtpProxyDriverInfo>()) {
        add(L"Remote.ListenRtpAddress", proxy->ListenRtpAddress, proxy->ListenRtpPort);
        // Without a second address there is no second place, even if a second port is set. A
        // second port set to 0 is not replaced by the first, so add drops that place.
        if (proxy->ListenRtpAddress2) {
            // A second port left unset means the first, as the driver binds it.
            add(L"Remote.ListenRtpAddress2", *proxy->ListenRtpAddress2,
                proxy->ListenRtpPort2.value_or(proxy->ListenRtpPort));
        }
    } else if (const auto* link = config.GetIf<VelorumDriverInfo>()) {
        // Both addresses share the one RTP port, so a link with the same address in both members
        // has two equal places, which CheckOwnListenPlaces refuses.
        add(L"ServerConnectionInfo.SelfIpAddr1", link->SelfIpAddr1, link->SelfRtpPort);
        add(L"ServerConnectionInfo.SelfIpAddr2", link->SelfIpAddr2, link->SelfRtpPort);
    }
    return out;
}

std::vector<std::wstring> StoredListenAddresses(const Storage::IKeyStorage& storage, const std::wstring& id)
{
    std::vector<std::wstring> texts;
    storage.EnumerateValues<DriverConfigValue>(
        [&](const std::wstring& key, const DriverConfigValue::ConstPtr& value) {
            if (key != id) {
                for (const ListenPlace& place : ListenPlaces(*value)) {
                    // Compares the exact texts and ignores ports, as a lookup needs just the
                    // address. "Host" and "host" both stay in the list.
                    if (std::find(texts.begin(), texts.end(), place.address) == texts.end()) {
                        texts.push_back(place.address);
                    }
                }
            }
            return true;
        });
    return texts;
}

// The tests build on each other, from the port through the special cases to plain equality, so
// their order must be kept.
bool SameListenPlace(const ListenPlace& a, const ListenPlace& b, const Network::HostLookupTable* hosts)
{
    if (a.port != b.port) {
        return false;
    }
    const BoundAddress first = Bind(a.address, hosts);
    const BoundAddress second = Bind(b.address, hosts);
    if (first.kind == BoundAddress::Kind::Nothing || second.kind == BoundAddress::Kind::Nothing) {
        return false;
    }
    if (IsWildcard(first) || IsWildcard(second)) {
        return true;
    }
    if (first.kind == BoundAddress::Kind::Address && second.kind == BoundAddress::Kind::Address) {
        return first.address == second.address;
    }
    // A name whose address is not known yet: only the same name is surely the same place.
    return NameKey(a.address) == NameKey(b.address);
}

ErrInfo CheckOwnListenPlaces(const DriverConfig& config, const Network::HostLookupTable* hosts)
{
    ErrInfo result("CheckOwnListenPlaces", __FILE__, __LINE__);
    const std::vector<ListenPlace> places = ListenPlaces(config);
    // Starting at 1 compares each pair once and skips the loop for fewer than two places. The
    // later member is the one the error blames.
    for (size_t later = 1; later < places.size(); ++later) {
        for (size_t earlier = 0; earlier < later; ++earlier) {
            if (SameListenPlace(places[earlier], places[later], hosts)) {
                return result.GenericError(
                    409, L"\"" + places[later].member + L"\": " + ShownPlace(places[later], hosts) +
                             L" is where \"" + places[earlier].member + L"\" (" +
                             ShownPlace(places[earlier], hosts) +
                             L") already listens: the driver's second socket could never bind there");
            }
        }
    }
    return result;
}

ErrInfo CheckListenConflict(const Storage::IKeyStorage& storage, const DriverConfig& config,
                            const Network::HostLookupTable* hosts)
{
    ErrInfo result("CheckListenConflict", __FILE__, __LINE__);
    const std::vector<ListenPlace> wanted = ListenPlaces(config);
    // With no place to listen at there can be no conflict, so the stored drivers are not walked.
    if (wanted.empty()) {
        return result;
    }
    storage.EnumerateValues<DriverConfigValue>(
        [&](const std::wstring& key, const DriverConfigValue::ConstPtr& other) {
            // The driver's own stored record is passed over, or saving it again with its ports
            // unchanged would conflict with itself.
            if (key == config.DriverId) {
                return true;
            }
            for (const ListenPlace& held : ListenPlaces(*other)) {
                for (const ListenPlace& place : wanted) {
                    if (SameListenPlace(place, held, hosts)) {
                        // Fills the result captured by reference, which is returned after the
                        // walk. Returning false then ends the walk, so the first conflict found is
                        // the one reported.
                        result.GenericError(409, L"Driver \"" + key + L"\" already listens on " +
                                                     ShownPlace(held, hosts));
                        return false;
                    }
                }
            }
            return true;
        });
    return result;
}

}  // namespace quillon
