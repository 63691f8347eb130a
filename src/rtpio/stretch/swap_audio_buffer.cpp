// src/rtpio/stretch/swap_audio_buffer.cpp
#include "rtpio/stretch/swap_audio_buffer.h"

#include <algorithm>
#include <cstring>

namespace Media {

void SwapAudioBuffer::Init(unsigned long channels, const media::SampleCounter& frames)
{
    _channels = channels;
    // Zero and negative counts both end up as 0, the unlimited setting.
    _frameCapacity = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
    _capacity = _channels * _frameCapacity;
    _filled[0] = _filled[1] = 0;
    // clear keeps the storage, so a half the owner is still reading stays valid.
    _halves[0].clear();
    _halves[1].clear();
}

void SwapAudioBuffer::Clear()
{
    _filled[0] = _filled[1] = 0;
}

// Advances the fill count before anything is written, so the caller must fill the whole place it
// gets. Counts are in floats: with 2 channels and a capacity of 480 frames (960 floats), a half
// holding 900 floats grants a request for 48 frames only 60 floats, which is 30 frames, and ok
// turns false.
float* SwapAudioBuffer::_Allocate(unsigned long* frames, bool* ok)
{
    *ok = true;
    if (_channels == 0) {
        *frames = 0;
        *ok = false;
        return nullptr;
    }
    std::vector<float>& half = _halves[_current];
    const std::uint64_t filled = _filled[_current];
    std::uint64_t n = static_cast<std::uint64_t>(*frames) * _channels;
    if (filled + n <= half.size()) {
        // Fits in what the half already has.
    } else if (_capacity != 0 && filled + n > _capacity) {
        if (filled >= _capacity) {
            *frames = 0;
            *ok = false;
            return nullptr;
        }
        n = _capacity - filled;
        half.resize(_capacity);
        *ok = false;
    } else {
        // Growing may move the storage; a reader of the last pulled half is unaffected, since that
        // is the other vector.
        half.resize(filled + n);
    }
    _filled[_current] = filled + n;
    *frames = static_cast<unsigned long>(n / _channels);
    return half.data() + filled;
}

bool SwapAudioBuffer::Push(const float* samples, unsigned long frames)
{
    bool ok = false;
    float* place = _Allocate(&frames, &ok);
    if (place && frames > 0) {
        std::memcpy(place, samples, frames * _channels * sizeof(float));
    }
    return ok;
}

bool SwapAudioBuffer::Push(const StretchBufProducer& producer, unsigned long frames)
{
    bool ok = false;
    float* place = _Allocate(&frames, &ok);
    if (place && frames > 0) {
        producer(place, media::SampleCounter(frames), media::SampleCounter(0),
                 dsp::AudioChannelPlacement::Interleaved, std::nullopt);
    }
    return ok;
}

float* SwapAudioBuffer::Pull(unsigned long* frames)
{
    if (_channels == 0) {
        *frames = 0;
        return nullptr;
    }
    const unsigned taken = _current;
    *frames = static_cast<unsigned long>(_filled[taken] / _channels);
    _current ^= 1U;
    // The taken count was read above, so both can restart at 0. The vectors keep their size, and
    // later pushes overwrite old samples without resizing.
    _filled[0] = _filled[1] = 0;
    return _halves[taken].data();
}

unsigned long SwapAudioBuffer::CurrentSmplSize() const
{
    return _channels ? static_cast<unsigned long>(_filled[_current] / _channels) : 0;
}

}  // namespace Media
