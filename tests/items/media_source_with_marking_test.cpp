// An item's marked range played from WAVE files that sox makes, checked against sox's own reading of the
// same file and a gain curve computed here from the marking's numbers.
#include "items/media_source_with_marking.h"

#include "common/file_fixtures.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/buffers/video_buffer.h"
#include "media/formats/video_format.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"
#include "mediafiles/media_file_iface.h"
#include "mediafiles/mpeg_file_support.h"
#include "mediafiles/transparent_media_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using file_fixtures::TempFolder;
using media::AudioCodecType;
using media::SampleCounter;
using media::VideoCodecType;

constexpr unsigned rate = 48000;
constexpr unsigned channels = 2;

// A 10 s source: roll-in 2 s, roll-out 3 s, fade-in 0.5 s, fade-out 1 s, gain -6 dB.
constexpr const wchar_t* markingJson =
    LR"({"Freq": 48000, "SmplRealSize": 480000, "FONO_INFO": {"RollIn": 96000, "RollOut": 144000,
        "FadeIn": 24000, "FadeOut": 48000, "FadeInType": 0, "FadeOutType": 1, "Gain": -6}})";

std::shared_ptr<media::IMediaElemMarking> Marking()
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(markingJson, value));
    return media::CreateMediaElemMarkingObject(value);
}

// The factor of file frame n under that marking, worked out from its numbers alone; past the roll-out
// point the frames are silent.
double Curve(SampleCounter n)
{
    const double gain = std::pow(10.0, -6.0 / 20.0);
    const double least = std::pow(10.0, -30.0 / 20.0);
    if (n >= 7 * rate) {
        return 0.0;
    }
    double factor = gain;
    if (n >= 2 * rate && n < 2 * rate + rate / 2) {
        factor *= least + (1.0 - least) * double(n - 2 * rate) / (rate / 2);
    }
    if (n >= 6 * rate) {
        factor *= 1.0 + (least - 1.0) * double(n - 6 * rate) / rate;
    }
    return factor;
}

struct MarkedSourceTest : ::testing::Test
{
    TempFolder folder;

    void SetUp() override
    {
        ASSERT_TRUE(wave_test::HasTool("sox")) << "sox is needed: run scripts/install-deps";
    }

