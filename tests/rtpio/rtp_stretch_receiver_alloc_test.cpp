// The receive and pull paths of the stretch receiver, and the whole relay path of a stretch transceiver
// from socket to socket, allocate nothing once a stream runs. Every operator new of this test program is
// counted per thread.
#include "common/time/clock.h"
#include "net/step_clock.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/rtp_receiver_test_support.h"
#include "rtpio/rtp_relay_harness.h"
#include "rtpio/rtp_stretch_transceiver.h"
#include "support/pinned_clock.h"
#include "support/thread_allocation_counter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace recv_test;

struct Stream
{
    const char* name;
    std::function<RtpStretchReceiverInfo()> info;
    uint8_t pt;
    unsigned frames;  // per packet
};

// One packet's payload after another, cycling through a few different ones.
std::vector<std::vector<uint8_t>> Payloads(const Stream& s, const RtpStretchReceiverInfo& info)
{
    if (info.format.IsCompressedAudioFormat()) {
        return Encode(info.format, Tone(info.format.GetNumberOfChannels(), s.frames * 20, 997));
    }
    std::vector<std::vector<uint8_t>> payloads;
    for (uint16_t k = 0; k < 20; ++k) {
        auto packet = RampPacket(k, s.frames, s.pt);
        payloads.emplace_back(packet->GetDataPtr() + Network::RtpHeader::Size,
                              packet->GetDataPtr() + packet->GetDataSize());
    }
    return payloads;
}

class ReceiverAllocations : public testing::TestWithParam<Stream>
{};

}  // namespace

TEST_P(ReceiverAllocations, NoneFromArrivalToPull)
{
    const Stream& s = GetParam();
    ReceiverHarness h;
    const RtpStretchReceiverInfo info = s.info();
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    const auto payloads = Payloads(s, info);
    ASSERT_FALSE(payloads.empty());
    constexpr size_t kWarmUp = 200, kCounted = 10000;
    std::vector<std::unique_ptr<Network::Packet>> packets;
    packets.reserve(kWarmUp + kCounted);
    for (size_t k = 0; k < kWarmUp + kCounted; ++k) {
        const auto& payload = payloads[k % payloads.size()];
        packets.push_back(Rtp(s.pt, static_cast<uint16_t>(k), static_cast<uint32_t>(k * s.frames),
                              payload.data(), payload.size()));
    }
    const unsigned channels = info.format.GetNumberOfChannels();
    const media::SampleCounter block = 480;
    std::vector<std::vector<float>> planes(channels, std::vector<float>(block));
    std::vector<float*> arrays;
    for (auto& plane : planes) {
        arrays.push_back(plane.data());
    }
    auto buffer = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels), block);
    // Pull one block for every block pushed, alternating the two pull forms.
    uint64_t pushed = 0, pulled = 0;
    auto run = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            h.receiver->OnDatagramReceived(0, std::move(packets[k]));
            pushed += s.frames;
            while (pulled + block <= pushed) {
                if ((pulled / block) % 2 == 0) {
                    h.receiver->RecvAudio(arrays, block);
                } else {
                    h.receiver->RecvAudio(*buffer);
                }
                pulled += block;
            }
        }
    };
    const uint64_t start = quillon_test::AllocationsOfThisThread();
    run(0, kWarmUp);
    // The one-off allocations of a new stream (the staging buffer among them) are seen.
    EXPECT_GT(quillon_test::AllocationsOfThisThread() - start, 0u);
    const uint64_t before = quillon_test::AllocationsOfThisThread();
    run(kWarmUp, kWarmUp + kCounted);
    EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
    EXPECT_EQ(h.receiver->GetPosition(), static_cast<int64_t>((kWarmUp + kCounted) * s.frames));
    EXPECT_TRUE(h.receiver->IsStreamOk());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiverAllocations,
    testing::Values(Stream{"PcmBypass", [] { return PcmInfo(StretchBufferType::Bypass, 20, 40); }, 95, 48},
                    Stream{"PcmSoxr", [] { return PcmInfo(StretchBufferType::Soxr, 20, 40); }, 95, 48},
                    Stream{"Opus", [] { return OpusInfo(); }, Network::RtpPtOpus, 480},
                    Stream{"CompressedPcm", [] { return CompressedPcmInfo(2, 10); },
                           Network::RtpPtCompressedPcm, 480}),
    [](const testing::TestParamInfo<Stream>& info) { return std::string(info.param.name); });

