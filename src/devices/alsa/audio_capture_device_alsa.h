#pragma once

#include "devices/alsa/audio_device_alsa_base.h"
#include "devices/audio_device.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace media {

// Records from one ALSA capture PCM. Its device thread waits with poll, reads until a period is complete
// and hands it to the client, re-cut to the client's period when KeepRequestedPeriod asks for it. The
// first period after the first Start following an Init is silence. Callbacks run on the device thread
// with its state lock held: they must not call Start, Stop or Deinit of the same device.
class AudioCaptureDeviceAlsa final : public IAudioCaptureDevice, private AudioDeviceAlsaBase
{
public:
    explicit AudioCaptureDeviceAlsa(SteadyClock clock = {});
    ~AudioCaptureDeviceAlsa() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override { DeinitActive(); }
    ErrInfo Start() override;
    void Stop() override { StopActive(); }
    bool Started() const override { return state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override
    {
        return static_cast<std::uint32_t>(pcm.periodSize);
    }
    std::uint32_t GetSampleFrequency() const override { return settings.Format.GetSampleFrequency(); }

    void SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void SetCapturedDataCallback(std::function<void(unsigned char*, unsigned long)> callback) override;
    // Accepted; this device reports no state changes.
    void SetCaptureStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetRecordPosition() const override { return static_cast<SampleCounter>(position.load()); }

private:
    bool HasCallback() const override { return capturedBufferCallback || capturedDataCallback; }
    bool HasBufferCallback() const override { return static_cast<bool>(capturedBufferCallback); }
    void ResetTransfer() override;
    void ResetPartition() override { partitionFill = 0; }
    void AudioProcThread() override;
    void SendDirectly(unsigned char* data, unsigned long length);
    void SendViaPartitioner(unsigned char* data, unsigned long length);

    std::function<void(AudioBufferPtr)> capturedBufferCallback;
    std::function<void(unsigned char*, unsigned long)> capturedDataCallback;
    void (AudioCaptureDeviceAlsa::*transfer)(unsigned char*,
                                             unsigned long) = &AudioCaptureDeviceAlsa::SendDirectly;
    std::uint64_t partitionFill = 0;
    std::function<void(unsigned char*, unsigned long)> partitionHandler;
};

}  // namespace media
