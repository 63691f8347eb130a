/*
 * Pins down the plain records that describe an RTP stream: their defaults, initialisation,
 * validity, equality, derived sizes and text form. Most tests fill a record, often from a table of
 * cases, and compare what it computes with numbers worked out by hand. Helpers build the codec
 * parameters, since Opus and compressed PCM carry a frame length of their own that takes part in
 * the sizes. The equality test starts from default records and changes one field at a time, so it
 * depends on the defaults checked before it.
 */
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_opus.h"
#include "net/packet_pipe.h"
#include "rtp/rtp_io_info.h"
#include "rtp/stretch_buffer_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Network {
namespace {

using media::AudioCodecType;
using media::AudioFormat;

// Each call returns a new parameter object, so formats built from separate calls do not share one.
std::shared_ptr<media::OpusAudioCodecParameters> Opus(opus::FrameSize frame, uint32_t maxEncoded = 1472)
{
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    params->FrameSize = frame;
    params->MaxEncodedLength = maxEncoded;
    return params;
}

std::shared_ptr<media::CompressedPcmAudioCodecParameters> CompressedPcm(uint32_t frameMs, uint32_t maxEncoded)
{
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->PcmCodecType = AudioCodecType::PCM16Fixed;
    // This length belongs to the codec and is separate from the frameLengthMs of the transport
    // context; the size tests set both to different values to tell them apart.
    params->FrameLengthMs = frameMs;
    params->MaxEncodedLength = maxEncoded;
    return params;
}

// Gives the equality test a receiver that is not null; packets handed to it are destroyed at once,
// as the parameter owns them.
struct NullSink : IRtpPacketReceiver
{
    void OnRtpPacket(std::unique_ptr<Packet>) override {}
};

TEST(RtpRecords, Defaults)
{
    const RtpIoInfo io;
    EXPECT_FALSE(io.addr1.IsSet());
    EXPECT_FALSE(io.addr2.IsSet());
    EXPECT_TRUE(io.syncSend);
    EXPECT_EQ(io.sendQueueLength, 100);
    EXPECT_FALSE(io.useTcp);
    EXPECT_EQ(io.pipeManager, nullptr);
    EXPECT_EQ(io.delay, 5);
    EXPECT_EQ(io.delayMax, 9);
    EXPECT_EQ(io.payloadProtocolVersion, 5u);
    EXPECT_EQ(io.syncProtocolVersion, RtpSyncProtocolVersion::Ver1);
    EXPECT_EQ(io.format, AudioFormat());
    // Frame length and payload type start out absent, which is a different state from zero.
    EXPECT_FALSE(io.frameLengthMs);
    EXPECT_FALSE(io.payloadType);
    EXPECT_EQ(io.syncScheme, RtpSyncScheme::NoSync);
    EXPECT_EQ(io.resamplerType, dsp::AudioResamplerType::Bez6);
    EXPECT_TRUE(io.name.empty());
    EXPECT_EQ(io.receiveTransport, RtpTransportInfo());
    EXPECT_EQ(io.spare, 0u);
    EXPECT_TRUE(io.mappedChannels.empty());
    EXPECT_TRUE(io.senderSyncSend);
    EXPECT_EQ(io.senderSendQueueLength, 100);
    EXPECT_FALSE(io.autoSockets);
    EXPECT_FALSE(io.receiveResampleOnPull);
    EXPECT_FALSE(io.sendResampleOnPull);
    EXPECT_EQ(io.packetSink, nullptr);
    EXPECT_FALSE(io.serverSide);
    EXPECT_TRUE(io.receiveEnabled);
    EXPECT_TRUE(io.sendEnabled);

    const StretchBufferContext stretch;
    EXPECT_EQ(stretch.stretchBufferType, StretchBufferType::Soxr);
    EXPECT_TRUE(stretch.resampleOnPull);
    EXPECT_FALSE(stretch.logEnabled || stretch.stateLogEnabled || stretch.traceLogEnabled);
    EXPECT_EQ(stretch.initialIoRatio, 1.0);
    EXPECT_FALSE(stretch.rateMeterEnabled);

    // Built without a general context, it already has the float codec but a rate of 0, so a rate
    // has to be set before the format describes a stream.
    const StretchBufferSoxrContext soxr;
    EXPECT_EQ(soxr.format.GetCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(soxr.format.GetSampleFrequency(), 0u);
    EXPECT_EQ(soxr.ratioRampMs, 32u);
    EXPECT_EQ(soxr.realIoRatioUpdatePeriod, 500u);
    EXPECT_EQ(soxr.maxIoRatioChangePercent, 5.0);
    EXPECT_EQ(soxr.delay, 5);
    EXPECT_EQ(soxr.resamplerType, dsp::AudioResamplerType::Bez6);
}

TEST(RtpRecords, SoxrContextFromGeneralContextKeepsItsSettings)
{
    StretchBufferContext general;
    // Starts from a compressed format with parameters, so the test can see that the conversion
    // replaces the codec, drops the parameters and keeps rate and channels.
    general.format.Setup(AudioCodecType::OPUS, 48000, 2, Opus(opus::FrameSize::Ms20));
    general.delay = 40;
    general.name = L"rx";
    general.resampleOnPull = false;
    general.initialIoRatio = 0.99;
    general.rateMeterEnabled = true;
    general.stretchBufferType = StretchBufferType::Channels;

    const StretchBufferSoxrContext soxr(general);
    EXPECT_EQ(soxr.format, AudioFormat(AudioCodecType::PCM32Float, 48000, 2)) << "float PCM, no parameters";
    EXPECT_EQ(soxr.delay, 40);
    EXPECT_EQ(soxr.name, L"rx");
    EXPECT_FALSE(soxr.resampleOnPull);
    EXPECT_EQ(soxr.initialIoRatio, 0.99);
    EXPECT_TRUE(soxr.rateMeterEnabled);
    // The type is copied as it stands; building the Soxr context does not turn it into Soxr.
    EXPECT_EQ(soxr.stretchBufferType, StretchBufferType::Channels);
    // The general settings above do not include a ramp, so the default of 32 stays.
    EXPECT_EQ(soxr.ratioRampMs, 32u);
    EXPECT_EQ(general.format.GetCodecType(), AudioCodecType::OPUS) << "the source stays as it was";
}

TEST(RtpRecords, TransportInitAndValidity)
{
    RtpTransportInfo t;
    // Set before the first Init to show that the address form leaves the pipe name alone.
    t.pipeId = L"kept";
    t.Init(L"", L"127.0.0.2", 5004);
    EXPECT_FALSE(t.addr1.IsSet());
    EXPECT_EQ(t.addr2, SockAddr(L"127.0.0.2", 5004));
    // One address that is set is enough for a valid transport.
    EXPECT_TRUE(t.IsValid());
    EXPECT_EQ(t.pipeId, L"kept");

    // With two ports each address gets its own, 6000 and 6002. In the call before, the single port
    // 5004 went to the second address.
    t.Init(L"127.0.0.1", L"127.0.0.3", 6000, 6002);
    EXPECT_EQ(t.addr1, SockAddr(L"127.0.0.1", 6000));
    EXPECT_EQ(t.addr2, SockAddr(L"127.0.0.3", 6002));

    t.Init(L"", L"", 1);
    EXPECT_FALSE(t.IsValid());

    PacketPipeManager pipes;
    // The pipe form switches the record to TCP. It is valid without an address, but it needs the
    // pipe name: clearing that below makes it invalid.
    t.Init(&pipes, L"audio");
    EXPECT_TRUE(t.useTcp);
    EXPECT_FALSE(t.addr1.IsSet() || t.addr2.IsSet());
    EXPECT_TRUE(t.IsValid());
    t.pipeId.clear();
    EXPECT_FALSE(t.IsValid());

    // Goes back to addresses on the same record: TCP is switched off and the pipe manager dropped,
    // so nothing of the pipe form decides validity any more.
    t.Init(L"127.0.0.1", L"", 7000);
    EXPECT_FALSE(t.useTcp);
    EXPECT_EQ(t.pipeManager, nullptr);
    EXPECT_TRUE(t.IsValid());
}

// Each mutation of one field and whether equality must notice it.
template <typename Record> struct Mutation
{
    // Shown in the failure message, to tell which row of the table failed.
    const char* field;
    // Must set a value other than the default. Otherwise a compared field fails the test, and an
    // ignored one passes without having been tested.
    std::function<void(Record&)> change;
    bool compared;
};

template <typename Record> void ExpectEquality(const std::vector<Mutation<Record>>& mutations)
{
    for (const auto& m : mutations) {
        // A fresh pair for each row keeps the changes apart, so a difference can come from this
        // one field and no other.
        Record a, b;
        m.change(b);
        EXPECT_EQ(a == b, !m.compared) << m.field;
        // Checked as well as the line above, because the two operators may be defined separately
        // and could disagree.
        EXPECT_EQ(a != b, m.compared) << m.field;
    }
}

TEST(RtpRecords, EqualityComparesTheFieldsThatDescribeTheStream)
{
    // Static, so that the lambdas can name it without a capture. The test uses just its address,
    // as a pointer that is not null.
    static PacketPipeManager pipes;
    // Setting frameLengthMs or payloadType to 0 must count as a change, because the default is
    // absent. The rows marked false are the send mode and queue length, also inside
    // receiveTransport, the spare field and the packet sink; the separate sender settings are
    // compared.
    ExpectEquality<RtpIoInfo>({
        {"addr1", [](auto& r) { r.addr1.Set(L"127.0.0.1", 1); }, true},
        {"addr2", [](auto& r) { r.addr2.Set(L"127.0.0.1", 1); }, true},
        {"syncSend", [](auto& r) { r.syncSend = false; }, false},
        {"sendQueueLength", [](auto& r) { r.sendQueueLength = 3; }, false},
        {"useTcp", [](auto& r) { r.useTcp = true; }, true},
        {"pipeManager", [](auto& r) { r.pipeManager = &pipes; }, true},
        {"pipeId", [](auto& r) { r.pipeId = L"p"; }, true},
        {"delay", [](auto& r) { r.delay = 6; }, true},
        {"delayMax", [](auto& r) { r.delayMax = 10; }, true},
        {"payloadProtocolVersion", [](auto& r) { r.payloadProtocolVersion = 4; }, true},
        {"syncProtocolVersion", [](auto& r) { r.syncProtocolVersion = RtpSyncProtocolVersion::Legacy; },
         true},
        {"format", [](auto& r) { r.format.Setup(AudioCodecType::PCM16Fixed, 48000, 2); }, true},
        {"format parameters",
         [](auto& r) { r.format.Setup(AudioCodecType::OPUS, 0, 0, Opus(opus::FrameSize::Ms10)); }, true},
        {"frameLengthMs", [](auto& r) { r.frameLengthMs = 0; }, true},
        {"payloadType", [](auto& r) { r.payloadType = 0; }, true},
        {"syncScheme", [](auto& r) { r.syncScheme = RtpSyncScheme::PtpOn; }, true},
        {"resamplerType", [](auto& r) { r.resamplerType = dsp::AudioResamplerType::Soxr; }, true},
        {"name", [](auto& r) { r.name = L"io"; }, true},
        {"receiveTransport", [](auto& r) { r.receiveTransport.delay = 1; }, true},
        {"receiveTransport send mode", [](auto& r) { r.receiveTransport.syncSend = false; }, false},
        {"sendTransport", [](auto& r) { r.sendTransport.pipeId = L"x"; }, true},
        {"spare", [](auto& r) { r.spare = 1; }, false},
        {"mappedChannels", [](auto& r) { r.mappedChannels = {std::nullopt}; }, true},
        {"senderSyncSend", [](auto& r) { r.senderSyncSend = false; }, true},
        {"senderSendQueueLength", [](auto& r) { r.senderSendQueueLength = 1; }, true},
        {"autoSockets", [](auto& r) { r.autoSockets = true; }, true},
        {"receiveResampleOnPull", [](auto& r) { r.receiveResampleOnPull = true; }, true},
        {"sendResampleOnPull", [](auto& r) { r.sendResampleOnPull = true; }, true},
        {"packetSink", [](auto& r) { r.packetSink = std::make_shared<NullSink>(); }, false},
        {"serverSide", [](auto& r) { r.serverSide = true; }, true},
        {"receiveEnabled", [](auto& r) { r.receiveEnabled = false; }, true},
        {"sendEnabled", [](auto& r) { r.sendEnabled = false; }, true},
    });

    // Mapped channels compare presence and value element by element.
    RtpIoInfo a, b;
    a.mappedChannels = {1u, std::nullopt};
    b.mappedChannels = {1u, std::nullopt};
    EXPECT_EQ(a, b);
    // An absent entry and channel 0 are different, so a comparison that read absent as 0 would
    // fail here.
    b.mappedChannels[1] = 0u;
    EXPECT_NE(a, b);
}

TEST(RtpRecords, PacketSizeInSamples)
{
    const struct
    {
        const char* what;
        AudioFormat format;
        // Opus and compressed PCM with parameters take the codec's own frame length, and this
        // value is ignored: 20 ms of Opus give 960 although 5 ms is set here. Opus without
        // parameters falls back to it, so 10 ms give 480.
        std::optional<uint32_t> frameMs;
        // Absent where no length is known, as for PCM without a frame length, or for the Opus
        // default size even though 5 ms is set. Opus at 44.1 kHz gives 880, which is 20 x 44, and
        // not the 882 that rounding the whole 20 ms once would give. Compressed PCM of 3 ms gives
        // 132.3, rounded down to 132.
        std::optional<uint64_t> samples;
    } cases[] = {
        {"PCM with a frame length", AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), 5, 240},
        {"PCM without", AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), std::nullopt, std::nullopt},
        // 100000 ms x 48000 Hz does not fit 32 bits; it must not wrap to a short packet.
        {"product past 32 bits", AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), 100000, 4800000},
        {"Opus 48 kHz 20 ms", AudioFormat(AudioCodecType::OPUS, 48000, 2, Opus(opus::FrameSize::Ms20)), 5,
         960},
        {"Opus 44.1 kHz 20 ms",
         AudioFormat(AudioCodecType::OPUS, 44100, 2, Opus(opus::FrameSize::Ms20)),
         {},
         880},
        {"Opus 2.5 ms", AudioFormat(AudioCodecType::OPUS, 48000, 1, Opus(opus::FrameSize::Ms2_5)), {}, 120},
        {"Opus frame size without a duration",
         AudioFormat(AudioCodecType::OPUS, 48000, 1, Opus(opus::FrameSize::Default)), 5, std::nullopt},
        {"Opus without parameters", AudioFormat(AudioCodecType::OPUS, 48000, 2), 10, 480},
        {"compressed PCM", AudioFormat(AudioCodecType::CompressedPCM, 44100, 2, CompressedPcm(3, 1432)), 10,
         132},
    };
    for (const auto& c : cases) {
        RtpTransportContext context;
        context.format = c.format;
        context.frameLengthMs = c.frameMs;
        EXPECT_EQ(context.CalculatePacketSizeSamples(), c.samples) << c.what;
    }
}

