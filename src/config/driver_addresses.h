#pragma once

#include "common/err_info.h"
#include "config/driver_config.h"
#include "net/host_lookup.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Storage {
class IKeyStorage;
}

namespace quillon {

// One address member of a driver's settings: its path in the stored form and its text.
struct DriverAddress
{
    std::wstring member;  // "Remote.ListenRtpAddress"
    std::wstring text;
};

// The addresses a driver binds or sends to, as set (an optional one left empty is none): an RTP proxy's
// listen and remote addresses and their second pairs, a server link's own two and its servers' four.
std::vector<DriverAddress> DriverAddresses(const RtpProxyDriverInfo& settings);
std::vector<DriverAddress> DriverAddresses(const VelorumDriverInfo& settings);
std::vector<DriverAddress> DriverAddresses(const DriverConfig& config);
// Their texts, for a lookup made beforehand (Network::LookUpHosts).
std::vector<std::wstring> DriverAddressTexts(const DriverConfig& config);

// The first address no socket could ever take: its member and what is wrong with it; an empty member when
// there is none. A name is judged by the table (Network::JudgeHost); one the table lacks, or that the
// resolver could not answer for now, passes: it may resolve by the time the driver opens its sockets.
std::pair<std::wstring, std::wstring> FirstUnusableAddress(const std::vector<DriverAddress>& addresses,
                                                           const Network::HostLookupTable* hosts);

// One place a driver receives RTP at: an RTP proxy's listen addresses, a server link's own addresses on
// its RTP port. A port of 0 or an empty address listens nowhere.
struct ListenPlace
{
    std::wstring member;   // the address member: "Remote.ListenRtpAddress2"
    std::wstring address;  // as configured
    uint32_t port = 0;
};

std::vector<ListenPlace> ListenPlaces(const DriverConfig& config);
// The listen addresses of every stored driver but `id`, each once: what a conflict check looks up first.
// Brain thread.
std::vector<std::wstring> StoredListenAddresses(const Storage::IKeyStorage& storage, const std::wstring& id);

// Whether a socket bound at one place keeps one from binding at the other: the same port on the same
// address, or on any address when either binds "0.0.0.0". An address is taken as the sockets resolve it
// ("127.1", "2130706433", and a name by the table, are 127.0.0.1); one that gives none binds nothing. A
// name whose address is not known (not looked up, or no name server answered) is compared by its text,
// letter case and a final dot aside; it clashes with the wildcard on its port too.
bool SameListenPlace(const ListenPlace& a, const ListenPlace& b, const Network::HostLookupTable* hosts);

// A 409 when two of the configuration's own places are the same place: its second socket would never
// bind. OK when there are none.
ErrInfo CheckOwnListenPlaces(const DriverConfig& config, const Network::HostLookupTable* hosts);

// A 409 naming the holder when the configuration would listen where another stored driver listens: the
// one started first would hold the port and the other never receive. A PUT of a driver that keeps its own
// place is no conflict. OK when there is none.
ErrInfo CheckListenConflict(const Storage::IKeyStorage& storage, const DriverConfig& config,
                            const Network::HostLookupTable* hosts);

}  // namespace quillon
