/*
 * Runs the direct resampler over seven interpolation engines with one typed fixture, then checks
 * its start-up rules and its factory. The fixture holds a started stereo resampler, a noise signal
 * and the 4x oversampled form of that signal, from which the expected output is taken. Process may
 * take fewer input frames and make fewer output frames than offered, so the tests advance by the
 * counts it reports. The ratio is input frames per output frame; at 1.0 the resampler settles into
 * a bypass that repeats its input after a fixed lag. The tests follow it into and out of that
 * bypass and through gradual ratio changes.
 */
#include "dsp/resample/direct_resampler.h"
#include "dsp/resample/direct_resampler_t.h"
#include "dsp/resample/oversampler.h"
#include "dsp/resample/soxr_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr unsigned Channels = 2;

// Deterministic noise in [-1, 1), interleaved.
std::vector<float> Noise(std::size_t frames, std::uint32_t seed = 12345)
{
    std::vector<float> v(frames * Channels);
    std::uint32_t s = seed;
    for (float& x : v) {
        // The unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same
        // sequence everywhere.
        s = s * 1664525u + 1013904223u;
        // Reading the state as signed and dividing by 2^31 maps 0x80000000 to -1.0 and 0 to 0.0.
        x = static_cast<float>(static_cast<std::int32_t>(s) / 2147483648.0);
    }
    return v;
}

template <class Engine> class DirectResampler : public ::testing::Test
{
protected:
    // The number of input frames by which output trails input in bypass: after 2000 frames in,
    // 2000 - Lag have come out.
    static constexpr std::size_t Lag = Engine::W - Engine::D;
    // Set for the engine whose pass-through output comes from the oversampler. It makes Through
    // read x4 instead of x and turns off the whole-block check in Feed.
    static constexpr bool Oversampled = Engine::BlockBypassDisabled;
    // This engine gives the input at fraction 0 only approximately, so its first frame is compared
    // with a tolerance instead of exactly.
    static constexpr bool Fitted = std::is_same_v<Engine, dsp::AudioResamplerEngineChb<4u, 4u>>;

    dsp::AudioResamplerT<Engine> r;
    // Must be declared before x4, because members are initialised in order and x4 is computed from
    // it.
    std::vector<float> x = Noise(3000);
    // Bez3f passes its oversampler's output: phase k of every input frame, per channel.
    std::vector<float> x4 = Oversample(x);

    // GoogleTest builds a new fixture for each test, so every test begins with a newly started
    // resampler.
    void SetUp() override { ASSERT_TRUE(r.Start(48000, 48000, Channels, true, 0)); }

    static std::vector<float> Oversample(const std::vector<float>& in)
    {
        const std::size_t frames = in.size() / Channels;
        std::vector<float> out(4 * in.size());
        for (unsigned c = 0; c < Channels; ++c) {
            // One oversampler runs through all the frames of a channel, and each channel gets its
            // own, so no state passes between channels.
            dsp::ResamplerX4 x4;
            for (std::size_t f = 0; f < frames; ++f) {
                double o[4];
                x4.DoOneSampleStep(o, in[f * Channels + c]);
                for (int k = 0; k < 4; ++k) {
                    // Phases are stored as consecutive frames: frame 2, phase 1, channel 1 goes to
                    // (4 * 2 + 1) * 2 + 1 = 19.
                    out[(4 * f + k) * Channels + c] = static_cast<float>(o[k]);
                }
            }
        }
        return out;
    }

    // What a pass-through output frame n holds: the input frame n, or for Bez3f the oversampler's
    // phase `phase` of it.
    float Through(std::size_t n, unsigned c, unsigned phase = 0) const
    {
        return Oversampled ? x4[(4 * n + phase) * Channels + c] : x[n * Channels + c];
    }

    // Feeds x in calls of the given sizes (repeating the last), with as much output room as input.
    std::vector<float> Feed(const std::vector<std::size_t>& pattern, std::size_t frames,
                            std::size_t* inputUsed = nullptr)
    {
        std::vector<float> out;
        // Reading begins at the first frame of x on each call of Feed, so the resampler must have
        // been restarted just before for the output to line up with x.
        std::size_t in = 0;
        for (std::size_t i = 0; in < frames; ++i) {
            // The index stops at the last entry and the size at the frames left: pattern {3, 1, 2}
            // over 7 frames gives calls of 3, 1, 2 and 1 if each takes all its input.
            const std::size_t n = std::min(pattern[std::min(i, pattern.size() - 1)], frames - in);
            std::vector<float> buf(n * Channels);
            // Taken before the call, because Process may enter bypass part-way, and then the rule
            // for whole blocks below doesn't hold yet.
            const bool bypassBefore = r.InBypass();
            // Starting at 99 makes it likely that a count Process failed to set shows up as a
            // wrong total.
            unsigned long used = 99;
            unsigned long made = 99;
            EXPECT_TRUE(r.Process(&x[in * Channels], n, &used, buf.data(), n, &made));
            // A call that is already in bypass and brings at least 2 * W frames must take and
            // return them all.
            if (bypassBefore && !Oversampled && n >= 2 * Engine::W) {
                EXPECT_EQ(used, n);
                EXPECT_EQ(made, n);
            }
            out.insert(out.end(), buf.begin(), buf.begin() + made * Channels);
            in += used;
            // Without this exit a call that takes no input would repeat for ever, since only used
            // moves the position forward.
            if (used == 0) {
                break;
            }
        }
        if (inputUsed != nullptr) {
            *inputUsed = in;
        }
        return out;
    }
};

