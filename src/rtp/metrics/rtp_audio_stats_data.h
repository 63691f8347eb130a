#pragma once

#include "runtime/metrics/family.h"

#include <exception>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

namespace Network {

// Base of every RTP metric set. A set owns no metric: its families and metrics live in the registry,
// which must outlive the set, and stay there after the set is gone; the next set with equal constant
// labels finds them again and clears them.
class IRtpAudioStatsData
{
public:
    virtual ~IRtpAudioStatsData() = default;
    IRtpAudioStatsData(const IRtpAudioStatsData&) = delete;
    IRtpAudioStatsData& operator=(const IRtpAudioStatsData&) = delete;

    // Clears the set's metrics.
    virtual void Reset() = 0;
    // Makes the set's metrics in its families; the constructor calls it once.
    virtual void InitMetrics() = 0;
    // Writes what CollectStatistics produces as one plain record to the process log, even when empty.
    // The set's text carries its own name; the argument is not written.
    virtual void ToLog(const std::wstring& name);
    // Appends the set's statistics text; true when the set has something to report.
    virtual bool CollectStatistics(std::wostringstream& out) = 0;

    // ("comp_id", the value the set was made with). Kept for the owner; it is not put on the metrics.
    const std::pair<std::string, std::string>& GetComponentLabel() const { return _componentLabel; }

protected:
    IRtpAudioStatsData(metrics::Registry& registry, std::string componentId);

    // The separator the process log puts between the lines of one record.
    static std::wstring LogLineBreak();
    // A level-0 record from a format holding one %ls, which receives the exception's text.
    static void LogException(const wchar_t* format, const std::exception& error);
    // Clears each metric that was made; null ones are skipped.
    static void ClearMetrics(std::initializer_list<metrics::Metric*> list);

    metrics::Registry& _registry;

private:
    const std::pair<std::string, std::string> _componentLabel;
};

}  // namespace Network
