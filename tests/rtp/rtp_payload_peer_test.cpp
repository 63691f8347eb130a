// PCM payloads against real peers on 127.0.0.1: ffmpeg and GStreamer send a 1 kHz sine that the
// depacketizer must read bit-exactly (compared with the same sine rendered to a raw file by the same
// tool); the packetizer's packets are received by GStreamer and ffmpeg, and read by tshark, and must give
// back the source bit-exactly.
#include "common/temp_folder.h"
#include "media/buffers/audio_buffer.h"
#include "net/net_test_support.h"
#include "net/packet.h"
#include "pcap_test_support.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/packets/rtp_audio_packetizer_pcm.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/peer_tool_support.h"
#include "rtp/rtp_io.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Network {
namespace {

using peer_tool::Have;
using peer_tool::ReadFile;
using peer_tool::WaitUdpBound;

using media::AudioCodecType;
using media::SampleCounter;

// A UDP socket on 127.0.0.1 and a port the kernel chose.
class UdpSocket
{
public:
    UdpSocket()
    {
        _fd = net_test::BindLoopbackUdp(_port);
        // Asks for 4 MiB, so that a burst from the peer can wait in the kernel while this thread
        // is not reading. The result is not checked, since the system may grant less.
        int size = 4 << 20;
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The object owns the descriptor. Copying is deleted because two copies would close the same
    // one.
    ~UdpSocket() { close(_fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t Port() const { return _port; }

    // The datagrams that arrive while the command runs, and until none came for half a second after it.
    std::vector<std::vector<uint8_t>> CollectWhile(const std::string& command)
    {
        // Set by the runner after it has stored the status, and polled by the receive loop. It is
        // atomic because both threads use it at the same time.
        std::atomic<bool> done{false};
        int status = 0;
        std::thread runner([&] {
            status = std::system(command.c_str());
            done = true;
        });
        std::vector<std::vector<uint8_t>> datagrams;
        // Larger than any UDP datagram, so recv cannot cut one short.
        std::vector<uint8_t> buffer(65536);
        // Counts polls of 100 ms that time out after the command has ended; five in a row make the
        // half second. Silence while the command still runs does not count, so a slow start of the
        // tool does not end the collection.
        for (int quiet = 0; quiet < 5;) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
                }
                // A late datagram starts the half second again.
                quiet = 0;
            } else if (done) {
                ++quiet;
            }
        }
        // The join comes before the read of status, which is a plain int written by the other
        // thread.
        runner.join();
        EXPECT_EQ(status, 0) << command;
        return datagrams;
    }

