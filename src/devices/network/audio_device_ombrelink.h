#pragma once

#include "common/err_info.h"
#include "devices/audio_device_init_settings.h"
#include "devices/audio_device_types.h"
#include "devices/network/ombrelink_device.h"
#include "devices/network/ombrelink_device_info.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Network {
class INetManager;
}

namespace media {

class AudioCaptureDeviceOmbrelink;
class AudioPlaybackDeviceOmbrelink;

// The stream parameters and device channel selection of one side of a network device.
struct AudioDeviceOmbrelinkStartInfo
{
    std::uint32_t sampleFrequency = 0;
    AudioCodecType codecType = AudioCodecType{};
    std::uint32_t numChannels = 0;
    // Bit i: device channel i carries a client channel; the k-th set bit carries client channel k.
    // 0: no valid selection.
    std::uint32_t channelMask = 0;

    // Builds channelMask from inclusive (first, last) ranges of device channels (none: the lowest
    // numChannels). False when the selection cannot carry exactly numChannels channels; the mask may then
    // be partly built.
    bool MakeMaskCheckNumChans(std::uint32_t numDeviceChans,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
};

// The host-side object of one network device, shared by the capture and the playback device that use
// it and by the audio system's device table. It creates the device model with the first side's Init,
// runs its audio from the first Start to the last Stop, deletes it with the last Deinit, and hands every
// audio cycle to the registered sides.
//
// Locks: a side runs each of its Init, Start, Stop and Deinit under the operation mutex
// (_GetOperationMutex), which keeps them in turn, and takes deviceMutex (_GetDeviceMutex) inside it for
// the state both sides share. The audio cycle takes deviceMutex only, so the sides' client callbacks run
// with it held. The model's Start, Stop and Deinit run with deviceMutex released: its RTP thread may be
// waiting for that mutex in a cycle while they wait for the thread. Create the object in a shared_ptr: a
// cycle in flight keeps it alive through a weak reference.
class AudioDeviceOmbrelink : public std::enable_shared_from_this<AudioDeviceOmbrelink>
{
public:
    AudioDeviceOmbrelink(std::shared_ptr<Network::INetManager> jsonNetManager,
                         std::shared_ptr<Network::INetManager> rtpNetManager);
    virtual ~AudioDeviceOmbrelink();
    AudioDeviceOmbrelink(const AudioDeviceOmbrelink&) = delete;
    AudioDeviceOmbrelink& operator=(const AudioDeviceOmbrelink&) = delete;

    // Caller holds the operation mutex and deviceMutex.
    ErrInfo InitCapture(const AudioDeviceInitSettingsOmbrelink& settings, const Ombrelink::DeviceInfoEx& info,
                        AudioCaptureDeviceOmbrelink* capture);
    ErrInfo InitPlayback(const AudioDeviceInitSettingsOmbrelink& settings,
                         const Ombrelink::DeviceInfoEx& info, AudioPlaybackDeviceOmbrelink* playback);
    // Caller holds the operation mutex and deviceMutex through deviceLock, which is let go of while the
    // model starts or stops.
    ErrInfo StartCapture(std::unique_lock<std::mutex>& deviceLock);
    ErrInfo StartPlayback(std::unique_lock<std::mutex>& deviceLock);
    void StopCapture(std::unique_lock<std::mutex>& deviceLock);
    void StopPlayback(std::unique_lock<std::mutex>& deviceLock);
    // Caller holds the operation mutex but not deviceMutex.
    void DeinitCapture();
    void DeinitPlayback();

    std::uint32_t GetSampleFrequency();
    std::uint32_t GetActualPeriodSizeSamples();
    // For callers holding deviceMutex.
    std::uint32_t _GetSampleFrequency() const { return _sampleFrequency; }
    std::uint32_t _GetActualPeriodSizeSamples() const { return _periodSizeSamples; }
    std::uint32_t _GetNumChansPlayback() const { return _numChansPlayback; }
    std::uint32_t _GetNumChansCapture() const { return _numChansCapture; }
    std::mutex& _GetDeviceMutex() { return _deviceMutex; }
    std::mutex& _GetOperationMutex() { return _operationMutex; }

    // One audio cycle: capture planes in, playback plane pointers out (set by the playback side).
    void _RtpCallbackForLibCommon(const std::vector<float*>& inputs, std::vector<float*>& outputs,
                                  std::uint64_t n);

    // The first PCM format at the device's rate (any rate while it reports none) with at most two
    // channels per device input (Capture) or output (Playback); -1 when none or for another type.
    static std::int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                   const Ombrelink::DeviceInfoEx& info, AudioDeviceType type);

protected:
    // The model of the type; null when there is none. Tests put a model of their own here.
    virtual std::unique_ptr<Ombrelink::IDevice> CreateModel(Ombrelink::DeviceType type);

    std::shared_ptr<Network::INetManager> _jsonNetManager;
    std::shared_ptr<Network::INetManager> _rtpNetManager;

private:
    ErrInfo _InitDevice(const AudioDeviceInitSettingsOmbrelink& settings,
                        const Ombrelink::DeviceInfoEx& info);
    ErrInfo _StartModel(std::unique_lock<std::mutex>& deviceLock);
    void _StopModel(std::unique_lock<std::mutex>& deviceLock);
    // Under deviceMutex: takes the model out and resets what it set up; the caller then ends the model
    // without the mutex (_EndModel).
    std::unique_ptr<Ombrelink::IDevice> _DeinitDevice();
    void _EndModel(std::unique_ptr<Ombrelink::IDevice> model);
    void _ResetStartSettings();

    std::mutex _operationMutex;
    std::mutex _deviceMutex;
    std::unique_ptr<Ombrelink::IDevice> _device;
    Ombrelink::DeviceStartSettings _startSettings;
    std::wstring _hostAddress;
    std::uint32_t _sampleFrequency = 0;
    std::uint32_t _periodSizeSamples = 0;
    std::uint32_t _numChansPlayback = 0;
    std::uint32_t _numChansCapture = 0;
    AudioPlaybackDeviceOmbrelink* _playbackDevice = nullptr;
    AudioCaptureDeviceOmbrelink* _captureDevice = nullptr;
    // The buffer whose planes the last cycle handed to the model: the model sends from them after the
    // hand-over has returned, so they live until the next cycle or the model's end.
    AudioBufferPtr _playbackInFlight;
};

// A network device as the audio system hands it out; both empty when the device is not available.
struct OmbrelinkDeviceInfo
{
    std::shared_ptr<AudioDeviceOmbrelink> device;
    std::shared_ptr<Ombrelink::DeviceInfoEx> info;
};

}  // namespace media
