// The stretch sender with its ratio held at 1.0001 for 10 simulated minutes (or the minutes given as the
// first argument): 10-ms blocks of a 997 Hz sine through the Bezier resampler and the PCM sender into a
// packet pipe, read back as they leave. Prints, per minute and at the end: the frames sent against n/1.0001
// (the bound is one packet), the largest step between neighbouring samples against what the sine itself
// can step (a click would exceed it), THD+N of the last second of the minute, and sequence or timestamp
// breaks. Run by hand; the tests run one minute.
#include "../tests/rtpio/rtp_sender_test_support.h"

#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/packet_pipe.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"
#include "runtime/metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

constexpr double kRatio = 1.0001;
constexpr unsigned kRate = 48000;
constexpr size_t kBlock = 480;
constexpr size_t kBlocksBeforeRatio = 100;
constexpr double kHz = 997.0;

// Decodes every packet as the pipe hands it over: 16-bit mono, little-endian.
struct Analyzer final : Network::IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        const auto* header = Network::GetRtpHeader(*packet);
        if (header == nullptr) {
            ++breaks;
            return;
        }
        if (packets > 0 && (header->SeqNum() != static_cast<uint16_t>(lastSeq + 1) ||
                            header->Timestamp() != static_cast<uint32_t>(frames))) {
            ++breaks;
        }
        lastSeq = header->SeqNum();
        ++packets;
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet->GetDataPtr()) + Network::RtpHeader::Size;
        const size_t n = (packet->GetDataSize() - Network::RtpHeader::Size) / 2;
        for (size_t i = 0; i < n; ++i) {
            const float x =
                static_cast<float>(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)) / 32768.0f;
            // The first packets carry the resampler's lead-in.
            if (frames > 1000) {
                worstStep = std::max(worstStep, static_cast<double>(std::fabs(x - previous)));
            }
            previous = x;
            ++frames;
            lastSecond[lastAt] = x;
            lastAt = (lastAt + 1) % kRate;
        }
    }

    // THD+N (dB, negative) of the last second received, against the tone shifted by the ratio.
    double LastSecondThdN() const
    {
        std::vector<float> window(kRate);
        for (size_t i = 0; i < kRate; ++i) {
            window[i] = lastSecond[(lastAt + i) % kRate];
        }
        return -send_test::ToneSnrDb(window, 1, kHz * kRatio, kRate, 0, kRate);
    }

    uint64_t packets = 0;
    uint64_t frames = 0;
    uint64_t breaks = 0;
    uint16_t lastSeq = 0;
    float previous = 0;
    double worstStep = 0;
    std::vector<float> lastSecond = std::vector<float>(kRate);
    size_t lastAt = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto blocks = static_cast<size_t>(minutes * 60.0 * kRate / kBlock);
    const size_t blocksPerMinute = 60 * kRate / kBlock;

    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> net(
        Network::NetFactory::CreateNetManager(L"Soak", false, 1, false));
    Network::PacketPipeManager pipes;
    Analyzer analyzer;
    auto pipe = pipes.GetPipe(L"out", 1);
    pipe->AddReceiver(1, &analyzer);

    const double maxStep = 0.5 * 2 * std::numbers::pi * kHz / kRate * 1.05 + 2.0 / 32768.0;
    const double packetFrames = kBlock;
    int failures = 0;
    {
        Network::RtpSoxrStretchSender sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Soak"},
                                             *net);
        Network::RtpAudioSenderInfo info;
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, kRate, 1, nullptr);
        info.frameLengthMs = 10;
        info.Init(&pipes, L"out");
        if (!sender.Init(info)) {
            std::fprintf(stderr, "stretch sender Init failed\n");
            return 2;
        }
        std::vector<float> block(kBlock);
        std::vector<float*> arrays{block.data()};
        const double w = 2 * std::numbers::pi * kHz / kRate;
        uint64_t frame = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t b = 0; b < blocks; ++b) {
            if (b == kBlocksBeforeRatio) {
                sender.SetIoRatio(kRatio, 32);
            }
            for (auto& sample : block) {
                // The phase wrapped to one period keeps the sine exact over hours of frames.
                sample = 0.5f * static_cast<float>(std::sin(w * static_cast<double>(frame % kRate)));
                ++frame;
            }
            sender.SendAudio(arrays, kBlock);
            if ((b + 1) % blocksPerMinute == 0 || b + 1 == blocks) {
                const double expected =
                    static_cast<double>(std::min(b + 1, kBlocksBeforeRatio) * kBlock) +
                    static_cast<double>((b + 1 > kBlocksBeforeRatio ? b + 1 - kBlocksBeforeRatio : 0) *
                                        kBlock) /
                        kRatio;
                const double off = static_cast<double>(analyzer.frames) - expected;
                const double thdn = analyzer.LastSecondThdN();
                const bool ok = std::fabs(off) <= packetFrames && analyzer.worstStep < maxStep &&
                                thdn < -60.0 && analyzer.breaks == 0;
                failures += ok ? 0 : 1;
                std::printf("%6.2f min: frames %llu (expected %.1f, off %+.1f, bound %.0f), packets %llu, "
                            "worst step %.5f (limit %.5f), THD+N %.1f dB, breaks %llu, wall %.1f s %s\n",
                            static_cast<double>(b + 1) * kBlock / kRate / 60.0,
                            static_cast<unsigned long long>(analyzer.frames), expected, off, packetFrames,
                            static_cast<unsigned long long>(analyzer.packets), analyzer.worstStep, maxStep,
                            thdn, static_cast<unsigned long long>(analyzer.breaks),
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                            ok ? "ok" : "FAILED");
                std::fflush(stdout);
            }
        }
        sender.Deinit();
    }
    pipe->Release(1);
    return failures ? 1 : 0;
}