    void SendTo(uint16_t port, const Packet& packet)
    {
        // Address and port go into the structure in network byte order, hence htonl and htons.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(_fd, packet.GetDataPtr(), packet.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }

private:
    int _fd = -1;
    uint16_t _port = 0;
};

// A free even port whose odd neighbour is free too (an RTP receiver also opens the RTCP port above).
uint16_t FreePortPair()
{
    return test_ports::ProcessPort(test_ports::Protocol::Udp, 2, true);
}

// The payloads of the datagrams in sequence order, depacketized one packet at a time into one buffer in
// the stream's own PCM layout (no conversion, so the bytes are the samples).
std::vector<uint8_t> Depacketize(const std::vector<std::vector<uint8_t>>& datagrams, unsigned pt,
                                 RtpPayloadProtocolVersion version, SampleCounter maxFramesPerPacket)
{
    RtpTransportContext context;
    context.payloadProtocolVersion = version;
    // The optional is dereferenced unchecked, so pt must be a type that the table knows.
    context.format = *IRtpIo::PayloadTypeToAudioFormat(pt);
    auto out = media::AudioBuffer::Allocate(context.format);
    std::vector<std::vector<uint8_t>> ordered = datagrams;
    if (ordered.empty()) {
        return {};
    }
    // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first. Each datagram must
    // therefore have at least 4 bytes.
    const uint16_t first = static_cast<uint16_t>((ordered[0][2] << 8) | ordered[0][3]);
    // Sorts by the distance from the first arrival, modulo 65536, so a wrap keeps its place: with
    // first = 65534, number 1 has distance 3 and follows 65535, which has distance 1. A number
    // just below the first would get distance 65535 and sort last, so the first arrival has to be
    // the start of the stream.
    std::stable_sort(ordered.begin(), ordered.end(), [first](const auto& a, const auto& b) {
        return static_cast<uint16_t>(((a[2] << 8) | a[3]) - first) <
               static_cast<uint16_t>(((b[2] << 8) | b[3]) - first);
    });
    // Running position in the output buffer. It grows by what each packet delivered, so the next
    // packet is written right behind it.
    SampleCounter frames = 0;
    for (const auto& d : ordered) {
        auto packet = std::make_unique<Packet>(d.size());
        packet->Append(reinterpret_cast<const char*>(d.data()), d.size());
        // The header is checked here because the next statement moves the packet into the view and
        // leaves this pointer null.
        EXPECT_EQ(GetRtpHeader(*packet)->PayloadType(), pt);
        RtpPacketView view(std::move(packet));
        RtpAudioDepacketizerPcm depacketizer(view, context);
        EXPECT_LE(depacketizer.GetNumOfSamples(), maxFramesPerPacket);
        frames += depacketizer.GetFrameFromRtpPacket(*out, 0, 0, frames);
    }
    const uint8_t* p = out->GetMemoryPtr();
    // The length comes from the buffer's own data size, not from the frame counter.
    return std::vector<uint8_t>(p, p + out->GetDataSize());
}

// big-endian 24-bit samples turned little-endian.
std::vector<uint8_t> Swap24(std::vector<uint8_t> bytes)
{
    // Swaps the outer bytes of each group of three and leaves the middle one: 12 34 56 becomes 56
    // 34 12. The conversion is its own inverse, so it serves both directions. One or two bytes
    // left over at the end stay as they are.
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        std::swap(bytes[i], bytes[i + 2]);
    }
    return bytes;
}

// The received bytes are the reference from some whole frame on, and cover nearly all of it.
testing::AssertionResult SameAfterAlignment(const std::vector<uint8_t>& received,
                                            const std::vector<uint8_t>& reference, size_t frameBytes)
{
    // At least nine tenths must have arrived: a reference of 12000 frames of 6 bytes is 72000
    // bytes and needs 64800. An empty reference is refused first, since two empty sequences would
    // otherwise compare equal.
    if (reference.empty() || received.size() * 10 < reference.size() * 9) {
        return testing::AssertionFailure() << received.size() << " bytes received of " << reference.size();
    }
    // Moves in whole frames, so data shifted by a byte or by one channel does not match by that
    // shift. The received bytes must form one unbroken run, which means that a packet lost in the
    // middle fails. More bytes than the reference holds never enter the loop and fail as well.
    for (size_t at = 0; at + received.size() <= reference.size(); at += frameBytes) {
        if (std::equal(received.begin(), received.end(),
                       reference.begin() + static_cast<std::ptrdiff_t>(at))) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure()
           << "no alignment of " << received.size() << " bytes in " << reference.size();
}

const char* kSine = "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.25";

struct FfmpegStream
{
    const char* name;
    const char* codec;
    const char* ptOption;  // empty: ffmpeg's default dynamic type
    // Has to agree with ptOption, because Depacketize picks the PCM layout by this number and
    // checks it in each packet.
    unsigned pt;
    unsigned channels;
    // Bytes per sample of one channel; times channels it gives the frame size.
    unsigned width;
    const char* rawFormat;  // of the reference, in our buffer's layout
};

// GoogleTest finds this overload by argument-dependent lookup and prints the stream's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const FfmpegStream& stream, std::ostream* out)
{
    *out << stream.name;
}

class RtpPayloadFfmpegSender : public testing::TestWithParam<FfmpegStream>
{};

TEST_P(RtpPayloadFfmpegSender, DepacketizesTheSineBitExactly)
{
    // A missing tool fails the test instead of skipping it.
    ASSERT_TRUE(Have("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
    const FfmpegStream& c = GetParam();
    TempFolder folder;
    const std::string reference = folder / "reference.raw";
    const std::string channels = " -ac " + std::to_string(c.channels) + " ";
    ASSERT_EQ(std::system(("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y " +
                           std::string(kSine) + channels + "-f " + c.rawFormat + " '" + reference + "'")
                              .c_str()),
              0);
    UdpSocket receiver;
    // For 24-bit stereo this is 6 bytes, which makes pkt_size 12 + 48 * 6 = 300; four 16-bit
    // channels take 8 bytes and give 396.
    const unsigned frameBytes = c.channels * c.width;
    // pkt_size makes 1 ms packets: 48 frames.
    const std::string url = "rtp://127.0.0.1:" + std::to_string(receiver.Port()) + "?" +
                            test_ports::FfmpegRtpSenderPorts() +
                            "&pkt_size=" + std::to_string(12 + 48 * frameBytes);
    const auto datagrams = receiver.CollectWhile("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error " +
                                                 std::string(kSine) + channels + "-c:a " + c.codec + " " +
                                                 c.ptOption + " -f rtp '" + url + "' >/dev/null");
    // 12000 frames in packets of at most 48 need at least 250 packets.
    EXPECT_GE(datagrams.size(), 250u);
    EXPECT_TRUE(SameAfterAlignment(Depacketize(datagrams, c.pt, 1, 48), ReadFile(reference), frameBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtpPayloadFfmpegSender,
    testing::Values(
        // Type 97 is 48 kHz with 4 channels in our table.
        FfmpegStream{"S16leDefaultType97", "pcm_s16le", "", 97, 4, 2, "s16le"},
        FfmpegStream{"S16leType95", "pcm_s16le", "-payload_type 95", 95, 2, 2, "s16le"},
        FfmpegStream{"S24beType100", "pcm_s24be", "-payload_type 100", 100, 2, 3, "s24le"}),
    [](const testing::TestParamInfo<FfmpegStream>& info) { return std::string(info.param.name); });

// 100 buffers of 48 samples are 4800 frames, 28800 bytes in this format. The caps are part of the
// shared text, so the reference file and the stream hold the same big-endian samples.
const char* kGstSine = "audiotestsrc wave=sine freq=1000 num-buffers=100 samplesperbuffer=48 ! "
                       "audio/x-raw,format=S24BE,rate=48000,channels=2";

TEST(RtpPayloadPeers, DepacketizesGstreamerL24)
{
    ASSERT_TRUE(Have("gst-launch-1.0")) << "GStreamer is missing: run scripts/install-deps";
    TempFolder folder;
    const std::string reference = folder / "reference.raw";
    ASSERT_EQ(std::system(("timeout 60 gst-launch-1.0 -q " + std::string(kGstSine) +
                           " ! filesink location='" + reference + "'")
                              .c_str()),
              0);
    UdpSocket receiver;
    const auto datagrams = receiver.CollectWhile(
        "timeout 60 gst-launch-1.0 -q " + std::string(kGstSine) +
        " ! rtpL24pay pt=100 ! udpsink host=127.0.0.1 port=" + std::to_string(receiver.Port()));
    // A loose lower bound: with at most 240 frames a packet, which Depacketize checks, 4800 frames
    // take at least 20 packets.
    EXPECT_GE(datagrams.size(), 10u);
    // The reference file is big-endian and the depacketized buffer is little-endian, so the
    // reference is swapped before the comparison.
    EXPECT_TRUE(SameAfterAlignment(Depacketize(datagrams, 100, 1, 240), Swap24(ReadFile(reference)), 6));
}

// 24-bit stereo values, pseudo-random over the whole range, little-endian.
media::AudioBufferPtr Source24(SampleCounter frames)
{
    auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2),
                                               SampleCounter(frames));
    // A fixed seed makes each run produce the same bytes. The generator relies on unsigned
    // wrap-around, and bits 16 to 23 are taken because the low bits of such a generator repeat
    // after few steps.
    uint32_t x = 12345;
    for (size_t i = 0; i < buffer->GetDataSize(); ++i) {
        x = x * 1103515245u + 12345u;
        buffer->GetMemoryPtr()[i] = static_cast<uint8_t>(x >> 16);
    }
    return buffer;
}

// Packets of 48 frames from the source, as a sender of the given payload protocol version makes them.
std::vector<std::unique_ptr<Packet>> Packetize(const media::AudioBuffer& source, unsigned pt,
                                               RtpPayloadProtocolVersion version)
{
    RtpTransportContext context;
    context.payloadProtocolVersion = version;
    context.format = *IRtpIo::PayloadTypeToAudioFormat(pt);
    std::vector<std::unique_ptr<Packet>> packets;
    // Each packet asks for a full 48 frames, so the source length has to be a multiple of 48; the
    // callers pass 4800 frames and get 100 packets.
    for (SampleCounter at = 0; at < source.GetNumPcmSamples(); at += 48) {
        RtpPacketView view(AllocateAudioRtpPacket(static_cast<RtpPayloadType>(pt), 48));
        RtpHeader* header = GetRtpHeader(*view.packet);
        // Packet 36 reaches 65536 and becomes 0, and the last of 100 packets gets 63.
        header->SetSeqNum(static_cast<uint16_t>(65500 + packets.size()));  // wraps on the way
        // The timestamp counts frames, so it moves on by 48 from packet to packet.
        header->SetTimestamp(static_cast<uint32_t>(at));
        header->SetSSrc(0x5EED);
        // One packetizer serves one packet. Both calls below go through it, so the second block
        // lands behind the first: 20 + 28 = 48 frames.
        RtpAudioPacketizerPcm packetizer(view, context);
        // In two calls, as a sender fed by shorter blocks does.
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(source, 20, at), 20);
        EXPECT_EQ(packetizer.PutFrameToRtpPacket(source, 28, at + 20), 28);
        // The view gives up its packet here, so this has to stay the last use of the view.
        packets.push_back(std::move(view.packet));
    }
    return packets;
}

// Runs the receiving peer and sends it the packets once its socket is bound; answers the peer's exit
// status, or -1 when its socket never came up.
int SendToPeer(const std::string& command, uint16_t port, const std::vector<std::unique_ptr<Packet>>& packets)
{
    int status = -1;
    std::thread peer([&] { status = std::system(command.c_str()); });
    // Datagrams sent before the peer has bound its port would be lost, and nothing sends them
    // again.
    const bool up = WaitUdpBound(port);
    if (up) {
        UdpSocket sender;
        for (const auto& p : packets) {
            sender.SendTo(port, *p);
        }
    }
    // Waits for the peer to end by itself, so the command must carry its own stop condition; the
    // callers also wrap it in a timeout. The join is needed even when the socket never came up, as
    // destroying a joinable thread terminates the program.
    peer.join();
    return up ? status : -1;
}

// The receiving tools write the samples in network byte order, so the little-endian source is
// swapped for the comparison.
std::vector<uint8_t> SourceBigEndian(const media::AudioBuffer& source)
{
    const uint8_t* p = source.GetMemoryPtr();
    return Swap24(std::vector<uint8_t>(p, p + source.GetDataSize()));
}

TEST(RtpPayloadPeers, GstreamerReceivesPacketizedL24)
{
    ASSERT_TRUE(Have("gst-launch-1.0")) << "GStreamer is missing: run scripts/install-deps";
    TempFolder folder;
    const std::string output = folder / "received.raw";
    const auto source = Source24(100 * 48);
    const auto packets = Packetize(*source, 100, 1);
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    // The pipeline stops after num-buffers packets, one for each packet sent. If one is lost it
    // waits on until the timeout ends it, and the exit status is then not zero. The caps must
    // describe the stream because udpsrc delivers plain datagrams without a format.
    EXPECT_EQ(SendToPeer("timeout 60 gst-launch-1.0 -q udpsrc port=" + std::to_string(port) +
                             " num-buffers=" + std::to_string(packets.size()) +
                             " caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,"
                             "channels=2,payload=100\" ! rtpL24depay ! filesink location='" +
                             output + "'",
                         port, packets),
              0);
    EXPECT_EQ(ReadFile(output), SourceBigEndian(*source));
}

TEST(RtpPayloadPeers, FfmpegReceivesPacketizedL24)
{
    ASSERT_TRUE(Have("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
    TempFolder folder;
    const std::string sdp = folder / "stream.sdp";
    const std::string output = folder / "received.raw";
    const auto source = Source24(100 * 48);
    const auto packets = Packetize(*source, 100, 1);
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0);
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before ffmpeg opens it.
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=audio " << port << " RTP/AVP 100\r\na=rtpmap:100 L24/48000/2\r\n";
    // It stops a second after the last packet.
    EXPECT_EQ(SendToPeer("timeout 60 ffmpeg -nostdin -hide_banner -loglevel fatal -protocol_whitelist "
                         "file,udp,rtp -listen_timeout 1 -i '" +
                             sdp + "' -f s24be -y '" + output + "'",
                         port, packets),
              0);
    EXPECT_EQ(ReadFile(output), SourceBigEndian(*source));
}

TEST(RtpPayloadPeers, TsharkReadsPacketizedPcm16LittleEndian)
{
    ASSERT_TRUE(Have("tshark")) << "tshark is missing: run scripts/install-deps";
    // 16-bit stereo, PT 95.
    auto source = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
                                               SampleCounter(96));
    // 96 frames of 2 channels are 192 samples.
    for (size_t i = 0; i < 192; ++i) {
        // The cast keeps the low 16 bits, so values run from -30000 upwards and the last two wrap:
        // i = 191 gives 33221, stored as -32315.
        const auto v = static_cast<int16_t>(i * 331 - 30000);
        std::memcpy(source->GetMemoryPtr() + 2 * i, &v, 2);
    }
    RtpTransportContext context;
    context.payloadProtocolVersion = 1;
    context.format = *IRtpIo::PayloadTypeToAudioFormat(95);
    std::vector<std::unique_ptr<Packet>> packets;
    for (SampleCounter at = 0; at < 96; at += 48) {
        RtpPacketView view(AllocateAudioRtpPacket(static_cast<RtpPayloadType>(95), 48));
        // The numbers are 0 and 48. The gap does no harm here, since the rows are read in the
        // order of the capture file.
        GetRtpHeader(*view.packet)->SetSeqNum(static_cast<uint16_t>(at));
        EXPECT_EQ(RtpAudioPacketizerPcm(view, context).PutFrameToRtpPacket(*source, 48, at), 48);
        packets.push_back(std::move(view.packet));
    }

    TempFolder folder;
    const std::string path = folder / "pcm16.pcap";
    pcap_test::WritePcap(path, packets);
    // The -d option makes tshark decode this UDP port as RTP. Each row then holds the payload
    // type, a tab and the payload in hex.
    std::istringstream lines(pcap_test::ReadCommandOutput(
        "timeout 60 tshark -n -r '" + path + "' -d udp.port==" + std::to_string(pcap_test::kPort) +
        ",rtp -T fields -e rtp.p_type -e rtp.payload 2>/dev/null"));
    std::string hex;
    size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        EXPECT_EQ(line.substr(0, 3), "95\t");
        for (char c : line.substr(3)) {
            // Colons between bytes are dropped, so both ways of printing the payload compare
            // equal.
            if (c != ':') {
                hex += c;
            }
        }
    }
    EXPECT_EQ(rows, 2u);
    std::string expected;
    char digits[3];
    // The expected text is the buffer's memory byte by byte, without a swap, so the test passes if
    // the payload kept the little-endian order.
    for (size_t i = 0; i < source->GetDataSize(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", source->GetMemoryPtr()[i]);
        expected += digits;
    }
    EXPECT_EQ(hex, expected);
}

}  // namespace
}  // namespace Network
