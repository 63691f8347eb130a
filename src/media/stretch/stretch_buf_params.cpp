#include "media/stretch/stretch_buf_params.h"

#include <limits>

namespace Media {

namespace {

// A negative or NaN product gives 0 and one beyond the range the largest count, where a plain conversion
// would be undefined.
uint64_t TruncateToCount(float value)
{
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 18446744073709551616.0f) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

}  // namespace

StretchBufParams::StretchBufParams(const StretchBufParamsMs& ms, unsigned int sampleRate)
{
    const uint64_t k = sampleRate / 1000;
    minFill = ms.minFillMs * k;
    targetFill = ms.targetFillMs * k;
    maxFill = ms.maxFillMs * k;
    resync = ms.resyncMs * k;
    pushChunk = ms.pushChunkMs * k;
    pullChunk = ms.pullChunkMs * k;
    correctionStep = ms.correctionStepMs * k;
    fadeIn = TruncateToCount(ms.fadeInMs * static_cast<float>(k));
    fadeOut = TruncateToCount(ms.fadeOutMs * static_cast<float>(k));
    silenceLevel = dsp::DbToValue(ms.silenceLevelDb);
    peakLevel = dsp::DbToValue(ms.peakLevelDb);
    mode = ms.mode;
}

}  // namespace Media
