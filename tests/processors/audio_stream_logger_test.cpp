// The stream logger tap: buffers pass unchanged, logging follows Start, Stop and Reset, and a failing
// write is logged once per cause.
#include "common/file_fixtures.h"
#include "processors/audio_stream_logger.h"
#include "processors/chain_test_util.h"
#include "runtime/background_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

using media::AudioCodecType;
using media::AudioFormat;
using media::SampleCounter;

namespace {

// Runs what a one-thread pool has queued so far: a marker workflow queued last ends after them.
void Drain(os::BackgroundWorker& worker)
{
    // This holds for a pool of one thread, as the fixture starts it. With two, the marker could
    // end while an earlier file job is still writing.
    worker.AddJob(1, [] {});
    worker.Wait(1);
}

// A test steers the stream through `next`: the source hands out whatever it holds at the moment of
// the pull. The worker has exactly one thread, which Drain depends on.
class AudioStreamLoggerTest : public ::testing::Test
{
protected:
    AudioStreamLoggerTest()
    {
        worker->StartThreads(1);
        media::AudioLoggerSeams seams;
        seams.clock = [](bool) {
            DateTime::UnpackedValue t;
            t.year = 2026;
            t.month = 12;
            t.day = 14;
            t.hour = 10;
            return t;
        };
        element = media::CreateAudioStreamLogger(worker, seams);
        source = std::make_shared<processors_test::FunctionSource>([this] { return next; });
        info.parentFolder = folder.Wide();
        info.format = format;
    }

    // Bytes of samples in the files written so far (WAV headers left out).
    uint64_t LoggedBytes() const
    {
        // Call this after Drain. The subtraction is unsigned, so each file must already hold its
        // full 44-byte header.
        uint64_t bytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Path())) {
            if (entry.is_regular_file()) {
                bytes += entry.file_size() - 44;
            }
        }
        return bytes;
    }

    // Declared first and so destroyed last: the fixture lets go of the element and the worker
    // before the folder goes.
    file_fixtures::TempFolder folder;
    std::shared_ptr<os::BackgroundWorker> worker = std::make_shared<os::BackgroundWorker>(L"TapTest");
    std::shared_ptr<media::IAudioStreamLogger> element;
    std::shared_ptr<processors_test::FunctionSource> source;
    const AudioFormat format{AudioCodecType::PCM16Fixed, 8000, 1};
    media::AudioLoggerInfo info;
    media::MediaBuffer next;
};

TEST_F(AudioStreamLoggerTest, PassesEveryBufferThroughAndLogsOnlyWhileStarted)
{
    EXPECT_TRUE(element->GetMediaData().IsNull()) << "without a source";
    element->ConnectMediaSource(source);
    // The suggestion comes back as it was made, before any set-up and although the log format will
    // be PCM16.
    EXPECT_EQ(element->SuggestAudioFormat(AudioCodecType::PCM32Float, {}), AudioCodecType::PCM32Float);
    ASSERT_TRUE(element->Setup(info));
    next.audioBuffer = media::AudioBuffer::Allocate(format, SampleCounter(800));  // one block

    // Stopped: passed, not logged.
    media::MediaBuffer out = element->GetMediaData();
    EXPECT_EQ(out.audioBuffer.get(), next.audioBuffer.get());

    ASSERT_TRUE(element->Start());
    EXPECT_EQ(element->Setup(info).GetErrorStr(), L"Cannot init: already started");
    for (int i = 0; i < 3; ++i) {
        out = element->GetMediaData();
        EXPECT_EQ(out.audioBuffer.get(), next.audioBuffer.get());
    }
    // A buffer without data passes unlogged.
    media::MediaBuffer empty;
    empty.audioBuffer = media::AudioBuffer::Allocate(format, SampleCounter(0));
    // The swap puts the frameless buffer into the source and parks the full one in `empty`; the
    // second swap brings the full one back for the later pulls.
    std::swap(next, empty);
    EXPECT_EQ(element->GetMediaData().audioBuffer.get(), next.audioBuffer.get());
    std::swap(next, empty);

    element->Reset();
    EXPECT_FALSE(element->IsStarted());
    element->GetMediaData();
    // Start works again without a new Setup, so Reset ends the logging but keeps the settings.
    ASSERT_TRUE(element->Start());
    element->GetMediaData();
    element->Stop();
    element.reset();  // queued file jobs still run
    Drain(*worker);
    // Three blocks before Reset and one after the restart, each 800 frames × 2 bytes = 1600, make
    // 6400. The pulls made while stopped and the frameless buffer add nothing.
    EXPECT_EQ(LoggedBytes(), 4u * 1600u);
}

TEST_F(AudioStreamLoggerTest, FailingWriteIsLoggedOncePerCauseAndCounted)
{
    element->ConnectMediaSource(source);
    media::AudioLoggerInfo raw = info;
    // A default format sets the logger up for raw data, where writing an audio buffer is refused.
    // Each pull below therefore has a write that fails, yet must still return the source's own
    // buffer.
    raw.format = AudioFormat();
    raw.accumulatorLength = 64;
    ASSERT_TRUE(element->Setup(raw));
    ASSERT_TRUE(element->Start());
    next.audioBuffer = media::AudioBuffer::Allocate(format, SampleCounter(80));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(element->GetMediaData().audioBuffer.get(), next.audioBuffer.get());
    }
    // Five pulls give a count of 4, not 5.
    EXPECT_EQ(element->GetFailedWrites(), 4u);
    const ErrInfo direct = element->Write(next.audioBuffer);
    EXPECT_EQ(direct.GetErrorStr(),
              L"Cannot log: method with audiobuffer cannot be used for raw data or Init() wasn't invoked");
}

TEST_F(AudioStreamLoggerTest, WritesPerChannelMemoryOfItsFormat)
{
    info.format = AudioFormat(AudioCodecType::PCM32Float, 8000, 2);
    ASSERT_TRUE(element->Setup(info));
    std::vector<float> left(800, 0.25f);
    std::vector<float> right(800, -0.5f);
    const float* channels[] = {left.data(), right.data()};
    SampleCounter frames = 800;
    // Refused before Start, and nothing of it may reach the file: the size check below has room
    // for one block only.
    EXPECT_EQ(element->Write(channels, 2, frames).GetErrorStr(), L"Logger is not started");
    ASSERT_TRUE(element->Start());
    EXPECT_TRUE(element->Write(channels, 2, frames));
    EXPECT_EQ(frames, 800);
    element->Stop();
    element.reset();
    Drain(*worker);
    const auto files = std::filesystem::recursive_directory_iterator(folder.Path());
    std::string bytes;
    for (const auto& entry : files) {
        if (entry.is_regular_file()) {
            bytes = file_fixtures::ReadFile(entry.path());
        }
    }
    // A frame is two 4-byte floats, so 800 frames take 6400 bytes after the header, 6444 in all.
    ASSERT_EQ(bytes.size(), 44u + 800u * 8u);
    float samples[2];
    // Reads the last frame, bytes 6436 to 6443. The two levels differ, so channels stored one
    // after the other instead of interleaved would show -0.5 twice. Both values are exact in
    // binary, which allows plain equality.
    std::memcpy(samples, bytes.data() + 44 + 8 * 799, 8);
    EXPECT_EQ(samples[0], 0.25f);
    EXPECT_EQ(samples[1], -0.5f);
}

}  // namespace
