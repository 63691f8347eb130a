/*
 * Picks the client's selected channels out of the planes recorded in an audio cycle and packs them
 * into one reused buffer for a client callback. AudioDeviceOmbrelinkSide supplies the lifecycle
 * and calls the overrides here, which forward to the shared device. _StartSide builds the buffer
 * and the plane table that _RtpCallbackForCapture relies on, and _StopSide drops them. Cycles can
 * keep coming while playback keeps the model running, so the handler checks state and buffer
 * first.
 */
#include "devices/network/audio_capture_device_ombrelink.h"

#include "devices/iaudio_system.h"
#include "dsp/channels/gather.h"
#include "media/formats/audio_codec_type.h"

#include <mutex>
#include <utility>

namespace media {

namespace {

const char* const kOmbrelinkCaptureSource = "src/devices/network/audio_capture_device_ombrelink.cpp";

}  // namespace

AudioCaptureDeviceOmbrelink::AudioCaptureDeviceOmbrelink(IAudioSystemInternal& audioSystem)
    : AudioDeviceOmbrelinkSide(audioSystem, {L"Ombrelink capture device not initialized",
                                             L"Number of channels mismatch for capture on Ombrelink device"})
{}

AudioCaptureDeviceOmbrelink::~AudioCaptureDeviceOmbrelink()
{
    if (_sharedDevice) {
        Deinit();
    }
}

void AudioCaptureDeviceOmbrelink::_InitSide(ErrInfo& err, AudioDeviceOmbrelink& device,
                                            const AudioDeviceInitSettingsOmbrelink& settings,
                                            const Ombrelink::DeviceInfoEx& info)
{
    if (info.inputs == 0) {
        err.StrError(L"This Ombrelink device cannot record");
    } else {
        err = device.InitCapture(settings, info, this);
    }
}

ErrInfo AudioCaptureDeviceOmbrelink::_StartSide(const AudioFormat& format, SampleCounter period,
                                                std::unique_lock<std::mutex>& lock)
{
    ErrInfo err("Start", kOmbrelinkCaptureSource, __LINE__);
    AudioBufferPtr buffer = AudioBuffer::Allocate(format, period);
    if (!buffer) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    // StartCapture may let go of lock while the model starts, so a cycle can come in before it
    // returns. The new buffer stays local until the start has succeeded, and a failed start leaves
    // the members as they were.
    err = _sharedDevice->StartCapture(lock);
    if (!err.IsOk()) {
        return err;
    }
    _audioBuffer = std::move(buffer);
    const PcmFormatInfo& layout = GetPcmFormatInfo(format.GetCodecType());
    // A planar format leaves _directFormat null, which turns the direct path off until the next
    // Start.
    _directFormat = layout.isPlanar ? nullptr : _audioBuffer->GetAudioFormatPtr().get();
    _directBytes = static_cast<std::size_t>(period) * format.GetPcmFrameSize();
    _directFrames = static_cast<std::uint64_t>(period);
    _directBits = layout.bitsPerSample;
    _directIsFloat = layout.isFloat;
    _channelPlanes.assign(_startInfo.numChannels, nullptr);
    return err;
}

void AudioCaptureDeviceOmbrelink::_StopSide(std::unique_lock<std::mutex>& lock)
{
    // The stop comes before the buffer goes: lock may be open while the model winds down, and a
    // cycle may still need the buffer.
    _sharedDevice->StopCapture(lock);
    _audioBuffer.reset();
    _directFormat = nullptr;
    _channelPlanes.clear();
}

void AudioCaptureDeviceOmbrelink::Deinit()
{
    if (_Deinit()) {
        _capturedBufferCallback = nullptr;
        _capturedDataCallback = nullptr;
    }
}

void AudioCaptureDeviceOmbrelink::SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _capturedBufferCallback = std::move(callback);
}

void AudioCaptureDeviceOmbrelink::SetCapturedDataCallback(
    std::function<void(unsigned char*, unsigned long)> callback)
{
    _capturedDataCallback = std::move(callback);
}

void AudioCaptureDeviceOmbrelink::_RtpCallbackForCapture(const std::vector<float*>& inputs, std::uint64_t n)
{
    if (_state != AudioDeviceState::Started || (!_capturedBufferCallback && !_capturedDataCallback) ||
        !_audioBuffer) {
        return;
    }
    // Set bits are taken from low to high: with channelMask 0xA and two planes, inputs[1] becomes
    // client channel 0 and inputs[3] client channel 1. If inputs had only three entries, k would
    // stop at 1 and the cycle would be dropped without moving _position.
    size_t k = 0;
    for (std::uint32_t i = 0; i < 32 && k < _channelPlanes.size(); ++i) {
        if ((_startInfo.channelMask & (1u << i)) != 0 && i < inputs.size()) {
            _channelPlanes[k++] = inputs[i];
        }
    }
    if (k < _channelPlanes.size()) {
        return;
    }
    const auto frames = static_cast<SampleCounter>(n);
    if (_directFormat != nullptr && n <= _directFrames &&
        _audioBuffer->GetAudioFormatPtr().get() == _directFormat &&
        _audioBuffer->GetDataSize() == _directBytes) {
        dsp::ConvertGatherChannelsToInterleave(
            _audioBuffer->GetMemoryPtr(), _directBits, _directIsFloat, 0, _channelPlanes.data(), 32, true, 0,
            static_cast<unsigned long>(n), static_cast<unsigned int>(_channelPlanes.size()));
    } else {
        _audioBuffer->GatherAudioToBuffer(0, _channelPlanes.data(), 32, true, 0, frames);
    }
    // The data callback is used only when no buffer callback is set. The buffer is stamped before
    // _position advances, so it carries the position of its first frame.
    if (_capturedBufferCallback) {
        _audioBuffer->SetAudioPositionCounter(_position);
        _capturedBufferCallback(_audioBuffer);
    } else {
        _capturedDataCallback(_audioBuffer->GetMemoryPtr(),
                              static_cast<unsigned long>(_audioBuffer->GetDataSize()));
    }
    _position += frames;
}

}  // namespace media
