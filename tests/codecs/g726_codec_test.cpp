/*
 * Tests the G.726 encoder and decoder, from Setup and its refusals to the bytes of the payload and
 * the quality of the decoded sound. Much of it is arithmetic on codes: a sample becomes 2 to 5
 * bits depending on the bit rate, and a payload must end on a whole byte. Pack builds packed
 * payloads without the codec, so encoder and decoder can each be checked against it rather than
 * just against each other. Both codecs need a successful Setup before they work, and lose it
 * through Cleanup or a failed Setup.
 */
#include "codecs/g726/g726_decoder.h"
#include "codecs/g726/g726_encoder.h"
#include "g726_test_support.h"
#include "media/codec/audio_format_opus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

// Last: telephony.h defines lrint as a macro in C++. g711.h needs bit_operations.h before it.
#include <spandsp/telephony.h>

#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

using namespace g726test;

namespace {

// A buffer of 16-bit samples, each the given value.
media::AudioBufferPtr Pcm16(SampleCounter frames, int16_t value = 0)
{
    // With frames 0 this is an empty buffer, used as an output for Decode to extend.
    auto buffer =
        media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, 8000, 1), frames);
    auto* samples = reinterpret_cast<int16_t*>(buffer->GetMemoryPtr());
    for (SampleCounter i = 0; i < frames; ++i) {
        samples[i] = value;
    }
    return buffer;
}

// Copies the data size, not the memory size, which may be larger.
std::vector<uint8_t> BytesOf(const media::AlignedMemoryBuffer& memory)
{
    return {memory.GetMemoryPtr(), memory.GetMemoryPtr() + memory.GetDataSize()};
}

// Codes packed as "Left (MSB)" (first code in the top bits) or "Right" (first code in the low bits).
std::vector<uint8_t> Pack(const std::vector<uint8_t>& codes, unsigned bits, bool msbFirst)
{
    std::vector<uint8_t> bytes;
    uint32_t accumulator = 0;
    unsigned held = 0;
    for (uint8_t code : codes) {
        if (msbFirst) {
            // The newest code enters at the bottom and older bits move up. Bits already written
            // out stay above the held ones, where the cast to a byte drops them.
            accumulator = (accumulator << bits) | code;
        } else {
            // The new code goes above the bits still held: 1, 2 and 3 of 3 bits give 1 + 16 + 192
            // = 0xD1.
            accumulator |= uint32_t{code} << held;
        }
        held += bits;
        while (held >= 8) {
            if (msbFirst) {
                // Takes the oldest 8 of the held bits: after the codes 1, 2 and 3 of 3 bits, 9
                // bits are held and the top 8 are 0x29.
                bytes.push_back(static_cast<uint8_t>(accumulator >> (held - 8)));
            } else {
                bytes.push_back(static_cast<uint8_t>(accumulator));
                accumulator >>= 8;
            }
            held -= 8;
        }
    }
    // Fewer than 8 leftover bits are dropped, so callers pass a number of codes that fills whole
    // bytes.
    return bytes;
}

}  // namespace

TEST(G726Codec, DefaultsSizeOneFrameAt24Kbits)
{
    media::AudioEncoderSyncG726 encoder;
    ASSERT_TRUE(encoder.Setup(Format()));
    // 2736 samples of 3 bits are 8208 bits, or 1026 bytes.
    EXPECT_EQ(encoder.EstimateEncodedLength(), 1026u);
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(2736));
    EXPECT_EQ(encoder.GetLookAhead(), SampleCounter(0));
    EXPECT_EQ(encoder.GetCurrentBitrate(), 24000);

    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    // One sample short of a frame is refused, and so is a full buffer read from position 1, which
    // leaves the same 2735.
    EXPECT_FALSE(encoder.Preprocess(output, *Pcm16(2735), 0));
    EXPECT_FALSE(encoder.Preprocess(output, *Pcm16(2736), 1));
    EXPECT_TRUE(encoder.Preprocess(output, *Pcm16(2736), 0));
    EXPECT_GE(output->GetMemorySize(), 1026u);

    media::AudioDecoderSyncG726 decoder;
    ASSERT_TRUE(decoder.Setup(Format()));
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 2736u);
    EXPECT_EQ(decoder.GetNumEncodedChannels(nullptr, 0), 1u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 1026), 2736u);
    // 1025 bytes are 8200 bits, which hold 2733 whole codes and one bit over.
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 1025), 2733u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 0), 0u);
}

