#pragma once

#include "devices/audio_device.h"
#include "devices/audio_device_init_settings.h"
#include "rtp/clock/sync_manager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AUDIO_SIN_GEN;

namespace media {

class IAudioSystemInternal;

// What the emulated devices of both directions share: a clock of their own that ticks once a period, the
// state, and the order of Init, Start, Stop and Deinit. The device's own part runs in the hooks; its
// period runs in OnSync on the clock's thread.
class AudioDeviceEmulation : private Network::ISyncTarget
{
public:
    AudioDeviceEmulation(const AudioDeviceEmulation&) = delete;
    AudioDeviceEmulation& operator=(const AudioDeviceEmulation&) = delete;

protected:
    // The text of a Start without a callback.
    explicit AudioDeviceEmulation(const wchar_t* noCallback);
    ~AudioDeviceEmulation() override = default;

    ErrInfo _Init(const AudioDeviceInitSettings& settings);
    void _Deinit();
    ErrInfo _Start();
    void _Stop();
    bool _Started() const { return _syncManager->IsStarted(); }
    // Whether a tick is to run a period.
    bool _Ticking() const { return _state.load() != AudioDeviceState::Created && _syncManager->IsStarted(); }

    // The device's own part of Init once the format passed; false with err filled when it is refused.
    virtual bool _InitSide(const AudioDeviceInitSettings& settings, std::uint32_t periodBytes,
                           ErrInfo& err) = 0;
    virtual bool _HasCallback() const = 0;
    // Before the clock starts.
    virtual void _PrepareStart() {}
    // Once the clock has stopped: no tick sees them go.
    virtual void _ForgetCallbacks() = 0;

    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    // Frames delivered or pulled since the last Start.
    std::atomic<SampleCounter> _position{0};
    std::uint32_t _periodFrames = 0;
    std::uint32_t _periodBytes = 0;

private:
    const wchar_t* const _noCallback;
    std::mutex _stateMutex;
    std::shared_ptr<Network::ISyncManager> _syncManager;
};

// The emulated capture device "Sinus": a continuous sine tone, one period per tick of a clock of its
// own. Without an emulation record at Init it plays the audio system's configured tone.
class AudioCaptureDeviceEmulation final : public IAudioCaptureDevice, private AudioDeviceEmulation
{
public:
    explicit AudioCaptureDeviceEmulation(IAudioSystemInternal& system);
    ~AudioCaptureDeviceEmulation() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(settings); }
    void Deinit() override { _Deinit(); }
    ErrInfo Start() override { return _Start(); }
    // Also forgets the callbacks: set them again before the next Start.
    void Stop() override { _Stop(); }
    bool Started() const override { return _Started(); }
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _periodFrames; }
    std::uint32_t GetSampleFrequency() const override { return _settings.Format.GetSampleFrequency(); }

    void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override;
    void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetRecordPosition() const override { return _position.load(); }

private:
    bool _InitSide(const AudioDeviceInitSettings& settings, std::uint32_t periodBytes, ErrInfo& err) override;
    bool _HasCallback() const override { return _dataCallback || _bufferCallback; }
    void _ForgetCallbacks() override;
    void OnSync(Network::ISyncSource* source, long position, int step) override;
    // One period of the tone in the layout of the format.
    void _Generate(unsigned char* out);

    IAudioSystemInternal& _system;
    std::function<void(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
    std::unique_ptr<AUDIO_SIN_GEN> _generator;
    AudioDeviceInitSettingsEmulation _settings;
    AudioBuffer::FormatPtr _format;
    std::uint32_t _sampleBits = 0;
    std::vector<unsigned char> _dataBuffer;
};

// The emulated playback device "Null": pulls one period per tick of a clock of its own and discards it.
class AudioPlaybackDeviceEmulation final : public IAudioPlaybackDevice, private AudioDeviceEmulation
{
public:
    AudioPlaybackDeviceEmulation();
    ~AudioPlaybackDeviceEmulation() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(settings); }
    void Deinit() override { _Deinit(); }
    ErrInfo Start() override { return _Start(); }
    // Also forgets the callbacks: set them again before the next Start.
    void Stop() override { _Stop(); }
    bool Started() const override { return _Started(); }
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _periodFrames; }
    std::uint32_t GetSampleFrequency() const override { return _settings.Format.GetSampleFrequency(); }

    void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override;
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetPlaybackPosition() const override { return _position.load(); }

private:
    bool _InitSide(const AudioDeviceInitSettings& settings, std::uint32_t periodBytes, ErrInfo& err) override;
    bool _HasCallback() const override { return _dataCallback || _bufferCallback; }
    void _PrepareStart() override;
    void _ForgetCallbacks() override;
    void OnSync(Network::ISyncSource* source, long position, int step) override;

    std::function<unsigned long(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
    AudioBufferPtr _playbackBuffer;
    AudioDeviceInitSettings _settings;
    std::unique_ptr<unsigned char[]> _periodData;
};

}  // namespace media
