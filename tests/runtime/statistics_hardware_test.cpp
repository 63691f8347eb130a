/*
 * Checks the meter that derives CPU load, memory and handle counts of a process from /proc data.
 * Most tests give it a Source with a fixture folder, a process id, a function returning hand-set
 * times and a page size, so the expected figures can be worked out exactly. The times live in the
 * global g_times, which has to be set before a meter is made and again before each CPU sample.
 * Failures to read go through an error state that limits the log to one record per minute.
 */
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "runtime/statistics/hardware_computation.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

using file_fixtures::TempFolder;

namespace {

// ctest names the fixture folder; the fallback serves a run from the repository root.
const std::string kProc = [] {
    // getenv gives null when the variable is unset, and a std::string must not be built from null.
    const char* fixtures = std::getenv("QUILLON_TEST_FIXTURES");
    return std::string(fixtures ? fixtures : "tests/runtime/fixtures") + "/proc";
}();

// Process times that the tests set by hand.
HardwareComputation::ProcessTimes g_times;
// Reads the global at each call, so a test can change the times between two samples of the same
// meter.
HardwareComputation::ProcessTimes FakeTimes()
{
    return g_times;
}

// The first sample is measured against these starting times, so they are set before the meter is
// built.
HardwareComputation MakeMeter(const std::string& pid)
{
    g_times = {1000, 0, 0};
    return HardwareComputation(HardwareComputation::Source{kProc, pid, &FakeTimes, 4096});
}

}  // namespace

