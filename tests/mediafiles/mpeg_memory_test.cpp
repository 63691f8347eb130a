// A 60-minute VBR file (one minute of lame output joined sixty times) costs its frame index and nothing
// more, and playing it keeps the heap flat. Only the test thread's heap counts: the debug log's cleaner
// allocates on a thread of its own.
#include "mediafiles/mpeg_v1_audio_file.h"

#include "mediafiles/mpeg_file_support.h"
#include "mediafiles/thread_heap_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using namespace mpeg_test;

int64_t LiveHeapBytes()
{
    return quillon_test::HeapBytesOfThisThread();
}

TEST(MpegMemory, AnHourOfVbrCostsItsFrameIndexAndPlaysFlat)
{
#if defined(__SANITIZE_THREAD__)
    // A heap figure, not a thread check: ThreadSanitizer's allocator hooks do not report frees the way
    // the counter needs (tens of megabytes seem to stay live), so the normal and ASan builds judge it.
    GTEST_SKIP() << "heap accounting is not meaningful under ThreadSanitizer";
#endif
    file_fixtures::TempFolder folder;
    const std::string wav = (folder / "minute.wav").string();
    const std::string minute = (folder / "minute.mp3").string();
    ASSERT_TRUE(Shell("sox -q -n -r 44100 -c 2 -b 16 " + Quote(wav) +
                      " synth 60 sine 200-2000 sine 300-600 vol 0.5") &&
                Shell("lame --quiet -t -V 2 " + Quote(wav) + " " + Quote(minute)))
        << "lame and sox are needed: run scripts/install-deps";
    const std::string one = file_fixtures::ReadFile(minute);
    const std::string hour = (folder / "hour.mp3").string();
    {
        std::string bytes;
        bytes.reserve(one.size() * 60);
        for (int i = 0; i < 60; ++i) {
            bytes += one;
        }
        file_fixtures::WriteFile(hour, bytes);
    }
    media::impl::SetMediaMetadataCreator(mediafiles_test::CreateEmptyMetadata);

    const int64_t before = LiveHeapBytes();
    auto file = Open(hour);
    ASSERT_NE(file, nullptr);
    const int64_t opened = LiveHeapBytes();
    const auto& mpeg = dynamic_cast<const media::MpegV1AudioFile&>(*file);
    const auto* parser = dynamic_cast<const media::Mpeg1AudioStreamParser*>(mpeg.GetParser());
    ASSERT_NE(parser, nullptr);
    const int64_t frames = file->GetOriginAudioDuration(0).GetCounter() / 1152;
    EXPECT_GT(frames, 60 * 60 * 38);
    EXPECT_EQ(parser->GetFrameIndexTable().size(), std::size_t(frames) + 1);
    // The index, at most 16 bytes a frame with the vector's growth, and the object's fixed parts.
    EXPECT_LE(opened - before, 16 * frames + (256 << 10)) << "frames " << frames;

    ASSERT_TRUE(file->SetupAudioStreaming(
        0, mediafiles_test::AudioFormatOf(media::AudioCodecType::PCM32Float, 44100, 2), L"s"));
    // Small blocks, so that two minutes are many pulls.
    file->SuggestAudioBufferSampleSize(256, media::MediaStreamID(L"s"));
    int64_t low = INT64_MAX;
    int64_t high = 0;
    int64_t played = 0;
    for (int pulls = 1; played < 120 * 44100; ++pulls) {
        const media::MediaBuffer buffer = file->GetMediaData();
        ASSERT_NE(buffer.audioBuffer, nullptr) << "after " << played << " frames";
        played += buffer.audioBuffer->GetNumPcmSamples();
        // The first thousand pulls settle the chain's reused buffers.
        if (pulls % 1000 == 0 && pulls > 1000) {
            const int64_t now = LiveHeapBytes();
            low = std::min(low, now);
            high = std::max(high, now);
        }
    }
    ASSERT_LT(low, INT64_MAX);
    EXPECT_LE(high - low, 64 << 10);
    file.reset();
    media::impl::SetMediaMetadataCreator(nullptr);
}

}  // namespace