namespace {

// Ticked by the receiver on the reactor thread before each packet's push: it reads that thread's count,
// so the difference between two ticks is everything the reactor did for one datagram, from the wake-up
// and the receive call through the queue and the depacketizer into the stretch buffer. Each tick also
// keeps the reading the datagram's step began at (the reactor's wake-up).
class ReactorAllocations final : public Network::ISyncTarget
{
public:
    struct Mark
    {
        uint64_t allocations = 0;
        uint64_t time = 0;   // hrt clock ticks
        uint64_t begun = 0;  // the step's first reading, hrt clock ticks
    };

    explicit ReactorAllocations(size_t ticks) : _marks(ticks) {}

    void OnSync(Network::ISyncSource*, long, int) override
    {
        const uint64_t tick = ticks.load(std::memory_order_relaxed);
        if (tick < _marks.size()) {
            const uint64_t now = hrt::GetClock();
            const uint64_t arrival = Network::StepClock::Arrival();
            _marks[tick] = {quillon_test::AllocationsOfThisThread(), now, arrival != 0 ? arrival : now};
        }
        ticks.store(tick + 1, std::memory_order_release);
    }
    // Once the ticks are seen.
    const Mark& At(size_t tick) const { return _marks[tick]; }

    std::atomic<uint64_t> ticks{0};

private:
    std::vector<Mark> _marks;
};

// A step that a loaded machine stalled for this long may write the stall's report to the log, which
// allocates; only quicker steps must allocate nothing.
constexpr auto kStall = std::chrono::milliseconds(5);

struct RelayStream
{
    const char* name;
    std::function<Network::RtpIoInfo(uint16_t, uint16_t)> info;
    unsigned frames;  // per packet and per audio cycle
};

void PrintTo(const RelayStream& s, std::ostream* out)
{
    *out << s.name;
}

Network::RtpIoInfo RelayPcm(uint16_t in, uint16_t out, Network::RtpSyncScheme scheme)
{
    Network::RtpIoInfo info;
    info.name = L"Relay";
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
    info.frameLengthMs = 1;
    info.syncScheme = scheme;
    info.receiveTransport.addr1 = Network::SockAddr(L"127.0.0.1", in);
    info.receiveTransport.delay = 20;
    info.receiveTransport.delayMax = 40;
    info.sendTransport.addr1 = Network::SockAddr(L"127.0.0.1", out);
    return info;
}

Network::RtpIoInfo RelayOpus(uint16_t in, uint16_t out)
{
    Network::RtpIoInfo info = RelayPcm(in, out, Network::RtpSyncScheme::NoSync);
    const RtpStretchReceiverInfo opus = OpusInfo();
    info.payloadProtocolVersion = opus.payloadProtocolVersion;
    info.format = opus.format;
    info.frameLengthMs.reset();
    return info;
}

class RelayAllocations : public testing::TestWithParam<RelayStream>
{};

}  // namespace

