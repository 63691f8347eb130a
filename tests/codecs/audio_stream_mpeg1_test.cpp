// The MP2/MP3 stream decoder and encoder in chains: against the wrapper's direct decode, frame by frame,
// and through the standard tools.
#include "codecs/mpeg/audio_decoder_mpeg1.h"
#include "codecs/mpeg/audio_encoder_mpeg1.h"

#include "codecs/mpeg_decoder_test_support.h"
#include "codecs/mpeg_tool_support.h"
#include "codecs/stream_codec_test_support.h"
#include "common/temp_folder.h"
#include "media/codec/mpeg1_audio_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

namespace {

using media::AudioCodecType;
using media::MediaStreamID;
using media::SampleCounter;
using namespace streamtest;

// Pulls until the element hands out an empty buffer; what it handed out before.
std::vector<media::MediaBuffer> PullAll(media::IMediaSource& element)
{
    std::vector<media::MediaBuffer> out;
    // The bound turns an element that never hands out an empty buffer into a test failure instead
    // of a hang.
    for (int i = 0; i < 100000; ++i) {
        media::MediaBuffer next = element.GetMediaData();
        if (next.IsEmpty()) {
            return out;
        }
        out.push_back(std::move(next));
    }
    ADD_FAILURE() << "no end";
    return out;
}

// Joins the data of the blocks in the order given. Each block must hold an audio buffer, because
// the pointer is used unchecked.
Bytes Concatenated(const std::vector<media::MediaBuffer>& blocks)
{
    Bytes out;
    for (const auto& block : blocks) {
        const unsigned char* data = block.audioBuffer->GetMemoryPtr();
        out.insert(out.end(), data, data + block.audioBuffer->GetDataSize());
    }
    return out;
}

// The whole stream decoded by the wrapper into one buffer of the given layout.
media::AudioBufferPtr DirectDecode(const Bytes& stream, AudioCodecType type, unsigned rate, unsigned channels)
{
    auto decoder = MPEG::Decoder::Create();
    Bytes bytes;
    // Takes the samples of whichever type was decoded as raw bytes, so one buffer serves the four
    // cases below.
    const auto take = [&bytes](const auto& samples) {
        const auto* p = reinterpret_cast<const unsigned char*>(samples.data());
        bytes.assign(p, p + samples.size() * sizeof(samples[0]));
    };
    switch (type) {
    case AudioCodecType::PCM16Fixed:
        take(mpegdec::DecodeAll<short>(*decoder, stream));
        break;
    case AudioCodecType::PCM32Fixed:
        take(mpegdec::DecodeAll<int>(*decoder, stream));
        break;
    case AudioCodecType::PCM32Float:
        take(mpegdec::DecodeAll<float>(*decoder, stream));
        break;
    // Every other type is decoded as double, so callers must pass the format the decoder really
    // works in and not one that needs a conversion afterwards.
    default:
        take(mpegdec::DecodeAll<double>(*decoder, stream));
        break;
    }
    // The size is given in bytes here, as an unsigned long. With a SampleCounter, as in the block
    // comparison further down, the number counts PCM frames.
    auto buffer =
        media::AudioBuffer::Allocate(Format(type, rate, channels), static_cast<unsigned long>(bytes.size()));
    std::memcpy(buffer->GetMemoryPtr(), bytes.data(), bytes.size());
    return buffer;
}

TEST(StreamCodecFactories, MakeMpegCodecsOnly)
{
    // For types outside MP2 and MP3 the factories answer with an empty pointer, without an
    // exception.
    for (AudioCodecType type : {AudioCodecType::PCM64FloatPM, AudioCodecType::AAC, AudioCodecType::OPUS}) {
        EXPECT_FALSE(media::CreateAudioStreamDecoder(type)) << ToValue(type);
        EXPECT_FALSE(media::CreateAudioStreamEncoder(type)) << ToValue(type);
    }
    const auto mp2 = media::CreateAudioStreamDecoder(AudioCodecType::MP2);
    const auto mp3 = media::CreateAudioStreamDecoder(AudioCodecType::MP3);
    ASSERT_TRUE(mp2 && mp3);
    // typeid of the dereferenced pointer gives the dynamic type, so this demands exactly this
    // class and would not accept one derived from it.
    EXPECT_EQ(typeid(media::AudioDecoderMpeg1), typeid(*mp2));
    EXPECT_EQ(typeid(media::AudioDecoderMpeg1), typeid(*mp3));
    // Going through IMediaSource and back by Cast must end at the same object.
    EXPECT_EQ(mp3.get(),
              media::Cast<media::IAudioStreamDecoder>(std::shared_ptr<media::IMediaSource>(mp3)).get());
    // A decoder accepts setup without a format.
    EXPECT_TRUE(mp3->SetupAudioDecoder(nullptr));
    const auto encoder = media::CreateAudioStreamEncoder(AudioCodecType::MP2);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(typeid(media::AudioEncoderMpeg1), typeid(*encoder));
    EXPECT_EQ(typeid(media::AudioEncoderMpeg1),
              typeid(*media::CreateAudioStreamEncoder(AudioCodecType::MP3)));
}

TEST(StreamDecoderMpeg1, DecodesFilesIntoEverySuggestedTypeAsTheWrapperDoes)
{
    const struct
    {
        const char* name;
        AudioCodecType type;
        unsigned rate;
        unsigned channels;
        Bytes stream;
    } files[] = {
        {"stereo.mp3", AudioCodecType::MP3, 44100, 2, mpegdec::Layer3(1.0, 44100, 2)},
        {"mono.mp3", AudioCodecType::MP3, 22050, 1, mpegdec::Layer3(1.0, 22050, 1, 0.5, 64)},
        {"stereo.mp2", AudioCodecType::MP2, 48000, 2, mpegdec::Layer2(40, 48000, 2)},
    };
    TempFolder folder;
    const MediaStreamID id(L"file");
    for (const auto& file : files) {
        ASSERT_FALSE(file.stream.empty());
        const std::string path = folder / file.name;
        WriteFile(path, file.stream);
        // Keeps one direct decode per sample format for this file. Several suggested types can
        // share a decoder format, so the wrapper does not run again for each of them.
        std::map<AudioCodecType, media::AudioBufferPtr> direct;
        // Walks the codec type values 1 to 22; the assertion below requires that each one is
        // accepted as suggested.
        for (uint32_t value = 1; value <= 22; ++value) {
            const auto suggested = static_cast<AudioCodecType>(value);
            const std::string what = std::string(file.name) + " as " + std::to_string(value);
            auto decoder = std::make_shared<ProbedMpegDecoder>();
            decoder->SelectStreamToProcess(id, media::MediaType::Audio);
            ASSERT_EQ(suggested, decoder->SuggestAudioFormat(suggested, id)) << what;
            // The suggestion is made before the source is connected. The 1000 handed to the source
            // is where the block positions checked below begin.
            decoder->ConnectMediaSource(std::make_shared<ChunkedFileSource>(
                path, Format(file.type, file.rate, file.channels), id, 1000, value));

            // The format the library decodes in may differ from the suggested one. The reference
            // has to be decoded in this format, and the conversion to the suggested type follows
            // block by block.
            const AudioCodecType decoded = decoder->_GetDecoderSampleFormat();
            // A reference into the map: the pointer is empty on first use and filled in place.
            auto& whole = direct[decoded];
            if (!whole) {
                whole = DirectDecode(file.stream, decoded, file.rate, file.channels);
            }
            const SampleCounter total = whole->GetNumPcmSamples();
            // Keeps an empty or very short reference from making the comparison pass without
            // checking much. The shortest file lasts about one second at 22050 Hz, well over 10000
            // samples.
            ASSERT_GT(total, 10000) << what;

            // Counts the PCM frames compared so far. It is both the offset into the reference and,
            // added to 1000, the position the next block must carry.
            SampleCounter done = 0;
            for (const media::MediaBuffer& block : PullAll(*decoder)) {
                ASSERT_TRUE(block.audioBuffer && block.streamId == id) << what;
                const media::AudioBuffer& b = *block.audioBuffer;
                EXPECT_EQ(suggested, b.GetAudioCodecType()) << what;
                EXPECT_EQ(file.rate, b.GetSampleFrequency()) << what;
                ASSERT_EQ(file.channels, b.GetNumChannels()) << what;
                EXPECT_EQ(1000 + done, b.GetAudioPositionCounter()) << what;
                const SampleCounter frames = b.GetNumPcmSamples();
                ASSERT_LE(done + frames, total) << what;
                // The matching part of the reference is copied into a buffer of the block's own
                // format. CopyAudio does the conversion, so the bytes can be compared exactly and
                // without a tolerance.
                auto expected = media::AudioBuffer::Allocate(b.GetAudioFormatPtr(), frames);
                ASSERT_EQ(frames, expected->CopyAudio(*whole, 0, done, frames)) << what;
                ASSERT_EQ(expected->GetDataSize(), b.GetDataSize()) << what;
                ASSERT_EQ(0, std::memcmp(expected->GetMemoryPtr(), b.GetMemoryPtr(), b.GetDataSize()))
                    << what << " at " << done;
                done += frames;
            }
            // The loop checks just what came out; this catches a stream that ends early.
            EXPECT_EQ(total, done) << what;
        }
    }
}

TEST(StreamDecoderMpeg1, GivesEveryFrameAfterACutInTheStream)
{
    // Layer III frames whose bit reservoir lies before the cut still give their frame of samples.
    const Bytes stream = mpegdec::Layer3(1.0, 44100, 2);
    // Walks the frame headers without decoding to learn where the frames begin. The first call
    // hands over the whole stream, and later calls with null and 0 go on with the bytes already
    // taken.
    auto scanner = MPEG::Decoder::Create();
    std::vector<std::int64_t> frames;
    for (unsigned code = scanner->SkipFrame(stream.data(), static_cast<unsigned>(stream.size()));
         code != MPEG::DecodeNeedMore; code = scanner->SkipFrame(nullptr, 0)) {
        // Frames reported as bad count too, because the decoder under test has to deliver samples
        // for them as well.
        if (code == MPEG::DecodeOk || code == MPEG::DecodeBadFrame) {
            frames.push_back(scanner->GetInfo()->FramePos);
        }
    }
    // More than 20 frames, so that more than 10 are left after the cut.
    ASSERT_GT(frames.size(), 20u);
    const std::size_t cut = 10;
    // FramePos is a byte offset into the stream, so the tail starts exactly at frame 10, whose
    // main data may reach back into the removed part.
    const Bytes tail(stream.begin() + frames[cut], stream.end());
    const MediaStreamID id(L"cut");
    auto source = std::make_shared<ScriptedSource>();
    // Pieces of 1000 bytes take no notice of frame borders, so the decoder also has to join frames
    // split over two buffers. The last piece is cut to the bytes that are left.
    for (std::size_t at = 0; at < tail.size(); at += 1000) {
        source->Add(Compressed(Format(AudioCodecType::MP3, 44100, 2),
                               Bytes(tail.begin() + at, tail.begin() + std::min(at + 1000, tail.size())),
                               id));
    }
    auto decoder = media::CreateAudioStreamDecoder(AudioCodecType::MP3);
    decoder->ConnectMediaSource(source);
    SampleCounter total = 0;
    for (const auto& block : PullAll(*decoder)) {
        total += block.audioBuffer->GetNumPcmSamples();
    }
    // A Layer III frame at 44100 Hz holds 1152 samples. With 39 frames found, for example, (39 -
    // 10) * 1152 = 33408 samples are due, so a dropped first frame would show.
    EXPECT_EQ(static_cast<SampleCounter>(frames.size() - cut) * 1152, total);
}

TEST(StreamDecoderMpeg1, FillsTwoChannelBlocksWhenTheStreamTurnsMono)
{
    Bytes stream = mpegdec::Layer2(20, 48000, 2);
    const Bytes mono = mpegdec::Layer2(20, 48000, 1);
    stream.insert(stream.end(), mono.begin(), mono.end());
    const MediaStreamID id(L"mixed");
    auto source = std::make_shared<ScriptedSource>();
    // The whole stream goes in as one buffer announced as two channels, though its second half is
    // mono.
    source->Add(Compressed(Format(AudioCodecType::MP2, 48000, 2), stream, id));
    auto decoder = media::CreateAudioStreamDecoder(AudioCodecType::MP2);
    decoder->SuggestAudioFormat(AudioCodecType::PCM64Float, id);
    decoder->ConnectMediaSource(source);
    std::vector<double> all;
    for (const auto& block : PullAll(*decoder)) {
        const auto values = Interleaved(*block.audioBuffer);
        all.insert(all.end(), values.begin(), values.end());
    }
    // 20 stereo and 20 mono frames of 1152 samples, both delivered as two channels: 40 * 1152 * 2
    // = 92160 values. Mono blocks with a single channel would make this too small.
    ASSERT_EQ(40u * 1152 * 2, all.size());
    double level = 0;
    // The mono part begins at frame 20. The check starts at frame 30, clear of the samples around
    // the change, and asks for the mono sample in both channels.
    for (std::size_t frame = 30 * 1152; frame < 40 * 1152; ++frame) {
        ASSERT_EQ(all[2 * frame], all[2 * frame + 1]) << frame;
        level = std::max(level, std::abs(all[2 * frame]));
    }
    // Two silent channels would be equal as well, so the level shows that there is real sound.
    EXPECT_GT(level, 0.3);
}

// Answers code 1 (a frame that cannot be decoded) `bad` times, then needs more input.
class BadFrameDecoder : public MPEG::Decoder
{
public:
    // SamplesPerFrame is what the stream decoder can read through GetInfo to learn how much
    // silence one bad frame stands for.
    explicit BadFrameDecoder(unsigned bad) : _bad(bad) { _info.SamplesPerFrame = 1152; }

