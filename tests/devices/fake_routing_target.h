// Target devices for routing drivers that the test drives by hand: each period is one call of the stored
// callback from the test's thread.
#pragma once

#include "devices/audio_device.h"

#include <functional>
#include <memory>
#include <string>

namespace devices_test {

// What happened to a fake target, kept by the test after the driver owns the device.
struct TargetLog
{
    // Overwritten by each Init, including one that fails.
    media::AudioDeviceInitSettings settings;
    // Counts attempts, failed ones too, whereas starts counts only successes.
    int inits = 0;
    int starts = 0;
    // Like deinits, counts only real transitions; stopping an idle device adds nothing.
    int stops = 0;
    int deinits = 0;
    bool open = false;
    bool started = false;
    std::uint32_t grantedPeriod = 0;  // 0: the period asked for
    std::wstring initError;           // empty: Init succeeds
    std::wstring startError;          // empty: Start succeeds
    // The callback last set on the playback target. Neither Stop nor Deinit clears it, so a test
    // should check started if that matters.
    std::function<unsigned long(unsigned char*, unsigned long)> play;
    std::function<void(unsigned char*, unsigned long)> capture;
};

// Shared behaviour of both targets. All state lives in the log rather than in the device, so the
// test can still read it once the device is destroyed. The log must not be null.
template <typename Interface> class FakeTargetBase : public Interface
{
public:
    explicit FakeTargetBase(std::shared_ptr<TargetLog> log) : _log(std::move(log)) {}
    // Destroying an open device is logged as a stop, if it was started, and a deinit. After an
    // explicit Deinit it adds nothing.
    ~FakeTargetBase() override { Deinit(); }

    ErrInfo Init(const media::AudioDeviceInitSettings& settings) override
    {
        ErrInfo err("Init", __FILE__, __LINE__);
        ++_log->inits;
        _log->settings = settings;
        // A failed Init leaves open as it was, so a later Deinit of a device never opened is not
        // counted.
        if (!_log->initError.empty()) {
            return err.StrError(_log->initError);
        }
        _log->open = true;
        return err;
    }
    void Deinit() override
    {
        // Stopped first, so that a running device logs its stop before it closes.
        Stop();
        if (_log->open) {
            ++_log->deinits;
            _log->open = false;
        }
    }
    ErrInfo Start() override
    {
        if (!_log->startError.empty()) {
            return ErrInfo("Start", __FILE__, __LINE__).StrError(_log->startError);
        }
        // Not guarded by started: two Starts and one Stop give starts 2 and stops 1.
        ++_log->starts;
        _log->started = true;
        return ErrInfo("Start", __FILE__, __LINE__);
    }
    void Stop() override
    {
        if (_log->started) {
            ++_log->stops;
            _log->started = false;
        }
    }
    bool Started() const override { return _log->started; }
    media::AudioDeviceState GetState() const override
    {
        // Started takes precedence over open; after Deinit the state is back to Created.
        return _log->started
                   ? media::AudioDeviceState::Started
                   : (_log->open ? media::AudioDeviceState::Initialized : media::AudioDeviceState::Created);
    }
    std::uint32_t GetActualPeriodSizeSamples() const override
    {
        // With 480 samples asked for, a grantedPeriod of 0 reports 480 and one of 512 reports 512.
        return _log->grantedPeriod != 0 ? _log->grantedPeriod : _log->settings.PeriodReqSizeSamples;
    }
    std::uint32_t GetSampleFrequency() const override { return _log->settings.Format.GetSampleFrequency(); }

protected:
    std::shared_ptr<TargetLog> _log;
};

class FakePlaybackTarget final : public FakeTargetBase<media::IAudioPlaybackDevice>
{
public:
    using FakeTargetBase::FakeTargetBase;
    // Dropped: audio passes only through the data callback below.
    void SetPlaybackBufferCallback(std::function<void(media::AudioBufferPtr)>) override {}
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override
    {
        // Kept in the log, where the test calls it to play one period.
        _log->play = std::move(callback);
    }
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(media::AudioDeviceState, const ErrInfo&)>) override {}
    media::SampleCounter GetPlaybackPosition() const override { return 0; }
};

class FakeCaptureTarget final : public FakeTargetBase<media::IAudioCaptureDevice>
{
public:
    using FakeTargetBase::FakeTargetBase;
    void SetCapturedBufferCallback(std::function<void(media::AudioBufferPtr)>) override {}
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override
    {
        _log->capture = std::move(callback);
    }
    // Dropped, so state changes are visible only through GetState and the log.
    void SetCaptureStateCallback(std::function<void(media::AudioDeviceState, const ErrInfo&)>) override {}
    media::SampleCounter GetRecordPosition() const override { return 0; }
};

}  // namespace devices_test