    // A 10 s stereo 1 kHz sine at 48 kHz in the given sample format.
    std::string Sine(const std::string& name, const std::string& format)
    {
        const std::string path = (folder / name).string();
        int status = 0;
        wave_test::RunCommand("sox -q -r 48000 -c 2 " + format + " -n '" + path + "' synth 10 sine 1000 2>&1",
                              &status);
        EXPECT_EQ(status, 0) << format;
        return path;
    }
    // sox's own reading of the file as 32-bit float.
    std::vector<float> SoxFloats(const std::string& path)
    {
        const std::string raw = (folder / "sox.f32").string();
        wave_test::RunCommand("sox -q '" + path + "' -t f32 '" + raw + "'");
        const std::string bytes = file_fixtures::ReadFile(raw);
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
};

std::shared_ptr<media::IMediaSourceWithMarking> Open(const std::string& path,
                                                     std::shared_ptr<media::IMediaElemMarking> marking,
                                                     std::uint64_t bufferSize = 1024)
{
    return media::CreateAudioSourceWithMarking(text::UTF8_UTF16(path), std::move(marking), bufferSize, rate,
                                               AudioCodecType::PCM32Float, L"audio");
}

// Pulls up to `buffers` buffers (all, by default) or to the first empty one, checking that positions
// follow on from `first`; returns the interleaved samples.
std::vector<float> Pull(media::IMediaSource& source, SampleCounter first, size_t buffers = SIZE_MAX)
{
    std::vector<float> values;
    SampleCounter next = first;
    for (size_t i = 0; i < buffers; ++i) {
        const media::MediaBuffer buffer = source.GetMediaData();
        if (!buffer.audioBuffer) {
            EXPECT_TRUE(buffer.IsEmpty());
            break;
        }
        const auto& audio = *buffer.audioBuffer;
        EXPECT_EQ(audio.GetAudioPositionCounter(), next);
        const auto* samples = reinterpret_cast<const float*>(audio.GetMemoryPtr());
        values.insert(values.end(), samples, samples + audio.GetNumPcmSamples() * audio.GetNumChannels());
        next += audio.GetNumPcmSamples();
    }
    return values;
}

// AudioBuffer::ApplyGainFade steps its factor frame by frame in the buffer's own precision, so inside a
// fade it drifts from the exact line, by up to about 1.5e-5 over a 1024-frame block.
double Tolerance(SampleCounter n)
{
    const bool inFade = (n >= 2 * rate && n < 2 * rate + rate / 2) || (n >= 6 * rate && n < 7 * rate);
    return inFade ? 2e-5 : 1e-6;
}

// Each played frame k is the reference's file frame fileFirst + k under the marking's curve; a decoded
// source may ask for a wider tolerance.
void ExpectMarked(const std::vector<float>& played, const std::vector<float>& reference,
                  SampleCounter fileFirst, double tolerance = 0)
{
    for (size_t i = 0; i < played.size(); ++i) {
        const SampleCounter n = fileFirst + SampleCounter(i / channels);
        const size_t at = size_t(n) * channels + i % channels;
        ASSERT_LT(at, reference.size());
        ASSERT_NEAR(played[i], reference[at] * Curve(n), std::max(tolerance, Tolerance(n)))
            << "file frame " << n;
    }
}

TEST_F(MarkedSourceTest, PlaysTheMarkedRangeWithItsGains)
{
    const struct
    {
        const char* format;
        std::uint64_t bufferSize;
    } cases[] = {
        {"-b 32 -e floating-point", 1024},
        // The last buffer ends exactly at the end of the marked range.
        {"-b 32 -e floating-point", 1000},
        {"-b 16 -e signed-integer", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << ", " << c.bufferSize << " frames");
        const std::string path = Sine("sine.wav", c.format);
        const std::vector<float> sox = SoxFloats(path);
        const auto source = Open(path, Marking(), c.bufferSize);
        ASSERT_TRUE(source);
        EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 5.0);

        const std::vector<float> played = Pull(*source, 0);
        const SampleCounter frames = SampleCounter(played.size() / channels);
        EXPECT_GE(frames, 5 * rate);
        EXPECT_LT(frames, 5 * rate + SampleCounter(c.bufferSize));
        if (5 * rate % c.bufferSize == 0) {
            EXPECT_EQ(frames, 5 * rate);
        }
        ExpectMarked(played, sox, 2 * rate);
        for (size_t i = 5 * rate * channels; i < played.size(); ++i) {
            ASSERT_EQ(played[i], 0.0f) << "past the roll-out, sample " << i;
        }

        // At the end every pull is empty and the file is not read.
        const auto file = media::Cast<media::IMediaFile>(source->QueryMediaSource());
        ASSERT_TRUE(file);
        const double reached = file->GetStreamingPosition();
        EXPECT_TRUE(source->GetMediaData().IsEmpty());
        EXPECT_EQ(file->GetStreamingPosition(), reached);

        // Positions count from the roll-in point.
        EXPECT_TRUE(source->SetMediaPosition(1.0));
        ExpectMarked(Pull(*source, rate, 3), sox, 3 * rate);
        EXPECT_TRUE(source->SetMediaPosition(media::AudioPosition(rate / 2, rate)));
        ExpectMarked(Pull(*source, rate / 2, 1), sox, 2 * rate + rate / 2);
        source->SetMediaPosition(5.0);
        EXPECT_TRUE(source->GetMediaData().IsEmpty());
    }
}

TEST_F(MarkedSourceTest, WithoutMarkingPassesTheFileThrough)
{
    const std::string path = Sine("sine.wav", "-b 32 -e floating-point");
    const std::vector<float> sox = SoxFloats(path);
    const auto source = Open(path, nullptr, 4800);
    ASSERT_TRUE(source);
    EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 10.0);

    std::vector<float> played = Pull(*source, 0, 2);
    ASSERT_EQ(played.size(), 2 * 4800 * channels);
    EXPECT_EQ(std::memcmp(played.data(), sox.data(), played.size() * sizeof(float)), 0);

    EXPECT_TRUE(source->SetMediaPosition(2.0));
    played = Pull(*source, 2 * rate, 1);
    ASSERT_EQ(played.size(), 4800 * channels);
    EXPECT_EQ(std::memcmp(played.data(), sox.data() + 2 * rate * channels, played.size() * sizeof(float)), 0);

    // Its last buffers end at the file's end; the source then returns what the file returns.
    EXPECT_TRUE(source->SetMediaPosition(9.9));
    played = Pull(*source, 9 * rate + rate * 9 / 10);
    EXPECT_EQ(played.size(), size_t(rate / 10 * channels));
}

