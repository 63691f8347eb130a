// The engine's main road held for minutes, run by hand:
//   engine_main_road_soak [seconds = 600]
// ffmpeg loops a 10-s WAV of speech-like stereo noise as 16-bit RTP into proxy A; A -> B relays it to a
// capture socket and, through B's second remote address, to proxy C, whose link feeds a recording driver
// with one 16-bit WAV subscriber per channel; a test-signal driver's 1 kHz tone of gain 0.5 goes out
// through proxy D as 24-bit RTP. Every relayed and recorded sample must match the source at one lag, the
// recordings must last as long as the cycles ran, and the tone must have no break; where a starved
// buffer makes the stream resume at another lag, the jumps are counted and shown. Also shown: the time
// one audio cycle took (p50, p99, max) and the cycles that started more than one period late.
#include "engine/main_road_support.h"
#include "engine_bench_brain.h"
#include "support/reserved_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace road_test;
using namespace generator_test;

namespace {

constexpr uint32_t kFrameMs = 4;
constexpr size_t kPeriodFrames = 10 * kRate;

// A received stereo stream followed against the looped source: every frame either matches the source
// (within 1.5 steps of 16 bits) at the current lag, is silence, or is wrong. Where the stream stops
// matching and resumes at another lag (a starved buffer drops or inserts audio), the lag jumps.
struct Track
{
    long lag = -1;
    size_t matched = 0;
    size_t silent = 0;  // inside the stream
    size_t wrong = 0;
    size_t jumps = 0;
    double widestJumpMs = 0;
};

bool Matches(const std::vector<float>& received, size_t r, const std::vector<float>& period, long lag)
{
    const long s = long(r) - lag;
    if (s < 0) {
        return false;
    }
    const size_t f = size_t(s) % kPeriodFrames;
    for (unsigned c = 0; c < kChannels; ++c) {
        if (std::fabs(received[r * kChannels + c] - period[f * kChannels + c]) > 1.5f / 32768) {
            return false;
        }
    }
    return true;
}

Track Follow(const std::vector<float>& received, const std::vector<float>& period, size_t sentFrames)
{
    Track track;
    // The source loops, so any lag below its period will do; ffmpeg may take seconds to start.
    track.lag = FindLag(received, period, kPeriodFrames - 1);
    if (track.lag < 0) {
        return track;
    }
    const size_t frames = received.size() / kChannels;
    constexpr size_t kWindow = 256;
    long lag = track.lag;
    for (size_t r = size_t(lag); r < frames && track.matched < sentFrames; ++r) {
        if (Matches(received, r, period, lag)) {
            ++track.matched;
            continue;
        }
        if (received[r * kChannels] == 0.0f && received[r * kChannels + 1] == 0.0f) {
            ++track.silent;
            continue;
        }
        // Another lag from -0.5 s to +2 s of the current one that matches a whole window from here.
        long found = -1;
        for (long candidate = lag - long(kRate / 2); candidate <= lag + long(2 * kRate) && found < 0;
             ++candidate) {
            size_t i = 0;
            while (i < kWindow && r + i < frames && Matches(received, r + i, period, candidate)) {
                ++i;
            }
            found = i == kWindow ? candidate : -1;
        }
        if (found >= 0) {
            ++track.jumps;
            track.widestJumpMs =
                std::max(track.widestJumpMs, std::fabs(double(found - lag)) * 1000.0 / kRate);
            lag = found;
            ++track.matched;
        } else {
            ++track.wrong;
        }
    }
    return track;
}

void Print(const char* name, const Track& track, size_t sentFrames)
{
    std::printf("%s: first lag %.1f ms, %zu of %zu sent frames matched, %zu silent, %zu wrong, %zu lag jumps "
                "(widest %.1f ms)\n",
                name, track.lag * 1000.0 / kRate, track.matched, sentFrames, track.silent, track.wrong,
                track.jumps, track.widestJumpMs);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
    if (!Have("ffmpeg") || !Have("ffprobe") || !Have("sox")) {
        std::printf("ffmpeg, ffprobe or sox is missing: run scripts/install-deps\n");
        return 1;
    }
    const int loops = std::max(1, int(seconds / 10));
    char pattern[] = "/tmp/quillon-road-soak-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    const std::filesystem::path records = root / "records";
    std::filesystem::create_directories(root / "brain");
    std::filesystem::create_directories(records);
    int failed = 0;
    {
        RoadRig<BenchBrain> rig(root / "brain");
        RtpCapture outB, outD;
        UdpSocket sink;
        const uint16_t portA = FreeUdpPort(), portC = FreeUdpPort();
        rig.Store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sink.Port(), kFrameMs, false));
        auto b =
            ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), outB.Port(), kFrameMs, false);
        b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpAddress2 = L"127.0.0.1";
        b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpPort2 = portC;
        rig.Store(b);
        rig.Store(ProxyConfig(L"Rtp#C", AudioCodecType::PCM16Fixed, portC, sink.Port(), kFrameMs, false));
        rig.Store(KindConfig(ServiceType::Logging, L"Log#L", 2, kFrameMs));
        rig.Store(KindConfig(ServiceType::Generator, L"Gen#G", 2, kFrameMs));
        rig.Store(
            ProxyConfig(L"Rtp#D", AudioCodecType::PCM24Fixed, FreeUdpPort(), outD.Port(), kFrameMs, false));
        rig.OnBrain([&] {
            rig.mixer->Init().Silent();
            rig.mixer->Start().Silent();
            rig.mixer
                ->UpdateMediaChains(Links({{L"Rtp#A", L"Rtp#B"}, {L"Rtp#C", L"Log#L"}, {L"Gen#G", L"Rtp#D"}}))
                .Silent();
        });
        rig.SetUp(L"Log#L", {Recorder(L"left", records), Recorder(L"right", records)});
        rig.SetUp(L"Gen#G", {SubscriberSetup(Subscriber(L"tone", true, 1, 0.5, 1000))});

        const auto period = SpeechLikeNoise(kPeriodFrames);
        const std::filesystem::path wav = root / "speech.wav";
        WriteWav(wav, period, kChannels);
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop " + std::to_string(loops - 1) +
            " -i '" + wav.string() +
            "' -c:a pcm_s16le -payload_type 80 -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) + "?" +
            test_ports::FfmpegRtpSenderPorts() + "&pkt_size=" + std::to_string(12 + kFrameMs * 48 * 2 * 2) +
            "' >/dev/null";

        std::vector<double> cycleUs;
        cycleUs.reserve(size_t(seconds * 1000 / kFrameMs) + 10000);
        size_t late = 0;
        uint64_t ran = 0;
        {
            auto previous = std::chrono::steady_clock::now();
            PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] {
                const auto start = std::chrono::steady_clock::now();
                rig.mixer->Execute();
                const auto end = std::chrono::steady_clock::now();
                cycleUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
                late += start - previous > std::chrono::milliseconds(2 * kFrameMs) ? 1 : 0;
                previous = start;
                ++ran;
            });
            cycle.WaitRuns(50);
            if (std::system(command.c_str()) != 0) {
                std::printf("ffmpeg failed: %s\n", command.c_str());
                failed = 1;
            }
            cycle.WaitRuns(400 / kFrameMs);
        }
        rig.SetUp(L"Log#L", {Recorder(L"", records), Recorder(L"", records)});
        outB.Stop();
        outD.Stop();
        std::sort(cycleUs.begin(), cycleUs.end());
        std::printf("cycles: %llu of %u ms, p50 %.1f us, p99 %.1f us, max %.1f us, %zu started late\n",
                    static_cast<unsigned long long>(ran), kFrameMs, cycleUs[cycleUs.size() / 2],
                    cycleUs[cycleUs.size() * 99 / 100], cycleUs.back(), late);

        const size_t total = size_t(loops) * kPeriodFrames;
        {
            const auto packets = outB.Packets();
            const Track relayed = Follow(Samples(packets, 2), period, total);
            std::printf("relayed: %zu packets, %zu sequence breaks\n", packets.size(),
                        SequenceBreaks(packets));
            Print("relayed", relayed, total);
            failed |= SequenceBreaks(packets) != 0 || relayed.lag < 0 || relayed.wrong != 0 ||
                      relayed.jumps != 0 || relayed.matched != total;
        }
        {
            std::vector<float> channel[2];
            const double recorded = double(ran) * kFrameMs / 1000;
            for (int c = 0; c < 2; ++c) {
                const auto files = WavFiles(records / (c == 0 ? "left" : "right"));
                double ffprobeSeconds = 0, soxSeconds = 0;
                bool format = !files.empty();
                for (const auto& file : files) {
                    const Probe probe = ProbeFile(file);
                    format =
                        format && probe.codec == "pcm_s16le" && probe.rate == kRate && probe.channels == 1;
                    ffprobeSeconds += probe.ffprobeSeconds;
                    soxSeconds += probe.soxSeconds;
                    const auto samples = ReadWav16(file);
                    channel[c].insert(channel[c].end(), samples.begin(), samples.end());
                }
                std::printf(
                    "recording %d: %zu files, 16-bit mono 48 kHz: %s, %.3f s by ffprobe, %.3f s by sox, "
                    "%.3f s of cycles\n",
                    c, files.size(), format ? "yes" : "NO", ffprobeSeconds, soxSeconds, recorded);
                failed |= !format || std::fabs(ffprobeSeconds - recorded) > 0.1 ||
                          std::fabs(soxSeconds - recorded) > 0.1;
            }
            std::vector<float> recording;
            const size_t frames = std::min(channel[0].size(), channel[1].size());
            recording.reserve(frames * 2);
            for (size_t f = 0; f < frames; ++f) {
                recording.push_back(channel[0][f]);
                recording.push_back(channel[1][f]);
            }
            const Track recorded2 = Follow(recording, period, total);
            Print("recorded", recorded2, total);
            failed |= recorded2.lag < 0 || recorded2.wrong != 0 || recorded2.jumps != 0 ||
                      recorded2.matched != total;
        }
        {
            const auto packets = outD.Packets();
            const auto tone = Samples(packets, 3);
            size_t first = 0;
            while ((first + 1) * kChannels <= tone.size() && tone[first * kChannels] == 0.0f) {
                ++first;
            }
            const size_t window = kRate / 100;
            double worst = -300;
            size_t windows = 0, bad = 0;
            for (size_t f = first; (f + window) * kChannels <= tone.size(); f += window, ++windows) {
                const double residual = SineResidualDb(tone, f, window, 1000);
                worst = std::max(worst, residual);
                bad += residual > -80 ? 1 : 0;
            }
            const double amplitude = Amplitude(Channel(tone, kChannels, 0, first, 10 * kRate), 1000, kRate);
            std::printf("tone: %zu packets, %zu sequence breaks, amplitude %.4f, %zu windows of 10 ms, worst "
                        "residual %.1f dB, %zu above -80 dB\n",
                        packets.size(), SequenceBreaks(packets), amplitude, windows, worst, bad);
            failed |= SequenceBreaks(packets) != 0 || bad != 0 || std::fabs(amplitude - 0.5) > 0.005;
        }
    }
    std::filesystem::remove_all(root);
    std::printf("%s\n", failed ? "FAILED" : "passed");
    return failed;
}
