/*
 * Both Push overloads wrap their input in a copy function for Append, which fills the period from
 * _fill onwards, hands it out when full and keeps a short remainder for the next push. Setup swaps
 * the period buffer and resets the fill. The mutex guards this shared state, so a callback that
 * pushes to the same object would lock it twice.
 */
#include "media/buffers/audio_partitioner_pcm.h"

#include <algorithm>

namespace media {

AudioPartitionerPcm::AudioPartitionerPcm(const AudioFormat& format, const SampleCounter& periodFrames)
    : _periodFrames(periodFrames), _period(AudioBuffer::Allocate(format, periodFrames))
{}

AudioPartitionerPcm::~AudioPartitionerPcm()
{
    std::lock_guard lock(_mutex);
    _period.reset();
    _fill = 0;
    _periodFrames = 0;
}

void AudioPartitionerPcm::Setup(const AudioFormat& format, const SampleCounter& periodFrames)
{
    // Allocation happens before the lock is taken, so a concurrent push does not wait for it.
    AudioBufferPtr period = AudioBuffer::Allocate(format, periodFrames);
    std::lock_guard lock(_mutex);
    _period = std::move(period);
    _fill = 0;
    _periodFrames = periodFrames;
}

void AudioPartitionerPcm::Push(const AudioBuffer& block)
{
    std::lock_guard lock(_mutex);
    if (!_period) {
        return;
    }
    AudioBuffer& period = *_period;
    Append([&](const SampleCounter& dstOffset, const SampleCounter& srcOffset,
               const SampleCounter& count) { return period.CopyAudio(block, dstOffset, srcOffset, count); },
           block.GetNumPcmSamples());
}

void AudioPartitionerPcm::Push(const float* const* channels, const SampleCounter& frames)
{
    std::lock_guard lock(_mutex);
    if (!_period || channels == nullptr) {
        return;
    }
    AudioBuffer& period = *_period;
    auto** sources = const_cast<const void**>(reinterpret_cast<const void* const*>(channels));
    Append(
        [&](const SampleCounter& dstOffset, const SampleCounter& srcOffset, const SampleCounter& count) {
            return period.GatherAudioToBuffer(dstOffset, sources, 32, true, srcOffset, count);
        },
        frames);
}

void AudioPartitionerPcm::Append(const CopyFunction& copy, const SampleCounter& frames)
{
    if (!_period || _periodFrames <= 0 || frames <= 0) {
        return;
    }
    SampleCounter consumed = 0;
    for (;;) {
        const SampleCounter count = std::min(frames - consumed, _periodFrames - _fill);
        if (count <= 0) {
            return;
        }
        SampleCounter copied = copy(_fill, consumed, count);
        consumed += copied;
        _fill += copied;
        // The input ran out or the copy fell short, so the partial period waits for the next push.
        if (_fill < _periodFrames) {
            return;
        }
        // The wrap precedes the callback, whose second argument is therefore 0 when the period
        // buffer is exactly full.
        if (_fill == _period->GetNumPcmSamples()) {
            _fill = 0;
        }
        if (OutputCallback) {
            OutputCallback(*_period, _fill);
        }
        if (consumed == frames) {
            return;
        }
        // With a period of 480, an empty buffer and 1000 frames pushed, two periods go out and the
        // last 40 frames are copied to the start, leaving _fill at 40.
        const SampleCounter rest = frames - consumed;
        if (rest < _periodFrames) {
            copied = copy(0, consumed, rest);
            _fill = copied;
            return;
        }
        if (copied == 0) {
            return;
        }
    }
}

}  // namespace media