    unsigned Append(const void*, unsigned) override { return MPEG::DecodeOk; }
    // All Decode and Decode2 overloads share Next, so the answer does not depend on the sample
    // type the stream decoder works in.
    unsigned Decode(const void*, unsigned, short*, unsigned, unsigned& written, unsigned&) override
    {
        return Next(written);
    }
    unsigned Decode(const void*, unsigned, int*, unsigned, unsigned& written, unsigned&) override
    {
        return Next(written);
    }
    unsigned Decode(const void*, unsigned, float*, unsigned, unsigned& written) override
    {
        return Next(written);
    }
    unsigned Decode(const void*, unsigned, double*, unsigned, unsigned& written) override
    {
        return Next(written);
    }
    unsigned Decode2(const void*, unsigned, short*, unsigned, unsigned& written, unsigned&) override
    {
        return Next(written);
    }
    unsigned Decode2(const void*, unsigned, int*, unsigned, unsigned& written, unsigned&) override
    {
        return Next(written);
    }
    unsigned Decode2(const void*, unsigned, float*, unsigned, unsigned& written) override
    {
        return Next(written);
    }
    unsigned Decode2(const void*, unsigned, double*, unsigned, unsigned& written) override
    {
        return Next(written);
    }
    unsigned SkipFrame(const void*, unsigned) override { return MPEG::DecodeFailed; }
    unsigned DetectFrame(const void*, unsigned, unsigned&, unsigned) override { return MPEG::DecodeFailed; }
    unsigned AudioPrecedesFrames() override { return 0; }
    void ResetDecoder(bool) override {}
    const MPEG::StreamInfo* GetInfo() const override { return &_info; }
    const MPEG::VbrTagData* GetVbrTagData() const override { return nullptr; }
    // Reports that no input was used, so a caller would not move on in its data.
    unsigned SkipFrameInPlace(const void*, unsigned, unsigned& used) override
    {
        used = 0;
        return MPEG::DecodeFailed;
    }
    bool BeginInPlaceRun() override { return false; }
    void EndInPlaceRun() override {}
    RepeatedFrames GetRepeatedFrames() const override { return {}; }
    unsigned SkipFrameInPlaceAfter(std::uint64_t, const void*, unsigned, unsigned& used) override
    {
        used = 0;
        return MPEG::DecodeFailed;
    }

private:
    // With _bad = 2 the answers are bad frame, bad frame, then need more input from there on. The
    // count written is set to 0 first, so the caller gets no samples with either answer.
    unsigned Next(unsigned& written)
    {
        written = 0;
        if (_bad == 0) {
            return MPEG::DecodeNeedMore;
        }
        --_bad;
        return MPEG::DecodeBadFrame;
    }