// Every user of the RTP frame length (packet size, largest TCP block, the drivers' blocks) counts its
// frames the same way: rounded down, never wrapped.
TEST(RtpRecords, FrameLengthSamples)
{
    const struct
    {
        uint32_t rate;
        uint32_t ms;
        // Rate times milliseconds divided by 1000, rounded down: 11025 x 10 / 1000 = 110.25 gives
        // 110. In the last row the product of two 32-bit maxima still fits 64 bits, so multiplying
        // before dividing loses nothing.
        uint64_t frames;
    } cases[] = {
        {8000, 1, 8},     {8000, 20, 160},          {11025, 1, 11},
        {11025, 10, 110}, {11025, 20, 220},         {22050, 1, 22},
        {22050, 10, 220}, {22050, 20, 441},         {44100, 1, 44},
        {44100, 10, 441}, {44100, 20, 882},         {44100, 3, 132},
        {48000, 1, 48},   {48000, 5, 240},          {48000, 1000, 48000},
        {48000, 0, 0},    {48000, 100000, 4800000}, {4294967295u, 4294967295u, 18446744065119617ull},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.ms) + " ms";
        EXPECT_EQ(media::FramesFromMilliseconds(c.ms, c.rate), c.frames) << what;
        RtpTransportContext context;
        context.format.Setup(AudioCodecType::PCM16Fixed, c.rate, 1);
        // Asked before the length is set: a format alone gives no frame length.
        EXPECT_FALSE(context.GetFrameLengthSamples()) << what;
        context.frameLengthMs = c.ms;
        EXPECT_EQ(context.GetFrameLengthSamples(), c.frames) << what;
        EXPECT_EQ(context.CalculatePacketSizeSamples(), c.frames) << what;
        // Over TCP the block is not cut to the size of a datagram, so the large rows can be
        // checked in full. The format is 16-bit mono, hence 2 bytes a frame.
        context.useTcp = true;
        EXPECT_EQ(context.GetMaxRtpBlockLengthBytes(), 2 * c.frames) << what;
    }
}