TEST_F(MarkedSourceTest, ReplacedMarkingKeepsTheOldEndUntilRepositioned)
{
    const std::string path = Sine("sine.wav", "-b 32 -e floating-point");
    const std::vector<float> sox = SoxFloats(path);
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "ClearProcessingState" : "SetMediaPosition");
        // A marking of duration 0 ends the source as soon as the file is connected.
        const auto source = Open(path, media::CreateMediaElemMarkingObject());
        ASSERT_TRUE(source);
        EXPECT_TRUE(source->GetMediaData().IsEmpty());

        const auto marking = Marking();
        source->SetMarking(marking);
        EXPECT_EQ(source->GetMarking(), marking);
        EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 5.0);
        EXPECT_TRUE(source->GetMediaData().IsEmpty());

        if (clear) {
            // The file already stands at the new roll-in point.
            source->ClearProcessingState();
        } else {
            EXPECT_TRUE(source->SetMediaPosition(0.0));
        }
        ExpectMarked(Pull(*source, 0, 2), sox, 2 * rate);
    }
}

TEST_F(MarkedSourceTest, FactoriesRefuseWhatTheyCannotPlay)
{
    const std::string path = Sine("sine.wav", "-b 16 -e signed-integer");
    const std::wstring wpath = text::UTF8_UTF16(path);
    const std::wstring missing = text::UTF8_UTF16((folder / "missing.wav").string());
    const auto raster = VideoCodecType::YUV420P;

    EXPECT_FALSE(
        media::CreateAudioSourceWithMarking(wpath, Marking(), 1024, rate, AudioCodecType::MP3, L"a"));
    EXPECT_FALSE(media::CreateAudioSourceWithMarking(missing, Marking(), 1024, rate,
                                                     AudioCodecType::PCM32Float, L"a"));
    EXPECT_FALSE(media::CreateAudioVideoSourceWithMarking(missing, Marking(), 1024, rate,
                                                          AudioCodecType::PCM32Float, L"a", raster, L"v"));
    EXPECT_FALSE(media::CreateAudioVideoSourceWithMarking(wpath, Marking(), 1024, rate, AudioCodecType::MP3,
                                                          L"a", raster, L"v"));
    EXPECT_FALSE(media::CreateAudioVideoSourceWithMarking(
        wpath, Marking(), 1024, rate, AudioCodecType::PCM32Float, L"a", VideoCodecType::H264AVC, L"v"));
}

TEST_F(MarkedSourceTest, AudioAndVideoFactoryPlaysAudioOnlyFiles)
{
    const std::string path = Sine("sine.wav", "-b 16 -e signed-integer");
    const std::vector<float> sox = SoxFloats(path);
    const std::wstring wpath = text::UTF8_UTF16(path);
    const struct
    {
        VideoCodecType codec;
        const wchar_t* streamId;
    } cases[] = {
        {VideoCodecType::Undefined, L"v"},  // the audio factory
        {VideoCodecType::YUV420P, L""},     // likewise
        {VideoCodecType::YUV420P, L"v"},    // a file without video gets no video format
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        const auto source = media::CreateAudioVideoSourceWithMarking(
            wpath, Marking(), 1024, rate, AudioCodecType::PCM32Float, L"a", c.codec, c.streamId);
        ASSERT_TRUE(source);
        EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 5.0);
        const media::MediaBuffer buffer = source->GetMediaData();
        EXPECT_FALSE(buffer.videoBuffer);
        ASSERT_TRUE(buffer.audioBuffer);
        EXPECT_EQ(buffer.streamId.GetStreamId(), L"a");
        EXPECT_EQ(buffer.audioBuffer->GetAudioPositionCounter(), 0);
        const auto* samples = reinterpret_cast<const float*>(buffer.audioBuffer->GetMemoryPtr());
        ExpectMarked({samples, samples + buffer.audioBuffer->GetNumPcmSamples() * channels}, sox, 2 * rate);
    }
}