TEST(HardwareComputation, CpuLoadOverACountingPeriod)
{
    HardwareComputation meter = MakeMeter("4242");
    EXPECT_EQ(meter.GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");

    g_times = {1100, 5, 5};  // 10 ticks of 100
    meter.CalculateCPU();
    EXPECT_EQ(meter.CurrentCpu(), 10.0);
    // The total grew by 100 and the process's two times together from 10 to 110, hence 100 %.
    g_times = {1200, 45, 65};  // 100 of 100
    meter.CalculateCPU();
    g_times = {1200, 50, 70};  // within the same tick: the current value stays, but still a sample
    meter.CalculateCPU();
    EXPECT_EQ(meter.CurrentCpu(), 100.0);
    EXPECT_EQ(meter.MinCpu(), 10.0);
    EXPECT_EQ(meter.MaxCpu(), 100.0);
    // Three samples count, the one within the same tick included: (10 + 100 + 100) / 3 = 70.
    EXPECT_EQ(meter.AverageCpu(), 70.0);
    EXPECT_EQ(meter.GetCpuLogRecord(), L"STATISTICS: CPU: avg = 70.0 %, min = 10.0 %, max = 100.0 %");

    meter.RestartCounting();
    EXPECT_EQ(meter.GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");
    EXPECT_EQ(meter.AverageCpu(), 70.0);  // kept until the next sample

    // The process's times still add up to 120, so the load is 0. The sample within the tick
    // therefore moved the baseline too: measured from 110, the load would be 10 %.
    g_times = {1300, 50, 70};
    meter.CalculateCPU();
    meter.CalculateCpuMinMaxAverage(0.0);
    EXPECT_EQ(meter.MinCpu(), 0.0);
    // The maximum starts a period at the smallest positive normal double, and a load of 0.0 does
    // not exceed that. It still prints as 0.0 and converts to 0.
    EXPECT_EQ(meter.MaxCpu(), std::numeric_limits<double>::min());
    EXPECT_EQ(static_cast<unsigned>(meter.MaxCpu()), 0u);
    EXPECT_EQ(meter.GetCpuLogRecord(), L"STATISTICS: CPU: avg = 0.0 %, min = 0.0 %, max = 0.0 %");
}

TEST(HardwareComputation, MemoryAndHandlesFromProcFiles)
{
    HardwareComputation meter = MakeMeter("4242");
    meter.CalculateMem();
    // With pages of 4 kB, 2000 pages make 8000 kB; the private part is the total less the shared
    // part.
    EXPECT_EQ(meter.CurrentTotalMemory(), 8000u);
    EXPECT_EQ(meter.CurrentSharedMemory(), 2000u);
    EXPECT_EQ(meter.CurrentPrivateMemory(), 6000u);
    EXPECT_EQ(meter.GetMemoryLogRecord(),
              L"STATISTICS: Memory: total = 8000 kB, shared = 2000 kB, private = 6000 kB");

    meter.ReadHandles();
    EXPECT_EQ(meter.GetHandlesLogRecord(), L"STATISTICS: PID 4242 Handles: 3");
    EXPECT_TRUE(meter.IsOk());
}

TEST(HardwareComputation, ReadsItsOwnProcess)
{
    auto meter = CreateHardwareComputation();
    meter->Calculate();
    meter->ReadHandles();
    // The figures of the running test process vary, so only their presence is checked.
    EXPECT_GT(meter->CurrentTotalMemory(), 0u);
    EXPECT_NE(meter->GetHandlesLogRecord().find(L" Handles: "), std::wstring::npos);
}

TEST(HardwareComputation, BadStatmFilesKeepTheFigures)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    // A null error marks a file that is accepted; otherwise it is the start of the expected log
    // text. The total is in kB, so 200 stands for 50 pages.
    const struct
    {
        const char* pid;
        const wchar_t* error;
        unsigned total;
    } cases[] = {
        {"4243", nullptr, 200},  // two fields update the total only
        {"4244", L"Error parsing file: ", 0},
        {"4245", L"Error parsing file: ", 0},
        {"4999", L"Error reading file: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        // A new meter for each case starts with its own error state and zero figures. With a
        // shared one, the second failure within the pinned minute would be silenced.
        HardwareComputation meter = MakeMeter(c.pid);
        meter.CalculateMem();
        EXPECT_EQ(meter.CurrentTotalMemory(), c.total);
        EXPECT_EQ(meter.CurrentSharedMemory(), 0u);
        EXPECT_EQ(meter.IsOk(), c.error == nullptr);
        if (c.error) {
            const std::wstring path = text::UTF8_UTF16(kProc + "/" + c.pid + "/statm");
            EXPECT_EQ(log.TakeContaining(c.error + path).size(), 1u);
        }
    }
}

TEST(HardwareComputation, MissingStatmReportsOncePerMinuteAndKeepsTheFigures)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    // Works on a copy, so that the file can be deleted without touching the fixtures.
    TempFolder proc;
    std::filesystem::create_directory(proc / "4242");
    std::filesystem::copy_file(kProc + "/4242/statm", proc / "4242/statm");
    g_times = {1000, 0, 0};
    HardwareComputation meter(HardwareComputation::Source{proc.Path(), "4242", &FakeTimes, 4096});
    meter.CalculateMem();
    ASSERT_EQ(meter.CurrentTotalMemory(), 8000u);

    // The file goes away.
    std::filesystem::remove(proc / "4242/statm");
    // Two failures a minute make six in all. The first of each minute is reported, so the counts
    // in the records are 1, 3 and 5.
    for (int minute = 0; minute < 3; ++minute) {
        meter.CalculateMem();
        meter.CalculateMem();  // a repeat within the minute is silenced
        clock.Advance(kMinute);
    }
    const auto records = log.TakeContaining(L"ErrState: ");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find(L"Error reading file: " + proc.Wide("4242/statm")), std::wstring::npos);
    EXPECT_NE(records[0].find(L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1"),
              std::wstring::npos);
    EXPECT_NE(records[1].find(L"ErrState: Error->Error, Info='HardwareComputation: ', ErrCount = 3"),
              std::wstring::npos);
    EXPECT_NE(records[2].find(L"ErrState: Error->Error, Info='HardwareComputation: ', ErrCount = 5"),
              std::wstring::npos);
    EXPECT_EQ(meter.CurrentTotalMemory(), 8000u);
    EXPECT_EQ(meter.CurrentPrivateMemory(), 6000u);

    // A descriptor folder that cannot be listed keeps the count, reported the same way.
    meter.ReadHandles();
    // This meter has not listed a descriptor folder before, so the count it keeps is the initial
    // 0.
    EXPECT_EQ(meter.GetHandlesLogRecord(), L"STATISTICS: PID 4242 Handles: 0");
}