TEST(RtpRecords, MaxPcmSamplesPerUdpPacket)
{
    RtpTransportContext context;
    EXPECT_FALSE(context.CalculateMaxPcmSamplesPerUdpPacket()) << "no channels: nothing to divide by";
    context.format.Setup(AudioCodecType::PCM16Fixed, 48000, 2);
    // 355 frames of 4 bytes fill 1420 bytes exactly.
    EXPECT_EQ(context.CalculateMaxPcmSamplesPerUdpPacket(), 355u);
    context.format.Setup(AudioCodecType::PCM24FixedM, 48000, 3);
    // A frame is 3 channels of 3 bytes, and 1420 / 9 rounds down to 157, which uses 1413 bytes.
    EXPECT_EQ(context.CalculateMaxPcmSamplesPerUdpPacket(), 157u);
    context.format.Setup(AudioCodecType::G726, 8000, 1);
    // G.726 gets no answer here, although rate and channels are set.
    EXPECT_FALSE(context.CalculateMaxPcmSamplesPerUdpPacket());
}

TEST(RtpRecords, MaxBlockLength)
{
    const struct
    {
        const char* what;
        // Version 2 answers 1420 whatever the codec or transport: neither the 4000 bytes of the
        // Opus parameters nor the 1920 bytes of a 10 ms PCM block over TCP count.
        uint32_t version;
        AudioFormat format;
        bool tcp;
        // For PCM over TCP this sets the block: 10 ms at 48000 Hz are 480 frames of 4 bytes, or
        // 1920. Without it the answer is 1420, the same as over UDP.
        std::optional<uint32_t> frameMs;
        // Compressed PCM takes the size of its uncompressed frame plus 2 bytes: 1 ms is 48 x 4 + 2
        // = 194, and 10 ms is 1922. The smaller of this and MaxEncodedLength counts, and over UDP
        // also 1420. Opus answers with its MaxEncodedLength even over UDP, 4000 here, and with
        // 1420 when it has no parameters.
        uint64_t bytes;
    } cases[] = {
        {"version 2 Opus",
         2,
         AudioFormat(AudioCodecType::OPUS, 48000, 2, Opus(opus::FrameSize::Ms20, 4000)),
         true,
         {},
         1420},
        {"version 2 PCM over TCP", 2, AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), true, 10, 1420},
        {"PCM over TCP", 5, AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), true, 10, 1920},
        {"PCM over UDP", 5, AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), false, 10, 1420},
        {"PCM over TCP without frame length",
         5,
         AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2),
         true,
         {},
         1420},
        {"no codec", 5, AudioFormat(), false, {}, 1460},
        {"compressed PCM over UDP",
         5,
         AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, CompressedPcm(1, 1432)),
         false,
         {},
         194},
        {"compressed PCM capped over UDP",
         5,
         AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, CompressedPcm(10, 9000)),
         false,
         {},
         1420},
        {"compressed PCM capped over TCP",
         4,
         AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, CompressedPcm(10, 1000)),
         true,
         {},
         1000},
        {"compressed PCM over TCP",
         4,
         AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, CompressedPcm(10, 9000)),
         true,
         {},
         1922},
        {"G.726", 5, AudioFormat(AudioCodecType::G726, 8000, 1), true, {}, 1420},
        {"Opus",
         3,
         AudioFormat(AudioCodecType::OPUS, 48000, 2, Opus(opus::FrameSize::Ms20, 4000)),
         false,
         {},
         4000},
        {"Opus without parameters", 3, AudioFormat(AudioCodecType::OPUS, 48000, 2), false, {}, 1420},
        {"MP3", 5, AudioFormat(AudioCodecType::MP3, 48000, 2), false, {}, 1460},
    };
    for (const auto& c : cases) {
        RtpTransportContext context;
        context.payloadProtocolVersion = c.version;
        context.format = c.format;
        context.useTcp = c.tcp;
        context.frameLengthMs = c.frameMs;
        EXPECT_EQ(context.GetMaxRtpBlockLengthBytes(), c.bytes) << c.what;
    }
}

TEST(RtpRecords, DescriptionText)
{
    RtpTransportContext context;
    // The codec part is taken from the format itself, so this test fixes the text around it and
    // not the codec's wording.
    const std::wstring codec = context.format.GetCodecDecriptionString();
    EXPECT_EQ(context.GetTransportDescriptionString(),
              L"[" + codec + L"], transport=UDP, protocol=5, sync=[NoSync:Bez6]");

    PacketPipeManager pipes;
    context.format.Setup(AudioCodecType::PCM16Fixed, 48000, 2);
    // The pipe manager alone makes the text say TCP; useTcp is not set in this test.
    context.pipeManager = &pipes;
    context.payloadProtocolVersion = 1;
    context.syncScheme = RtpSyncScheme::PtpOff_QM4XX;
    context.resamplerType = dsp::AudioResamplerType::None;
    // The rtp_frame part appears once a frame length is set; the text of the default context above
    // ends after the sync part.
    context.frameLengthMs = 5;
    EXPECT_EQ(context.GetTransportDescriptionString(),
              L"[" + context.format.GetCodecDecriptionString() +
                  L"], transport=TCP, protocol=1, sync=[PtpOff_QM4XX:None], rtp_frame=[5ms]");
}

}  // namespace
}  // namespace Network