TEST(G726Codec, AnswersNothingBeforeSetup)
{
    media::AudioEncoderSyncG726 encoder;
    EXPECT_FALSE(encoder.GetFrameSize().has_value());
    EXPECT_EQ(encoder.EstimateEncodedLength(), 0u);
    EXPECT_EQ(encoder.GetCurrentBitrate(), -1);
    EXPECT_EQ(encoder.SetBitrate(32000), -1);
    EXPECT_EQ(encoder.Encode(std::make_shared<media::AlignedMemoryBuffer>(), *Pcm16(2736), 0), 0);

    media::AudioDecoderSyncG726 decoder;
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 0u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 1026), 0u);
    auto out = Pcm16(2736);
    // The payload has the full default length, so the missing Setup is the one reason left to
    // refuse it.
    EXPECT_EQ(decoder.Decode(Payload(std::vector<uint8_t>(1026, 0x55)), *out, 0), 0u);
}

TEST(G726Codec, BothSetupsRefuseFormatsAndParametersTheyCannotServe)
{
    // Builds an acceptable format and lets the case spoil one part of it, so a refusal can be put
    // down to that part.
    auto edited = [](auto edit) {
        auto params = Params({});
        edit(*params);
        return media::AudioFormat(AudioCodecType::G726, 8000, 1, params);
    };
    // The case over 10 s has 80008 samples, a multiple of 8 that fills whole bytes at 3 bits, so
    // the duration alone is at fault.
    const struct
    {
        const char* what;
        media::AudioFormat format;
    } cases[] = {
        {"16000 Hz", media::AudioFormat(AudioCodecType::G726, 16000, 1, Params({}))},
        {"two channels", media::AudioFormat(AudioCodecType::G726, 8000, 2, Params({}))},
        {"another codec type", media::AudioFormat(AudioCodecType::OPUS, 8000, 1, Params({}))},
        {"Opus parameters", media::AudioFormat(AudioCodecType::G726, 8000, 1,
                                               std::make_shared<media::OpusAudioCodecParameters>())},
        {"no parameters", media::AudioFormat(AudioCodecType::G726, 8000, 1)},
        {"partial byte", edited([](auto& p) {
             // The size is set while the rate is 32000, where 2 samples make 8 bits. Going back to
             // 24000 then leaves a frame of 6 bits.
             p.SetBitrate(32000u);
             p.SetFrameSizeSamples(2);  // a whole byte at 4 bits, not at 3
             p.SetBitrate(24000u);
         })},
        {"no bit rate", edited([](auto& p) { p.SetBitrate(g726::BitrateType::Undefined); })},
        {"over 10 s", edited([](auto& p) { p.SetFrameSizeSamples(80008); })},
        {"coding Undefined", edited([](auto& p) { p.SetEncoding(EncodingType::Undefined); })},
        {"unknown packing", edited([](auto& p) { p.SetPacking(static_cast<PackingType>(3)); })},
    };
    for (const auto& c : cases) {
        media::AudioEncoderSyncG726 encoder;
        media::AudioDecoderSyncG726 decoder;
        EXPECT_FALSE(encoder.Setup(c.format)) << c.what;
        EXPECT_FALSE(decoder.Setup(c.format)) << c.what;
    }
    // A refused Setup leaves nothing of the one before.
    media::AudioDecoderSyncG726 decoder;
    ASSERT_TRUE(decoder.Setup(Format()));
    // This Setup fails after a good one, and the decoder must then answer as if it had never been
    // set up.
    EXPECT_FALSE(decoder.Setup(edited([](auto& p) { p.SetEncoding(EncodingType::Undefined); })));
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 1026), 0u);

    media::AudioEncoderSyncG726 encoder;
    // 80000 samples at 8000 Hz are exactly 10 s, the longest frame accepted.
    EXPECT_TRUE(encoder.Setup(Format({.frame = 80000})));
}

