#pragma once

#include "peer/redundancy_types.h"

#include <string>

namespace quillon {

// The prefix of the server-link driver's TCP audio pipes.
inline constexpr wchar_t VelorumDriverTcpAudioPipePrefix[] = L"VelorumDriverTcpAudio";

}  // namespace quillon

// The ids of the in-process packet pipes that carry RTP audio over the JSON/TCP links. The client sends
// on one pipe per server and receives on one pipe shared by both; the server ends use the same ids.
namespace Network {

// prefix + ".to_tcp." + "A" or "B".
std::wstring GetClientSendPipeId(const std::wstring& prefix, Redundancy::RedundancyRole role);
// prefix + ".from_tcp".
std::wstring GetClientRecvPipeId(const std::wstring& prefix);
// prefix + ".to_tcp".
std::wstring GetServerSendPipeId(const std::wstring& prefix);
// prefix + ".from_tcp".
std::wstring GetServerRecvPipeId(const std::wstring& prefix);

}  // namespace Network
