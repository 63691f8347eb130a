#include "soxr_drift_simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer slows the run tenfold: every case runs 90 s, too short for the ratio bound.
constexpr double kLongSeconds = 90;
constexpr double kShortSeconds = 90;
constexpr bool kSanitized = true;
#elif defined(__SANITIZE_ADDRESS__)
// The address sanitizer slows the run some threefold: every case runs the short form.
constexpr double kLongSeconds = 300;
constexpr double kShortSeconds = 300;
constexpr bool kSanitized = true;
#else
constexpr double kLongSeconds = 1800;
constexpr double kShortSeconds = 300;
constexpr bool kSanitized = false;
#endif

std::vector<soxr_drift::Case> DriftCases()
{
    std::vector<soxr_drift::Case> cases = soxr_drift::AllCases(kShortSeconds);
    for (soxr_drift::Case& c : cases) {
        // One long run per variant.
        if (c.type == dsp::AudioResamplerType::Bez6 && c.ppm == 100.0 && c.pullMs == 1) {
            c.seconds = kLongSeconds;
        }
    }
    return cases;
}

class SoxrStretchBufferDrift : public testing::TestWithParam<soxr_drift::Case>
{};

}  // namespace

TEST_P(SoxrStretchBufferDrift, HoldsTheTargetWhileTheSenderDrifts)
{
    const soxr_drift::Case c = GetParam();
    const soxr_drift::Result r = soxr_drift::Run(c);
    EXPECT_EQ(r.failedPushes, 0u);
    EXPECT_EQ(r.failedPulls, 0u);
    // At 200 ppm the fill wanders further while the rate meter's first measurements settle: about 3 ms
    // at 20 s, still without a failure in a 9-ms ring.
    EXPECT_LE(r.worstOffTargetMs, std::fabs(c.ppm) > 100 ? 3.5 : 2.5);
    // The ratio follows the sender within 1 ppm once the rate meter has seen a long run.
    if (c.seconds >= 300) {
        const double tolerancePpm = c.seconds >= 1800 ? 1.0 : 3.0;
        EXPECT_LE(std::fabs(r.RatioErrorPpm()), tolerancePpm) << "ratio " << r.finalRatio;
    }
    RecordProperty("worst_off_target_ms", std::to_string(r.worstOffTargetMs));
    RecordProperty("ratio_error_ppm", std::to_string(r.RatioErrorPpm()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SoxrStretchBufferDrift, testing::ValuesIn(DriftCases()),
                         [](const testing::TestParamInfo<soxr_drift::Case>& info) {
                             return info.param.Name();
                         });

// A 997 Hz sine sent 100 ppm fast comes out at our rate: no block dropped or repeated (the phase of the
// ideally resampled sine stays continuous) and a clean THD+N. The resampler alone at the true ratio
// reaches -115 dB (Bez6) and -124 dB (soxr); the ratio control's once-a-second steps (up to 17 ppm when
// the fill crosses 1 ms off target) add sidebands at about -100 dB, so the bound is -90 dB, far above
// what a single lost or repeated sample would give.
TEST(SoxrStretchBufferSine, ComesOutResampledWithoutGapsOrRepeats)
{
    const double pi = 3.14159265358979323846;
    const double ppm = 100.0;
    const double f = 997.0 / soxr_drift::kRate;
    const auto sine = [&](std::uint64_t n) {
        return float(0.5 * std::sin(2 * pi * std::fmod(f * double(n), 1.0)));
    };
    const double outCycles = f * (1.0 + ppm * 1e-6);
    const double seconds = kSanitized ? 25 : 40;
    const std::uint64_t skip = 20 * soxr_drift::kRate;

    for (auto type : {dsp::AudioResamplerType::Bez6, dsp::AudioResamplerType::Soxr}) {
        // The resampler alone at the true ratio.
        auto direct = dsp::CreateAudioResamplerDirect(type);
        ASSERT_TRUE(direct->Start(1.1, 1.0, 1, true, 0));
        direct->SetIoRatio(1.0 + ppm * 1e-6, 0);
        std::vector<float> reference;
        std::vector<float> in(48);
        std::vector<float> out(200);
        for (std::uint64_t n = 0; reference.size() < seconds * soxr_drift::kRate;) {
            for (auto& x : in) {
                x = sine(n++);
            }
            unsigned long used = 0;
            unsigned long made = 0;
            direct->Process(in.data(), 48, &used, out.data(), 200, &made);
            reference.insert(reference.end(), out.begin(), out.begin() + made);
        }
        reference.erase(reference.begin(), reference.begin() + skip);
        const double own = soxr_drift::ThdNDb(reference, outCycles);

        for (bool onPull : {false, true}) {
            soxr_drift::Case c;
            c.onPull = onPull;
            c.type = type;
            c.ppm = ppm;
            c.seconds = seconds;
            std::vector<float> output;
            const auto r = soxr_drift::Run(c, sine, [&](const float* block, unsigned frames, double) {
                output.insert(output.end(), block, block + frames);  // channel 0
            });
            ASSERT_EQ(r.failedPulls + r.failedPushes, 0u);
            output.erase(output.begin(), output.begin() + skip);
            const auto fit = soxr_drift::FitSine(output, outCycles, skip);
            // One missing or repeated millisecond moves the phase by 2 pi x 0.0029.
            EXPECT_LT(fit.largestPhaseStep, 0.006) << c.Name();
            const double thdN = soxr_drift::ThdNDb(output, outCycles);
            EXPECT_LE(thdN, -90.0) << c.Name() << ": resampler alone " << own;
            EXPECT_LE(own, -110.0);
            RecordProperty(c.Name() + "_thdn_db", std::to_string(thdN));
            RecordProperty(c.Name() + "_own_thdn_db", std::to_string(own));
            RecordProperty(c.Name() + "_fit_residual_db", std::to_string(fit.residualDb));
        }
    }
}