using Engines = ::testing::Types<dsp::AudioResamplerEngineLin, dsp::AudioResamplerEngineBez2,
                                 dsp::AudioResamplerEngineBez3, dsp::AudioResamplerEngineChb<4u, 4u>,
                                 dsp::AudioResamplerEngineBez3f, dsp::AudioResamplerEngineBez6,
                                 dsp::AudioResamplerEngineLg6>;
// Each TYPED_TEST below is run once for every engine in the list.
TYPED_TEST_SUITE(DirectResampler, Engines);

TYPED_TEST(DirectResampler, PassesInputBitExactAfterItsLagWhateverTheCallSizes)
{
    const std::vector<std::vector<std::size_t>> patterns = {{1}, {3, 1, 2}, {64}, {5, 40, 1, 200, 11, 4}};
    for (const auto& pattern : patterns) {
        // A new Start for each pattern brings back the lag, so all patterns are measured from the
        // same state.
        ASSERT_TRUE(this->r.Start(48000, 48000, Channels, true, 0));
        std::size_t used = 0;
        const std::vector<float> out = this->Feed(pattern, 2000, &used);
        ASSERT_EQ(used, 2000u);
        ASSERT_EQ(out.size(), (2000 - this->Lag) * Channels) << "pattern starting " << pattern[0];
        EXPECT_TRUE(this->r.InBypass());
        EXPECT_EQ(this->r.Phase(), 1.0);
        for (unsigned c = 0; c < Channels; ++c) {
            // The first frame is the interpolation at fraction 0: no leading zeros.
            if (this->Fitted) {
                EXPECT_NEAR(out[c], this->x[c], 1e-5);
            } else {
                // Frame 0 is interpolated before bypass takes over. For the oversampling engine it
                // is phase 1 of the input frame, while the later frames are phase 0.
                EXPECT_EQ(out[c], this->Through(0, c, this->Oversampled ? 1 : 0));
            }
        }
        for (std::size_t n = 1; n < out.size() / Channels; ++n) {
            for (unsigned c = 0; c < Channels; ++c) {
                // From frame 1 on the comparison is exact for every engine, and it must not depend
                // on how the input was divided into calls.
                ASSERT_EQ(out[n * Channels + c], this->Through(n, c))
                    << "frame " << n << " pattern " << pattern[0];
            }
        }
    }
}

TYPED_TEST(DirectResampler, RatioTwoTakesTwoInputsPerOutputAndHalfGivesTwoOutputsPerInput)
{
    auto& r = this->r;
    // A ramp length of 0 applies the ratio at once.
    r.SetIoRatio(2.0, 0);
    std::vector<float> out(16 * Channels);
    std::size_t in = 0;
    for (int i = 0; i < 50; ++i) {
        unsigned long used = 0;
        unsigned long made = 0;
        // Room for one output frame makes each call stop after a single output, so used is the
        // input cost of that frame. The first call is exempt because it must also fill the
        // engine's history.
        r.Process(&this->x[in * Channels], 100, &used, out.data(), 1, &made);
        ASSERT_EQ(made, 1u);
        if (i > 0) {
            ASSERT_EQ(used, 2u) << i;
        }
        in += used;
    }
    r.SetIoRatio(0.5, 0);
    // Moves the stream to the new ratio before counting starts; both count pointers may be null.
    r.Process(&this->x[in * Channels], 1, nullptr, out.data(), 16, nullptr);
    for (int i = 0; i < 50; ++i) {
        unsigned long used = 0;
        unsigned long made = 0;
        r.Process(&this->x[(in + i) * Channels], 1, &used, out.data(), 16, &made);
        ASSERT_EQ(used, 1u);
        if (i > 0) {
            // A call ends with the input; the first may leave its second output to the next call.
            ASSERT_EQ(made, 2u) << i;
        }
    }
}

