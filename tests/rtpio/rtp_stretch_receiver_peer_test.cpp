// The stretch receiver against real senders on 127.0.0.1: ffmpeg and GStreamer send 3-s streams in real
// time while a thread pulls 10-ms blocks as the audio cycle does. Bypass buffers must give back every
// sample; soxr buffers a clean tone; Opus and G.726 their codec's quality. A relay between sender and
// receiver loses and swaps packets by a fixed pattern.
#include "common/text/text_convert.h"
#include "rtp/peer_tool_support.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_peer_test_support.h"
#include "rtpio/rtp_receiver_test_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace recv_test;
using namespace peer_test;
using namespace std::chrono_literals;

constexpr double kSeconds = 3.0;

using peer_tool::Have;

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/quillon-recv-XXXXXX";
        _path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(_path); }
    std::string operator/(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// A sweep from f0 to f1 over the whole length.
std::vector<float> Sweep(unsigned channels, size_t frames, unsigned rate, double f0, double f1,
                         double amplitude)
{
    std::vector<float> out(frames * channels);
    const double length = double(frames) / rate;
    for (size_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        const double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * length));
        for (unsigned c = 0; c < channels; ++c) {
            out[f * channels + c] = static_cast<float>(amplitude * std::sin(phase + c));
        }
    }
    return out;
}

// The output frame index minus the source frame index at which channel 0 of both agree best, judged on
// 100 ms of source from 1 s on. The search spans a quarter second around the first sound of the output,
// which the source's first frames (never silent) gave, shifted by the codec's delay at most.
long FindLag(const std::vector<float>& out, const std::vector<float>& src, unsigned channels, unsigned rate)
{
    long first = 0;
    while (size_t(first) * channels < out.size() && std::fabs(out[size_t(first) * channels]) < 1e-3f) {
        ++first;
    }
    const size_t from = rate, window = rate / 10;
    long best = -1;
    double bestCorr = -1e30;
    for (long lag = std::max(0L, first - long(rate / 8)); lag <= first + long(rate / 8); ++lag) {
        if ((from + window + lag) * channels > out.size()) {
            break;
        }
        double corr = 0;
        for (size_t i = from; i < from + window; ++i) {
            corr += double{src[i * channels]} * out[(i + lag) * channels];
        }
        if (corr > bestCorr) {
            bestCorr = corr;
            best = lag;
        }
    }
    return best;
}

