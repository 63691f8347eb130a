/*
 * Tests the check that successive buffers carry rising timestamps, through its boolean result and
 * through the line it logs for a violation. Small helpers build audio and video buffers whose
 * position counters encode a time in seconds, and pair them into a media buffer in which either
 * half may be null. A collector attached to the debug log gathers the records, so a test makes its
 * calls first and then filters out the checker's lines to compare their text or number.
 */
#include "mediafiles/buffer_pts_checker.h"
#include "mediafiles/chain_buffers.h"

#include "common/environment.h"
#include "common/text/text_convert.h"
#include "media/buffers/video_buffer.h"
#include "media/formats/video_format.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace mediafiles_test;
using media::MediaStreamID;

// Audio at 1000 Hz, so a position counter of n is n milliseconds.
media::AudioBufferPtr AudioAt(double seconds)
{
    auto b = Block(AudioCodecType::PCM16Fixed, 1, {0.0}, 1000);
    // Rounding matters here: 1.001 * 1000 can land just below 1001 in floating point, and a bare
    // cast would then give 1000, the same position as 1.0.
    b->SetAudioPositionCounter(static_cast<SampleCounter>(std::lround(seconds * 1000)));
    return b;
}

// Video at 25 frames a second.
media::VideoBufferPtr VideoAt(double seconds)
{
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::YUV420P, {1, 25}, 16, 16, media::ColorSpace::BT_601);
    auto b = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterWithData);
    // Only multiples of 0.04 s are kept exactly: 2.96 becomes frame 74, while 2.5 would give 62.5
    // and round to frame 63, which is 2.52 s.
    b->SetVideoPositionCounter(static_cast<media::FrameCounter>(std::lround(seconds * 25)));
    return b;
}

media::MediaBuffer Unit(media::AudioBufferPtr audio, media::VideoBufferPtr video)
{
    media::MediaBuffer b;
    b.audioBuffer = std::move(audio);
    b.videoBuffer = std::move(video);
    b.streamId = MediaStreamID(L"s");
    return b;
}

struct PtsChecker : ::testing::Test
{
    // The order of these members matters: log comes from env and records is built on *log, so each
    // must be initialised before the next one.
    Environment env;
    std::shared_ptr<IDebugLog> log = env->DebugLog();
    testing_support::Collector records{*log};
    media::BufferPtsChecker checker{L"MediaFile", L"/music/a.mp3"};

    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        // Other parts of the program may write to the same log, so only records with the checker's
        // prefix count; each of those must also have level -1.
        for (const auto& item : records.Items()) {
            if (item.text.find(L"PTS checker") != std::wstring::npos) {
                EXPECT_EQ(item.level, -1);
                lines.push_back(text::UTF16_UTF8(item.text));
            }
        }
        return lines;
    }
    // Records of this test that the log has not handed on yet would reach the next test's collector.
    void TearDown() override { records.Items(); }
};

TEST_F(PtsChecker, WritesOnePlainLinePerViolation)
{
    // Equal times in two separate objects: a against a2 must log without "same buffer", while a
    // against itself must log with it.
    const auto a = AudioAt(2.0), a2 = AudioAt(2.0);
    const auto v = VideoAt(3.0);
    const auto audioLater = AudioAt(4.0);
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*a, *a2));
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*a, *a));
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*v, *v));
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*v, *AudioAt(2.5)));
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*audioLater, *v));
    const std::string head = "PTS checker: MediaFile: Non-monotonic successive PTS detected: ";
    const std::vector<std::string> expected = {
        head + "audio.PTS1=2.000000, audio.PTS2=2.000000; /music/a.mp3",
        head + "audio.PTS1=2.000000, audio.PTS2=2.000000; same buffer; /music/a.mp3",
        head + "video.PTS1=3.000000, video.PTS2=3.000000; same buffer; /music/a.mp3",
        head + "video.PTS1=3.000000, audio.PTS2=2.500000; /music/a.mp3",
        head + "audio.PTS1=4.000000, video.PTS2=3.000000; /music/a.mp3",
    };
    // Comparing the whole vector checks order and count too, so an extra or missing line fails as
    // well.
    EXPECT_EQ(Lines(), expected);
}