TEST(G726Codec, SetBitrateRestartsTheCoderOrLeavesItWithout)
{
    media::AudioEncoderSyncG726 encoder;
    ASSERT_TRUE(encoder.Setup(Format()));
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 1, TwoTones(2736), 8000);

    EXPECT_EQ(encoder.SetBitrate(32000), 32000);
    EXPECT_EQ(encoder.GetCurrentBitrate(), 32000);
    // 2736 samples of 4 bits make 1368 bytes.
    EXPECT_EQ(encoder.EstimateEncodedLength(), 1368u);
    EXPECT_EQ(encoder.Encode(output, *input, 0), 2736);
    EXPECT_EQ(output->GetDataSize(), 1368u);
    // A fresh coder at 32 kbit/s makes the same payload: the predictor started afresh.
    EXPECT_EQ(BytesOf(*output), EncodeStream(TwoTones(2736), {.bitrate = 32000}));

    // 20000 would be 2.5 bits per sample. The refusal also drops the working coder: the rate
    // becomes -1 and Encode codes nothing.
    EXPECT_EQ(encoder.SetBitrate(20000), -1);
    EXPECT_EQ(encoder.GetCurrentBitrate(), -1);
    EXPECT_EQ(encoder.EstimateEncodedLength(), 0u);
    EXPECT_EQ(encoder.Encode(output, *input, 0), 0);
    // Even a valid rate is refused now, as there is no coder left to change; a new Setup is
    // needed.
    EXPECT_EQ(encoder.SetBitrate(32000), -1);
    ASSERT_TRUE(encoder.Setup(Format()));
    EXPECT_EQ(encoder.Encode(output, *input, 0), 2736);
}

TEST(G726Codec, EveryInputLayoutCodesAlike)
{
    const auto pcm = TwoTones(2 * 160);
    const std::vector<uint8_t> reference = EncodeStream(pcm, {.frame = 160}, AudioCodecType::PCM16Fixed);
    // Two frames of 160 samples at 3 bits, 60 bytes each.
    ASSERT_EQ(reference.size(), 2 * 60u);
    // A difference in converting one sample could alter the coder's state and with it later codes,
    // so equal payloads show that each type reaches the coder with equivalent values.
    for (auto type : {AudioCodecType::PCM32Float, AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Fixed,
                      AudioCodecType::PCM64Float, AudioCodecType::PCM16FixedP}) {
        EXPECT_EQ(EncodeStream(pcm, {.frame = 160}, type), reference) << int(type);
    }
}

TEST(G726Codec, EncodeCodesEverySampleAfterThePositionIntoGrownMemory)
{
    media::AudioEncoderSyncG726 encoder;
    ASSERT_TRUE(encoder.Setup(Format({.frame = 160})));
    // Ten samples to skip and then three frames, which a single Encode turns into one payload of
    // 480 * 3 / 8 = 180 bytes.
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 1, TwoTones(10 + 3 * 160), 8000);
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    SampleCounter reported = 0;
    encoder.OnEncodedData = [&](const uint8_t* data, uint64_t size, const SampleCounter& frames) {
        // The callback must be given the output memory itself, not a copy.
        EXPECT_EQ(data, output->GetMemoryPtr());
        EXPECT_EQ(size, 180u);
        reported = frames;
    };
    EXPECT_EQ(encoder.Encode(output, *input, 10), 480);
    EXPECT_EQ(reported, 480);
    EXPECT_EQ(output->GetDataSize(), 180u);
    EXPECT_GE(output->GetMemorySize(), 180u);

    // Samples that leave a partial byte are refused: its bits would open the next payload.
    EXPECT_FALSE(encoder.Preprocess(output, *input, 9));
    EXPECT_EQ(encoder.Encode(output, *input, 9), 0);

    // Memory attached from outside cannot grow.
    std::vector<uint8_t> small(179);
    // The attached memory has 179 bytes, one less than the payload needs.
    auto attached = std::make_shared<media::AlignedMemoryBuffer>();
    ASSERT_TRUE(attached->AttachMemoryToBuffer(small.data(), small.size(), 0));
    EXPECT_EQ(encoder.Encode(attached, *input, 10), 0);
}

