#pragma once

#include "dsp/analysis/decibel.h"

#include <cstdint>

namespace Media {

// Tuning of a stretch buffer in milliseconds and decibels. No buffer of this system reads these records;
// they are kept for configurations that carry them. The defaults are those of StretchBufParams at 16 kHz.
struct StretchBufParamsMs
{
    uint64_t minFillMs = 5;
    uint64_t targetFillMs = 50;
    uint64_t capacityMs = 1000;  // not converted: the sample record keeps its own capacity
    uint64_t maxFillMs = 1000;
    uint64_t resyncMs = 20;
    uint64_t pushChunkMs = 4;
    uint64_t pullChunkMs = 8;
    uint64_t correctionStepMs = 10;
    float fadeInMs = 0.5f;
    float fadeOutMs = 2.0f;
    float silenceLevelDb = -50.0f;
    float peakLevelDb = -20.0f;
    uint32_t mode = 1;
};

// The same tuning in samples and linear levels.
struct StretchBufParams
{
    StretchBufParams() = default;
    // Converts with k = sampleRate / 1000 rounded down (44 at 44100 Hz): whole milliseconds times k, the
    // fades times k in single precision truncated, the levels from decibels. capacity and medianWindow
    // keep their defaults whatever ms holds.
    StretchBufParams(const StretchBufParamsMs& ms, unsigned int sampleRate);

    uint64_t minFill = 80;
    uint64_t targetFill = 800;
    uint64_t capacity = 16000;
    uint64_t maxFill = 16000;
    uint64_t resync = 320;
    uint64_t pushChunk = 64;
    uint64_t pullChunk = 128;
    uint64_t correctionStep = 160;
    uint64_t fadeIn = 8;
    uint64_t fadeOut = 32;
    float silenceLevel = dsp::DbToValue(-50.0f);  // linear
    float peakLevel = dsp::DbToValue(-20.0f);
    uint32_t mode = 1;
    uint64_t medianWindow = 16;
};

}  // namespace Media