TEST_F(MarkedSourceTest, PlaysAnMp3ItemFromItsRollIn)
{
    ASSERT_TRUE(wave_test::HasTool("lame") && wave_test::HasTool("ffmpeg"))
        << "lame and ffmpeg are needed: run scripts/install-deps";
    const std::string wav = Sine("sine.wav", "-b 16 -e signed-integer");
    const std::string mp3 = (folder / "item.mp3").string();
    ASSERT_TRUE(mpeg_test::Shell("lame --quiet -t -b 192 '" + wav + "' '" + mp3 + "'"));
    const std::vector<float> reference = mpeg_test::ReferenceFloats(mp3, (folder / "ffmpeg.f32").string());
    ASSERT_FALSE(reference.empty());

    const auto source = Open(mp3, Marking());
    ASSERT_TRUE(source);
    EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 5.0);
    // Through the fade-in, then from file second 3.
    ExpectMarked(Pull(*source, 0, 30), reference, 2 * rate, 1e-4);
    EXPECT_TRUE(source->SetMediaPosition(1.0));
    ExpectMarked(Pull(*source, rate, 3), reference, 3 * rate, 1e-4);
}

// A file kind for names ending in ".fakeav": 2 s of 44.1 kHz stereo PCM beside 25 pictures a second of video
// (the media file tests' fake kind), or, with a broken picture format, a video stream that cannot play.
struct FakeAudioVideoKind
{
    static inline bool brokenVideo = false;

    static std::shared_ptr<media::IMediaFile> Create(fs::IFile* file, const std::wstring& path, unsigned long,
                                                     media::MediaFileReadAt)
    {
        if (!file || !path.ends_with(L".fakeav")) {
            return {};
        }
        auto streams = mediafiles_test::FakeStreams::PcmAndVideo();
        if (brokenVideo) {
            streams.video[0].format = std::make_shared<media::VideoFormat>();
        }
        auto object = std::make_shared<mediafiles_test::FakeMediaFile>(file, path, std::move(streams));
        object->readWhileQueued = true;
        object->Open();
        if (!object->IsMediaFileOpened()) {
            object->DetachFileHandle();
            return {};
        }
        return object;
    }

    FakeAudioVideoKind()
    {
        auto& creators = media::_MediaFileFactory->creators;
        creators.insert(creators.begin(), &Create);
    }
    ~FakeAudioVideoKind()
    {
        auto& creators = media::_MediaFileFactory->creators;
        creators.erase(std::find(creators.begin(), creators.end(), &Create));
        brokenVideo = false;
    }
};

TEST_F(MarkedSourceTest, AudioAndVideoFactoryShiftsBothStreams)
{
    const FakeAudioVideoKind kind;
    const std::string path = (folder / "item.fakeav").string();
    file_fixtures::WriteFile(path, "fake");
    // Roll-in 0.4 s and roll-out 0.6 s of a 2 s source: one second plays.
    auto marking = std::make_shared<media::MediaElemMarking>();
    marking->SetSourceDuration(2.0);
    marking->SetRollIn(0.4);
    marking->SetRollOut(0.6);
    const auto open = [&] {
        return media::CreateAudioVideoSourceWithMarking(text::UTF8_UTF16(path), marking, 441, 44100,
                                                        AudioCodecType::PCM32Float, L"a",
                                                        VideoCodecType::YUV420P, L"v");
    };
    const auto source = open();
    ASSERT_TRUE(source);
    EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 1.0);

    SampleCounter nextFrame = 0;
    media::FrameCounter nextPicture = 0;
    for (int i = 0; i < 200; ++i) {
        const media::MediaBuffer buffer = source->GetMediaData();
        if (buffer.IsEmpty()) {
            break;
        }
        if (buffer.audioBuffer) {
            EXPECT_EQ(buffer.streamId.GetStreamId(), L"a");
            EXPECT_EQ(buffer.audioBuffer->GetAudioPositionCounter(), nextFrame);
            nextFrame += buffer.audioBuffer->GetNumPcmSamples();
        }
        if (buffer.videoBuffer) {
            EXPECT_EQ(buffer.streamId.GetStreamId(), L"v");
            EXPECT_EQ(buffer.videoBuffer->GetVideoPositionCounter(), nextPicture);
            ++nextPicture;
        }
    }
    // Whichever buffer reaches the end of the range first ends the source: here the last picture, which
    // starts at 0.96 s, so the audio stops there or at 1 s.
    EXPECT_EQ(nextPicture, 25);
    EXPECT_GE(nextFrame, 42336);
    EXPECT_LE(nextFrame, 44100);

    FakeAudioVideoKind::brokenVideo = true;
    EXPECT_FALSE(open());
}

