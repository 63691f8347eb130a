// Helpers of the stretch buffer tests: the process log's records of one buffer, and its fill statistic.
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/value_stat.h"
#include "runtime/test_support.h"

#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace stretch_test {

// Samples counting up by one from first.
inline std::vector<float> FloatRamp(size_t floats, float first = 1.0f)
{
    std::vector<float> v(floats);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// An expected error's text, "<ok>" for none; the error is silenced so that it is not logged as unhandled.
inline std::wstring ErrorText(ErrInfo err)
{
    err.Silent();
    return err.IsOk() ? std::wstring(L"<ok>") : err.GetErrorStr();
}

// The records that reach the process log while it lives, at every level; restores the level at the end.
class LogRecords
{
public:
    LogRecords() : _log(Environment()->DebugLog()), _level(_log->GetLogLevel()), _collector(*_log)
    {
        _log->SetLogLevel(5);
    }
    ~LogRecords() { _log->SetLogLevel(_level); }
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    // (level, text) of the records that start with the prefix, in order.
    std::vector<std::pair<int, std::wstring>> Starting(const std::wstring& prefix)
    {
        std::vector<std::pair<int, std::wstring>> found;
        for (const auto& item : _collector.Items()) {
            if (item.text.compare(0, prefix.size(), prefix) == 0) {
                found.emplace_back(item.level, item.text);
            }
        }
        return found;
    }

private:
    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    int _level;
    testing_support::Collector _collector;
};

// The fill statistic a buffer made with these constant labels keeps in the registry, or null.
inline metrics::ValueStat<double>* BufferSizeStat(metrics::Registry& registry, const metrics::Labels& labels)
{
    auto& family = registry.AddFamily<metrics::ValueStat<double>>("buffer_size", "", labels);
    return static_cast<metrics::ValueStat<double>*>(
        family.Find({{metrics::LabelBufferSize.first, metrics::LabelBufferSize.second}}));
}

}  // namespace stretch_test
