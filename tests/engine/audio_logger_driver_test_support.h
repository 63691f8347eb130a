#pragma once

// Recording drivers over a test brain, a worker of their own and a clock the test sets.
#include "config/abonent_service_events.h"
#include "engine/audio_logger_driver.h"
#include "engine_test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace recording_test {

using namespace engine_test;
using quillon::LoggingDriverInfo;

namespace fsys = std::filesystem;

// The loggers' clock and failure reports, shared with every logger of a driver.
struct LoggerClock
{
    std::mutex mutex;
    DateTime::UnpackedValue now;
    std::vector<std::wstring> reports;

    LoggerClock() { Set(10, 0, 0); }

    media::AudioLoggerSeams Seams()
    {
        media::AudioLoggerSeams seams;
        seams.clock = [this](bool) {
            std::lock_guard lock(mutex);
            return now;
        };
        seams.report = [this](const std::wstring& text) {
            std::lock_guard lock(mutex);
            reports.push_back(text);
        };
        return seams;
    }
    void Set(unsigned hour, unsigned minute, unsigned second)
    {
        std::lock_guard lock(mutex);
        now = DateTime::UnpackedValue();
        now.year = 2026;
        now.month = 12;
        now.day = 14;
        now.hour = static_cast<uint16_t>(hour);
        now.minute = static_cast<uint16_t>(minute);
        now.second = static_cast<uint16_t>(second);
    }
    std::vector<std::wstring> Reports()
    {
        std::lock_guard lock(mutex);
        return reports;
    }
};

// A subscriber's settings recording into parent.
inline LoggingDriverInfo Subscriber(const std::wstring& consumer, const std::wstring& parent,
                                    const media::AudioFormat& format, bool active = true)
{
    LoggingDriverInfo info;
    info.ConsumerId = consumer;
    info.ParentPath = parent;
    info.Format = format;
    info.Active = active;
    info.LocalTime = false;
    return info;
}

inline quillon::AbonentSetup SetupOf(const LoggingDriverInfo& settings)
{
    quillon::AbonentSetup setup(ServiceType::Logging);
    setup.ConsumerId = settings.ConsumerId;
    *setup.Settings.GetIf<LoggingDriverInfo>() = settings;
    return setup;
}

// Every regular file below the folder, sorted.
inline std::vector<fsys::path> FilesBelow(const fsys::path& folder)
{
    std::vector<fsys::path> out;
    if (!fsys::exists(folder)) {
        return out;
    }
    for (const auto& entry : fsys::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether sorted files are one recording made on the wall clock: one file, or two when the clock passed
// a five-minute mark meanwhile (a new file starts there, named after its time).
inline bool OneWallClockRecording(const std::vector<fsys::path>& files)
{
    if (files.size() != 2) {
        return files.size() == 1;
    }
    unsigned hour = 0, minute = 0, second = 0;
    return std::sscanf(files[1].stem().string().c_str(), "%u-%u-%u", &hour, &minute, &second) == 3 &&
           minute % 5 == 0;
}

// A recording driver "Rec" of 48 kHz float channels, one per subscriber, on an unstarted brain (its
// events and notifications run on the calling thread) with a fake clock for the loggers.
struct RecRig
{
    explicit RecRig(unsigned channels = 2, unsigned rate = 48000)
    {
        info.root_path = (fsys::path(temp.Wide()) / "brain").wstring();
        fsys::create_directories(info.root_path);
        fsys::create_directories(Recordings());
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        worker = std::make_shared<os::BackgroundWorker>(L"RecTest");
        worker->StartThreads(2);
        config = quillon::DriverConfig(quillon::DriverInfoVar(ServiceType::Logging));
        config.SetDriverId(L"Rec");
        auto* rec = config.GetIf<LoggingDriverInfo>();
        rec->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, rate, channels);
        rec->AudioFrameLength = 10;
        brain->GetKeyStorage()->SetValue(L"Rec", quillon::DriverConfigValue::CreateNewValue(config), nullptr);
    }
    ~RecRig()
    {
        driver.reset();
        worker->StopThreads();
        brain->Stop();
    }

    fsys::path Recordings() const { return fsys::path(temp.Wide()) / "rec"; }
    std::wstring Parent() const { return Recordings().wstring(); }

    quillon::AudioLoggerDriver& Make()
    {
        driver = std::make_unique<quillon::AudioLoggerDriver>(*brain, worker, clock.Seams());
        EXPECT_TRUE(driver->Init(config).IsOk());
        EXPECT_TRUE(driver->Start().IsOk());
        return *driver;
    }

    std::shared_ptr<quillon::AbonentServiceAudioLogger> Service(size_t index) const
    {
        return std::dynamic_pointer_cast<quillon::AbonentServiceAudioLogger>(driver->GetService(index));
    }

    void Event9(std::vector<quillon::AbonentSetup> setups)
    {
        brain->FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(L"Rec", std::move(setups)));
    }
    void Event10() { brain->FireSyncEvent(std::make_shared<Sync::QuillonResetAbonentServicesEvent>(L"Rec")); }

    // Pushes frames of interleaved float audio whose channel c holds value(c, frame), in 10 ms blocks.
    template <typename Value> void Push(size_t frames, Value value)
    {
        const auto* rec = config.GetIf<LoggingDriverInfo>();
        const unsigned channels = rec->Format.GetNumberOfChannels();
        const size_t block = rec->Format.GetSampleFrequency() / 100;
        for (size_t at = 0; at < frames; at += block) {
            const size_t n = std::min(block, frames - at);
            auto buffer = media::AudioBuffer::Allocate(rec->Format, media::SampleCounter(n));
            auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
            for (size_t f = 0; f < n; ++f) {
                for (unsigned c = 0; c < channels; ++c) {
                    samples[f * channels + c] = value(c, pushed + f);
                }
            }
            EXPECT_TRUE(driver->PutAudio(buffer).IsOk());
            pushed += n;
        }
    }

    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<os::BackgroundWorker> worker;
    quillon::DriverConfig config;
    LoggerClock clock;
    std::unique_ptr<quillon::AudioLoggerDriver> driver;
    size_t pushed = 0;
};

}  // namespace recording_test
