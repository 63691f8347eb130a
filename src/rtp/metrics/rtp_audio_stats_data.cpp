/*
 * Shared part of the metric sets: it sends the text a set's CollectStatistics builds to the
 * process log as one record, logs exceptions, and clears lists of metrics.
 */
#include "rtp/metrics/rtp_audio_stats_data.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "runtime/metrics/metric.h"

namespace Network {

IRtpAudioStatsData::IRtpAudioStatsData(metrics::Registry& registry, std::string componentId)
    : _registry(registry), _componentLabel(metrics::CompId, std::move(componentId))
{}

void IRtpAudioStatsData::ToLog(const std::wstring&)
{
    std::wostringstream out;
    CollectStatistics(out);
    // str() on the moved stream hands over its text instead of copying it, so out must not be read
    // after this line.
    Environment()->DebugLog()->LogRecord(std::move(out).str());
}

std::wstring IRtpAudioStatsData::LogLineBreak()
{
    return Environment()->DebugLog()->lineBreak;
}

void IRtpAudioStatsData::LogException(const wchar_t* format, const std::exception& error)
{
    Environment()->DebugLog()->LogRecord(wstring_format(format, text::UTF8_UTF16(error.what())), 0);
}

void IRtpAudioStatsData::ClearMetrics(std::initializer_list<metrics::Metric*> list)
{
    for (metrics::Metric* metric : list) {
        if (metric) {
            metric->Clear();
        }
    }
}

}  // namespace Network
