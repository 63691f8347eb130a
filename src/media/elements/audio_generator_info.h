#pragma once

#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <cstdint>
#include <memory>

namespace media {

// The kind of test-signal source; any other value makes no source.
enum class AudioGeneratorType : uint32_t
{
    SinusTone = 1,
    CroockedSinusTone = 2,  // one precomputed sine block, repeated
    DigitalZero = 3,
    WhiteNoise = 4,
    PinkNoise = 5,
};

// The parameters of a test-signal source. A source copies what it needs, so later changes to the record
// do not reach it; a generator driver's settings and their copies share one record.
struct AudioStreamGeneratorInfo : BaseParamStruct
{
    MediaStreamID streamId;               // carried by every block
    std::shared_ptr<AudioFormat> format;  // PCM format of the blocks; none: the source's default
    SampleCounter blockSize = 0;          // frames per block; 0: the source's default
    float gain = 0.25f;                   // linear

    operator AudioStreamGeneratorInfo*() override { return this; }
};

// The parameters of the two sine sources.
struct SinusToneAudioGeneratorInfo : AudioStreamGeneratorInfo
{
    uint32_t frequency = 0;  // whole hertz

    operator SinusToneAudioGeneratorInfo*() override { return this; }
};

}  // namespace media
