// Buffers and a queued source for the chain element tests.
#pragma once

#include "processors/chain_test_util.h"

#include <deque>
#include <memory>
#include <vector>

namespace mediafiles_test {

// The stream the chain tests pass their buffers in.
inline const media::MediaStreamID kStream(L"a");

using namespace processors_test;

// A buffer of the stream holding values (interleaved frames) in the given layout, at a position.
inline media::MediaBuffer Audio(const media::MediaStreamID& stream, media::AudioCodecType type,
                                unsigned channels, const std::vector<double>& values, unsigned rate = 48000,
                                media::SampleCounter position = 0)
{
    media::MediaBuffer b;
    b.audioBuffer = Block(type, channels, values, rate);
    b.audioBuffer->SetAudioPositionCounter(position);
    b.streamId = stream;
    return b;
}

// Hands out the queued buffers in order, then empty ones.
struct QueueSource
{
    std::deque<media::MediaBuffer> queue;
    std::shared_ptr<FunctionSource> source = std::make_shared<FunctionSource>([this] {
        if (queue.empty()) {
            return media::MediaBuffer();
        }
        media::MediaBuffer b = queue.front();
        queue.pop_front();
        return b;
    });
};

}  // namespace mediafiles_test