TYPED_TEST(DirectResampler, RampReachesTheRatioAfterItsLengthAndHoldsIt)
{
    // The cases run on one resampler, so each ramp starts where the last one ended: to 1.05, down
    // to 0.95, up to 1.5 and back to 1.0.
    const struct
    {
        double ratio;
        unsigned long frames;
    } cases[] = {{1.05, 100}, {0.95, 64}, {1.5, 7}, {1.0, 33}};
    std::vector<float> out(Channels);
    std::size_t in = 0;
    for (const auto& c : cases) {
        auto& r = this->r;
        const double from = r.Ratio();
        r.SetIoRatio(c.ratio, c.frames);
        // This holds for the last case too: a target of 1.0 doesn't bring bypass back while the
        // ramp is still running.
        EXPECT_FALSE(r.InBypass());
        unsigned long outputs = 0;
        // The cap on outputs ends the loop if the target is never reached exactly; the upper bound
        // checked afterwards then fails.
        while (r.Ratio() != c.ratio && outputs < 2 * c.frames) {
            unsigned long used = 0;
            unsigned long made = 0;
            // One output per call lets the ratio be checked after each step of the ramp.
            r.Process(&this->x[in * Channels], 10, &used, out.data(), 1, &made);
            in += used;
            outputs += made;
            if (r.Ratio() != c.ratio) {
                // Strictly between the two ratios while ramping.
                EXPECT_GT(std::abs(r.Ratio() - from), 0.0);
                EXPECT_LT(std::abs(r.Ratio() - from), std::abs(c.ratio - from));
            }
        }
        // Ramp length is counted in output frames. One extra output is allowed, so a ramp of 100
        // must end after 100 or 101.
        EXPECT_GE(outputs, c.frames) << c.ratio;
        EXPECT_LE(outputs, c.frames + 1) << c.ratio;
        for (int i = 0; i < 10; ++i) {
            unsigned long used = 0;
            r.Process(&this->x[in * Channels], 10, &used, out.data(), 1, nullptr);
            in += used;
            EXPECT_EQ(r.Ratio(), c.ratio);
        }
    }
}

TYPED_TEST(DirectResampler, LeavesBypassMidStreamWithoutGapOrRepeatedFrame)
{
    // The last call before the change takes the block path (history saved) or the frame path.
    for (const std::size_t lastCall : {std::size_t{16}, std::size_t{3}}) {
        auto& r = this->r;
        ASSERT_TRUE(r.Start(48000, 48000, Channels, true, 0));
        r.SetIoRatio(1.0, 0);  // Start keeps the ratio of the previous round
        std::size_t in = 0;
        std::vector<float> out = this->Feed({16}, 400, &in);
        ASSERT_TRUE(r.InBypass());
        std::vector<float> buf(lastCall * Channels);
        unsigned long used = 0;
        unsigned long made = 0;
        r.Process(&this->x[in * Channels], lastCall, &used, buf.data(), lastCall, &made);
        in += used;
        out.insert(out.end(), buf.begin(), buf.begin() + made * Channels);

        r.SetIoRatio(1.0001, 0);
        EXPECT_FALSE(r.InBypass());
        const std::size_t n0 = out.size() / Channels;
        // Output frame n0 is the next one due, and the input position is ahead of it by exactly
        // the lag. The frames between them are held only in the resampler's history, which must
        // survive the change of ratio.
        ASSERT_EQ(n0 + this->Lag, in);
        for (std::size_t k = 0; k < 6; ++k) {
            float y[Channels];
            r.Process(&this->x[in * Channels], 1, &used, y, 1, &made);
            ASSERT_EQ(made, 1u);
            ASSERT_EQ(used, 1u);
            in += used;
            for (unsigned c = 0; c < Channels; ++c) {
                // The position drifts by 0.0001 per output, so by k = 5 it is only 0.0005 past
                // input frame n0 + 5 and that frame still serves as the expected value.
                const float expected = this->Through(n0 + k, c, this->Oversampled ? 1 : 0);
                if (k == 0 && !this->Fitted) {
                    EXPECT_EQ(y[c], expected) << "call " << lastCall;
                } else {
                    // Fractions of 1e-4 per frame: a skipped or repeated frame would be far off.
                    EXPECT_NEAR(y[c], expected, 0.01) << "call " << lastCall << " frame " << k;
                }
            }
        }
    }
}

TYPED_TEST(DirectResampler, NoInputMakesNothingAndClearRestartsTheLag)
{
    auto& r = this->r;
    r.SetIoRatio(0.5, 0);
    std::vector<float> out(8 * Channels);
    unsigned long used = 0;
    unsigned long made = 0;
    r.Process(this->x.data(), 10, &used, out.data(), 8, &made);
    ASSERT_GT(made, 0u);
    // At ratio 0.5 one input gives two outputs, yet a call without input must make none, even with
    // room for 8. It still succeeds and sets both counts to 0.
    EXPECT_TRUE(r.Process(this->x.data(), 0, &used, out.data(), 8, &made));
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);

    r.Clear();
    // Clear returns the position to its starting value, so the history has to be filled again, but
    // it keeps the ratio that was set.
    EXPECT_EQ(r.Phase(), TypeParam::D + 2.0);
    EXPECT_EQ(r.Ratio(), 0.5);
}

