#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace statistics {

// The text of a snapshot that writes itself with ToStream.
template <typename Snapshot> std::wstring SnapshotText(const Snapshot& snapshot)
{
    std::wostringstream out;
    snapshot.ToStream(out);
    return out.str();
}

// Writes the text as one plain record to the process log.
void LogPlainRecord(std::wstring text);

// The reporting operations of a running statistic, built on its ReadStatData and Clear: each report
// takes a snapshot and restarts the period in one step.
template <typename Derived> class SnapshotReports
{
public:
    auto GetStatData(bool reset)
    {
        auto data = Self().ReadStatData();
        if (reset) {
            Self().Clear();
        }
        return data;
    }
    std::wostream& StatDataToStream(std::wostream& out) { return GetStatData(true).ToStream(out); }
    std::wstring StatDataToString() { return GetStatData(true).ToString(); }
    void Log() { GetStatData(true).ToLog(); }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace statistics