// A positionable source that hands out prepared buffers and records what it is asked.
class ScriptedSource : public media::IPositionableMediaSource
{
public:
    media::MediaBuffer GetMediaData() override
    {
        ++pulls;
        if (queue.empty()) {
            return {};
        }
        media::MediaBuffer buffer = queue.front();
        queue.pop_front();
        return buffer;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType type, media::MediaStreamID) override { return type; }
    VideoCodecType SuggestVideoFormat(VideoCodecType type, media::MediaStreamID) override { return type; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, media::MediaStreamID) override
    {
        return frames;
    }
    bool SetMediaPosition(double seconds) override
    {
        positions.push_back(seconds);
        return true;
    }
    bool SetMediaPosition(const media::AudioPosition& position) override
    {
        return SetMediaPosition(position.GetSeconds());
    }
    bool SetMediaPosition(const media::VideoPosition& position) override
    {
        return SetMediaPosition(position.GetSeconds());
    }
    double GetMediaDuration() const override { return duration; }

    std::deque<media::MediaBuffer> queue;
    int pulls = 0;
    std::vector<double> positions;
    double duration = 10.0;
};

// frames of 1.0 in stereo float from file second `at`.
media::AudioBufferPtr Ones(double at, SampleCounter frames)
{
    auto buffer =
        media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, rate, 2), frames);
    const std::vector<float> ones(size_t(frames) * 2, 1.0f);
    buffer->PutAudioToBuffer(ones.data(), frames, 2, false, 0, 0, frames);
    buffer->SetAudioPosition(media::AudioPosition(SampleCounter(at * rate), rate));
    return buffer;
}

// One 25-pictures-a-second frame at file second `at`.
media::VideoBufferPtr Picture(double at)
{
    media::VideoFormat format;
    format.Setup(VideoCodecType::YUV420P, {1, 25}, 16, 16, media::ColorSpace::BT_601);
    auto buffer = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterWithData);
    buffer->SetVideoPositionCounter(media::FrameCounter(at * 25));
    return buffer;
}

media::MediaBuffer Unit(media::AudioBufferPtr audio, media::VideoBufferPtr video)
{
    media::MediaBuffer buffer;
    buffer.audioBuffer = std::move(audio);
    buffer.videoBuffer = std::move(video);
    buffer.streamId = media::MediaStreamID(L"s");
    return buffer;
}

std::vector<float> Samples(const media::AudioBuffer& audio)
{
    const auto* samples = reinterpret_cast<const float*>(audio.GetMemoryPtr());
    return {samples, samples + audio.GetNumPcmSamples() * audio.GetNumChannels()};
}

