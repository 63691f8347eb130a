// Rules shared by the file playback chain elements.
#pragma once

#include "common/threads/let_go.h"
#include "media/buffers/audio_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/audio_format.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace media::chain {

// The source a chain element pulls from, pulled without a counted copy per block: a source the element lets
// go of while a pull runs (something the pull calls may reconnect or reset the element) stays alive until
// the outermost pull has ended. Used by one thread at a time, like the element.
class PulledSource
{
public:
    // Marks a pull for its scope; the source is taken once, when the pull starts.
    class Pull
    {
    public:
        explicit Pull(PulledSource& owner) : _owner(owner), _source(owner._source.get()) { ++_owner._pulls; }
        ~Pull()
        {
            if (--_owner._pulls == 0) {
                _owner._retired.clear();
            }
        }
        Pull(const Pull&) = delete;
        Pull& operator=(const Pull&) = delete;

        IMediaSource* Source() const { return _source; }

    private:
        PulledSource& _owner;
        IMediaSource* const _source;
    };

    const std::shared_ptr<IMediaSource>& Get() const { return _source; }
    explicit operator bool() const { return _source != nullptr; }
    IMediaSource* operator->() const { return _source.get(); }

    void Set(std::shared_ptr<IMediaSource> source)
    {
        if (_pulls != 0 && _source) {
            _retired.push_back(std::move(_source));
        }
        _source = std::move(source);
    }

private:
    std::shared_ptr<IMediaSource> _source;
    std::vector<std::shared_ptr<IMediaSource>> _retired;
    unsigned _pulls = 0;
};

// Gives the buffer frames frames of silence: what a refused copy leaves instead of the memory as
// allocation gave it.
inline void SilenceAudioFrames(AudioBuffer& buffer, SampleCounter frames)
{
    if (frames > 0 && buffer.SetPcmSampleSize(frames, false)) {
        buffer.ClearAudioSamples(0, frames);
    }
}

// Whether nobody but its owner holds the buffer or its memory any more. The last holder may have dropped
// it on another thread (a read-ahead queue's consumer): the counts are read relaxed, so the fence orders
// that holder's reads before our writes.
inline bool IsBufferBack(const AudioBufferPtr& buffer)
{
    if (buffer && buffer.use_count() == 1 && buffer->GetBufferPtr().use_count() == 1) {
        AcquireLetGo(buffer);
        AcquireLetGo(buffer->GetBufferPtr());
        return true;
    }
    return false;
}

// Gives the chain elements pulled on one thread their new audio buffers in place of allocating them: a
// reader that holds many delivered buffers at once (a read-ahead queue) lends back the ones its consumers
// have dropped, so that a steady stream allocates nothing even though its buffers are not back yet.
class AudioBufferLender
{
public:
    // A buffer set up for frames frames of the format, or null to allocate one.
    virtual AudioBufferPtr Lend(const AudioBuffer::FormatPtr& format, SampleCounter frames) = 0;

    // The lender of the calling thread, if any.
    static inline thread_local AudioBufferLender* current = nullptr;

protected:
    ~AudioBufferLender() = default;
};

// Makes a lender the calling thread's for as long as it lives.
class LendingScope
{
public:
    explicit LendingScope(AudioBufferLender& lender)
        : _previous(std::exchange(AudioBufferLender::current, &lender))
    {}
    ~LendingScope() { AudioBufferLender::current = _previous; }
    LendingScope(const LendingScope&) = delete;
    LendingScope& operator=(const LendingScope&) = delete;

private:
    AudioBufferLender* const _previous;
};

// Whether the buffer of a valid PCM format holds exactly frames frames already, so that sizing it again
// would change nothing: a steady stream's blocks are all of one size.
inline bool HoldsFrames(const AudioBuffer& buffer, const AudioFormat& format, SampleCounter frames)
{
    const uint64_t frameBytes =
        uint64_t{GetPcmFormatInfo(format.GetCodecType()).bytesPerSample} * format.GetNumberOfChannels();
    return frames >= 0 && frameBytes != 0 && frameBytes <= std::numeric_limits<uint32_t>::max() &&
           uint64_t(frames) <= std::numeric_limits<uint64_t>::max() / frameBytes &&
           buffer.GetDataSize() == uint64_t(frames) * frameBytes && format.IsValidAudioFormat() &&
           format.IsPcmAudioFormat();
}

// The buffer an element writes next, sized to frames frames of the format: the one it wrote last when
// nobody else holds that buffer or its memory any more (a buffer handed out comes back once its
// consumer drops it), so that a steady stream allocates nothing, else a new one. Null when none can be
// made. The samples are left as they were: the caller writes every one of them. The format is taken as the
// caller holds it, const or not: a converted pointer would be a counted copy per buffer.
template <typename Format>
inline AudioBuffer* ReuseOrAllocate(AudioBufferPtr& last, const std::shared_ptr<Format>& format,
                                    SampleCounter frames)
{
    if (IsBufferBack(last) && last->GetAudioFormatPtr() == format &&
        (HoldsFrames(*last, *format, frames) || last->SetPcmSampleSize(frames, false))) {
        return last.get();
    }
    AudioBufferLender* const lender = AudioBufferLender::current;
    AudioBufferPtr lent = lender != nullptr ? lender->Lend(format, frames) : AudioBufferPtr();
    last = lent ? std::move(lent) : AudioBuffer::Allocate(format, frames);
    return last.get();
}

// The same over two buffers, the one written last first: when its consumer has let it go already (a
// converter further down the chain) it is written again while still in the cache; when it is still held
// (by its consumer, and by the media file until the next delivery) the other one, which has come back by
// then, is taken.
template <typename Format>
inline AudioBuffer* ReuseOrAllocate(std::array<AudioBufferPtr, 2>& buffers,
                                    const std::shared_ptr<Format>& format, SampleCounter frames)
{
    if (!IsBufferBack(buffers[0])) {
        buffers[0].swap(buffers[1]);
    }
    return ReuseOrAllocate(buffers[0], format, frames);
}

// The same for a buffer of compressed data, sized in bytes; the bytes are left as they were. The format is
// taken as the caller holds it: converting the pointer would cost a counted copy per buffer.
template <typename Format>
inline AudioBuffer* ReuseOrAllocateBytes(std::array<AudioBufferPtr, 2>& buffers,
                                         const std::shared_ptr<Format>& format, unsigned long bytes)
{
    buffers[0].swap(buffers[1]);
    AudioBufferPtr& last = buffers[0];
    if (IsBufferBack(last) && last->GetAudioFormatPtr() == format && last->SetDataBufferSize(bytes, false)) {
        return last.get();
    }
    last = AudioBuffer::Allocate(format, bytes);
    return last.get();
}

}  // namespace media::chain
