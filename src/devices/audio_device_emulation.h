#pragma once

#include "devices/audio_device.h"
#include "devices/audio_device_init_settings.h"
#include "rtp/sync_manager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AUDIO_SIN_GEN;

namespace media {

class IAudioSystemInternal;

// The emulated capture device "Sinus": a continuous sine tone, one period per tick of a clock of its
// own. Without an emulation record at Init it plays the audio system's configured tone.
class AudioCaptureDeviceEmulation final : public IAudioCaptureDevice, private Network::ISyncTarget
{
public:
    explicit AudioCaptureDeviceEmulation(IAudioSystemInternal& system);
    ~AudioCaptureDeviceEmulation() override;
    AudioCaptureDeviceEmulation(const AudioCaptureDeviceEmulation&) = delete;
    AudioCaptureDeviceEmulation& operator=(const AudioCaptureDeviceEmulation&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    // Also forgets the callbacks: set them again before the next Start.
    void Stop() override;
    bool Started() const override;
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _periodFrames; }
    std::uint32_t GetSampleFrequency() const override { return _settings.Format.GetSampleFrequency(); }

    void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override;
    void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetRecordPosition() const override { return _recordPosition.load(); }

private:
    void OnSync(Network::ISyncSource* source, long position, int step) override;
    // One period of the tone in the layout of the format.
    void _Generate(unsigned char* out);

    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    IAudioSystemInternal& _system;
    std::function<void(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
    std::unique_ptr<AUDIO_SIN_GEN> _generator;
    std::atomic<SampleCounter> _recordPosition{0};
    AudioDeviceInitSettingsEmulation _settings;
    AudioBuffer::FormatPtr _format;
    std::mutex _stateMutex;
    std::uint32_t _periodFrames = 0;
    std::uint32_t _periodBytes = 0;
    std::uint32_t _sampleBits = 0;
    std::shared_ptr<Network::ISyncManager> _syncManager;
    std::vector<unsigned char> _dataBuffer;
};

// The emulated playback device "Null": pulls one period per tick of a clock of its own and discards it.
class AudioPlaybackDeviceEmulation final : public IAudioPlaybackDevice, private Network::ISyncTarget
{
public:
    AudioPlaybackDeviceEmulation();
    ~AudioPlaybackDeviceEmulation() override;
    AudioPlaybackDeviceEmulation(const AudioPlaybackDeviceEmulation&) = delete;
    AudioPlaybackDeviceEmulation& operator=(const AudioPlaybackDeviceEmulation&) = delete;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    // Also forgets the callbacks: set them again before the next Start.
    void Stop() override;
    bool Started() const override;
    AudioDeviceState GetState() const override { return _state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override { return _periodFrames; }
    std::uint32_t GetSampleFrequency() const override { return _settings.Format.GetSampleFrequency(); }

    void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override;
    void SetPlaybackCompleteCallback(std::function<void()>) override {}
    void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetPlaybackPosition() const override { return _playbackPosition.load(); }

private:
    void OnSync(Network::ISyncSource* source, long position, int step) override;

    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::function<unsigned long(unsigned char*, unsigned long)> _dataCallback;
    std::function<void(AudioBufferPtr)> _bufferCallback;
    AudioBufferPtr _playbackBuffer;
    std::atomic<SampleCounter> _playbackPosition{0};
    AudioDeviceInitSettings _settings;
    std::unique_ptr<unsigned char[]> _periodData;
    std::mutex _stateMutex;
    std::uint32_t _periodFrames = 0;
    std::uint32_t _periodBytes = 0;
    std::shared_ptr<Network::ISyncManager> _syncManager;
};

}  // namespace media