TEST(G726Codec, PacksCodesAsTheSettingSays)
{
    // The layouts themselves, on codes 1 to 7 and 0 of 3 bits.
    const std::vector<uint8_t> codes = {1, 2, 3, 4, 5, 6, 7, 0};
    // The 8 codes fill 24 bits. With the first code lowest the second byte is 0x58: a zero bit
    // from code 3, then 4, 5 and the low bit of 6.
    EXPECT_EQ(Pack(codes, 3, false), (std::vector<uint8_t>{0xD1, 0x58, 0x1F}));
    EXPECT_EQ(Pack(codes, 3, true), (std::vector<uint8_t>{0x29, 0xCB, 0xB8}));

    // The library's codes, one per byte with packing Undefined, against its packed payloads.
    const auto pcm = TwoTones(4 * 160);
    for (unsigned bitrate : {16000u, 24000u, 32000u, 40000u}) {
        // At 8000 samples per second the rate gives 2, 3, 4 or 5 bits per code.
        const unsigned bits = bitrate / 8000;
        const auto unpacked =
            EncodeStream(pcm, {.bitrate = bitrate, .packing = PackingType::Undefined, .frame = 160});
        ASSERT_EQ(unpacked.size(), pcm.size());
        for (uint8_t code : unpacked) {
            // Pack joins codes with a plain OR, so a stray high bit in one of them would spoil its
            // neighbour.
            ASSERT_LT(code, 1u << bits);
        }
        EXPECT_EQ(EncodeStream(pcm, {.bitrate = bitrate, .packing = PackingType::Left, .frame = 160}),
                  Pack(unpacked, bits, true))
            << bitrate;
        EXPECT_EQ(EncodeStream(pcm, {.bitrate = bitrate, .packing = PackingType::Right, .frame = 160}),
                  Pack(unpacked, bits, false))
            << bitrate;
    }
}

TEST(G726Codec, EveryPackingDecodesToTheSameSamples)
{
    const auto pcm = TwoTones(4 * 160);
    for (unsigned bitrate : {16000u, 24000u, 32000u, 40000u}) {
        const unsigned bits = bitrate / 8000;
        const Settings none{.bitrate = bitrate, .packing = PackingType::Undefined, .frame = 160};
        const auto codes = EncodeStream(pcm, none);
        // Decoding one code per byte needs no unpacking, which makes it the reference for both
        // packed layouts.
        const auto reference = DecodeStream(codes, none, 160);
        ASSERT_EQ(reference.size(), pcm.size());
        for (auto [packing, msb] :
             {std::pair{PackingType::Left, true}, std::pair{PackingType::Right, false}}) {
            const Settings packed{.bitrate = bitrate, .packing = packing, .frame = 160};
            // The payloads come from Pack rather than the encoder, so a packing error shared by
            // encoder and decoder cannot hide. A packet is one frame: 160 codes of 3 bits are 60
            // bytes, of 5 bits 100.
            EXPECT_EQ(DecodeStream(Pack(codes, bits, msb), packed, 160 * bits / 8), reference) << bitrate;
        }
    }
}

