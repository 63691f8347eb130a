#pragma once

#include "devices/alsa/audio_device_alsa_base.h"
#include "devices/audio_device.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace media {

// Plays to one ALSA playback PCM. Its device thread asks the client for one period at a time (re-cut
// from the client's period when KeepRequestedPeriod asks for it) and writes it. A client that delivers
// less than a period ends the playback: the period is padded with zeros, the device goes Completing,
// and once the PCM has played out it is Initialized again and the completion callback runs. Callbacks
// run on the device thread with its state lock held: they must not call Start, Stop or Deinit of the
// same device.
class AudioPlaybackDeviceAlsa final : public IAudioPlaybackDevice, private AudioDeviceAlsaBase
{
public:
    explicit AudioPlaybackDeviceAlsa(SteadyClock clock = {});
    ~AudioPlaybackDeviceAlsa() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override { DeinitActive(); }
    ErrInfo Start() override;
    void Stop() override { StopActive(); }
    bool Started() const override { return IsActive(state.load()); }
    AudioDeviceState GetState() const override { return state.load(); }
    std::uint32_t GetActualPeriodSizeSamples() const override
    {
        return static_cast<std::uint32_t>(pcm.periodSize);
    }
    std::uint32_t GetSampleFrequency() const override { return settings.Format.GetSampleFrequency(); }

    void SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback) override;
    void
    SetPlaybackDataCallback(std::function<unsigned long(unsigned char*, unsigned long)> callback) override;
    void SetPlaybackCompleteCallback(std::function<void()> callback) override;
    // Accepted; this device reports no state changes.
    void SetPlaybackStateCallback(std::function<void(AudioDeviceState, const ErrInfo&)>) override {}
    SampleCounter GetPlaybackPosition() const override { return static_cast<SampleCounter>(position.load()); }

private:
    bool HasCallback() const override { return playbackDataCallback || playbackBufferCallback; }
    bool HasBufferCallback() const override { return static_cast<bool>(playbackBufferCallback); }
    void ResetTransfer() override;
    void ResetPartition() override;
    void AudioProcThread() override;
    // Fill one period; false when the client delivered less (the rest is then zeros).
    bool RecvDirectly(unsigned char* data, unsigned long length);
    bool RecvViaPartitioner(unsigned char* data, unsigned long length);
    // Asks the client for up to length bytes; answers the bytes it produced.
    unsigned long Produce(unsigned char* data, unsigned long length);
    // The PCM has played out: Initialized, completion callback, and, unless a recovery already counted
    // and repaired the xrun, one -32 counted and repaired here.
    void Complete(bool repair);

    std::function<void(AudioBufferPtr)> playbackBufferCallback;
    std::function<unsigned long(unsigned char*, unsigned long)> playbackDataCallback;
    std::function<void()> playbackCompleteCallback;
    bool (AudioPlaybackDeviceAlsa::*transfer)(unsigned char*,
                                              unsigned long) = &AudioPlaybackDeviceAlsa::RecvDirectly;
    std::uint64_t partitionLeft = 0;
    // Bytes the client produced into the current partition: short of partitionBytes when it ran dry.
    std::uint64_t partitionFilled = 0;
    std::function<unsigned long(unsigned char*, unsigned long)> partitionHandler;
};

}  // namespace media