TEST(DirectResamplerLifecycle, ProcessBeforeStartReportsNothingAndFails)
{
    dsp::AudioResamplerT<dsp::AudioResamplerEngineBez6> r;
    std::vector<float> in(8, 1.0f);
    std::vector<float> out(8, 5.0f);
    unsigned long used = 7;
    unsigned long made = 7;
    // The counts start at 7 to show that a failing call still resets them to 0, while the output
    // buffer keeps its 5.0.
    EXPECT_FALSE(r.Process(in.data(), 4, &used, out.data(), 4, &made));
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(out[0], 5.0f);

    EXPECT_FALSE(r.Start(48000, 48000, 2, false, 0));  // only variable rate is offered
    EXPECT_TRUE(r.Start(48000, 48000, 2, true, 0));
    // A refused Start also ends the session opened by the successful one before it, so the Process
    // call that follows fails.
    EXPECT_FALSE(r.Start(48000, 48000, 0, true, 0));
    EXPECT_FALSE(r.Process(in.data(), 4, &used, out.data(), 4, &made));
}

TEST(DirectResamplerLifecycle, IgnoresRatiosThatAreNotPositiveNumbers)
{
    dsp::AudioResamplerT<dsp::AudioResamplerEngineLin> r;
    ASSERT_TRUE(r.Start(48000, 48000, 1, true, 0));
    r.SetIoRatio(1.25, 0);
    for (const double bad :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // Both the immediate and the ramped form must ignore the value. A NaN or infinity that got
        // through would spoil the read position from then on.
        r.SetIoRatio(bad, 0);
        r.SetIoRatio(bad, 10);
        EXPECT_EQ(r.Ratio(), 1.25);
    }
}

TEST(DirectResamplerFactory, MapsTypesAndLegacyNumbers)
{
    using T = dsp::AudioResamplerType;
    // The tag is a null pointer that only carries the wanted type into the lambda and is never
    // dereferenced. The dynamic_cast then tests the class of the object that was really created.
    const auto isA = [](const std::unique_ptr<dsp::IAudioResamplerDirect>& p, auto* tag) {
        using Want = std::remove_pointer_t<decltype(tag)>;
        return p != nullptr && dynamic_cast<Want*>(p.get()) != nullptr;
    };
    using Lin = dsp::AudioResamplerT<dsp::AudioResamplerEngineLin>;
    using Bez2 = dsp::AudioResamplerT<dsp::AudioResamplerEngineBez2>;
    using Bez3 = dsp::AudioResamplerT<dsp::AudioResamplerEngineBez3>;
    using Chb44 = dsp::AudioResamplerT<dsp::AudioResamplerEngineChb<4u, 4u>>;
    using Bez3f = dsp::AudioResamplerT<dsp::AudioResamplerEngineBez3f>;
    using Bez6 = dsp::AudioResamplerT<dsp::AudioResamplerEngineBez6>;
    using Lg6 = dsp::AudioResamplerT<dsp::AudioResamplerEngineLg6>;
    using Soxr = dsp::AudioResamplerSoxr;

    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Lin), static_cast<Lin*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Bez2), static_cast<Bez2*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Bez3), static_cast<Bez3*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Chb44), static_cast<Chb44*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Bez3f), static_cast<Bez3f*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Bez6), static_cast<Bez6*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Lg6), static_cast<Lg6*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(T::Soxr), static_cast<Soxr*>(nullptr)));
    // Values outside the enumeration give a null pointer, so callers of this overload must check
    // the result.
    for (const int v : {-1, -2, 8, 100}) {
        EXPECT_EQ(dsp::CreateAudioResamplerDirect(static_cast<T>(v)), nullptr) << v;
    }

    // An unsigned long argument selects the overload for legacy numbers, whose values differ from
    // the enumeration: 1 means Bez3, 3 means Bez3f and 10 means Soxr.
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(1UL), static_cast<Bez3*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(3UL), static_cast<Bez3f*>(nullptr)));
    EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(10UL), static_cast<Soxr*>(nullptr)));
    // Unlike the enumeration overload, this one falls back to Bez6 for the other numbers tried,
    // including 0 and the largest unsigned long.
    for (const unsigned long v : {0UL, 2UL, 4UL, 7UL, 11UL, ~0UL}) {
        EXPECT_TRUE(isA(dsp::CreateAudioResamplerDirect(v), static_cast<Bez6*>(nullptr))) << v;
    }
}

}  // namespace
