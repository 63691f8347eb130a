// The receive and pull paths of the stretch receiver allocate nothing once a stream runs. Every operator
// new of this test program is counted per thread; the packets are made before counting starts and handed
// in on the test thread, as the reactor would hand them in.
#include "common/thread_allocation_counter.h"
#include "rtpio/rtp_receiver_test_support.h"
#include "rtpio/rtp_stretch_receiver.h"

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