TEST(MarkedSource, ShiftsAudioAndVideoAndEndsWhereTheRangeEnds)
{
    // 10 s source, roll-in 2 s, roll-out 3 s, half gain.
    auto marking = std::make_shared<media::MediaElemMarking>();
    marking->SetSourceDuration(10.0);
    marking->SetRollIn(2.0);
    marking->SetRollOut(3.0);
    marking->SetCommonGain(0.5);
    auto file = std::make_shared<ScriptedSource>();
    auto source = media::CreateMediaSourceWithMarking(marking);
    source->ConnectMediaSource(file);
    EXPECT_EQ(file->positions, std::vector<double>{2.0});
    EXPECT_EQ(media::Cast<media::IPositionable>(source)->GetMediaDuration(), 5.0);

    auto mp3 = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::MP3, rate, 2), 417ul);
    std::memset(mp3->GetMemoryPtr(), 0x55, 417);
    mp3->SetAudioPosition(media::AudioPosition(7 * rate, rate));
    file->queue = {
        Unit(Ones(2.0, 4800), Picture(2.0)),
        // Audio crossing the roll-out point, with a picture well inside the range: the picture decides.
        Unit(Ones(6.9, 9600), Picture(6.0)),
        // A compressed frame is judged by its first position and passed as it is.
        Unit(mp3, nullptr),
    };

    media::MediaBuffer buffer = source->GetMediaData();
    ASSERT_TRUE(buffer.audioBuffer && buffer.videoBuffer);
    EXPECT_EQ(buffer.streamId.GetStreamId(), L"s");
    EXPECT_EQ(buffer.audioBuffer->GetAudioPositionCounter(), 0);
    EXPECT_EQ(buffer.videoBuffer->GetVideoPositionCounter(), 0);
    EXPECT_EQ(Samples(*buffer.audioBuffer), std::vector<float>(4800 * 2, 0.5f));

    buffer = source->GetMediaData();
    ASSERT_TRUE(buffer.audioBuffer && buffer.videoBuffer);
    EXPECT_EQ(buffer.audioBuffer->GetAudioPositionCounter(), SampleCounter(4.9 * rate));
    EXPECT_EQ(buffer.videoBuffer->GetVideoPositionCounter(), 4 * 25);
    std::vector<float> expected(9600 * 2, 0.5f);
    std::fill(expected.begin() + 4800 * 2, expected.end(), 0.0f);
    EXPECT_EQ(Samples(*buffer.audioBuffer), expected);

    buffer = source->GetMediaData();
    ASSERT_EQ(buffer.audioBuffer, mp3);
    EXPECT_EQ(mp3->GetAudioPositionCounter(), 5 * rate);
    EXPECT_EQ(mp3->GetMemoryPtr()[416], 0x55);

    EXPECT_TRUE(source->GetMediaData().IsNull());
    EXPECT_EQ(file->pulls, 3);
    // The form with a position converts it to seconds; one without a rate is refused.
    EXPECT_TRUE(source->SetMediaPosition(media::VideoPosition(25, {1, 25})));
    EXPECT_FALSE(source->SetMediaPosition(media::AudioPosition()));
    EXPECT_EQ(file->positions, (std::vector<double>{2.0, 3.0}));
}

TEST(MarkedSource, WithoutMarkingOrPositionableSource)
{
    auto source = media::CreateMediaSourceWithMarking(nullptr);
    EXPECT_FALSE(source->SetMediaPosition(1.0));
    EXPECT_TRUE(source->GetMediaData().IsNull());

    // Without a marking the duration is the source's and positions pass unchanged; a source that does not
    // know its length is not at its end after positioning.
    auto file = std::make_shared<ScriptedSource>();
    file->duration = -1.0;
    source->ConnectMediaSource(file);
    EXPECT_EQ(source->GetMediaDuration(), -1.0);
    EXPECT_TRUE(source->SetMediaPosition(3.0));
    EXPECT_EQ(file->positions, (std::vector<double>{0.0, 3.0}));
    file->queue = {Unit(Ones(3.0, 480), nullptr)};
    const media::MediaBuffer buffer = source->GetMediaData();
    ASSERT_TRUE(buffer.audioBuffer);
    EXPECT_EQ(buffer.audioBuffer->GetAudioPositionCounter(), 3 * rate);
    EXPECT_EQ(Samples(*buffer.audioBuffer), std::vector<float>(480 * 2, 1.0f));

    // A source that cannot be positioned gives no duration and refuses positions.
    auto plain = media::CreateMediaSourceWithMarking(nullptr);
    auto passThrough = media::CreateTransparentMediaProcessor();
    passThrough->ConnectMediaSource(file);
    plain->ConnectMediaSource(passThrough);
    EXPECT_EQ(plain->GetMediaDuration(), 0.0);
    EXPECT_FALSE(media::Cast<media::IPositionableMediaProcessor>(plain)->SetMediaPosition(0.0));

    source->Reset();
    EXPECT_FALSE(source->QueryMediaSource());
    EXPECT_FALSE(source->GetMarking());
    EXPECT_EQ(source->GetMediaDuration(), 0.0);
}

}  // namespace