TEST_F(PtsChecker, OneKindRisesStrictlyAcrossKindsEqualTimesPass)
{
    const struct
    {
        // Video times here are whole frames, so 1.04 is one frame after 1.0 and 2.96 one frame
        // before 3.0.
        double first, second;
        bool audioFirst, audioSecond;
        bool right;
    } cases[] = {
        {1.0, 1.001, true, true, true},  {1.0, 1.0, true, true, false},   {1.0, 0.5, true, true, false},
        {1.0, 1.04, false, false, true}, {1.0, 1.0, false, false, false}, {3.0, 3.0, false, true, true},
        {3.0, 3.0, true, false, true},   {3.0, 2.96, true, false, false}, {3.04, 3.0, false, true, false},
    };
    for (const auto& c : cases) {
        // Each unit holds a single kind, which leaves the checker no choice of what to compare.
        const auto first = c.audioFirst ? Unit(AudioAt(c.first), nullptr) : Unit(nullptr, VideoAt(c.first));
        const auto second =
            c.audioSecond ? Unit(AudioAt(c.second), nullptr) : Unit(nullptr, VideoAt(c.second));
        EXPECT_EQ(checker.CheckThatPts1LessThanPts2(first, second), c.right)
            << c.first << (c.audioFirst ? " audio, " : " video, ") << c.second
            << (c.audioSecond ? " audio" : " video");
    }
}

TEST_F(PtsChecker, MediaBuffersPickTheComparableKind)
{
    // Both carry video only in common: the video times decide, the audio time is ignored.
    EXPECT_TRUE(
        checker.CheckThatPts1LessThanPts2(Unit(AudioAt(9.0), VideoAt(1.0)), Unit(nullptr, VideoAt(2.0))));
    // The one violation in this test. Audio 0.0 against video 1.0 would have passed, so the
    // failure shows that video 2.0 was compared with video 1.0.
    EXPECT_FALSE(
        checker.CheckThatPts1LessThanPts2(Unit(AudioAt(0.0), VideoAt(2.0)), Unit(nullptr, VideoAt(1.0))));
    // Both carry audio: audio decides even though the video goes back.
    EXPECT_TRUE(checker.CheckThatPts1LessThanPts2(Unit(AudioAt(1.0), VideoAt(5.0)),
                                                  Unit(AudioAt(2.0), VideoAt(1.0))));
    // Nothing comparable: passes without a line.
    EXPECT_TRUE(checker.CheckThatPts1LessThanPts2(media::MediaBuffer(), media::MediaBuffer()));
    EXPECT_TRUE(checker.CheckThatPts1LessThanPts2(Unit(AudioAt(5.0), VideoAt(5.0)), media::MediaBuffer()));
    // Unlike the default-constructed buffer above, this one has a stream id but still no audio or
    // video.
    EXPECT_TRUE(checker.CheckThatPts1LessThanPts2(Unit(AudioAt(5.0), VideoAt(5.0)), Unit(nullptr, nullptr)));
    EXPECT_EQ(Lines().size(), 1u);
}

// Positions of real buffers are never NaN; the general check is reached through a derived class.
struct ExposedChecker : media::BufferPtsChecker
{
    using BufferPtsChecker::_MakeMonoCheckAndLogViolation;
    using BufferPtsChecker::BufferPtsChecker;
};

// Every comparison with NaN is false, so a check that only looked for a first time at or past the
// second would let these through.
TEST_F(PtsChecker, NaNTimesNeverPass)
{
    ExposedChecker exposed("MediaFile", "x");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (bool strict : {true, false}) {
        EXPECT_FALSE(exposed._MakeMonoCheckAndLogViolation(nan, 1.0, "audio", "audio", strict, false));
        EXPECT_FALSE(exposed._MakeMonoCheckAndLogViolation(1.0, nan, "audio", "video", strict, false));
        EXPECT_FALSE(exposed._MakeMonoCheckAndLogViolation(nan, nan, "video", "video", strict, false));
    }
    // Three calls for each of the two strict values, with one line per call.
    EXPECT_EQ(Lines().size(), 6u);
}

TEST(PtsCheckerNames, NarrowAndWideNamesPrintAlike)
{
    Environment env;
    testing_support::Collector records(*env->DebugLog());
    const auto a = AudioAt(1.0);
    // The bytes c3 a9 are the UTF-8 form of U+00E9, so this path names the same file as the wide
    // one below.
    media::BufferPtsChecker(std::string("Reader"), std::string("x\xc3\xa9.wav"))
        .CheckThatPts1LessThanPts2(*a, *a);
    media::BufferPtsChecker(std::wstring(L"Reader"), std::wstring(L"x\u00e9.wav"))
        .CheckThatPts1LessThanPts2(*a, *a);
    media::BufferPtsChecker("Reader", "x\xc3\xa9.wav").CheckThatPts1LessThanPts2(*a, *a);
    std::vector<std::wstring> lines;
    for (const auto& item : records.Items()) {
        if (item.text.find(L"PTS checker") != std::wstring::npos) {
            lines.push_back(item.text);
        }
    }
    // An assertion that stops the test, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[0], lines[2]);
    // Equality alone would also hold if all three were garbled alike, so the accented character
    // itself is checked.
    EXPECT_NE(lines[0].find(L"; same buffer; x\u00e9.wav"), std::wstring::npos);
}

}  // namespace