    // Bad frames still to be reported; it stays at 0 once it gets there.
    unsigned _bad;
    MPEG::StreamInfo _info;
};

TEST(StreamDecoderMpeg1, TurnsAFrameTheLibraryCannotDecodeIntoAFrameOfSilence)
{
    const MediaStreamID id(L"bad");
    auto source = std::make_shared<ScriptedSource>();
    // The content of the bytes does not matter, because the decoder below does not look at them.
    // They are there to give the stream decoder some input to pass on.
    source->Add(Compressed(Format(AudioCodecType::MP3, 44100, 2), Bytes(500, 0xAA), id, 0));
    auto decoder = std::make_shared<ProbedMpegDecoder>(std::make_unique<BadFrameDecoder>(2));
    // 1000 does not divide the 1152 samples of a frame, so output blocks and frames need not line
    // up; the positions still have to follow one another without a gap.
    decoder->SuggestAudioBufferSampleSize(1000, id);
    decoder->ConnectMediaSource(source);
    SampleCounter position = 0;
    for (const auto& block : PullAll(*decoder)) {
        EXPECT_EQ(position, block.audioBuffer->GetAudioPositionCounter());
        for (double v : Interleaved(*block.audioBuffer)) {
            ASSERT_EQ(0.0, v);
        }
        position += block.audioBuffer->GetNumPcmSamples();
    }
    // Two bad frames become 2 * 1152 = 2304 samples of silence, so what follows a bad frame keeps
    // its place in time.
    EXPECT_EQ(2 * 1152, position);
}

// Records the frames each encode call took and the calls made before each block came out.
class RecordingEncoder : public media::AudioEncoderMpeg1
{
public:
    using media::AudioEncoderMpeg1::_GetEncoderSettings;
    using media::AudioEncoderMpeg1::_GetFrameSize;