TEST(G726Codec, UnpackedPayloadsCarryOneCodePerByte)
{
    media::AudioDecoderSyncG726 decoder;
    ASSERT_TRUE(decoder.Setup(Format({.packing = PackingType::Undefined, .frame = 160})));
    // Without packing the length is the sample count, although the rate is still the default 24000
    // and a code has 3 bits.
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 160), 160u);
    auto out = Pcm16(0);
    // 3 fits in 3 bits, so each byte is a valid code.
    EXPECT_EQ(decoder.Decode(Payload(std::vector<uint8_t>(160, 3)), *out, 0), 160u);

    media::AudioEncoderSyncG726 encoder;
    ASSERT_TRUE(encoder.Setup(Format({.packing = PackingType::Undefined, .frame = 160})));
    EXPECT_EQ(encoder.EstimateEncodedLength(), 160u);
}

TEST(G726Codec, DecodeGrowsShortOutputsAndKeepsLongOnes)
{
    const auto payload = Payload(EncodeStream(TwoTones(160), {.frame = 160}));
    for (auto type : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32Float, AudioCodecType::PCM24Fixed}) {
        media::AudioDecoderSyncG726 decoder;
        ASSERT_TRUE(decoder.Setup(Format({.frame = 160})));
        auto grown = media::AudioBuffer::Allocate(media::AudioFormat(type, 8000, 1), SampleCounter(100));
        // 160 samples from position 40 end at 200, so a buffer of 100 has to grow to exactly that.
        EXPECT_EQ(decoder.Decode(payload, *grown, 40), 160u) << int(type);
        EXPECT_EQ(grown->GetNumPcmSamples(), 200) << int(type);

        auto longer = media::AudioBuffer::Allocate(media::AudioFormat(type, 8000, 1), SampleCounter(500));
        EXPECT_EQ(decoder.Decode(payload, *longer, 40), 160u) << int(type);
        // The frame ends inside this buffer, and the samples behind it must not be cut off.
        EXPECT_EQ(longer->GetNumPcmSamples(), 500) << int(type);
    }
}

TEST(G726Codec, DecoderRefusalsLeaveTheOutputAlone)
{
    media::AudioDecoderSyncG726 decoder;
    ASSERT_TRUE(decoder.Setup(Format({.frame = 160})));
    auto out = PcmBuffer(AudioCodecType::PCM32Float, 1, std::vector<float>(50, 0.25f), 8000);
    // A full frame first, so that the work buffer holds samples a later refusal could leak.
    auto scratch = PcmBuffer(AudioCodecType::PCM32Float, 1, {}, 8000);
    ASSERT_EQ(decoder.Decode(Payload(EncodeStream(TwoTones(160), {.frame = 160})), *scratch, 0), 160u);

    const std::vector<float> before = FloatSamples(*out);
    EXPECT_EQ(decoder.Decode(Payload(std::vector<uint8_t>(59, 0x11)), *out, 10), 0u);  // shorter than a frame
    EXPECT_EQ(decoder.Decode(nullptr, *out, 10), 0u);                                  // lost packet
    EXPECT_EQ(decoder.Decode(Payload({}), *out, 10), 0u);
    // 60 bytes are a full frame, so the negative position is what gets refused.
    EXPECT_EQ(decoder.Decode(Payload(std::vector<uint8_t>(60, 0x11)), *out, -1), 0u);
    EXPECT_EQ(FloatSamples(*out), before);
}

