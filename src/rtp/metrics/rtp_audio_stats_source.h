#pragma once

#include <sstream>

namespace Network {

// A component of the RTP I/O that reports its statistics as text, for the periodic statistics record of
// its owner.
class IRtpAudioStatsSource
{
public:
    virtual ~IRtpAudioStatsSource() = default;

    // Appends the component's statistics; true when something was worth reporting.
    virtual bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) = 0;
};

}  // namespace Network
