/*
 * Plays a client's audio through a network device that it shares by way of the audio system. Init
 * acquires the shared device and registers this object with it, Start checks the request and
 * allocates the buffers, and the running cycles then fetch planar float samples through
 * _RtpCallbackForPlayback. The operation mutex serialises Init, Start, Stop and Deinit, while the
 * device mutex guards the state that the cycles use. Where both are held, the operation mutex is
 * taken first. Deinit undoes Init and gives the device back.
 */
#include "devices/audio_playback_device_ombrelink.h"

#include "devices/iaudio_system.h"
#include "dsp/block_copy.h"
#include "media/audio_codec_type.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace media {

namespace {

const char* const kSourceFile = "src/devices/audio_playback_device_ombrelink.cpp";

// Silences frames from .. to - 1 of a buffer that holds exactly `to` frames.
void ZeroFrames(AudioBuffer& buffer, SampleCounter from, SampleCounter to)
{
    const AudioFormat* format = buffer.GetAudioFormatPtr().get();
    unsigned char* memory = buffer.GetMemoryPtr();
    if (format == nullptr || memory == nullptr || from >= to) {
        return;
    }
    const std::size_t frameBytes = format->GetPcmFrameSize();
    // Planar data holds one plane per channel, so the tail of each plane is silenced separately.
    // With 2 float channels, from 12 and to 48, a frame has 8 bytes, a sample 4 and a plane 192;
    // channel 1 is cleared from byte 192 + 48 = 240 for 144 bytes. The plane length comes from
    // `to`, which is why the buffer must hold exactly that many frames.
    if (format->IsPcmPlanarAudioFormat()) {
        const std::size_t channels = format->GetNumberOfChannels();
        const std::size_t sampleBytes = channels != 0 ? frameBytes / channels : 0;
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
    : _audioSystem(audioSystem)
{}

AudioPlaybackDeviceOmbrelink::~AudioPlaybackDeviceOmbrelink()
{
    // Deinit reports an error on a device that was never initialised, so an unused object skips
    // it.
    if (_sharedDevice) {
        Deinit();
    }
}

ErrInfo AudioPlaybackDeviceOmbrelink::Init(const AudioDeviceInitSettings& base)
{
    ErrInfo err("Init", kSourceFile, __LINE__);
    const AudioDeviceInitSettingsOmbrelink* settings = base.ToOmbrelink();
    if (settings == nullptr) {
        return err.StrError(L"Invalid init settings struct, must be AudioDeviceInitSettingsOmbrelink");
    }
    // A successful acquire adds one use to the device's count. Each path below either keeps that
    // use in _sharedDevice, for Deinit to give back, or releases it before returning.
    OmbrelinkDeviceInfo acquired = _audioSystem.AcquireOmbrelinkDevice(settings->Name);
    if (!acquired.device || !acquired.info) {
        return err.StrError(L"Invalid Ombrelink device Name: " + settings->Name +
                            L" (cannot find device info)");
    }
    {
        std::lock_guard operation(acquired.device->_GetOperationMutex());
        std::lock_guard lock(acquired.device->_GetDeviceMutex());
        if (acquired.info->outputs == 0) {
            err.StrError(L"This Ombrelink device cannot play");
        } else {
            err = acquired.device->InitPlayback(*settings, *acquired.info, this);
        }
        if (err.IsOk()) {
            _deviceName = settings->Name;
            _sharedDevice = acquired.device;
            // Start works from this copy of the request, because the settings belong to the caller
            // and are not kept.
            _startInfo = {};
            _startInfo.sampleFrequency = settings->Format.GetSampleFrequency();
            _startInfo.codecType = settings->Format.GetCodecType();
            _startInfo.numChannels = settings->Format.GetNumberOfChannels();
            // A selection that does not fit is reported by Start.
            if (!_startInfo.MakeMaskCheckNumChans(_sharedDevice->_GetNumChansPlayback(),
                                                  settings->ChannelRanges)) {
                _startInfo.channelMask = 0;
            }
            _state = AudioDeviceState::Initialized;
            return err;
        }
    }
    // Reached only when InitPlayback failed or the device has no outputs. Both device mutexes are
    // free again here, so the audio system's table mutex is not taken while they are held.
    _audioSystem.ReleaseOmbrelinkDevice(settings->Name);
    return err;
}

ErrInfo AudioPlaybackDeviceOmbrelink::Start()
{
    ErrInfo err("Start", kSourceFile, __LINE__);
    if (!_sharedDevice) {
        return err.StrError(L"Ombrelink playback device not initialized");
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    // Completing is refused as well: a playback that ran out of data needs a Stop before it can
    // start again.
    if (_state != AudioDeviceState::Initialized) {
        return err.StrError(L"Ombrelink playback device not initialized");
    }
    // There is no resampling on this path, so the client's rate has to equal the one the shared
    // device runs at.
    if (_startInfo.sampleFrequency != _sharedDevice->_GetSampleFrequency()) {
        return err.StrError(L"Ombrelink device does not support requested sample frequency");
    }
    if (_startInfo.channelMask == 0) {
        return err.StrError(L"Number of channels mismatch for playback on Ombrelink device");
    }
    // Without a PCM client buffer the cycles would have nothing to convert from.
    const AudioFormat format(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChannels);
    if (!format.IsPcmAudioFormat()) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    const auto p = static_cast<SampleCounter>(_sharedDevice->_GetActualPeriodSizeSamples());
    AudioBufferPtr clientBuffer;
    // A client that already delivers planar float writes straight into the float buffer. Any other
    // PCM format gets its own buffer of one period, which each cycle converts.
    if (_startInfo.codecType != AudioCodecType::PCM32FloatP) {
        clientBuffer = AudioBuffer::Allocate(format, p);
    }
    AudioBufferPtr floatBuffer = AudioBuffer::Allocate(
        AudioFormat(AudioCodecType::PCM32FloatP, _startInfo.sampleFrequency, _startInfo.numChannels), p);
    if (!floatBuffer || (_startInfo.codecType != AudioCodecType::PCM32FloatP && !clientBuffer)) {
        return err.StrError(L"Cannot start: wrong audio format");
    }
    // The members are filled in only after this succeeds, so a failed start leaves the state at
    // Initialized and no buffers behind. A cycle that comes before the state changes finds it not
    // Started and gets null.
    err = _sharedDevice->StartPlayback(lock);
    if (!err.IsOk()) {
        return err;
    }
    _clientBuffer = std::move(clientBuffer);
    _floatBuffer = std::move(floatBuffer);
    // Bytes per frame of the buffer the client fills: 4 for interleaved 16-bit stereo, 8 for
    // stereo planar float.
    _targetFrameBytes = _clientBuffer ? format.GetPcmFrameSize() : 4u * _startInfo.numChannels;
    const PcmFormatInfo& layout = GetPcmFormatInfo(format.GetCodecType());
    // Kept only to be compared by address. If the client's callback gives the buffer another
    // format object, the cycle notices and takes the general copy instead of the direct one.
    _directFormat = _clientBuffer ? _clientBuffer->GetAudioFormatPtr().get() : nullptr;
    _directFrames = static_cast<std::uint64_t>(p);
    _directBits = layout.bitsPerSample;
    _directIsFloat = layout.isFloat;
    _directPlacement =
        layout.isPlanar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
    _playbackPosition = 0;
    _state = AudioDeviceState::Started;
    return err;
}

void AudioPlaybackDeviceOmbrelink::Stop()
{
    if (!_sharedDevice) {
        ErrInfo("Stop", kSourceFile, __LINE__).StrError(L"Ombrelink playback device not initialized");
        return;
    }
    std::lock_guard operation(_sharedDevice->_GetOperationMutex());
    _Stop();
}

// Expects the operation mutex to be held and takes the device mutex itself, so that Deinit can use
// it under the lock it already has. The playback position is left alone and stays readable until
// the next Start or Deinit.
void AudioPlaybackDeviceOmbrelink::_Stop()
{
    std::unique_lock lock(_sharedDevice->_GetDeviceMutex());
    _sharedDevice->StopPlayback(lock);
    _state = AudioDeviceState::Initialized;
    _floatBuffer.reset();
    _clientBuffer.reset();
    // It pointed at the format of the client buffer that was just given up.
    _directFormat = nullptr;
}

void AudioPlaybackDeviceOmbrelink::Deinit()
{
    if (!_sharedDevice) {
        ErrInfo("Deinit", kSourceFile, __LINE__).StrError(L"Ombrelink device not initialized");
        return;
    }
    {
        std::lock_guard operation(_sharedDevice->_GetOperationMutex());
        const AudioDeviceState state = _state;
        // Completing counts as running here: only the source has ended, and the device side has
        // not been stopped yet.
        if (state == AudioDeviceState::Started || state == AudioDeviceState::Completing) {
            _Stop();
        }
        // Takes the device mutex itself, so that no cycle calls into this side while it is unregistered.
        _sharedDevice->DeinitPlayback();
    }
    // Called after the operation mutex is released, and while _sharedDevice still holds the
    // object, so the device cannot be destroyed with its own mutex locked. The name is needed for
    // the lookup and is cleared only afterwards.
    _audioSystem.ReleaseOmbrelinkDevice(_deviceName);
    _deviceName.clear();
    _startInfo = {};
    _state = AudioDeviceState::Created;
    _playbackPosition = 0;
    _playbackBufferCallback = nullptr;
    _playbackDataCallback = nullptr;
    _sharedDevice.reset();
}

bool AudioPlaybackDeviceOmbrelink::Started() const
{
    if (!_sharedDevice) {
        return false;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    // False in Completing too, so a caller can see that the source ran short; GetState tells that
    // apart from a stop.
    return _state == AudioDeviceState::Started;
}

AudioDeviceState AudioPlaybackDeviceOmbrelink::GetState() const
{
    if (!_sharedDevice) {
        return AudioDeviceState::Created;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _state;
}

std::uint32_t AudioPlaybackDeviceOmbrelink::GetActualPeriodSizeSamples() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _sharedDevice->_GetActualPeriodSizeSamples();
}

std::uint32_t AudioPlaybackDeviceOmbrelink::GetSampleFrequency() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _sharedDevice->_GetSampleFrequency();
}

void AudioPlaybackDeviceOmbrelink::SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    // Stored without a lock although the cycles read it, so it has to be set while the device is
    // not started. Deinit drops it, and a later Init needs it set again. If both kinds of callback
    // are set, this one is used.
    _playbackBufferCallback = std::move(callback);
}

void AudioPlaybackDeviceOmbrelink::SetPlaybackDataCallback(
    std::function<unsigned long(unsigned char*, unsigned long)> callback)
{
    _playbackDataCallback = std::move(callback);
}

SampleCounter AudioPlaybackDeviceOmbrelink::GetPlaybackPosition() const
{
    if (!_sharedDevice) {
        return 0;
    }
    std::lock_guard lock(_sharedDevice->_GetDeviceMutex());
    return _playbackPosition;
}

// Delivers one cycle of n frames, or null when there is nothing to play. It takes no lock, yet
// uses the state and buffers that _Stop changes under the device mutex, so the caller must hold
// that mutex. The client's callback runs inside this call and therefore under the same lock.
const AudioBufferPtr* AudioPlaybackDeviceOmbrelink::_RtpCallbackForPlayback(std::vector<float*>& outputs,
                                                                            std::uint64_t n)
{
    if (_state != AudioDeviceState::Started || (!_playbackBufferCallback && !_playbackDataCallback) ||
        !_floatBuffer) {
        return nullptr;
    }
    AudioBuffer& target = _clientBuffer ? *_clientBuffer : *_floatBuffer;
    const auto frames = static_cast<SampleCounter>(n);
    SampleCounter m = 0;
    if (_playbackBufferCallback) {
        target.SetAudioPositionCounter(_playbackPosition);
        _playbackBufferCallback(_clientBuffer ? _clientBuffer : _floatBuffer);
        // The callback tells how much it supplied through the buffer's size. A short buffer is
        // grown back to a full period with a silent tail, so this last cycle is still played; the
        // next one finds Completing and gets null.
        m = target.GetNumPcmSamples();
        if (m < frames) {
            target.SetPcmSampleSize(frames, false);
            ZeroFrames(target, m, frames);
            _state = AudioDeviceState::Completing;
        }
    } else {
        const std::size_t capacity = target.GetDataSize();
        const unsigned long bytes =
            _playbackDataCallback(target.GetMemoryPtr(), static_cast<unsigned long>(capacity));
        // The reported count is capped at the buffer size, and a partial frame is dropped. For 48
        // frames of interleaved 16-bit stereo the capacity is 192 bytes; a return of 101 gives 101
        // / 4 = 25 frames, and frames 25 to 47 are silenced.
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
        // The direct conversion relies on the layout noted by Start, so it runs only while period,
        // format object and byte size are all unchanged. For 48 frames of 4 bytes the size must be
        // 192. Otherwise CopyAudio does the conversion from the buffer's current format.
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
    // Outputs that the channel mask does not select stay null.
    std::fill(outputs.begin(), outputs.end(), nullptr);
    auto* planes = reinterpret_cast<float*>(_floatBuffer->GetMemoryPtr());
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < 32 && k < _startInfo.numChannels; ++i) {
        // The k-th set bit of the mask takes plane k. With mask 10 (binary 1010), 2 channels and n
        // = 48, output 1 points at the start of the buffer and output 3 at 48 floats further on. A
        // set bit beyond the outputs still uses up its plane, so later channels do not shift.
        if ((_startInfo.channelMask & (1u << i)) == 0) {
            continue;
        }
        if (i < outputs.size()) {
            outputs[i] = planes + static_cast<std::size_t>(k) * n;
        }
        ++k;
    }
    // Only frames from the client count, not the silence added: from position 960, a short cycle
    // of 12 frames leads to 972.
    _playbackPosition += m;
    // Points at the member itself, so it holds only until _Stop resets the buffer.
    return &_floatBuffer;
}

}  // namespace media
