// The PCM sender's cost per packet, from the block handed in to the datagram sent, beside a minimal loop
// that builds the same bytes (header, samples scaled and clipped into wire order) in a buffer of its own
// and sends them with sendto to the same destination, in the same run. Streams: L24 stereo in 48-frame
// (1-ms) packets and 16-bit mono in 480-frame (10-ms) packets, one packet per block, sent synchronously.
// Counters: ours_ns, ref_ns and ratio at the medians, and allocs_per_packet (heap allocations per packet
// of ours, counted outside the timing on the sending thread, which does the whole synchronous send: the
// process's log threads allocate at any time). The service's sockets are watched by the
// reactor's epoll set, which costs the kernel a wake-up call on every datagram sent; the same minimal loop
// on a socket watched the same way (EPOLLIN, nobody waiting) runs in the same rounds: ref_epoll_ns and
// ratio_ref_epoll show how much of the ratio is that cost.
//
// BM_RendererDepartures runs the channels renderer on its real clock for 10 s of 1-ms packets into a
// packet pipe and reports the gaps between departures: gap_p50_us, gap_p99_us, gap_max_us, packets.
#include "allocation_counter.h"
#include "side_by_side.h"
#include "udp_sink.h"

#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/packet_pipe.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"
#include "runtime/metrics/metrics.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The reference: a plain socket, a buffer and the conversion written out. Watched: the socket is also
// registered for reading in an epoll set, as the reactor registers the service's sockets.
class MinimalSender
{
public:
    MinimalSender(uint16_t port, unsigned bits, unsigned channels, size_t frames, bool watched = false)
        : _bits(bits), _channels(channels), _bytes(12 + frames * channels * bits / 8)
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(port);
        if (watched) {
            _epoll = epoll_create1(0);
            epoll_event event{};
            event.events = EPOLLIN;
            epoll_ctl(_epoll, EPOLL_CTL_ADD, _fd, &event);
        }
    }
    ~MinimalSender()
    {
        close(_fd);
        if (_epoll >= 0) {
            close(_epoll);
        }
    }
    MinimalSender(const MinimalSender&) = delete;
    MinimalSender& operator=(const MinimalSender&) = delete;

    void Send(const std::vector<float*>& planes, size_t frames)
    {
        uint8_t* out = _bytes.data();
        out[0] = 0x80;
        out[1] = _bits == 24 ? 100 : 95;
        out[2] = static_cast<uint8_t>(_seq >> 8);
        out[3] = static_cast<uint8_t>(_seq);
        for (int i = 0; i < 4; ++i) {
            out[4 + i] = static_cast<uint8_t>(_timestamp >> (24 - 8 * i));
            out[8 + i] = static_cast<uint8_t>(_to.sin_port >> (24 - 8 * i));
        }
        uint8_t* at = out + 12;
        for (size_t f = 0; f < frames; ++f) {
            for (unsigned c = 0; c < _channels; ++c) {
                const float x = std::clamp(planes[c][f], -1.0f, 1.0f);
                if (_bits == 24) {
                    const auto v = static_cast<int32_t>(std::lrint(x * 8388607.0f));
                    *at++ = static_cast<uint8_t>(v >> 16);
                    *at++ = static_cast<uint8_t>(v >> 8);
                    *at++ = static_cast<uint8_t>(v);
                } else {
                    const auto v = static_cast<int16_t>(std::lrint(x * 32767.0f));
                    *at++ = static_cast<uint8_t>(v);
                    *at++ = static_cast<uint8_t>(v >> 8);
                }
            }
        }
        ++_seq;
        _timestamp += static_cast<uint32_t>(frames);
        sendto(_fd, out, _bytes.size(), 0, reinterpret_cast<const sockaddr*>(&_to), sizeof _to);
    }

private:
    int _fd = -1;
    int _epoll = -1;
    sockaddr_in _to{};
    unsigned _bits;
    unsigned _channels;
    std::vector<uint8_t> _bytes;
    uint16_t _seq = 0;
    uint32_t _timestamp = 0;
};

