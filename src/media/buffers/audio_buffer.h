#pragma once

#include "common/usage_counter.h"
#include "dsp/sample_types.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/pool_shared_ptr.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace media {

class AudioBuffer;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;

// A block of audio: PCM sample frames in any of the PCM layouts, interleaved or planar, or the bytes of
// a compressed stream, with the position of its first frame and a shared, constant format. Planar
// planes lie back to back, each as long as the frames held, so every change of the data size of a
// planar buffer moves the planes. Buffers are made by the Allocate factories, which answer an empty
// pointer when they refuse. A buffer is used by one thread at a time.
//
// Offsets and counts are frame numbers; members that move samples answer the frames moved and 0 when
// they refuse. Negative offsets and counts are refused (only the gain ramp's offset may be negative).
// A buffer holds a media library reference from before its members are built until after they are gone.
class AudioBuffer : private impl::LibraryInitTerm
{
public:
    AudioBuffer();
    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;
    virtual ~AudioBuffer();

    using FormatPtr = std::shared_ptr<const AudioFormat>;

    // ---- Factories
    static AudioBufferPtr Allocate();
    // Shares the source's format and memory objects and copies its position.
    static AudioBufferPtr Allocate(const AudioBuffer& source);
    static AudioBufferPtr Allocate(FormatPtr format);
    static AudioBufferPtr Allocate(FormatPtr format, const SampleCounter& frames);
    static AudioBufferPtr Allocate(FormatPtr format, unsigned long bytes);
    // Wraps caller memory, which must outlive every holder of the buffer. dataBytes 0 means memoryBytes.
    static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, void* memory, unsigned long memoryBytes,
                                                  unsigned long dataBytes);
    static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, void* memory, unsigned int bits,
                                                  bool isFloat, const SampleCounter& memoryFrames,
                                                  const SampleCounter& dataFrames);
    template <dsp::SampleType T>
    static AudioBufferPtr AllocateAndAttachMemory(FormatPtr format, T* memory,
                                                  const SampleCounter& memoryFrames,
                                                  const SampleCounter& dataFrames)
    {
        return AllocateAndAttachMemory(std::move(format), static_cast<void*>(memory), dsp::SampleBits<T>,
                                       dsp::SampleIsFloat<T>, memoryFrames, dataFrames);
    }

    // The same, on a private clone of the caller's format.
    static AudioBufferPtr Allocate(const AudioFormat& format);
    static AudioBufferPtr Allocate(const AudioFormat& format, const SampleCounter& frames);
    static AudioBufferPtr Allocate(const AudioFormat& format, unsigned long bytes);
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, void* memory,
                                                  unsigned long memoryBytes, unsigned long dataBytes);
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, void* memory, unsigned int bits,
                                                  bool isFloat, const SampleCounter& memoryFrames,
                                                  const SampleCounter& dataFrames);
    template <dsp::SampleType T>
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, T* memory,
                                                  const SampleCounter& memoryFrames,
                                                  const SampleCounter& dataFrames)
    {
        return AllocateAndAttachMemory(format, static_cast<void*>(memory), dsp::SampleBits<T>,
                                       dsp::SampleIsFloat<T>, memoryFrames, dataFrames);
    }

    // ---- Setup and sizing
    bool SetupAudioBuffer(FormatPtr format);
    bool SetupAudioBuffer(FormatPtr format, unsigned long bytes);
    bool SetupAudioBuffer(FormatPtr format, const SampleCounter& frames);
    // exactFit false keeps a sufficient capacity and never shrinks; true fits owned memory to the size.
    // Planar planes are moved to the new plane length.
    bool SetDataBufferSize(unsigned long bytes, bool exactFit);
    bool SetPcmSampleSize(SampleCounter frames, bool exactFit);
    // Grows the data (without moving planes) so that frames offset .. offset + count exist and answers
    // where they start, addressed as interleaved frames, and their byte count; (null, 0) on refusal.
    std::pair<unsigned char*, uint32_t> GetBufferSpaceForWriting(const SampleCounter& offset,
                                                                 const SampleCounter& count);
    void ReleaseDataBuffer();
    void ResetAudioBuffer();
    void CleanupAudioBuffer();

    // ---- Position
    const AudioPosition& GetAudioPosition() const { return _position; }
    double GetAudioPositionSeconds() const { return _position.GetSeconds(); }
    int64_t GetAudioPositionMillisecs() const { return _position.GetMillisecs(); }
    int64_t GetAudioPositionMicrosecs() const { return _position.GetMicrosecs(); }
    SampleCounter GetAudioPositionCounter() const { return _position.GetCounter(); }
    void SetAudioPositionCounter(const SampleCounter& counter) { _position.SetCounter(counter); }
    void AddAudioPositionCounter(const SampleCounter& counter)
    {
        _position.SetCounter(_position.GetCounter() + counter);
    }
    bool SetAudioPosition(const AudioPosition& position) { return _position.Set(position); }
    bool SetAudioPosition(const VideoPosition& position) { return _position.Set(position); }
    bool SetAudioPosition(double seconds) { return _position.SetSeconds(seconds); }
    AudioPosition& AddAudioPosition(const AudioPosition& position) { return _position += position; }
    AudioPosition& AddAudioPosition(const VideoPosition& position) { return _position += position; }
    AudioPosition& AddAudioPosition(double seconds) { return _position.AddSeconds(seconds); }
    AudioPosition GetEndingAudioPosition() const;
    AudioPosition GetBufferDuration() const;

    // ---- Format and memory
    const FormatPtr& GetAudioFormatPtr() const { return _format; }
    AudioCodecType GetAudioCodecType() const;
    unsigned int GetNumChannels() const;
    unsigned int GetSampleFrequency() const;
    bool IsValidAudioBuffer() const;
    bool IsPcmAudioBuffer() const;
    bool IsCompressedAudioBuffer() const;
    const std::shared_ptr<AlignedMemoryBuffer>& GetBufferPtr() const { return _memory; }
    unsigned char* GetMemoryPtr() const { return _memory ? _memory->GetMemoryPtr() : nullptr; }
    std::size_t GetDataSize() const { return _memory ? _memory->GetDataSize() : 0; }
    std::size_t GetMemorySize() const { return _memory ? _memory->GetMemorySize() : 0; }
    SampleCounter GetNumPcmSamples() const;
    // Interleaved buffers only; null for a frame outside the data.
    unsigned char* GetSampleMemoryPtrByOffset(const SampleCounter& frame) const;

    // ---- Copying between buffers
    SampleCounter CopyAudio(const AudioBuffer& source, const SampleCounter& dstOffset,
                            const SampleCounter& srcOffset, const SampleCounter& count);
    SampleCounter CopyAudioSamplesFrom(const AudioBuffer& source);
    SampleCounter CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                            const SampleCounter& srcOffset,
                                                            const SampleCounter& dstOffset,
                                                            const SampleCounter& count);
    SampleCounter SelectAudioChannelsFrom(const AudioBuffer& source, unsigned int mask);
    SampleCounter InsertAudioChannelsFrom(const AudioBuffer& source, unsigned int mask);

    // ---- Caller memory into the buffer
    SampleCounter PutAudioToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                   const SampleCounter& srcFrames, unsigned int srcChannels, bool srcIsPlanar,
                                   const SampleCounter& dstOffset, const SampleCounter& srcOffset,
                                   const SampleCounter& count);
    SampleCounter PutAudioSamplesToBufferInterleaved(const void* src, unsigned int srcBits, bool srcIsFloat,
                                                     const SampleCounter& offset, const SampleCounter& count);
    SampleCounter CopyAudioFromMemoryToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                              const SampleCounter& frames, unsigned int srcChannels,
                                              bool srcIsPlanar);
    SampleCounter CopyAudioFromMemoryToBuffer(const void** srcs, unsigned int srcBits, bool srcIsFloat,
                                              const SampleCounter& frames, unsigned int srcChannels);
    SampleCounter GatherAudioToBuffer(const SampleCounter& dstOffset, const void** srcs, unsigned int srcBits,
                                      bool srcIsFloat, const SampleCounter& srcOffset,
                                      const SampleCounter& count);
    SampleCounter SelectAudioChannelsToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                              const SampleCounter& frames, unsigned int srcChannels,
                                              unsigned int mask, bool srcIsPlanar);
    SampleCounter InsertAudioChannelsToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                              const SampleCounter& frames, unsigned int srcChannels,
                                              unsigned int mask, bool srcIsPlanar);
    SampleCounter InsertAudioChannelsToBuffer(const void** srcs, unsigned int srcBits, bool srcIsFloat,
                                              const SampleCounter& frames, unsigned int srcChannels,
                                              unsigned int mask);

    // ---- The buffer into caller memory
    SampleCounter GetAudioFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                     const SampleCounter& dstFrames, unsigned int dstChannels,
                                     bool dstIsPlanar, const SampleCounter& srcOffset,
                                     const SampleCounter& dstOffset, const SampleCounter& count) const;
    // Keeps the buffer's layout; a planar buffer of several channels only from offset 0.
    SampleCounter GetAudioSamplesFromBufferInterleaved(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       const SampleCounter& offset,
                                                       const SampleCounter& count) const;
    SampleCounter CopyAudioFromBufferToMemory(void* dst, unsigned int dstBits, bool dstIsFloat,
                                              unsigned int dstChannels, bool dstIsPlanar) const;
    SampleCounter CopyAudioFromBufferToMemory(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                              unsigned int dstChannels) const;
    SampleCounter ScatterAudioFromBuffer(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                         const SampleCounter& dstOffset, const SampleCounter& count,
                                         const SampleCounter& srcOffset) const;
    SampleCounter SelectAudioChannelsFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                unsigned int dstChannels, unsigned int mask,
                                                bool dstIsPlanar) const;
    SampleCounter SelectAudioChannelsFromBuffer(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                                unsigned int dstChannels, unsigned int mask) const;
    SampleCounter InsertAudioChannelsFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                unsigned int dstChannels, unsigned int mask,
                                                bool dstIsPlanar) const;

    // Removes leading frames; answers the frames left. The position is not advanced.
    SampleCounter DropFrontAudioSamples(const SampleCounter& count);

    // ---- Typed forms: the memory side's sample type is T.
    template <dsp::SampleType T>
    SampleCounter GetAudioFromBuffer(T* dst, const SampleCounter& dstFrames, unsigned int dstChannels,
                                     bool dstIsPlanar, const SampleCounter& srcOffset,
                                     const SampleCounter& dstOffset, const SampleCounter& count) const
    {
        return GetAudioFromBuffer(dst, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstFrames, dstChannels,
                                  dstIsPlanar, srcOffset, dstOffset, count);
    }
    template <dsp::SampleType T>
    SampleCounter GetAudioSamplesFromBufferInterleaved(T* dst, const SampleCounter& offset,
                                                       const SampleCounter& count) const
    {
        return GetAudioSamplesFromBufferInterleaved(dst, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, offset,
                                                    count);
    }
    template <dsp::SampleType T>
    requires std::is_floating_point_v<T>
        SampleCounter CopyAudioFromBufferToMemory(T* dst, unsigned int dstChannels, bool dstIsPlanar)
    const
    {
        return CopyAudioFromBufferToMemory(dst, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstChannels,
                                           dstIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter CopyAudioFromBufferToMemory(T** dsts, unsigned int dstChannels) const
    {
        return CopyAudioFromBufferToMemory(reinterpret_cast<void**>(dsts), dsp::SampleBits<T>,
                                           dsp::SampleIsFloat<T>, dstChannels);
    }
    template <dsp::SampleType T>
    SampleCounter SelectAudioChannelsFromBuffer(T* dst, unsigned int dstChannels, unsigned int mask,
                                                bool dstIsPlanar) const
    {
        return SelectAudioChannelsFromBuffer(dst, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstChannels,
                                             mask, dstIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter SelectAudioChannelsFromBuffer(T** dsts, unsigned int dstChannels, unsigned int mask) const
    {
        return SelectAudioChannelsFromBuffer(reinterpret_cast<void**>(dsts), dsp::SampleBits<T>,
                                             dsp::SampleIsFloat<T>, dstChannels, mask);
    }
    template <dsp::SampleType T>
    SampleCounter InsertAudioChannelsFromBuffer(T* dst, unsigned int dstChannels, unsigned int mask,
                                                bool dstIsPlanar) const
    {
        return InsertAudioChannelsFromBuffer(dst, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstChannels,
                                             mask, dstIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter PutAudioSamplesToBufferInterleaved(const T* src, const SampleCounter& offset,
                                                     const SampleCounter& count)
    {
        return PutAudioSamplesToBufferInterleaved(src, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, offset,
                                                  count);
    }
    template <dsp::SampleType T>
    requires std::is_floating_point_v<T>
        SampleCounter CopyAudioFromMemoryToBuffer(const T* src, const SampleCounter& frames,
                                                  unsigned int srcChannels, bool srcIsPlanar)
    {
        return CopyAudioFromMemoryToBuffer(static_cast<const void*>(src), dsp::SampleBits<T>,
                                           dsp::SampleIsFloat<T>, frames, srcChannels, srcIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter CopyAudioFromMemoryToBuffer(const T** srcs, const SampleCounter& frames,
                                              unsigned int srcChannels)
    {
        return CopyAudioFromMemoryToBuffer(reinterpret_cast<const void**>(srcs), dsp::SampleBits<T>,
                                           dsp::SampleIsFloat<T>, frames, srcChannels);
    }
    template <dsp::SampleType T>
    SampleCounter SelectAudioChannelsToBuffer(const T* src, const SampleCounter& frames,
                                              unsigned int srcChannels, unsigned int mask, bool srcIsPlanar)
    {
        return SelectAudioChannelsToBuffer(src, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, frames,
                                           srcChannels, mask, srcIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter InsertAudioChannelsToBuffer(const T* src, const SampleCounter& frames,
                                              unsigned int srcChannels, unsigned int mask, bool srcIsPlanar)
    {
        return InsertAudioChannelsToBuffer(static_cast<const void*>(src), dsp::SampleBits<T>,
                                           dsp::SampleIsFloat<T>, frames, srcChannels, mask, srcIsPlanar);
    }
    template <dsp::SampleType T>
    SampleCounter InsertAudioChannelsToBuffer(const T** srcs, const SampleCounter& frames,
                                              unsigned int srcChannels, unsigned int mask)
    {
        return InsertAudioChannelsToBuffer(reinterpret_cast<const void**>(srcs), dsp::SampleBits<T>,
                                           dsp::SampleIsFloat<T>, frames, srcChannels, mask);
    }
    template <dsp::SampleType T>
    SampleCounter PutAudioToBuffer(const T* src, const SampleCounter& srcFrames, unsigned int srcChannels,
                                   bool srcIsPlanar, const SampleCounter& dstOffset,
                                   const SampleCounter& srcOffset, const SampleCounter& count)
    {
        return PutAudioToBuffer(src, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, srcFrames, srcChannels,
                                srcIsPlanar, dstOffset, srcOffset, count);
    }

    // ---- Gains, fades and clearing (float and double buffers; others stay unchanged)
    // A linear ramp from startGain at frame offset to endGain at frame offset + count (count 0: the frames
    // held). The ramp may begin before the buffer (negative offset) or end after it; every frame inside
    // gets the gain the whole ramp gives it.
    void ApplyGainFade(double startGain, double endGain, const SampleCounter& offset,
                       const SampleCounter& count);
    void ApplyGain(double gain, const SampleCounter& offset, const SampleCounter& count);
    // Fades this buffer out and the source in; weight is the share this buffer keeps in the first frame,
    // falling by step per frame, and receives the weight for the next frame.
    SampleCounter XFadeAudioSamplesBufferPartInterleaved(const AudioBuffer& source, double& weight,
                                                         double step, const SampleCounter& dstOffset,
                                                         const SampleCounter& srcOffset,
                                                         const SampleCounter& count);
    void ClearAudioChannels(unsigned int mask);
    void ClearAudioSamples(const SampleCounter& offset, const SampleCounter& count);

    // ---- Mixing (float and double buffers are written; the result is the frames prepared)
    SampleCounter MixAudioSamplesToBufferInterleaved(const void* src, unsigned int srcBits, bool srcIsFloat,
                                                     const SampleCounter& dstOffset,
                                                     const SampleCounter& count, double dstGain,
                                                     double srcGain);
    SampleCounter MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                           const SampleCounter& srcOffset,
                                                           const SampleCounter& dstOffset,
                                                           const SampleCounter& count, double dstGain,
                                                           double srcGain);
    // The source is compact: one sample per selected channel.
    SampleCounter MixAudioSamplesToBufferInterleavedByMask(const void* src, unsigned int srcBits,
                                                           bool srcIsFloat, unsigned int mask,
                                                           const SampleCounter& dstOffset,
                                                           const SampleCounter& count, double dstGain,
                                                           double srcGain);
    SampleCounter MixAudioSamplesByMaskFromBufferPartInterleaved(const AudioBuffer& source, unsigned int mask,
                                                                 const SampleCounter& srcOffset,
                                                                 const SampleCounter& dstOffset,
                                                                 const SampleCounter& count, double dstGain,
                                                                 double srcGain);
    // Into a one-channel buffer: the mean of each interleaved frame, or the plain sum of the arrays.
    SampleCounter MixChannelsAndPutToMonoBuffer(const void* src, unsigned int srcChannels,
                                                unsigned int srcBits, bool srcIsFloat,
                                                const SampleCounter& dstOffset, const SampleCounter& count);
    SampleCounter MixChannelsAndPutToMonoBuffer(const void** srcs, unsigned int srcChannels,
                                                unsigned int srcBits, bool srcIsFloat,
                                                const SampleCounter& dstOffset, const SampleCounter& count);
    SampleCounter MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& source,
                                                              const SampleCounter& srcOffset,
                                                              const SampleCounter& dstOffset,
                                                              const SampleCounter& count);

    template <dsp::SampleType T>
    SampleCounter MixAudioSamplesToBufferInterleaved(const T* src, const SampleCounter& dstOffset,
                                                     const SampleCounter& count, double dstGain,
                                                     double srcGain)
    {
        return MixAudioSamplesToBufferInterleaved(src, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstOffset,
                                                  count, dstGain, srcGain);
    }
    template <dsp::SampleType T>
    SampleCounter
    MixAudioSamplesToBufferInterleavedByMask(const T* src, unsigned int mask, const SampleCounter& dstOffset,
                                             const SampleCounter& count, double dstGain, double srcGain)
    {
        return MixAudioSamplesToBufferInterleavedByMask(src, dsp::SampleBits<T>, dsp::SampleIsFloat<T>, mask,
                                                        dstOffset, count, dstGain, srcGain);
    }
    template <dsp::SampleType T>
    SampleCounter MixChannelsAndPutToMonoBuffer(const T* src, unsigned int srcChannels,
                                                const SampleCounter& dstOffset, const SampleCounter& count)
    {
        return MixChannelsAndPutToMonoBuffer(static_cast<const void*>(src), srcChannels, dsp::SampleBits<T>,
                                             dsp::SampleIsFloat<T>, dstOffset, count);
    }
    template <dsp::SampleType T>
    SampleCounter MixChannelsAndPutToMonoBuffer(const T** srcs, unsigned int srcChannels,
                                                const SampleCounter& dstOffset, const SampleCounter& count)
    {
        return MixChannelsAndPutToMonoBuffer(reinterpret_cast<const void**>(srcs), srcChannels,
                                             dsp::SampleBits<T>, dsp::SampleIsFloat<T>, dstOffset, count);
    }

private:
    struct CopyConvertInfo
    {
        int64_t offset = 0;
        int64_t count = 0;
        bool zeroFillGrowth = false;
        bool monoOnly = false;
        int64_t bufferFrames = 0;
        int64_t frames = 0;
        uint32_t channels = 0;
        uint32_t bits = 0;
        bool isFloat = false;
        bool isPlanar = false;
    };

    // The PCM layout of the format, with the frame size checked against 32 bits.
    struct Layout
    {
        uint32_t bits = 0;
        uint32_t bytesPerSample = 0;
        uint32_t channels = 0;
        uint32_t frameBytes = 0;
        bool isFloat = false;
        bool isPlanar = false;
    };

    // False unless the format is present, valid and PCM with non-zero channels and frame bytes.
    bool _GetPcmLayout(Layout& layout) const;
    // The frames held for a frame size.
    SampleCounter _FramesHeld(uint32_t frameBytes) const;
    bool _HasMemory() const { return _memory && _memory->GetMemoryPtr() != nullptr; }
    void _EnsureMemory();
    bool _SharesMemoryWith(const AudioBuffer& other) const;
    // Grows the data to frames frames (planes kept in place); never shrinks.
    bool _GrowToFrames(const Layout& layout, SampleCounter frames);

    // The source frames a buffer-to-buffer mix reads (n of them, from srcOffset), or null.
    const unsigned char* _SourceFramesForMix(const AudioBuffer& source, const SampleCounter& srcOffset,
                                             const SampleCounter& count, Layout& dst, Layout& src,
                                             SampleCounter& n) const;
    unsigned char* _PrepareCopyConvertToBuf(CopyConvertInfo& info);
    // Runs the preparation for writing and, when it leaves frames to write, write(pointer, info); answers
    // the frames prepared, or 0 when write answers false.
    template <typename F>
    SampleCounter _WritePrepared(const SampleCounter& offset, const SampleCounter& count, bool zeroFillGrowth,
                                 bool monoOnly, F&& write);
    // Checks and sizing of the writers that replace the whole data with frames of caller memory.
    bool _PrepareWholeWrite(const void* src, unsigned int srcBits, bool srcIsFloat,
                            const SampleCounter& frames, unsigned int srcChannels, Layout& dst);
    // Checks and sizing of the writers that select or insert channels from caller memory.
    bool _PrepareChannelWrite(bool select, const void* src, unsigned int srcBits, bool srcIsFloat,
                              const SampleCounter& frames, unsigned int srcChannels, unsigned int mask,
                              Layout& dst);
    // Checks of the readers that select or insert channels into caller memory.
    bool _PrepareChannelRead(bool select, const void* dst, unsigned int dstChannels, unsigned int mask,
                             Layout& src) const;
    const unsigned char* _PrepareCopyConvertFromBuf(CopyConvertInfo& info) const;
    void _RelocatePLanarPcmData(unsigned long oldBytes, unsigned long newBytes);
    // Compacts planar planes into new owned memory of newBytes; nothing changes when that fails.
    bool _ShrinkPlanarIntoNewMemory(unsigned long newBytes);

    template <typename F> static AudioBufferPtr _Make(FormatPtr format, F&& size);

    AudioPosition _position;
    FormatPtr _format;
    std::shared_ptr<AlignedMemoryBuffer> _memory;
    cmn::UsageCounter<AudioBuffer> _usageCounter;
};

extern ObjectPool<AudioBuffer>* _AudioBufferPool;

}  // namespace media
