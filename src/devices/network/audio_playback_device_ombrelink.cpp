/*
 * Feeds the device model with audio from a client callback, one period per cycle. Start allocates
 * a float planar buffer and, when the client uses another PCM format, a second buffer in that
 * format; each cycle lets the client fill one of them, converts if needed, and points the model's
 * outputs at the float planes. The base class drives this through the hooks and decides when they
 * run. Buffers, state and position are shared with the cycle, which relies on the device mutex its
 * caller holds.
 */
#include "devices/network/audio_playback_device_ombrelink.h"

#include "devices/iaudio_system.h"
#include "dsp/convert/block_copy.h"
#include "media/formats/audio_codec_type.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace media {

namespace {

const char* const kOmbrelinkPlaybackSource = "src/devices/network/audio_playback_device_ombrelink.cpp";

// Silences frames from .. to - 1 of a buffer that holds exactly `to` frames.
void ZeroFrames(AudioBuffer& buffer, SampleCounter from, SampleCounter to)
{
    const AudioFormat* format = buffer.GetAudioFormatPtr().get();
    unsigned char* memory = buffer.GetMemoryPtr();
    if (format == nullptr || memory == nullptr || from >= to) {
        return;
    }
    const std::size_t frameBytes = format->GetPcmFrameSize();
    if (format->IsPcmPlanarAudioFormat()) {
        const std::size_t channels = format->GetNumberOfChannels();
        const std::size_t sampleBytes = channels != 0 ? frameBytes / channels : 0;
        // A plane is `to` samples long, so the tail of each channel is cleared apart. With 2
        // channels of 4-byte samples, from = 400 and to = 480, a plane has 1920 bytes, and channel
        // 1 is cleared from byte 1920 + 1600 = 3520 for 320 bytes.
        const std::size_t plane = static_cast<std::size_t>(to) * sampleBytes;
        for (std::size_t c = 0; c < channels; ++c) {
            std::memset(memory + c * plane + static_cast<std::size_t>(from) * sampleBytes, 0,
                        static_cast<std::size_t>(to - from) * sampleBytes);
        }
    } else {
        std::memset(memory + static_cast<std::size_t>(from) * frameBytes, 0,
                    static_cast<std::size_t>(to - from) * frameBytes);
    }
}

}  // namespace

AudioPlaybackDeviceOmbrelink::AudioPlaybackDeviceOmbrelink(IAudioSystemInternal& audioSystem)
    : AudioDeviceOmbrelinkSide(audioSystem, {L"Ombrelink playback device not initialized",
                                             L"Number of channels mismatch for playback on Ombrelink device"})
{}

AudioPlaybackDeviceOmbrelink::~AudioPlaybackDeviceOmbrelink()
{
    // Done here and not in the base destructor, where the overrides of _StopSide and _DeinitSide
    // would no longer exist.
    if (_sharedDevice) {
        Deinit();
    }
}

void AudioPlaybackDeviceOmbrelink::_InitSide(ErrInfo& err, AudioDeviceOmbrelink& device,
                                             const AudioDeviceInitSettingsOmbrelink& settings,
                                             const Ombrelink::DeviceInfoEx& info)
{
    if (info.outputs == 0) {
        err.StrError(L"This Ombrelink device cannot play");
    } else {
        err = device.InitPlayback(settings, info, this);
    }
}

ErrInfo AudioPlaybackDeviceOmbrelink::_StartSide(const AudioFormat& format, SampleCounter period,
                                                 std::unique_lock<std::mutex>& lock)
{
    ErrInfo err("Start", kOmbrelinkPlaybackSource, __LINE__);
    AudioBufferPtr clientBuffer;
    if (_startInfo.codecType != AudioCodecType::PCM32FloatP) {
        clientBuffer = AudioBuffer::Allocate(format, period);
    }
    AudioBufferPtr floatBuffer = AudioBuffer::Allocate(
        AudioFormat(AudioCodecType::PCM32FloatP, _startInfo.sampleFrequency, _startInfo.numChannels), period);
    // A null client buffer is an error only if one was needed; float planar clients write straight
    // into the float buffer.
    if (!floatBuffer || (_startInfo.codecType != AudioCodecType::PCM32FloatP && !clientBuffer)) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    // The buffers are made before the device starts and stored in the members only afterwards, so
    // a failure at either step leaves the members as they were.
    err = _sharedDevice->StartPlayback(lock);
    if (!err.IsOk()) {
        return err;
    }
    _clientBuffer = std::move(clientBuffer);
    _floatBuffer = std::move(floatBuffer);
    // Stereo gives 4 * 2 = 8 bytes for float planar, and 4 bytes for a 16-bit client buffer.
    _targetFrameBytes = _clientBuffer ? format.GetPcmFrameSize() : 4u * _startInfo.numChannels;
    const PcmFormatInfo& layout = GetPcmFormatInfo(format.GetCodecType());
    // Serves only for comparing addresses in each cycle; it is not read through.
    _directFormat = _clientBuffer ? _clientBuffer->GetAudioFormatPtr().get() : nullptr;
    _directFrames = static_cast<std::uint64_t>(period);
    _directBits = layout.bitsPerSample;
    _directIsFloat = layout.isFloat;
    _directPlacement =
        layout.isPlanar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
    return err;
}