void BM_SenderPacket(benchmark::State& state)
{
    static media::impl::LibraryInitTerm library;
    const auto bits = static_cast<unsigned>(state.range(0));
    const auto channels = static_cast<unsigned>(state.range(1));
    const auto frames = static_cast<size_t>(state.range(2));
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Bench", true, 1, false));
    Sink sink;
    Network::RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Bench"},
                                      *reactor);
    Network::RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(bits == 24 ? media::AudioCodecType::PCM24Fixed : media::AudioCodecType::PCM16Fixed,
                      48000, channels, nullptr);
    info.frameLengthMs = static_cast<uint32_t>(frames / 48);
    info.syncSend = true;
    info.addr1.Set(L"127.0.0.1", sink.port);
    if (!sender.Init(info)) {
        state.SkipWithError("sender Init failed");
        return;
    }
    MinimalSender reference(sink.port, bits, channels, frames);
    MinimalSender watched(sink.port, bits, channels, frames, true);

    std::vector<std::vector<float>> signal(channels, std::vector<float>(frames));
    std::vector<float*> planes;
    for (unsigned c = 0; c < channels; ++c) {
        for (size_t f = 0; f < frames; ++f) {
            signal[c][f] = static_cast<float>(0.5 * std::sin(0.01 * double(f + 7 * c)));
        }
        planes.push_back(signal[c].data());
    }
    const auto count = static_cast<media::SampleCounter>(frames);

    // Warm up, then count what a steady packet allocates.
    for (int i = 0; i < 100; ++i) {
        sender.SendAudio(planes, count);
    }
    constexpr int kCounted = 1000;
    const long before = t_allocations;
    for (int i = 0; i < kCounted; ++i) {
        sender.SendAudio(planes, count);
    }
    const double allocations = static_cast<double>(t_allocations - before) / kCounted;

    RunSideBySideMedians(
        state, [&] { sender.SendAudio(planes, count); }, [&] { reference.Send(planes, frames); },
        [&] { watched.Send(planes, frames); }, "ref_epoll");
    state.counters["allocs_per_packet"] = allocations;
    sender.Deinit();
    reactor->Stop();
}
BENCHMARK(BM_SenderPacket)->Args({24, 2, 48})->Args({16, 1, 480})->Iterations(200000);

// Notes the time every packet arrives.
struct Departures final : Network::IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Network::Packet>&) override
    {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;
};

void BM_RendererDepartures(benchmark::State& state)
{
    static media::impl::LibraryInitTerm library;
    constexpr size_t kPackets = 10000;  // 10 s of 1-ms packets
    for (auto _ : state) {
        metrics::Registry registry;
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"Bench", true, 1, false));
        Network::PacketPipeManager pipes;
        Departures departures;
        departures.times.reserve(kPackets + 100);
        auto pipe = pipes.GetPipe(L"out", 1);
        pipe->AddReceiver(1, &departures);
        {
            Network::RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Bench"},
                                              *reactor);
            Network::RtpAudioSenderInfo info;
            info.payloadProtocolVersion = 1;
            info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
            info.frameLengthMs = 1;
            info.stretchBufferType = Network::StretchBufferType::Channels;
            info.delay = 5;
            info.delayMax = 20;
            info.name = L"Bench";
            info.Init(&pipes, L"out");
            if (!sender.Init(info)) {
                state.SkipWithError("sender Init failed");
                return;
            }
            // The mixer's side: a 10-ms block of every channel for every ten packets sent.
            std::vector<float> block(480, 0.25f);
            size_t fed = 0;
            std::unique_lock lock(departures.mutex);
            while (departures.times.size() < kPackets) {
                const size_t sent = departures.times.size();
                lock.unlock();
                for (; fed * 10 < sent + 10; ++fed) {
                    sender.SendAudioChan(block.data(), 480, 0);
                    sender.SendAudioChan(block.data(), 480, 1);
                }
                lock.lock();
                departures.changed.wait_for(lock, std::chrono::seconds(1),
                                            [&] { return departures.times.size() > sent; });
            }
        }
        pipe->Release(1);
        reactor->Stop();

        std::vector<double> gaps;
        for (size_t i = 1; i < kPackets; ++i) {
            gaps.push_back(
                std::chrono::duration<double, std::micro>(departures.times[i] - departures.times[i - 1])
                    .count());
        }
        std::sort(gaps.begin(), gaps.end());
        state.counters["gap_p50_us"] = gaps[gaps.size() / 2];
        state.counters["gap_p99_us"] = gaps[gaps.size() * 99 / 100];
        state.counters["gap_max_us"] = gaps.back();
        state.counters["packets"] = static_cast<double>(kPackets);
    }
}
BENCHMARK(BM_RendererDepartures)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
