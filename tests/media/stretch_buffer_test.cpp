/*
 * Checks three separate parts of the stretch buffer code. Buffer types are turned into text and
 * back, a record of millisecond settings is scaled to sample counts for a given rate, and a stub
 * stands behind the buffer interfaces to show what they do when just the required methods are
 * implemented. The first two parts work on plain values, and no test depends on state left by
 * another.
 */
#include "media/stretch/stretch_buffer.h"

#include "dsp/analysis/decibel.h"
#include "media/stretch/stretch_buf_params.h"
#include "media/stretch/stretch_buffer_type.h"

#include <gtest/gtest.h>

using Network::StretchBufferType;

TEST(StretchBufferType, TextsBothWays)
{
    const struct
    {
        StretchBufferType type;
        const wchar_t* text;
    } known[] = {{StretchBufferType::DD, L"DD"},
                 {StretchBufferType::Soxr, L"Soxr"},
                 {StretchBufferType::Bypass, L"Bypass"},
                 {StretchBufferType::Channels, L"Channels"}};
    for (const auto& k : known) {
        EXPECT_EQ(Media::StretchBufferTypeToStr(k.type), k.text);
        EXPECT_EQ(Media::StrToStretchBufferType(k.text), k.type) << k.text;
        EXPECT_EQ(Media::STRETCH_BUFFER_TYPE_TO_STR_CONVERTER.ToStr(k.type), k.text);
    }
    // 7 has no entry in the list above. A value without a name yields empty text instead of an
    // exception.
    EXPECT_EQ(Media::StretchBufferTypeToStr(StretchBufferType(7)), L"");
    // Anything that is not exactly a type's text falls back to Channels, not to 0.
    for (const wchar_t* text : {L"soxr", L"", L"DD ", L"Bypas", L"0"}) {
        EXPECT_EQ(Media::StrToStretchBufferType(text), StretchBufferType::Channels) << text;
    }
}

TEST(StretchBufParams, ConvertsWithWholeKilohertz)
{
    // Fields not assigned below keep the record's own defaults, and several expectations rest on
    // those.
    Media::StretchBufParamsMs ms;
    ms.minFillMs = 10;
    ms.capacityMs = 3;
    ms.fadeInMs = 0.5f;
    ms.fadeOutMs = 2.3f;
    ms.silenceLevelDb = -40.0f;
    ms.mode = 4;
    const Media::StretchBufParams at44(ms, 44100);
    EXPECT_EQ(at44.minFill, 440u);  // k = 44, not 44.1
    // The target fill was not set above, so 50 is the record's default in milliseconds.
    EXPECT_EQ(at44.targetFill, 50u * 44);
    EXPECT_EQ(at44.fadeIn, 22u);
    EXPECT_EQ(at44.fadeOut, 101u);  // 101.2 truncated
    EXPECT_EQ(at44.silenceLevel, dsp::DbToValue(-40.0f));
    EXPECT_EQ(at44.peakLevel, dsp::DbToValue(-20.0f));
    EXPECT_EQ(at44.mode, 4u);

    // Capacity and median window keep their defaults whatever the record holds; defaults are 16 kHz's.
    const Media::StretchBufParams at48(ms, 48000);
    // The record asks for 3 ms, which would be 3 * 48 = 144 samples if it were converted.
    EXPECT_EQ(at48.capacity, 16000u);
    EXPECT_EQ(at48.medianWindow, 16u);
    EXPECT_EQ(at48.minFill, 480u);
    // At 16 kHz one millisecond is 16 samples, so the default record must reproduce the default
    // sample counts: a target of 50 ms gives 800.
    const Media::StretchBufParams at16(Media::StretchBufParamsMs(), 16000);
    const Media::StretchBufParams defaults;
    EXPECT_EQ(at16.minFill, defaults.minFill);
    EXPECT_EQ(at16.targetFill, 800u);
    EXPECT_EQ(at16.maxFill, 16000u);
    EXPECT_EQ(at16.resync, 320u);
    EXPECT_EQ(at16.pushChunk, 64u);
    EXPECT_EQ(at16.pullChunk, 128u);
    EXPECT_EQ(at16.correctionStep, 160u);
    EXPECT_EQ(at16.fadeIn, defaults.fadeIn);
    EXPECT_EQ(at16.fadeOut, 32u);
    EXPECT_EQ(at16.silenceLevel, defaults.silenceLevel);
    EXPECT_EQ(defaults.silenceLevel, dsp::DbToValue(-50.0f));
    EXPECT_EQ(at16.mode, 1u);

    // Products a plain conversion could not hold.
    ms.fadeInMs = -1.0f;
    ms.fadeOutMs = 1e30f;
    const Media::StretchBufParams odd(ms, 48000);
    // -1 * 48 is negative and 1e30 * 48 exceeds 64 bits. Converting either float directly to an
    // unsigned integer is undefined in C++, so the results are clamped to 0 and UINT64_MAX.
    EXPECT_EQ(odd.fadeIn, 0u);
    EXPECT_EQ(odd.fadeOut, UINT64_MAX);
    // 999 / 1000 is 0 in whole kilohertz, so 10 ms become 0 samples.
    EXPECT_EQ(Media::StretchBufParams(ms, 999).minFill, 0u);
}

namespace {

// Only what every buffer must implement, to see what the interfaces give by default.
class SilentBuffer : public Media::IAsyncStretchBuffer
{
public:
    // Pushes and pulls report success without touching their arguments, so nothing seen in the
    // test below comes from the stub itself.
    bool PushData(const float*, const media::SampleCounter&) override { return true; }
    bool PushData(const Media::StretchBufProducer&, const media::SampleCounter&) override { return true; }
    bool PushData(const media::AudioBuffer&) override { return true; }
    bool PullData(media::AudioBuffer&) override { return true; }
    bool PullData(float*, const media::SampleCounter&) override { return true; }
    uint64_t GetNumElems() const override { return 0; }
    void SetBufferEventCallback(const Media::StretchBufEventCallback&) override {}
    void SetBufferLogCallback(const Media::StretchBufLogCallback&) override {}
    bool PushChannelData(unsigned long, const float*, const media::SampleCounter&) override { return true; }
    bool PullChannelData(unsigned long, float*, const media::SampleCounter&) override { return true; }
    std::pair<uint64_t, uint64_t> GetMinMaxNumElems() const override { return {0, 0}; }
};

}  // namespace

TEST(StretchBufferInterfaces, DefaultsOfSyncAndAsyncBuffers)
{
    SilentBuffer buffer;
    // The async interface converts to the sync one, so a single object shows the defaults of both.
    Media::ISyncStretchBuffer& sync = buffer;
    sync.OnSyncError();
    std::wostringstream text;
    // Text placed beforehand shows that the default statistics call returns false and also appends
    // nothing.
    text << L"kept";
    EXPECT_FALSE(sync.CollectStatistics(text));
    EXPECT_EQ(text.str(), L"kept");
    // The async interface never resamples as a whole.
    EXPECT_EQ(sync.SetIoRatio(1.25), 1.0);
    // The request for 1.25 is answered with the ratio in force, and reading it back gives the same
    // 1.0.
    EXPECT_EQ(sync.GetIoRatio(), 1.0);
    EXPECT_EQ(dynamic_cast<Media::IAsyncStretchBuffer*>(&sync), &buffer);
}
