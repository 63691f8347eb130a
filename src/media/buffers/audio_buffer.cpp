/*
 * Builds audio buffers and keeps their format, position and byte storage consistent while they are
 * sized, resized and cleared. The factories check their arguments, install a format, then size or
 * attach memory, and answer an empty pointer when a step fails. Frame counts are turned into bytes
 * through the layout of the PCM format, and sizing ends in SetDataBufferSize, which also moves
 * planar planes. The exceptions are GetBufferSpaceForWriting and attached memory, which work on
 * the memory object directly. That object may be shared between buffers, so a size change made
 * through one shows in the others, while each has its own position.
 */
#include "media/buffers/audio_buffer.h"

#include "media/buffers/audio_buffer_internal.h"

#include <cstring>
#include <limits>
#include <new>

namespace media {

ObjectPool<AudioBuffer>* _AudioBufferPool = nullptr;

namespace impl {

void init_module_audio_buffer()
{
    // The pointer is replaced without looking at its old value, so calls must alternate with
    // term_module_audio_buffer.
    _AudioBufferPool = new ObjectPool<AudioBuffer>();
}

void term_module_audio_buffer()
{
    delete _AudioBufferPool;
    _AudioBufferPool = nullptr;
}

}  // namespace impl

AudioBuffer::AudioBuffer() : _usageCounter("AudioBuffer") {}

AudioBuffer::~AudioBuffer() = default;

// ---- Layout helpers

bool AudioBuffer::_GetPcmLayout(Layout& layout) const
{
    if (!_format || !_format->IsValidAudioFormat() || !_format->IsPcmAudioFormat()) {
        return false;
    }
    return bufimpl::PcmLayoutOf(*_format, layout.bits, layout.bytesPerSample, layout.channels,
                                layout.frameBytes, layout.isFloat, layout.isPlanar);
}

SampleCounter AudioBuffer::_FramesHeld(uint32_t frameBytes) const
{
    if (!_memory || frameBytes == 0) {
        return 0;
    }
    // The division rounds down, so a trailing partial frame is not counted: 50 bytes of 8-byte
    // frames hold 6 frames.
    return static_cast<SampleCounter>(_memory->GetDataSize() / frameBytes);
}

void AudioBuffer::_EnsureMemory()
{
    // An existing object is kept, because replacing it would silently cut the link to buffers that
    // share it.
    if (!_memory) {
        _memory = std::make_shared<AlignedMemoryBuffer>();
    }
}

bool AudioBuffer::_SharesMemoryWith(const AudioBuffer& other) const
{
    // Compares memory objects, not addresses. Two buffers without memory share nothing, and two
    // that were separately attached to the same caller memory also answer false.
    return this == &other || (_memory && _memory == other._memory);
}

bool AudioBuffer::_GrowToFrames(const Layout& layout, SampleCounter frames)
{
    if (_FramesHeld(layout.frameBytes) >= frames) {
        return true;
    }
    unsigned long bytes = 0;
    // Growth goes through SetDataBufferSize, so the planes of planar data move to the longer
    // stride, unlike in GetBufferSpaceForWriting.
    return bufimpl::FramesToBytes(frames, layout.frameBytes, bytes) && SetDataBufferSize(bytes, false);
}

// ---- Factories

template <typename F> AudioBufferPtr AudioBuffer::_Make(FormatPtr format, F&& size)
{
    AudioBufferPtr buffer(new AudioBuffer());
    // Setup has to come first: it creates the memory object that the size callbacks dereference
    // without a check, and it sets the format by which SetDataBufferSize moves planes.
    if (!buffer->SetupAudioBuffer(std::move(format)) || !size(*buffer)) {
        buffer.reset();
    }
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate()
{
    return AudioBufferPtr(new AudioBuffer());
}

AudioBufferPtr AudioBuffer::Allocate(const AudioBuffer& source)
{
    AudioBufferPtr buffer(new AudioBuffer());
    buffer->_position = source._position;
    buffer->_format = source._format;
    // Only the pointer is copied, so samples written or sizes changed through either buffer are
    // seen by both. The position copied above is independent from here on.
    buffer->_memory = source._memory;
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format)
{
    if (!format || !format->IsValidAudioFormat()) {
        return {};
    }
    // The callback sizes nothing, so the result has a format, position 0 and a memory object still
    // to be filled.
    return _Make(std::move(format), [](AudioBuffer&) { return true; });
}

AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, const SampleCounter& frames)
{
    // Only PCM has a fixed frame size from which a frame count can give bytes, so compressed
    // formats are refused here and must use the byte overload.
    if (!format || !format->IsValidAudioFormat() || !format->IsPcmAudioFormat() || frames < 0) {
        return {};
    }
    AudioBufferPtr buffer(new AudioBuffer());
    if (!buffer->SetupAudioBuffer(std::move(format), frames)) {
        buffer.reset();
    }
    return buffer;
}

// Only the type of the second argument separates this from the frame overload. For stereo 32-bit
// PCM, 480 as a SampleCounter means 3840 bytes, but as an unsigned long it means 480 bytes, or 60
// frames.
AudioBufferPtr AudioBuffer::Allocate(FormatPtr format, unsigned long bytes)
{
    if (!format || !format->IsValidAudioFormat()) {
        return {};
    }
    // The size check applies to PCM alone; a compressed stream may have any byte count.
    if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, bytes) != 0) {
        return {};
    }
    return _Make(std::move(format), [bytes](AudioBuffer& b) { return b.SetDataBufferSize(bytes, false); });
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(FormatPtr format, void* memory, unsigned long memoryBytes,
                                                    unsigned long dataBytes)
{
    if ((memoryBytes == 0 && dataBytes == 0) || !format || !format->IsValidAudioFormat()) {
        return {};
    }
    if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, memoryBytes) != 0) {
        return {};
    }
    const unsigned long data = dataBytes != 0 ? dataBytes : memoryBytes;
    return _Make(std::move(format), [memory, memoryBytes, data](AudioBuffer& b) {
        // Attaches directly to the memory object, bypassing SetDataBufferSize, so the caller's
        // bytes are taken as they lie and no planes are moved.
        return b._memory->AttachMemoryToBuffer(memory, memoryBytes, data);
    });
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(FormatPtr format, void* memory, unsigned int bits,
                                                    bool isFloat, const SampleCounter& memoryFrames,
                                                    const SampleCounter& dataFrames)
{
    if ((memoryFrames == 0 && dataFrames == 0) || memoryFrames < 0 || dataFrames < 0 || !format ||
        !format->IsValidAudioFormat() || !format->IsPcmAudioFormat()) {
        return {};
    }
    uint32_t layoutBits = 0, bytesPerSample = 0, channels = 0, frameBytes = 0;
    bool layoutFloat = false, planar = false;
    // The caller's sample type must match the format exactly, since the memory is wrapped and not
    // converted. Float memory offered with a 16-bit integer format is refused.
    if (!bufimpl::PcmLayoutOf(*format, layoutBits, bytesPerSample, channels, frameBytes, layoutFloat,
                              planar) ||
        layoutBits != bits || layoutFloat != isFloat) {
        return {};
    }
    unsigned long memoryBytes = 0, dataBytes = 0;
    if (!bufimpl::FramesToBytes(memoryFrames, frameBytes, memoryBytes) ||
        !bufimpl::FramesToBytes(dataFrames != 0 ? dataFrames : memoryFrames, frameBytes, dataBytes)) {
        return {};
    }
    return _Make(std::move(format), [memory, memoryBytes, dataBytes](AudioBuffer& b) {
        return b._memory->AttachMemoryToBuffer(memory, memoryBytes, dataBytes);
    });
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format)
{
    // The buffer needs shared ownership of its format, which a plain reference cannot give. With
    // the clone, the caller may change or destroy its own format afterwards.
    return Allocate(FormatPtr(format.Clone()));
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, const SampleCounter& frames)
{
    return Allocate(FormatPtr(format.Clone()), frames);
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, unsigned long bytes)
{
    return Allocate(FormatPtr(format.Clone()), bytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                    unsigned long memoryBytes, unsigned long dataBytes)
{
    return AllocateAndAttachMemory(FormatPtr(format.Clone()), memory, memoryBytes, dataBytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                    unsigned int bits, bool isFloat,
                                                    const SampleCounter& memoryFrames,
                                                    const SampleCounter& dataFrames)
{
    return AllocateAndAttachMemory(FormatPtr(format.Clone()), memory, bits, isFloat, memoryFrames,
                                   dataFrames);
}

// ---- Setup and sizing

bool AudioBuffer::SetupAudioBuffer(FormatPtr format)
{
    // A refused format still changes the buffer: the position becomes invalid and the data size 0,
    // while the previous format stays in place. IsValidAudioBuffer then answers false because of
    // the position.
    if (!format || !format->IsValidAudioFormat()) {
        _position.SetInvalid();
        if (_memory) {
            _memory->SetDataSize(0);
        }
        return false;
    }
    // Data already held is neither cleared nor converted; from here its bytes are interpreted, and
    // its planes moved, by the new format.
    _format = std::move(format);
    _EnsureMemory();
    // The position restarts at frame 0 and takes the new sample rate, so a position that must
    // survive has to be set again after setup.
    _position = AudioPosition(0, _format->GetSampleFrequency());
    return true;
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, unsigned long bytes)
{
    // The format is installed before sizing, and it stays installed when sizing fails.
    return SetupAudioBuffer(std::move(format)) && SetDataBufferSize(bytes, false);
}

bool AudioBuffer::SetupAudioBuffer(FormatPtr format, const SampleCounter& frames)
{
    if (!SetupAudioBuffer(std::move(format))) {
        return false;
    }
    return SetPcmSampleSize(frames, false);
}

bool AudioBuffer::SetPcmSampleSize(SampleCounter frames, bool exactFit)
{
    Layout layout;
    unsigned long bytes = 0;
    // A refusal here leaves the buffer untouched. With 8-byte frames, 480 frames become 3840
    // bytes.
    if (!_GetPcmLayout(layout) || !bufimpl::FramesToBytes(frames, layout.frameBytes, bytes)) {
        return false;
    }
    return SetDataBufferSize(bytes, exactFit);
}

bool AudioBuffer::SetDataBufferSize(unsigned long bytes, bool exactFit)
{
    // Without a valid format or a memory object there are no planes to move, so the bytes are
    // sized as a plain block.
    if (!_format || !_format->IsValidAudioFormat() || !_memory) {
        // Turns a failed allocation of the memory object into false, in line with the other
        // failures of this method.
        try {
            _EnsureMemory();
        } catch (...) {
            return false;
        }
        return _memory->SetMemorySize(bytes, exactFit) && _memory->SetDataSize(bytes);
    }
    const bool planar = _format->IsPcmPlanarAudioFormat();
    // Taken before any resizing, because the old plane stride can only be worked out from the old
    // data size.
    const unsigned long old = _memory->GetDataSize();
    if (planar && bytes < old) {
        // Compacting in place and then failing to reallocate would leave the planes at the new stride under
        // the old data size; a shrink into new memory changes nothing until it has succeeded.
        if (exactFit && bytes != 0 && !_memory->IsMemoryAttached() &&
            _memory->GetMemorySize() - bytes >= 32) {
            return _ShrinkPlanarIntoNewMemory(bytes);
        }
        // A shrink in place compacts before SetMemorySize, which may cut off the tail where the
        // last planes still lie.
        _RelocatePLanarPcmData(old, bytes);
    }
    if (!_memory->SetMemorySize(bytes, exactFit)) {
        return false;
    }
    // Growth is the reverse: the planes can spread out only once the memory is large enough, and
    // the data size is raised last.
    if (planar && old != 0 && bytes > old) {
        _RelocatePLanarPcmData(old, bytes);
    }
    return _memory->SetDataSize(bytes);
}

bool AudioBuffer::_ShrinkPlanarIntoNewMemory(unsigned long newBytes)
{
    Layout layout;
    // With a single channel the one plane starts at 0 for every size, so plain resizing is enough.
    if (!_GetPcmLayout(layout) || layout.channels < 2) {
        return _memory->SetMemorySize(newBytes, true) && _memory->SetDataSize(newBytes);
    }
    AlignedMemoryBuffer fresh;
    if (!fresh.SetDataSize(newBytes)) {
        return false;
    }
    // A stride is the byte length of one plane. Two channels of 4-byte samples shrinking from 80
    // to 48 bytes go from stride 40 to 24, so plane 1 is read at 40 and written at 24.
    const std::size_t oldStride = layout.bytesPerSample * (_memory->GetDataSize() / layout.frameBytes);
    const std::size_t newStride = layout.bytesPerSample * (newBytes / layout.frameBytes);
    const unsigned char* from = _memory->GetMemoryPtr();
    unsigned char* to = fresh.GetMemoryPtr();
    for (uint32_t c = 0; c < layout.channels; ++c) {
        std::memcpy(to + c * newStride, from + c * oldStride, newStride);
    }
    // Bytes of a trailing partial frame keep their place after the planes.
    const std::size_t planes = newStride * layout.channels;
    if (newBytes > planes) {
        std::memcpy(to + planes, from + layout.channels * oldStride, newBytes - planes);
    }
    // Swaps the contents inside the existing object instead of replacing the pointer, so buffers
    // sharing it see the compacted data too. The old block goes away with the local.
    _memory->SwapBuffersMemory(fresh);
    return true;
}

void AudioBuffer::_RelocatePLanarPcmData(unsigned long oldBytes, unsigned long newBytes)
{
    Layout layout;
    if (!_HasMemory() || !_GetPcmLayout(layout) || layout.channels < 2) {
        return;
    }
    const std::size_t oldStride = layout.bytesPerSample * (oldBytes / layout.frameBytes);
    const std::size_t newStride = layout.bytesPerSample * (newBytes / layout.frameBytes);
    unsigned char* data = _memory->GetMemoryPtr();
    if (newStride < oldStride) {
        // Shrinking moves planes towards the front, so the lowest goes first; otherwise a plane
        // could land on one not yet moved. Plane 0 never moves.
        for (uint32_t c = 1; c < layout.channels; ++c) {
            std::memmove(data + c * newStride, data + c * oldStride, newStride);
        }
    } else if (oldStride != 0) {
        // Growing moves planes towards the back, so the last goes first. From stride 24 to 40 with
        // three channels, plane 2 moves from 48 to 80 before plane 1 takes bytes 40 to 63, which
        // cover part of its old place.
        for (uint32_t c = layout.channels - 1; c >= 1; --c) {
            std::memmove(data + c * newStride, data + c * oldStride, oldStride);
        }
    }
}

std::pair<unsigned char*, uint32_t> AudioBuffer::GetBufferSpaceForWriting(const SampleCounter& offset,
                                                                          const SampleCounter& count)
{
    Layout layout;
    if (!_GetPcmLayout(layout) || offset < 0 || count < 0 ||
        count > std::numeric_limits<int64_t>::max() - offset) {
        return {nullptr, 0};
    }
    unsigned long needed = 0, offsetBytes = 0, countBytes = 0;
    if (!bufimpl::FramesToBytes(offset + count, layout.frameBytes, needed) ||
        !bufimpl::FramesToBytes(offset, layout.frameBytes, offsetBytes) ||
        !bufimpl::FramesToBytes(count, layout.frameBytes, countBytes) ||
        countBytes > std::numeric_limits<uint32_t>::max()) {
        return {nullptr, 0};
    }
    _EnsureMemory();
    // The data size is only ever raised here. With 8-byte frames, offset 100 and count 50 need
    // 1200 bytes, and the answer is the address at byte 800 with 400 bytes to write.
    if (_memory->GetDataSize() < needed && !_memory->SetDataSize(needed)) {
        return {nullptr, 0};
    }
    if (_memory->GetMemoryPtr() == nullptr) {
        return {nullptr, 0};
    }
    return {_memory->GetMemoryPtr() + offsetBytes, static_cast<uint32_t>(countBytes)};
}

void AudioBuffer::ReleaseDataBuffer()
{
    if (_memory) {
        // Empties the memory object but keeps it, so every buffer sharing it loses the data as
        // well.
        _memory->SetMemorySize(0, true);
    }
}

void AudioBuffer::ResetAudioBuffer()
{
    _format.reset();
    _position.SetInvalid();
    if (_memory) {
        // Only the data size is dropped here, whereas CleanupAudioBuffer asks for the memory
        // itself to be given up.
        _memory->SetDataSize(0);
    }
}

void AudioBuffer::CleanupAudioBuffer()
{
    _format.reset();
    _position.SetInvalid();
    ReleaseDataBuffer();
}

// ---- Accessors

AudioCodecType AudioBuffer::GetAudioCodecType() const
{
    return _format ? _format->GetCodecType() : AudioCodecType(0);
}

unsigned int AudioBuffer::GetNumChannels() const
{
    return _format ? _format->GetNumberOfChannels() : 0;
}

unsigned int AudioBuffer::GetSampleFrequency() const
{
    return _format ? _format->GetSampleFrequency() : 0;
}

bool AudioBuffer::IsValidAudioBuffer() const
{
    // Memory is not considered, so a buffer that holds no data can still be valid.
    return _position.IsValid() && _format && _format->IsValidAudioFormat();
}

bool AudioBuffer::IsPcmAudioBuffer() const
{
    return _format && _format->IsPcmAudioFormat();
}

bool AudioBuffer::IsCompressedAudioBuffer() const
{
    return _format && _format->IsCompressedAudioFormat();
}

SampleCounter AudioBuffer::GetNumPcmSamples() const
{
    if (!_format || !_format->IsPcmAudioFormat() || !_memory || _memory->GetDataSize() == 0) {
        return 0;
    }
    uint32_t bits = 0, bytesPerSample = 0, channels = 0, frameBytes = 0;
    bool isFloat = false, planar = false;
    if (!bufimpl::PcmLayoutOf(*_format, bits, bytesPerSample, channels, frameBytes, isFloat, planar)) {
        return 0;
    }
    // Counts frames, not single samples: 3840 bytes of stereo 32-bit PCM give 480.
    return _FramesHeld(frameBytes);
}

unsigned char* AudioBuffer::GetSampleMemoryPtrByOffset(const SampleCounter& frame) const
{
    Layout layout;
    // Planar data is refused because the samples of one frame are not adjacent there, so no single
    // address can stand for the frame.
    if (!_GetPcmLayout(layout) || !_memory || layout.isPlanar || frame < 0) {
        return nullptr;
    }
    unsigned long offset = 0;
    // The end itself is refused: with 480 frames of 8 bytes, frame 479 is at byte 3832, but frame
    // 480 gives null, so this cannot supply an end pointer.
    if (!bufimpl::FramesToBytes(frame, layout.frameBytes, offset) || offset >= _memory->GetDataSize()) {
        return nullptr;
    }
    return _memory->GetMemoryPtr() + offset;
}

AudioPosition AudioBuffer::GetEndingAudioPosition() const
{
    if (!_format || !_format->IsPcmAudioFormat() || !_position.IsValid()) {
        return {};
    }
    // This is the position just after the last frame held, so an empty buffer ends where it
    // begins.
    return _position + GetNumPcmSamples();
}

AudioPosition AudioBuffer::GetBufferDuration() const
{
    if (!_format || _format->GetSampleFrequency() == 0) {
        return {};
    }
    // The duration is expressed as a position counted from 0: 480 frames at 48000 Hz are 10 ms.
    // Compressed data counts as 0 frames and so gives a zero duration.
    return AudioPosition(GetNumPcmSamples(), _format->GetSampleFrequency());
}

}  // namespace media