    // What _AddSamplesToEncoder returned, call by call: the number of PCM frames the encoder took.
    std::vector<SampleCounter> chunks;
    // Entry i is the number of chunks passed in before block i came out.
    std::vector<std::size_t> chunksAtBlock;

protected:
    SampleCounter _AddSamplesToEncoder(const media::AudioBuffer& input, SampleCounter offset) override
    {
        // The real encoder does the work and its result is passed on unchanged, so recording has
        // no effect on the encoding.
        chunks.push_back(media::AudioEncoderMpeg1::_AddSamplesToEncoder(input, offset));
        return chunks.back();
    }
    media::AudioBufferPtr _GetDataFromEncoder() override
    {
        media::AudioBufferPtr block = media::AudioEncoderMpeg1::_GetDataFromEncoder();
        // A null block means the encoder has nothing to hand out yet, so it is not recorded.
        if (block) {
            chunksAtBlock.push_back(chunks.size());
        }
        return block;
    }
};

// A format of the layer with MPEG parameters; mode < 0 leaves the parameters out.
std::shared_ptr<const media::AudioFormat> MpegFormat(AudioCodecType type, unsigned rate, unsigned channels,
                                                     int mode = -1, unsigned bitRate = 192,
                                                     uint16_t flags = 0)
{
    std::shared_ptr<media::CodecParameters> params;
    if (mode >= 0) {
        params = media::AudioFormat::CreateCodecParameters(type);
        // Each layer has its own conversion operator. The cast on the first branch gives both
        // branches the common Mpeg1AudioCodecParameters pointer, through which the shared fields
        // are set. A type other than MP2 is treated as MP3.
        auto* mpeg = type == AudioCodecType::MP2 ? static_cast<media::Mpeg1AudioCodecParameters*>(
                                                       params->operator media::Mp2AudioCodecParameters*())
                                                 : params->operator media::Mp3AudioCodecParameters*();
        mpeg->mode = static_cast<media::Mpeg1AudioMode>(mode);
        mpeg->bitRate = bitRate;
        mpeg->formatFlags = flags;
    }
    return std::make_shared<const media::AudioFormat>(type, rate, channels, params);
}

// The stream is the data of the blocks joined together: tests read positions from the blocks and
// headers from the stream.
struct Encoded
{
    std::vector<media::MediaBuffer> blocks;
    Bytes stream;
};

// The signal in input buffers of `buffer` frames of the given type, encoded to the end.
Encoded EncodeThrough(media::IAudioStreamEncoder& encoder, const std::vector<double>& signal, unsigned rate,
                      unsigned channels, AudioCodecType type, std::size_t buffer)
{
    const MediaStreamID id(L"pcm");
    auto source = std::make_shared<ScriptedSource>();
    // The signal is interleaved, so a step is buffer * channels values. 6000 stereo values with a
    // buffer of 1000 make three input buffers of 2000 values each, and the last one may be
    // shorter.
    for (std::size_t at = 0; at < signal.size(); at += buffer * channels) {
        const std::size_t end = std::min(signal.size(), at + buffer * channels);
        source->Add(
            Pcm(type, rate, channels, std::vector<double>(signal.begin() + at, signal.begin() + end), id));
    }
    // The encoder must be set up before this point; here it just gets its source.
    encoder.ConnectMediaSource(source);
    Encoded out;
    // Pulling until the empty buffer also brings out what the encoder flushes at the end of the
    // input.
    out.blocks = PullAll(encoder);
    out.stream = Concatenated(out.blocks);
    return out;
}

// The first frame header of a stream.
MPEG::StreamInfo FirstHeader(const Bytes& stream)
{
    auto decoder = MPEG::Decoder::Create();
    // Passes over results that are not a good frame and stops when the input runs out or the
    // decoder fails. The first call hands over the stream, later ones continue in it.
    for (unsigned code = decoder->SkipFrame(stream.data(), static_cast<unsigned>(stream.size()));
         code != MPEG::DecodeNeedMore && code != MPEG::DecodeFailed; code = decoder->SkipFrame(nullptr, 0)) {
        if (code == MPEG::DecodeOk) {
            // Returns a copy, because the info belongs to the decoder, which is destroyed on
            // return.
            return *decoder->GetInfo();
        }
    }
    // Without a readable frame the result is a default StreamInfo, which the callers' header
    // checks then have to reject.
    return {};
}

TEST(StreamEncoderMpeg1, EncodesChunksOfOneMpegFrame)
{
    const struct
    {
        AudioCodecType type;
        unsigned rate;
        unsigned channels;
        // The chunks expected for 3000 input frames: 1152 + 1152 + 696, or 5 * 576 + 120 at 22050
        // Hz, where a Layer III frame holds half as many samples. The short last chunk is the rest
        // of the input.
        std::vector<SampleCounter> chunks;
    } cases[] = {
        {AudioCodecType::MP3, 44100, 2, {1152, 1152, 696}},
        {AudioCodecType::MP3, 22050, 1, {576, 576, 576, 576, 576, 120}},
        {AudioCodecType::MP2, 48000, 2, {1152, 1152, 696}},
    };
    for (const auto& c : cases) {
        RecordingEncoder encoder;
        ASSERT_TRUE(encoder.SetupAudioEncoder(MpegFormat(c.type, c.rate, c.channels)));
        // The first chunk is a full one, so it also gives the frame size.
        const auto frame = static_cast<SampleCounter>(c.chunks.front());
        EXPECT_EQ(static_cast<uint64_t>(frame), encoder._GetFrameSize());
        // The input arrives as one buffer of 3000 frames, so the cutting into chunks is done by
        // the encoder and not by the source.
        const Encoded out = EncodeThrough(
            encoder, mpegtest::Sine(static_cast<int>(c.rate), static_cast<int>(c.channels), 3000, 0.5),
            c.rate, c.channels, AudioCodecType::PCM16Fixed, 3000);
        EXPECT_EQ(c.chunks, encoder.chunks) << c.rate;
        ASSERT_FALSE(out.blocks.empty());
        for (std::size_t i = 0; i < out.blocks.size(); ++i) {
            // Positions go up by one full frame per block, even though the last chunk was shorter.
            EXPECT_EQ(static_cast<SampleCounter>(i) * frame,
                      out.blocks[i].audioBuffer->GetAudioPositionCounter());
            EXPECT_EQ(c.type, out.blocks[i].audioBuffer->GetAudioCodecType());
        }
        const MPEG::StreamInfo header = FirstHeader(out.stream);
        EXPECT_EQ(static_cast<int>(c.rate), header.SampleRate);
        EXPECT_EQ(frame, header.SamplesPerFrame);
    }
}

TEST(StreamEncoderMpeg1, MapsTheFormatToChannelModeBitRateAndFlags)
{
    using T = AudioCodecType;
    // Modes are the header's numbers: 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel.
    // Two channels without parameters give 1 and one channel gives 3, whatever mode was asked for.
    // Single channel requested for two channels also becomes 1. A bit rate outside the layer's
    // table goes up to the next entry, so 130 becomes 160. Dual channel is refused for MP3 but
    // kept for MP2.
    const struct
    {
        const char* what;
        std::shared_ptr<const media::AudioFormat> format;
        bool ok;
        int mode;
        int bitRate;
        bool crc;
    } cases[] = {
        {"mp3 stereo default", MpegFormat(T::MP3, 44100, 2), true, 1, 192, false},
        {"mp3 mono default", MpegFormat(T::MP3, 44100, 1), true, 3, 192, false},
        {"mp3 single on two", MpegFormat(T::MP3, 44100, 2, 3, 128), true, 1, 128, false},
        {"mp3 stereo", MpegFormat(T::MP3, 44100, 2, 0, 130), true, 0, 160, false},
        {"mp3 dual", MpegFormat(T::MP3, 44100, 2, 2), false, 0, 0, false},
        {"mp2 dual crc", MpegFormat(T::MP2, 48000, 2, 2, 192, media::Mpeg1AudioFlagCrcProtected), true, 2,
         192, true},
        {"mp2 joint", MpegFormat(T::MP2, 32000, 2, 1, 256), true, 1, 256, false},
        {"mp2 24000 mono", MpegFormat(T::MP2, 24000, 1, 0, 64), true, 3, 64, false},
        {"mp2 8000", MpegFormat(T::MP2, 8000, 1), false, 0, 0, false},
        {"mp2 11025", MpegFormat(T::MP2, 11025, 2), false, 0, 0, false},
        {"mp2 12000", MpegFormat(T::MP2, 12000, 2), false, 0, 0, false},
        {"odd rate", MpegFormat(T::MP3, 44000, 2), false, 0, 0, false},
        {"three channels", MpegFormat(T::MP3, 44100, 3), false, 0, 0, false},
        {"pcm", Format(T::PCM16Fixed, 44100, 2), false, 0, 0, false},
    };
    for (const auto& c : cases) {
        RecordingEncoder encoder;
        ASSERT_EQ(c.ok, encoder.SetupAudioEncoder(c.format)) << c.what;
        if (!c.ok) {
            // A refused setup leaves no format behind.
            EXPECT_FALSE(encoder.QueryEncoderAudioFormat()) << c.what;
            continue;
        }
        // Compares pointers: the encoder hands back the very format object it was given, not an
        // equal copy.
        EXPECT_EQ(c.format, encoder.QueryEncoderAudioFormat()) << c.what;
        EXPECT_EQ(c.mode, encoder._GetEncoderSettings().Mode) << c.what;
        const unsigned rate = c.format->GetSampleFrequency();
        const unsigned channels = c.format->GetNumberOfChannels();
        // A quarter of a second is enough, as only the first frame header is read from the result.
        const Encoded out = EncodeThrough(
            encoder, mpegtest::Sine(static_cast<int>(rate), static_cast<int>(channels), rate / 4, 0.5), rate,
            channels, T::PCM32Float, 1000);
        const MPEG::StreamInfo header = FirstHeader(out.stream);
        const int layer = c.format->GetCodecType() == T::MP2 ? 2 : 3;
        EXPECT_EQ(layer, header.Layer) << c.what;
        // The layer II library marks each frame joint stereo or stereo by what it coded.
        if (layer == 3 || c.mode != 1) {
            EXPECT_EQ(c.mode, header.Mode) << c.what;
        }
        EXPECT_EQ(c.bitRate, header.BitRate) << c.what;
        // The flag is a bit within Flags, so it is reduced to true or false before the comparison.
        EXPECT_EQ(c.crc, (header.Flags & MPEG::StreamCrc) != 0) << c.what;
    }
}

TEST(StreamEncoderMpeg1, FirstMp3BlockHoldsTheChunksTheEncoderHeldBack)
{
    RecordingEncoder encoder;
    ASSERT_TRUE(encoder.SetupAudioEncoder(MpegFormat(AudioCodecType::MP3, 44100, 2)));
    // One input buffer with eight frames' worth of samples, so that there are chunks enough for
    // the encoder to hold some back and still give several blocks.
    const Encoded out = EncodeThrough(encoder, mpegtest::Sine(44100, 2, 1152 * 8, 0.5), 44100, 2,
                                      AudioCodecType::PCM64Float, 1152 * 8);
    ASSERT_GE(out.blocks.size(), 2u);
    ASSERT_FALSE(encoder.chunksAtBlock.empty());
    // No block came out after the first chunk; the first one needed at least two.
    EXPECT_GE(encoder.chunksAtBlock.front(), 2u);
    // The chunks held back do not shift the positions: the first block still starts at 0 and the
    // second one frame later.
    EXPECT_EQ(0, out.blocks[0].audioBuffer->GetAudioPositionCounter());
    EXPECT_EQ(1152, out.blocks[1].audioBuffer->GetAudioPositionCounter());
}

TEST(StreamEncoderMpeg1, WritesFilesThePlayersReadWholeAndClean)
{
    const struct
    {
        const char* name;
        AudioCodecType type;
        unsigned rate;
        AudioCodecType input;
        int mode;
        // The lowest signal-to-noise ratio accepted for the decoded file, set separately for each
        // layer.
        double minSnrDb;
    } cases[] = {
        {"out.mp3", AudioCodecType::MP3, 44100, AudioCodecType::PCM32Float, 1, 27},
        // Stereo: in joint stereo the layer II library marks frames stereo or joint by what it coded, and
        // ffmpeg takes a first frame whose mode differs from the next one's for junk.
        {"out.mp2", AudioCodecType::MP2, 48000, AudioCodecType::PCM16Fixed, 0, 40},
    };
    constexpr double kSeconds = 2.0;
    TempFolder folder;
    for (const auto& c : cases) {
        auto encoder = media::CreateAudioStreamEncoder(c.type);
        // The input type is suggested before setup, and EncodeThrough then delivers buffers of
        // that same type.
        encoder->SuggestAudioFormat(c.input, MediaStreamID(L"pcm"));
        ASSERT_TRUE(encoder->SetupAudioEncoder(MpegFormat(c.type, c.rate, 2, c.mode, 192)));
        const auto signal = mpegtest::TwoTone(static_cast<int>(c.rate), 2, kSeconds);
        // Buffers of 1000 frames do not match the 1152 of an MPEG frame, so chunks have to be put
        // together across input buffers.
        const Encoded out = EncodeThrough(*encoder, signal, c.rate, 2, c.input, 1000);
        const std::string path = folder / c.name;
        WriteFile(path, out.stream);

        const auto probe = mpegtest::Probe(path);
        EXPECT_EQ(c.rate, mpegtest::Number(probe, "sample_rate")) << c.name;
        EXPECT_EQ(2, mpegtest::Number(probe, "channels")) << c.name;
        EXPECT_EQ(192000, mpegtest::Number(probe, "bit_rate")) << c.name;
        // The flushed tail is in the file: it lasts the whole input and the coding delay.
        EXPECT_GE(mpegtest::Number(probe, "duration"), kSeconds) << c.name;

        // mpg123 writes the decoded samples to standard output as raw 16-bit interleaved values;
        // -q keeps its messages away.
        const std::string pcm = mpegtest::RunCommand("mpg123 -q -s '" + path + "'");
        mpegtest::Decoded decoded;
        decoded.rate = c.rate;
        decoded.channels = 2;
        // Two bytes make one sample, and the bound leaves out an odd last byte. The copy avoids
        // reading a 16-bit value through a char pointer, and dividing by 32768 brings the range to
        // -1 up to just below 1.
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
            std::int16_t v = 0;
            std::memcpy(&v, pcm.data() + i, 2);
            decoded.samples.push_back(static_cast<float>(v / 32768.0));
        }
        // The signal has two channels, so half its size is the number of frames. The player must
        // give back at least that many.
        EXPECT_GE(decoded.Frames(), signal.size() / 2) << c.name;
        // The decoded sound starts late by the coding delay, so the two signals are aligned before
        // their difference is measured.
        const double snr = mpegtest::AlignedSnrDb(signal, decoded, 2, 3000);
        EXPECT_GE(snr, c.minSnrDb) << c.name;
        // Puts the measured ratio into the test report, where a slow decline shows before the
        // limit is reached.
        RecordProperty(std::string("snr_db_") + c.name, std::to_string(snr));
    }
}

}  // namespace