TEST(G726Codec, APartialCodeDoesNotShiftLaterPayloads)
{
    const Settings s{.frame = 160};
    const auto stream = EncodeStream(TwoTones(2 * 160), s);
    // The first frame takes 160 * 3 / 8 = 60 bytes, so the second payload starts at byte 60.
    const auto second = Payload({stream.begin() + 60, stream.end()});

    media::AudioDecoderSyncG726 fresh;
    ASSERT_TRUE(fresh.Setup(Format(s)));
    auto expected = Pcm16(0);
    // The expected samples come from a decoder that has seen nothing else. The other decoder must
    // therefore start this payload in the same state, with neither leftover bits nor history from
    // the 61 bytes.
    ASSERT_EQ(fresh.Decode(second, *expected, 0), 160u);

    media::AudioDecoderSyncG726 decoder;
    ASSERT_TRUE(decoder.Setup(Format(s)));
    auto out = Pcm16(0);
    // 61 bytes hold 162 codes of 3 bits and 2 bits more.
    EXPECT_EQ(decoder.Decode(Payload(std::vector<uint8_t>(stream.begin(), stream.begin() + 61)), *out, 0),
              162u);
    EXPECT_EQ(decoder.Decode(second, *out, 0), 160u);
    // The first payload left 162 samples and the second rewrote 160 of them; the last two are cut
    // off before comparing.
    out->SetPcmSampleSize(160, false);
    EXPECT_EQ(FloatSamples(*out), FloatSamples(*expected));
}

TEST(G726Codec, G711CodingsRoundTripCloseToLinear)
{
    // The G.711 coding adds its own noise (about 36.7 dB below this signal) to the ADPCM's: the coding is
    // served right when the SNR comes close to the sum of the two.
    const auto pcm = TwoTones(16000);
    std::vector<float> ulaw(pcm.size()), alaw(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const auto v = static_cast<int16_t>(std::round(pcm[i] * 32767));
        // Coding and decoding with G.711 alone gives the signal whose noise is later added to that
        // of the ADPCM.
        ulaw[i] = ulaw_to_linear(linear_to_ulaw(v)) / 32768.0f;
        alaw[i] = alaw_to_linear(linear_to_alaw(v)) / 32768.0f;
    }
    for (unsigned bitrate : {16000u, 24000u, 32000u, 40000u}) {
        const Settings linear{.bitrate = bitrate, .frame = 160};
        // The packet length 20 * bitrate / 8000 is 160 samples times the bits per code over 8, for
        // example 60 bytes at 24000.
        const double reference =
            Snr(pcm, DecodeStream(EncodeStream(pcm, linear), linear, 20 * bitrate / 8000));
        for (auto [coding, g711] :
             {std::pair{EncodingType::Ulaw, &ulaw}, std::pair{EncodingType::Alow, &alaw}}) {
            const Settings s{.bitrate = bitrate, .encoding = coding, .frame = 160};
            const double snr = Snr(pcm, DecodeStream(EncodeStream(pcm, s), s, 20 * bitrate / 8000));
            // Noise powers add, not decibels, so both ratios are turned into powers first. With 30
            // dB and 36.7 dB the sum is 0.001 + 0.000214, which gives about 29.2 dB.
            const double expected =
                -10 * std::log10(std::pow(10, -reference / 10) + std::pow(10, -Snr(pcm, *g711) / 10));
            EXPECT_GT(snr, expected - 2) << bitrate << " coding " << int(coding);
            // An extra coding stage should not beat the linear input, so a result more than 1 dB
            // above it points to a wrong measurement or setting.
            EXPECT_LT(snr, reference + 1) << bitrate << " coding " << int(coding);
            std::printf("G.726 %u bit/s coding %d: %.1f dB, linear %.1f dB\n", bitrate, int(coding), snr,
                        reference);
        }
    }
}

TEST(G726Codec, CleanupNeedsSetupAgain)
{
    media::AudioEncoderSyncG726 encoder;
    ASSERT_TRUE(encoder.Setup(Format()));
    // These three calls keep the setup, as the unchanged bit rate shows; Cleanup below is the one
    // that discards it.
    encoder.Reset();
    encoder.ClearProcessingState();
    encoder.ResetEncoderState();
    EXPECT_EQ(encoder.GetCurrentBitrate(), 24000);
    encoder.Cleanup();
    EXPECT_FALSE(encoder.GetFrameSize().has_value());
    EXPECT_EQ(encoder.Encode(std::make_shared<media::AlignedMemoryBuffer>(), *Pcm16(2736), 0), 0);
}