// Datagrams from a peer socket reach the transceiver's port; the test thread is the audio cycle and
// pulls and sends one packet's worth per datagram, which the sender puts on the wire to a sink.
TEST_P(RelayAllocations, NoneFromSocketToSocket)
{
    const RelayStream& s = GetParam();
    // The reactor's statistics record of a new minute allocates: none falls in the counted datagrams.
    quillon_test::PinnedClock minute(StatisticsClock::NowNs());
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"AllocRelay", true, 1, false));
    uint16_t sinkPort = 0;
    const int sink = relay_harness::BoundSocket(&sinkPort);
    const uint16_t port = FreeUdpPort();
    const Network::RtpIoInfo info = s.info(port, sinkPort);
    auto io = Network::RtpIoFactory::CreateRtpStretchTransceiver(registry, *reactor, L"AllocRelay");
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    constexpr size_t kWarmUp = 300, kCounted = 1500;
    ReactorAllocations reactorCount(kWarmUp + kCounted);
    auto& receiver = *static_cast<Network::RtpStretchTransceiver&>(*io).GetReceiver();
    receiver.AddTarget(&reactorCount);

    // Every datagram the peer sends is made before counting starts.
    std::vector<std::vector<uint8_t>> payloads;
    if (info.format.IsCompressedAudioFormat()) {
        payloads = Encode(info.format, Tone(2, s.frames * 20, 997));
    } else {
        for (uint16_t k = 0; k < 20; ++k) {
            payloads.emplace_back(s.frames * 6);
            for (size_t b = 0; b < payloads.back().size(); ++b) {
                payloads.back()[b] = static_cast<uint8_t>(k * 7 + b);
            }
        }
    }
    ASSERT_FALSE(payloads.empty());
    const uint8_t pt = info.format.IsCompressedAudioFormat() ? Network::RtpPtOpus : 100;
    std::vector<std::unique_ptr<Network::Packet>> datagrams;
    for (size_t k = 0; k < kWarmUp + kCounted; ++k) {
        const auto& payload = payloads[k % payloads.size()];
        datagrams.push_back(Rtp(pt, static_cast<uint16_t>(k), static_cast<uint32_t>(k * s.frames),
                                payload.data(), payload.size()));
    }
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);

    std::vector<float> left(s.frames), right(s.frames);
    const std::vector<float*> channels{left.data(), right.data()};
    uint64_t sunk = 0;
    char scrap[65536];
    // Cycles that allocated without a stall, and those that stalled.
    uint64_t cycleAllocations = 0;
    uint64_t cycleStalls = 0;
    auto run = [&](size_t from, size_t until) {
        for (size_t k = from; k < until; ++k) {
            const uint64_t before = quillon_test::AllocationsOfThisThread();
            const auto start = std::chrono::steady_clock::now();
            const auto& d = datagrams[k];
            sendto(peer, d->GetDataPtr(), d->GetDataSize(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            // The reactor has pushed it once the next one ticks; the first waits for its own tick.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (reactorCount.ticks.load(std::memory_order_acquire) < k + 1 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            io->RecvAudio(channels, s.frames);
            io->SendAudio(channels, s.frames);
            while (recv(sink, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
                ++sunk;
            }
            const uint64_t made = quillon_test::AllocationsOfThisThread() - before;
            const bool stalled = std::chrono::steady_clock::now() - start >= kStall;
            cycleStalls += stalled ? 1 : 0;
            cycleAllocations += stalled ? 0 : made;
        }
    };
    run(0, kWarmUp);
    ASSERT_EQ(reactorCount.ticks.load(), kWarmUp);
    cycleAllocations = 0;
    cycleStalls = 0;
    const uint64_t sunkBefore = sunk;
    run(kWarmUp, kWarmUp + kCounted);
    ASSERT_EQ(reactorCount.ticks.load(), kWarmUp + kCounted);
    // What the reactor does between two ticks belongs to the earlier datagram's step, which began before
    // its tick: its report of a slow step comes after that tick, so the step counts as stalled when it
    // took that long from its beginning to the next tick.
    uint64_t reactorAllocations = 0;
    uint64_t reactorStalls = 0;
    std::string allocating;
    const uint64_t stall = hrt::GetClockTicksByMillisecs(static_cast<uint64_t>(kStall.count()));
    for (size_t k = kWarmUp; k < kWarmUp + kCounted; ++k) {
        const auto& mark = reactorCount.At(k);
        const auto& previous = reactorCount.At(k - 1);
        const bool stalled = mark.time - previous.begun >= stall;
        reactorStalls += stalled ? 1 : 0;
        const uint64_t made = stalled ? 0 : mark.allocations - previous.allocations;
        reactorAllocations += made;
        if (made != 0) {
            allocating += " " + std::to_string(made) + " at tick " + std::to_string(k) + " (" +
                          std::to_string(hrt::GetMicrosecsByClockTicks(mark.time - previous.begun)) + " us)";
        }
    }
    EXPECT_EQ(reactorAllocations, 0u) << "on the reactor thread:" << allocating;
    EXPECT_EQ(cycleAllocations, 0u) << "on the audio-cycle thread";
    if (reactorStalls + cycleStalls != 0) {
        std::printf("stalled steps: %llu on the reactor, %llu on the cycle\n",
                    static_cast<unsigned long long>(reactorStalls),
                    static_cast<unsigned long long>(cycleStalls));
    }
    // The packets did go out (the last few may still be on their way).
    EXPECT_GE(sunk - sunkBefore, kCounted - 10);
    EXPECT_TRUE(io->IsStreamOk());

    receiver.DelTarget(&reactorCount);
    io->Stop();
    io.reset();
    reactor->Stop();
    close(peer);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RelayAllocations,
    testing::Values(RelayStream{"PcmBypass",
                                [](uint16_t in, uint16_t out) {
                                    return RelayPcm(in, out, Network::RtpSyncScheme::NoSync);
                                },
                                48},
                    RelayStream{"PcmSoxr",
                                [](uint16_t in, uint16_t out) {
                                    return RelayPcm(in, out, Network::RtpSyncScheme::PtpOff);
                                },
                                48},
                    RelayStream{"Opus", [](uint16_t in, uint16_t out) { return RelayOpus(in, out); }, 480}),
    [](const testing::TestParamInfo<RelayStream>& info) { return std::string(info.param.name); });

// The legacy RTP manager under RtpIoChan sends a cycle's packet through its socket without allocating:
// the packet and the count that shares it with the socket come from the packet pool.
TEST(LegacyRelayAllocations, NoneFromCycleToSocket)
{
    media::impl::LibraryInitTerm library;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"AllocLegacy", true, 1, false));
    uint16_t sinkPort = 0;
    const int sink = relay_harness::BoundSocket(&sinkPort);
    Network::RtpIoInfo info;
    info.format = media::AudioFormat(media::AudioCodecType::PCM32FloatP, 48000, 2);
    info.frameLengthMs = 1;
    info.receiveTransport.addr1 = Network::SockAddr(L"127.0.0.1", FreeUdpPort());
    info.sendTransport.addr1 = Network::SockAddr(L"127.0.0.1", sinkPort);
    auto io = Network::RtpIoFactory::CreateRtpIoChan(*reactor, L"AllocLegacy");
    ASSERT_TRUE(io->Init(info).IsOk());
    ASSERT_TRUE(io->Start().IsOk());
    std::vector<float> left(48, 0.25f), right(48, -0.25f);
    const std::vector<float*> channels{left.data(), right.data()};
    char scrap[2048];
    uint64_t sunk = 0;
    uint64_t allocations = 0;
    auto run = [&](int cycles) {
        for (int k = 0; k < cycles; ++k) {
            const uint64_t before = quillon_test::AllocationsOfThisThread();
            const auto start = std::chrono::steady_clock::now();
            io->SendAudio(channels, 48);
            while (recv(sink, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
                ++sunk;
            }
            if (std::chrono::steady_clock::now() - start < kStall) {
                allocations += quillon_test::AllocationsOfThisThread() - before;
            }
        }
    };
    run(100);
    allocations = 0;
    run(1000);
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(sunk, 1000u);
    io->Stop();
    io.reset();
    reactor->Stop();
    close(sink);
}