void AudioPlaybackDeviceOmbrelink::_StopSide(std::unique_lock<std::mutex>& lock)
{
    // Playback stops before the buffers go, because the outputs of the last cycle point into the
    // float buffer.
    _sharedDevice->StopPlayback(lock);
    _floatBuffer.reset();
    _clientBuffer.reset();
    _directFormat = nullptr;
}

void AudioPlaybackDeviceOmbrelink::Deinit()
{
    if (_Deinit()) {
        _playbackBufferCallback = nullptr;
        _playbackDataCallback = nullptr;
    }
}

void AudioPlaybackDeviceOmbrelink::SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    _playbackBufferCallback = std::move(callback);
}

void AudioPlaybackDeviceOmbrelink::SetPlaybackDataCallback(
    std::function<unsigned long(unsigned char*, unsigned long)> callback)
{
    _playbackDataCallback = std::move(callback);
}

const AudioBufferPtr* AudioPlaybackDeviceOmbrelink::_RtpCallbackForPlayback(std::vector<float*>& outputs,
                                                                            std::uint64_t n)
{
    // Completing also ends here, so after the zero-padded last period the client is not asked
    // again until a new Start.
    if (_state != AudioDeviceState::Started || (!_playbackBufferCallback && !_playbackDataCallback) ||
        !_floatBuffer) {
        return nullptr;
    }
    AudioBuffer& target = _clientBuffer ? *_clientBuffer : *_floatBuffer;
    const auto frames = static_cast<SampleCounter>(n);
    SampleCounter m = 0;
    // The buffer callback wins when both are set. It reports how much it delivered through the
    // buffer's sample count, the data callback through the bytes it returns.
    if (_playbackBufferCallback) {
        target.SetAudioPositionCounter(_position);
        _playbackBufferCallback(_clientBuffer ? _clientBuffer : _floatBuffer);
        m = target.GetNumPcmSamples();
        if (m < frames) {
            // The full size is restored first, because ZeroFrames works out the planes from a
            // buffer of exactly `frames` frames.
            target.SetPcmSampleSize(frames, false);
            ZeroFrames(target, m, frames);
            _state = AudioDeviceState::Completing;
        }
    } else {
        const std::size_t capacity = target.GetDataSize();
        const unsigned long bytes =
            _playbackDataCallback(target.GetMemoryPtr(), static_cast<unsigned long>(capacity));
        // The byte count is capped at the buffer size and a partial frame is dropped: 1003 bytes
        // at 4 bytes a frame give 250 frames, and the silence starts at frame 250.
        m = static_cast<SampleCounter>(std::min<std::size_t>(bytes, capacity) / _targetFrameBytes);
        if (m < frames) {
            ZeroFrames(target, m, frames);
            _state = AudioDeviceState::Completing;
        }
    }
    // A buffer callback that grew the buffer must not make the model read past its planes.
    if (m > frames) {
        m = frames;
        target.SetPcmSampleSize(frames, false);
    }
    if (_clientBuffer) {
        // The direct conversion trusts the layout stored by Start, so the format object and the
        // size must both be unchanged: 480 frames at 4 bytes each must be exactly 1920 bytes.
        if (_directFormat != nullptr && n == _directFrames &&
            _clientBuffer->GetAudioFormatPtr().get() == _directFormat &&
            _clientBuffer->GetDataSize() == static_cast<std::size_t>(n) * _targetFrameBytes) {
            const unsigned int channels = _startInfo.numChannels;
            dsp::CopyConvertAudio(reinterpret_cast<float*>(_floatBuffer->GetMemoryPtr()), 0, n, channels,
                                  dsp::AudioChannelPlacement::Planar, _clientBuffer->GetMemoryPtr(),
                                  _directBits, _directIsFloat, 0, n, channels, _directPlacement, n);
        } else {
            _floatBuffer->CopyAudio(*_clientBuffer, 0, 0, 0);
        }
    }
    // Channels outside the mask stay null, so no pointer from an earlier cycle is left behind.
    std::fill(outputs.begin(), outputs.end(), nullptr);
    auto* planes = reinterpret_cast<float*>(_floatBuffer->GetMemoryPtr());
    std::uint32_t k = 0;
    // Spreads the client's consecutive planes over the selected device channels. With bits 1 and 3
    // set and n = 480, outputs[1] gets the first plane and outputs[3] the one 480 floats further
    // on.
    for (std::uint32_t i = 0; i < 32 && k < _startInfo.numChannels; ++i) {
        if ((_startInfo.channelMask & (1u << i)) == 0) {
            continue;
        }
        if (i < outputs.size()) {
            outputs[i] = planes + static_cast<std::size_t>(k) * n;
        }
        ++k;
    }
    // Counts only what the client delivered: a last period with 300 of 480 frames adds 300, not
    // the padding.
    _position += m;
    return &_floatBuffer;
}

}  // namespace media