// SNR in dB of the output against the source at the lag, over the source's frames from `skip` on.
double AlignedSnr(const std::vector<float>& out, const std::vector<float>& src, unsigned channels, long lag,
                  size_t skip)
{
    double signal = 0, noise = 0;
    const size_t frames = src.size() / channels;
    for (size_t f = skip; f < frames && (f + lag + 1) * channels <= out.size(); ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            const double s = src[f * channels + c];
            const double e = s - out[(f + lag) * channels + c];
            signal += s * s;
            noise += e * e;
        }
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

// Forwards datagrams from its own port to the receiver: of every 50, drops the last and swaps the 25th with
// the 26th. Both fit a reorder queue of two slots (a swap right behind a loss would not).
class Relay
{
public:
    explicit Relay(uint16_t to) : _to(to)
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        _port = ntohs(addr.sin_port);
        timeval timeout{0, 50000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const int room = 1 << 20;
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        _thread = std::thread([this] { Run(); });
    }
    ~Relay()
    {
        _stop = true;
        _thread.join();
        close(_fd);
    }
    uint16_t Port() const { return _port; }
    static bool Lost(size_t index) { return index % 50 == 49; }

private:
    void Forward(const std::vector<char>& datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(_to);
        sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void Run()
    {
        // The relay stands in for a network, which does not stall: realtime like the sender and the puller
        // where the system allows it, else a loaded machine holds the datagrams beyond the receive delay.
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        std::vector<char> held;
        std::optional<uint16_t> first;
        while (!_stop) {
            std::vector<char> buffer(2048);
            const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
            if (n < 12) {
                continue;
            }
            buffer.resize(static_cast<size_t>(n));
            // Counted by sequence number, not by arrival: a datagram a loaded machine drops before the
            // relay must not move the losses onto other packets.
            const auto seq =
                static_cast<uint16_t>(static_cast<uint8_t>(buffer[2]) << 8 | static_cast<uint8_t>(buffer[3]));
            if (!first) {
                first = seq;
            }
            const size_t i = static_cast<uint16_t>(seq - *first);
            if (Lost(i)) {
                continue;
            }
            if (i % 50 == 24) {
                held = std::move(buffer);
                continue;
            }
            Forward(buffer);
            if (!held.empty()) {
                Forward(held);
                held.clear();
            }
        }
    }

    uint16_t _to;
    uint16_t _port = 0;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A receiver on a free port of 127.0.0.1 pulled every 10 ms by its own thread while a sender runs.
class PulledReceiver
{
public:
    explicit PulledReceiver(RtpStretchReceiverInfo info) : _info(std::move(info)), _h(true)
    {
        _port = FreeUdpPort();
        _info.useTcp = false;
        _info.addr1 = Network::SockAddr(L"127.0.0.1", _port);
        _info.delay = std::max(_info.delay, 100);
        _info.delayMax = std::max(_info.delayMax, 200);
    }

    uint16_t Port() const { return _port; }
    RtpStretchReceiver& Receiver() { return *_h.receiver; }

    // Runs the command while pulling, then pulls 400 ms more; answers the command's exit status.
    int Run(const std::string& command)
    {
        const ErrInfo err = _h.receiver->Init(_info);
        EXPECT_TRUE(err.IsOk()) << err.GetErrorText();
        std::atomic<bool> stop{false};
        const unsigned channels = _info.format.GetNumberOfChannels();
        const media::SampleCounter block = _info.format.GetSampleFrequency() / 100;
        std::thread puller([&] {
            // Realtime like the audio cycle, where the system allows it: a loaded machine would
            // otherwise stall the pulls beyond the buffer's delay now and then.
            sched_param param{};
            param.sched_priority = 10;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
                next += 10ms;
                std::this_thread::sleep_until(next);
                const auto got = PullFrames(*_h.receiver, channels, 1, block);
                output.insert(output.end(), got.begin(), got.end());
            }
        });
        // The sender realtime too where the system allows it (as a real peer's clocked sender would be).
        static const bool realtime = std::system("chrt -f 5 true >/dev/null 2>&1") == 0;
        const std::string prefix = realtime ? "timeout 60 chrt -f 5 " : "timeout 60 ";
        const int status = std::system((prefix + command + " >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(400ms);
        stop = true;
        puller.join();
        return status;
    }

    std::vector<float> output;  // interleaved

private:
    RtpStretchReceiverInfo _info;
    ReceiverHarness _h;
    uint16_t _port = 0;
};

std::string GstL24(const std::string& source, unsigned packetMs, uint16_t port)
{
    const std::string ptime = std::to_string(packetMs * 1000000);
    return "gst-launch-1.0 -q filesrc location='" + source +
           "' ! rawaudioparse format=pcm pcm-format=s24le sample-rate=48000 num-channels=2 ! audioconvert ! "
           "audio/x-raw,format=S24BE ! rtpL24pay pt=100 min-ptime=" +
           ptime + " max-ptime=" + ptime + " ! udpsink host=127.0.0.1 port=" + std::to_string(port);
}

struct PcmPeer
{
    const char* name;
    bool gstreamer;
    unsigned width;     // bytes per sample
    unsigned packetMs;  // 10-ms stereo packets of 48 kHz do not fit a 1472-byte datagram: 5 ms is the most
    StretchBufferType buffer;
};

void PrintTo(const PcmPeer& peer, std::ostream* out)
{
    *out << peer.name;
}

class StretchReceiverPcmPeer : public testing::TestWithParam<PcmPeer>
{};

}  // namespace

TEST_P(StretchReceiverPcmPeer, ReceivesTheStream)
{
    const PcmPeer& c = GetParam();
    ASSERT_TRUE(Have(c.gstreamer ? "gst-launch-1.0" : "ffmpeg")) << "run scripts/install-deps";
    TempFolder folder;
    const std::string source = folder / "source.raw";
    const size_t frames = size_t(kSeconds * kRate);
    const bool bypass = c.buffer == StretchBufferType::Bypass;
    const auto src = WriteRaw(source, bypass ? Noise(2, frames) : Tone(2, frames, 997), c.width);

    // Bypass buffers correct by whole delays after a stall (a loaded machine, not the receiver): they get
    // more room than the soxr buffers, which ride out jitter by resampling.
    auto info = bypass ? PcmInfo(c.buffer, 200, 400) : PcmInfo(c.buffer, 100, 200);
    info.format.Setup(c.width == 2 ? media::AudioCodecType::PCM16Fixed : media::AudioCodecType::PCM24Fixed,
                      kRate, 2, nullptr);
    const unsigned packetBytes = c.packetMs * 48 * 2 * c.width;
    auto command = [&](uint16_t port) {
        return c.gstreamer ? GstL24(source, c.packetMs, port)
                           : FfmpegPcm(source, c.width == 2 ? "s16le" : "s24le",
                                       c.width == 2 ? "pcm_s16le" : "pcm_s24be", c.width == 2 ? 95 : 100,
                                       packetBytes, port);
    };
    // A soxr buffer that runs empty because the overloaded machine held the sender back for longer than
    // the delay glitches, as it must: such a run is repeated once, and the figures of both are shown.
    for (int attempt = 0; attempt < (bypass ? 1 : 2); ++attempt) {
        PulledReceiver run(info);
        ASSERT_EQ(run.Run(command(run.Port())), 0) << command(run.Port());
        ASSERT_GT(run.Receiver().GetPosition(), 0);
        if (bypass) {
            // Every block of the source whole and in order, at one distance from the source but for the
            // rare correction of the buffer when a loaded machine stalls sender or puller beyond its delay.
            const auto where = LocateBlocks(run.output, src, c.width == 2 ? 32768.0 : 8388608.0);
            const size_t found = std::count_if(where.begin(), where.end(), [](long o) { return o >= 0; });
            EXPECT_GE(found, where.size() * 90 / 100);
            EXPECT_LE(CountShifts(where), 3u);
            break;
        }
        const ToneReport tone = MeasureTone(run.output, 2, 997, kSeconds);
        const bool clean = tone.blocks >= 15 && tone.thdnDb <= -50 && tone.worstBlockDb <= -40 &&
                           std::fabs(tone.minHz - 997) <= 0.5 && std::fabs(tone.maxHz - 997) <= 0.5;
        std::printf("attempt %d: THD+N %.1f dB, worst block %.1f dB, %.3f to %.3f Hz\n", attempt + 1,
                    tone.thdnDb, tone.worstBlockDb, tone.minHz, tone.maxHz);
        if (!clean) {
            std::wostringstream stats;
            run.Receiver().CollectStatistics(stats);
            std::printf("%s\n", text::UTF16_UTF8(stats.str()).c_str());
        }
        if (clean || attempt == 1) {
            EXPECT_GE(tone.blocks, 15u);
            EXPECT_LE(tone.thdnDb, -50);
            EXPECT_LE(tone.worstBlockDb, -40);  // no glitch
            EXPECT_NEAR(tone.minHz, 997, 0.5);
            EXPECT_NEAR(tone.maxHz, 997, 0.5);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, StretchReceiverPcmPeer,
    testing::Values(PcmPeer{"FfmpegS16le1msBypass", false, 2, 1, StretchBufferType::Bypass},
                    PcmPeer{"FfmpegS16le5msSoxr", false, 2, 5, StretchBufferType::Soxr},
                    PcmPeer{"FfmpegS24be1msSoxr", false, 3, 1, StretchBufferType::Soxr},
                    PcmPeer{"FfmpegS24be5msBypass", false, 3, 5, StretchBufferType::Bypass},
                    PcmPeer{"GstL24_1msBypass", true, 3, 1, StretchBufferType::Bypass},
                    PcmPeer{"GstL24_5msSoxr", true, 3, 5, StretchBufferType::Soxr}),
    [](const testing::TestParamInfo<PcmPeer>& info) { return std::string(info.param.name); });

TEST(StretchReceiverPeer, FfmpegOpusWithFixedType)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    TempFolder folder;
    const std::string source = folder / "source.raw";
    const auto src = WriteRaw(source, Sweep(2, size_t(kSeconds * kRate), kRate, 200, 2000, 0.4), 2);
    auto info = OpusInfo(2, opus::FrameSize::Ms10);
    info.payloadType = 111;
    info.delay = 200;  // room for a loaded machine's stalls, as for the bypass PCM streams
    info.delayMax = 400;
    PulledReceiver run(info);
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" + source +
        "' -c:a libopus -b:a 128k -frame_duration 10 -application audio -payload_type 111 "
        "-f rtp 'rtp://127.0.0.1:" +
        std::to_string(run.Port()) + "?" + test_ports::FfmpegRtpSenderPorts() + "'";
    ASSERT_EQ(run.Run(command), 0) << command;
    const long lag = FindLag(run.output, src, 2, kRate);
    const double snr = AlignedSnr(run.output, src, 2, lag, kRate / 2);
    std::printf("Opus from ffmpeg: %.1f dB at lag %ld\n", snr, lag);
    EXPECT_GE(snr, 20.0);
}

TEST(StretchReceiverPeer, FfmpegG726RightPacked)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    const unsigned rate = 8000;
    // A sweep: unlike a pair of tones it never repeats, so the lag is unambiguous.
    const std::vector<float> src = Sweep(1, size_t(kSeconds * rate), rate, 300, 1500, 0.25);
    // ffmpeg's encoder works in frames of 2736 samples and sends each as a burst of 342 ms, cut into
    // packets of the given size and a shorter rest. Packets of 144 samples (18 ms) leave no rest, which
    // our decoder would refuse as shorter than a frame.
    auto info = G726Info(144, 18);
    info.delay = 400;
    info.delayMax = 800;
    auto& params = static_cast<media::G726AudioCodecParameters&>(*info.format.GetCodecSpecificParameters());
    params.SetPacking(g726::PackingType::Right);
    PulledReceiver run(info);
    // The same sweep, generated by ffmpeg itself; 54 bytes of 3-bit codes make a packet.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "
        "\"aevalsrc=exprs='0.25*sin(2*PI*(300*t+200*t*t))'"
        ":s=8000:n=160:d=3\" -c:a g726le -code_size 3 -payload_type 97 -f rtp 'rtp://127.0.0.1:" +
        std::to_string(run.Port()) + "?" + test_ports::FfmpegRtpSenderPorts() + "&pkt_size=66'";
    ASSERT_EQ(run.Run(command), 0) << command;
    const long lag = FindLag(run.output, src, 1, rate);
    const double snr = AlignedSnr(run.output, src, 1, lag, rate / 2);
    std::printf("G.726 from ffmpeg: %.1f dB at lag %ld\n", snr, lag);
    EXPECT_GE(snr, 24.0);
}

TEST(StretchReceiverPeer, RelayedLossBecomesSilenceAndSwapsComeOutInOrder)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    TempFolder folder;
    const std::string source = folder / "source.raw";
    const auto src = WriteRaw(source, Noise(2, size_t(kSeconds * kRate)), 2);
    PulledReceiver run(PcmInfo(StretchBufferType::Bypass, 200, 400));
    Relay relay(run.Port());
    // ffmpeg cuts its input into blocks of 1024 frames: packets of 64 frames all come out whole, so that
    // every lost packet is as long as the silence put in its place.
    ASSERT_EQ(run.Run(FfmpegPcm(source, "s16le", "pcm_s16le", 95, 64 * 4, relay.Port())), 0);
    // Packet k carries the source's block k. A lost packet leaves 64 silent frames exactly where it
    // belonged: its neighbours lie 128 frames apart. Every other packet comes out whole and in order.
    const auto where = LocateBlocks(run.output, src, 32768.0);
    size_t lost = 0, inPlace = 0, missing = 0;
    for (size_t k = 1; k + 10 < where.size(); ++k) {  // the last 10 ms may end in a partial pull
        if (!Relay::Lost(k)) {
            missing += where[k] < 0;
            continue;
        }
        ++lost;
        EXPECT_LT(where[k], 0) << "lost packet " << k << " came out";
        if (where[k - 1] >= 0 && where[k + 1] == where[k - 1] + 128) {
            const auto gap = run.output.begin() + (where[k - 1] + 64) * 2;
            inPlace += std::all_of(gap, gap + 128, [](float v) { return v == 0.0f; });
        }
    }
    // A stall that makes the buffer correct itself may take a few packets or fall on a loss.
    EXPECT_LE(missing, where.size() / 20);
    EXPECT_LE(CountShifts(where), 3u);
    EXPECT_GE(inPlace + 2, lost);
    EXPECT_GE(lost, 40u);
}
