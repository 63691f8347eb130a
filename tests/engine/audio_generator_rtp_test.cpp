// A two-subscriber test-signal driver linked to an RTP proxy in a real-time mixer: each change of a
// subscriber's settings must reach the wire within a few cycles, and what arrives must be the signal set.
#include "engine_test_support.h"
#include "main_road_support.h"

#include "common/text/text_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace road_test;
using namespace generator_test;
using media::AudioGeneratorType;

namespace {

constexpr uint32_t kGeneratorFrameMs = 1;
constexpr size_t kGeneratorPacketFrames = kRate * kGeneratorFrameMs / 1000;

enum class Heard
{
    Silence,
    Tone1k,
    Tone440,
    Other,
};

// What one packet's channel holds: nothing, one of the two tones (fitted to 24-bit accuracy), or else.
Heard Classify(const std::vector<float>& received, size_t packet, unsigned channel)
{
    const size_t from = packet * kGeneratorPacketFrames;
    bool zero = true;
    for (size_t f = from; f < from + kGeneratorPacketFrames; ++f) {
        zero = zero && received[f * kChannels + channel] == 0.0f;
    }
    if (zero) {
        return Heard::Silence;
    }
    if (channel == 0 && SineResidualDb(received, from, kGeneratorPacketFrames, 1000) < -60) {
        return Heard::Tone1k;
    }
    if (channel == 0 && SineResidualDb(received, from, kGeneratorPacketFrames, 440) < -60) {
        return Heard::Tone440;
    }
    return Heard::Other;
}

// One channel of the present packets among count packets from `from`, joined.
std::vector<float> Gather(const PlacedStream& placed, unsigned channel, size_t from, size_t count)
{
    std::vector<float> out;
    for (size_t p = from; p < std::min(from + count, placed.present.size()); ++p) {
        if (placed.present[p]) {
            const auto part = Channel(placed.samples, kChannels, channel, p * kGeneratorPacketFrames,
                                      kGeneratorPacketFrames);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    return out;
}

struct Change
{
    const char* name;
    std::vector<GenInfo> subscribers;
    unsigned channel;  // where the change shows
    Heard heard;       // what that channel holds from then on
};

struct Outcome
{
    // Cycles from the start of each change's state write to its first packet; -1: never seen.
    std::vector<long> delays;
    std::string failures;
};

}  // namespace

TEST(GeneratorOverRtp, SubscriberChangesReachTheWireWithinAFewCycles)
{
    const std::vector<Change> changes = {
        {"tone and pink noise",
         {Subscriber(L"c0", true, 1, 0.5, 1000), Subscriber(L"c1", true, 5, 0.3)},
         0,
         Heard::Tone1k},
        {"deactivated", {Subscriber(L"c0", false, 1, 0.5, 1000)}, 0, Heard::Silence},
        {"reactivated", {Subscriber(L"c0", true, 1, 0.5, 1000)}, 0, Heard::Tone1k},
        {"440 Hz", {Subscriber(L"c0", true, 1, 0.5, 440)}, 0, Heard::Tone440},
        {"white noise", {Subscriber(L"c0", true, 4, 0.5)}, 0, Heard::Other},
        {"no parameter record",
         {Subscriber(L"c0", true, 4, 0.5), Subscriber(L"c1", true, 0, 0.3)},
         1,
         Heard::Silence},
    };
    constexpr uint64_t kSettle = 100, kHold = 250, kNoiseHold = 1000;

    // A loaded machine may starve the cycle thread or the capture; such a run is repeated once and the
    // figures of both are shown.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        file_fixtures::TempFolder temp;
        RoadRig<engine_test::TestBrain> rig(temp.Wide());
        RtpCapture out;
        const uint16_t portD = FreeUdpPort();
        rig.Store(KindConfig(ServiceType::Generator, L"Gen#G", 2, kGeneratorFrameMs));
        rig.Store(
            ProxyConfig(L"Rtp#D", AudioCodecType::PCM24Fixed, portD, out.Port(), kGeneratorFrameMs, false));
        bool started = false;
        rig.OnBrain([&] {
            started = rig.mixer->Init().IsOk() && rig.mixer->Start().IsOk() &&
                      rig.mixer->UpdateMediaChains(Links({{L"Gen#G", L"Rtp#D"}})).IsOk();
        });
        ASSERT_TRUE(started);

        std::atomic<uint64_t> cycles{0};
        std::vector<std::pair<uint64_t, uint64_t>> written;  // cycles before and after each write
        std::wstring refusal;
        {
            PacedThread cycle(std::chrono::milliseconds(kGeneratorFrameMs), [&] {
                rig.mixer->Execute();
                ++cycles;
            });
            cycle.WaitRuns(kSettle);
            for (size_t i = 0; i < changes.size(); ++i) {
                std::vector<quillon::AbonentSetup> setups;
                for (const auto& s : changes[i].subscribers) {
                    setups.push_back(SubscriberSetup(s));
                }
                const uint64_t before = cycles.load();
                rig.SetUp(L"Gen#G", std::move(setups));
                written.emplace_back(before, cycles.load());
                cycle.WaitRuns(i == 0 ? kNoiseHold : kHold);
            }
            rig.OnBrain([&] {
                auto driver =
                    std::dynamic_pointer_cast<quillon::AudioGeneratorDriver>(rig.mixer->FindDriver(L"Gen#G"));
                auto service = driver ? driver->GetService(1) : nullptr;
                if (service) {
                    ErrInfo started = service->Start();
                    refusal = started.GetErrorText();
                    started.Silent();
                }
            });
        }
        const uint64_t ran = cycles.load();
        // The last packets are on their way.
        for (size_t count = 0; count != out.Count();) {
            count = out.Count();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out.Stop();
        const auto packets = out.Packets();
        // A packet the capture lost (a starved capture thread on a loaded machine) leaves its place silent.
        const PlacedStream placed = Place(packets, 3, kGeneratorPacketFrames);
        const auto& received = placed.samples;
        const size_t n = placed.present.size();
        // D sends one packet per cycle from the first cycle on.
        const long first = long(ran) - long(n);

        Outcome outcome;
        std::string figures;
        size_t from = 0;
        for (size_t i = 0; i < changes.size(); ++i) {
            const Change& change = changes[i];
            size_t p = from;
            while (p < n && (!placed.present[p] || Classify(received, p, change.channel) != change.heard)) {
                ++p;
            }
            const long delay = p < n ? long(p) + first - long(written[i].first) : -1;
            outcome.delays.push_back(delay);
            const long window = long(written[i].second - written[i].first) + 5;
            figures += std::string(change.name) + ": " + std::to_string(delay) + " cycles (write took " +
                       std::to_string(written[i].second - written[i].first) + "); ";
            // A change whose first packets were lost shows late: only an early one, or a late one after
            // packets that all arrived, is a fault.
            bool lostBefore = false;
            for (size_t q = size_t(std::max(0L, long(written[i].first) - first)); q < std::min(p, n); ++q) {
                lostBefore = lostBefore || !placed.present[q];
            }
            if (delay < 0 || (delay > window && !lostBefore)) {
                outcome.failures += std::string(change.name) + " not within a few cycles; ";
            }
            // From then until the next change the channel holds what was set.
            const size_t until =
                i + 1 < changes.size() ? size_t(std::max(0L, long(written[i + 1].first) - first)) : n;
            size_t wrong = 0;
            for (size_t q = p; q < std::min(until, n); ++q) {
                wrong += placed.present[q] && Classify(received, q, change.channel) != change.heard ? 1 : 0;
            }
            if (wrong != 0) {
                outcome.failures +=
                    std::string(change.name) + ": " + std::to_string(wrong) + " packets differ; ";
            }
            from = p;
        }
        std::printf("attempt %d: %zu packets for %llu cycles, %zu lost by the capture; %s\n", attempt,
                    packets.size(), static_cast<unsigned long long>(ran), placed.missing, figures.c_str());

        // The tone's level and the noise's level and slope while both played.
        const size_t start = size_t(std::max(0L, long(written[0].second) - first)) + 10;
        const double amplitude = Amplitude(Gather(placed, 0, start, kNoiseHold - 50), 1000, kRate);
        const auto mismatch = NoiseMismatch(Gather(placed, 1, start, kNoiseHold - 50),
                                            AudioGeneratorType::PinkNoise, 0.3f, kRate);
        // The white noise of channel 0 plays on beside the silenced channel 1.
        const size_t last = size_t(std::max(0L, long(written.back().second) - first)) + 10;
        const auto white = Gather(placed, 0, last, n);
        const bool clean = outcome.failures.empty() && placed.missing == 0;
        if (clean || attempt == 2) {
            EXPECT_TRUE(outcome.failures.empty()) << outcome.failures;
            EXPECT_NEAR(amplitude, 0.5, 0.005);
            EXPECT_FALSE(mismatch.has_value()) << *mismatch;
            EXPECT_FALSE(NoiseMismatch(white, AudioGeneratorType::WhiteNoise, 0.5f, kRate).has_value());
            EXPECT_NE(refusal.find(L"Can't create audio generator"), std::wstring::npos)
                << text::UTF16_UTF8(refusal);
            break;
        }
    }
}
