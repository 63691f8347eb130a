#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "engine/driver_factory.h"
#include "engine/multi_abonent_driver.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "processors/audio_logger.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>

class IDebugLog;

namespace os {
class BackgroundWorker;
}

namespace quillon {

// What a recording service takes from its driver besides the settings and the worker.
struct AudioLoggerServiceOptions
{
    // The rate of the blocks the driver really receives; 0 takes the subscriber's own.
    unsigned driverSampleRate = 0;
    // Where the service reports what it changed on its own (with the driver's prefix).
    std::shared_ptr<IDebugLog> log;
    std::wstring logPrefix;
    // Handed to every logger the service makes (tests replace the clock and the failure reports).
    media::AudioLoggerSeams seams;
    // Called on any thread when IsFailing may have changed.
    std::function<void()> healthChanged;
};

// Records one subscriber's channel into audio files through a logger of its own, whose file jobs run on
// the given worker. Stop and a re-initialising Init wait for the logger's queued file jobs, so the driver
// calls them only on a service it has taken out of the cycle's table. While its files cannot be written
// (its folder cannot be made) it is failing and its logger keeps trying once a second of audio.
class AbonentServiceAudioLogger : public AbonentServiceT<LoggingDriverInfo>
{
public:
    AbonentServiceAudioLogger(const LoggingDriverInfo& info, std::shared_ptr<os::BackgroundWorker> worker,
                              AudioLoggerServiceOptions options = {});
    ~AbonentServiceAudioLogger() override;

    ErrInfo Init(const LoggingDriverInfo& info) override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    bool IsStarted() const override;
    void CollectStatistics(std::wostringstream&) override {}
    ErrInfo Process(media::AudioBufferPtr in, media::AudioBufferPtr out) override;
    ErrInfo Process(const float* in, float* out, const media::SampleCounter& count) override;
    bool IsFailing(std::wstring& reason) const override;

    // Null until an Init got past its checks.
    const media::IAudioLogger* GetLogger() const { return _logger.get(); }

private:
    // The recording's health as the logger's worker tells it, read by the driver's brain thread.
    struct Health;

    void _LogOnce(const std::wstring& text);
    void _SetHealth(bool failing, const std::wstring& reason);

    AudioLoggerServiceOptions _options;
    std::shared_ptr<media::AudioFormat> _monoFormat;
    media::AudioBufferPtr _planeBlock;
    std::unique_ptr<media::IAudioLogger> _logger;
    // The last rate mismatch reported, so that it is reported once.
    std::wstring _reported;
    std::shared_ptr<Health> _health;
};

// The multi-subscriber driver of service type 1 ("Logging"): channel i of every block the mixer pushes
// into it is recorded by subscriber i's service. It never produces audio.
class AudioLoggerDriver : public MultiAbonentServiceDriverT<LoggingDriverInfo>
{
public:
    AudioLoggerDriver(Core::IServiceBrain& brain, std::shared_ptr<os::BackgroundWorker> worker,
                      media::AudioLoggerSeams seams = {});
    ~AudioLoggerDriver() override;

    // Never audio, and no stream on what GetMediaData hands out.
    const media::AudioBufferPtr* PullAudioBlock() override { return nullptr; }
    void CollectStatistics(std::wostringstream&) override {}
    Service* CreateAbonentService(const LoggingDriverInfo& info) override;

protected:
    const media::MediaStreamID& BlockStream() override { return _noStream; }

private:
    const media::MediaStreamID _noStream;
    std::shared_ptr<os::BackgroundWorker> _loggerWorker;
    media::AudioLoggerSeams _seams;
};

// The factory row of the recording driver; none without a worker, which would write nothing.
std::shared_ptr<IAudioDriver> CreateAudioLoggerDriver(const DriverFactoryArgs& args);
// Adds that row to the process's table of driver kinds.
void RegisterAudioLoggerDriverKind();

}  // namespace quillon
