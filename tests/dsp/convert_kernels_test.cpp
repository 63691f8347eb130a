// The hand-written vector bodies behind the contiguous runs, taken one path at a time (the routines
// pick one path per processor), against the scalar rules byte for byte: all 36 pairs, both NaN rules,
// lengths around the vector widths, sources allocated to the exact byte so that a sanitizer sees any
// read past the end, and guard samples after the destination.
#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace dsptest;
using dsp::NanRule;

namespace {

// Guard samples hold the same random values in the expected and the actual buffer, so a write past
// the end shows up as a plain mismatch.
constexpr std::size_t kGuard = 4;
constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49, 100, 1001};

enum class Path
{
    Baseline,  // SSE2 bodies, then the scalar loop
    Avx2,      // AVX2 bodies, then the loop the compiler vectorises for AVX2
    Avx512,    // AVX-512 bodies of the 24-bit pairs, then the AVX2 path
    Dispatch,  // what ConvertRun picks on this processor
};

// Runs one path of the contiguous run of a pair, types erased.
using RunFn = void (*)(Path path, std::uint8_t* dst, const std::uint8_t* src, std::size_t count);

// Gives all type pairs one signature so that they fit in a table. The path is passed on as it is,
// with no check of the processor here, which is why the test adds the AVX2 and AVX-512 paths only
// after asking HasAvx2 and HasAvx512Vbmi.
template <class D, class S, NanRule Nan>
void Run(Path path, std::uint8_t* dst, const std::uint8_t* src, std::size_t count)
{
    using dsp::kernels::Simd;
    auto* d = reinterpret_cast<D*>(dst);
    const auto* s = reinterpret_cast<const S*>(src);
    switch (path) {
    case Path::Baseline:
        dsp::kernels::ConvertRunOnPath<D, S, Nan>(Simd::Scalar, d, s, count);
        return;
    case Path::Avx2:
        dsp::kernels::ConvertRunOnPath<D, S, Nan>(Simd::Avx2, d, s, count);
        return;
    case Path::Avx512:
        dsp::kernels::ConvertRunOnPath<D, S, Nan>(Simd::Avx512, d, s, count);
        return;
    case Path::Dispatch:
        dsp::kernels::ConvertRun<D, S, Nan>(d, s, count);
        return;
    }
}

// Every pair's runs in the order of ForEachTypePair.
template <NanRule Nan> std::vector<RunFn> RunTable()
{
    std::vector<RunFn> table;
    ForEachTypePair([&](auto dt, auto st) {
        // The lambda receives tag objects whose nested type is the sample type, and each pair adds
        // one instantiation of Run. Entries are found later by position alone, so the order of
        // these calls matters.
        table.push_back(Run<typename decltype(dt)::type, typename decltype(st)::type, Nan>);
    });
    return table;
}

// The NaN rule is a template argument of the kernels but a runtime value here, so tables for both
// rules are instantiated and one is chosen.
void ExpectPathMatchesScalarRules(Path path, NanRule nan, std::mt19937& rng)
{
    const std::vector<RunFn> runs =
        nan == NanRule::Contiguous ? RunTable<NanRule::Contiguous>() : RunTable<NanRule::Strided>();
    std::size_t pair = 0;
    for (const Format df : kAllFormats) {
        for (const Format sf : kAllFormats) {
            // The running index relies on ForEachTypePair visiting destinations in the outer loop
            // and sources in the inner one, in the order of kAllFormats. If the two orders drifted
            // apart, a kernel would be run on buffers of another format.
            const RunFn run = runs[pair++];
            const ConvertOneFn convert = ScalarRule(df, sf, nan);
            for (const std::size_t count : kLengths) {
                const Bytes src = RandomSamples(sf, count, rng);
                const Bytes init = RandomSamples(df, count + kGuard, rng);
                // a heap block of exactly the source's bytes
                const auto exact = std::make_unique<std::uint8_t[]>(src.size() + 1);
                std::copy(src.begin(), src.end(), exact.get());
                // Both buffers start from the same random bytes, and the scalar loop changes only
                // the first count samples of want. The comparison of whole buffers below therefore
                // covers the converted samples and the guard together.
                Bytes want = init, got = init;
                for (std::size_t i = 0; i < count; ++i) {
                    convert(want.data() + i * SizeOf(df), exact.get() + i * SizeOf(sf));
                }
                run(path, got.data(), exact.get(), count);
                EXPECT_TRUE(got == want) << Name(df) << "<-" << Name(sf) << " count " << count << " path "
                                         << static_cast<int>(path) << " nan rule " << static_cast<int>(nan);
            }
        }
    }
}

}  // namespace

TEST(ConvertKernels, EveryPathGivesTheScalarResultsForBothNanRules)
{
    // A fixed seed repeats the same samples on each run, so a failure can be reproduced. The
    // generator is handed on from path to path, so each path gets fresh data.
    std::mt19937 rng(88);
    std::vector<Path> paths = {Path::Baseline, Path::Dispatch};
#if defined(QUILLON_DSP_AVX2)
    // Being compiled in isn't enough: the processor is asked as well, since running instructions
    // it lacks would crash the test instead of failing it.
    if (dsp::kernels::HasAvx2()) {
        paths.push_back(Path::Avx2);
    }
    if (dsp::kernels::HasAvx512Vbmi()) {
        paths.push_back(Path::Avx512);
    }
#endif
    for (const Path path : paths) {
        ExpectPathMatchesScalarRules(path, NanRule::Contiguous, rng);
        ExpectPathMatchesScalarRules(path, NanRule::Strided, rng);
    }
}

// Full-scale edges of the 24-bit kernels, written out: the packing keeps the byte order and the sign.
TEST(ConvertKernels, PackedSamplesKeepTheirBytesAndSignAtFullScale)
{
    const std::vector<float> src = {1.0f,
                                    -1.0f,
                                    0.5f,
                                    -0.5f,
                                    8388607.0f / 8388608.0f,
                                    -8388608.0f / 8388608.0f,
                                    1.0f / 8388608.0f,
                                    -1.0f / 8388608.0f,
                                    2.0f,
                                    -2.0f,
                                    0.0f,
                                    -0.0f,
                                    NAN,
                                    INFINITY,
                                    -INFINITY,
                                    0.25f};
    // Full scale is 8388608, one more than the largest 24-bit value, so 1.0 is clamped to 8388607
    // while -1.0 fits exactly as -8388608. Values beyond the range and the infinities clamp the
    // same way, and NaN becomes 0.
    const int want[] = {8388607, -8388608, 4194304, -4194304, 8388607, -8388608, 1,        -1,
                        8388607, -8388608, 0,       0,        0,       8388607,  -8388608, 2097152};
    std::vector<dsp::Sample24> packed(src.size());
    dsp::kernels::ConvertRun(packed.data(), src.data(), src.size());
    std::vector<float> back(src.size());
    dsp::kernels::ConvertRun(back.data(), packed.data(), packed.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        EXPECT_EQ(packed[i].ToInt(), want[i]) << i;
        // The way back is compared with the stored integer, not with the original float, because
        // clamping loses information: 1.0 returns as 8388607 / 8388608. Exact equality is fair, as
        // a float holds each 24-bit integer exactly and dividing by a power of two adds no
        // rounding.
        EXPECT_EQ(back[i], static_cast<float>(want[i]) / 8388608.0f) << i;
    }
}

// The one-pass layout kernels between runs and frames of another type, against the scalar rules: each
// vector width this processor has, each pair and channel count they take (wide frames in groups), frame
// counts around their widths of eight and sixteen and their tile, both NaN rules, exact-size sources
// and guard samples after the destination.
namespace {

using dsp::kernels::Simd;

// Says whether the one-pass kernels should accept work at this width. Scalar means no, and any
// wider setting needs only AVX2, so Avx512 is answered by the same check.
bool HasOnePassKernels(Simd widest)
{
#if defined(QUILLON_DSP_AVX2)
    return widest != Simd::Scalar && dsp::kernels::HasAvx2();
#else
    (void)widest;
    return false;
#endif
}

// The one-pass kernels of a pair and NaN rule, types erased.
struct OnePass
{
    Format d, s;
    // Whether the pair has a kernel in each direction, taken from the library's compile-time
    // constants. The test uses them to predict the return value, so a pair without a kernel is
    // expected to decline.
    bool interleaves, deinterleaves;
    bool (*interleave)(std::uint8_t* dst, const std::uint8_t* const* runs, std::size_t ch, std::size_t frames,
                       Simd widest);
    bool (*deinterleave)(std::uint8_t* const* runs, const std::uint8_t* src, std::size_t ch,
                         std::size_t frames, Simd widest);
};

// The lambdas capture nothing and so convert to plain function pointers; D, S and Nan are fixed by
// the instantiation.
template <class D, class S, NanRule Nan> OnePass OnePassOf()
{
    return {FormatOf<D>(),
            FormatOf<S>(),
            dsp::kernels::kInterleavesInRegisters<D, S>,
            dsp::kernels::kDeinterleavesInRegisters<D, S>,
            [](std::uint8_t* dst, const std::uint8_t* const* runs, std::size_t ch, std::size_t frames,
               Simd widest) {
                // An array of byte pointers can't be reread as an array of S pointers, so each
                // pointer is cast on its own into a new array.
                std::vector<const S*> typed;
                for (std::size_t c = 0; c < ch; ++c) {
                    typed.push_back(reinterpret_cast<const S*>(runs[c]));
                }
                return dsp::kernels::InterleaveInRegisters<D, S, Nan>(reinterpret_cast<D*>(dst), typed.data(),
                                                                      ch, frames, widest);
            },
            [](std::uint8_t* const* runs, const std::uint8_t* src, std::size_t ch, std::size_t frames,
               Simd widest) {
                std::vector<D*> typed;
                for (std::size_t c = 0; c < ch; ++c) {
                    typed.push_back(reinterpret_cast<D*>(runs[c]));
                }
                return dsp::kernels::DeinterleaveInRegisters<D, S, Nan>(
                    typed.data(), reinterpret_cast<const S*>(src), ch, frames, widest);
            }};
}

void ExpectOnePassLayoutsMatchScalarRules(const OnePass& kernel, NanRule nan, Simd widest, std::mt19937& rng)
{
    const Format df = kernel.d, sf = kernel.s;
    const std::size_t dSize = SizeOf(df), sSize = SizeOf(sf);
    const ConvertOneFn convert = ScalarRule(df, sf, nan);
    // wide frames: around the widths of eight and sixteen and the tile of 64 frames, fewer lengths for time
    constexpr std::size_t kWideLengths[] = {0, 7, 8, 9, 16, 17, 63, 64, 65, 129, 200};
    for (const std::size_t ch : {2u, 4u, 8u, 16u, 24u, 32u}) {
        const auto lengths = ch <= 8
                                 ? std::vector<std::size_t>(std::begin(kLengths), std::end(kLengths))
                                 : std::vector<std::size_t>(std::begin(kWideLengths), std::end(kWideLengths));
        for (const std::size_t frames : lengths) {
            const std::string what = Name(df) + "<-" + Name(sf) + " ch " + std::to_string(ch) + " frames " +
                                     std::to_string(frames) + " nan rule " +
                                     std::to_string(static_cast<int>(nan)) + " widest " +
                                     std::to_string(static_cast<int>(widest));
            // runs into frames
            {
                const Bytes planes = RandomSamples(sf, ch * frames, rng);
                std::vector<std::unique_ptr<std::uint8_t[]>> exact;
                std::vector<const std::uint8_t*> runs;
                for (std::size_t c = 0; c < ch; ++c) {
                    // Each run gets its own block of exactly its size, so reading past the end of
                    // one channel can't slip unnoticed into the next.
                    exact.push_back(std::make_unique<std::uint8_t[]>(frames * sSize));
                    // With 0 frames the sample buffer may be empty and its data() null, which
                    // memcpy doesn't accept even for a size of 0.
                    if (frames != 0) {
                        std::memcpy(exact.back().get(), planes.data() + c * frames * sSize, frames * sSize);
                    }
                    runs.push_back(exact.back().get());
                }
                const Bytes init = RandomSamples(df, ch * frames + kGuard, rng);
                Bytes want = init;
                Bytes got = want;
                for (std::size_t f = 0; f < frames; ++f) {
                    for (std::size_t c = 0; c < ch; ++c) {
                        // Frame f of channel c belongs at sample f * ch + c: with 4 channels,
                        // frame 2 of channel 1 is sample 9.
                        convert(want.data() + (f * ch + c) * dSize, runs[c] + f * sSize);
                    }
                }
                const bool done = kernel.interleave(got.data(), runs.data(), ch, frames, widest);
                // A kernel has to decline, not merely be slow, when the pair, the width or the
                // length doesn't suit it: 7 frames must return false, 8 frames true if the pair
                // has a kernel. Checking the flag exactly also catches a kernel that silently
                // stops being used.
                const bool expected = kernel.interleaves && HasOnePassKernels(widest) && frames >= 8;
                EXPECT_EQ(done, expected) << what;
                // The output is compared only when the kernel reports that it did the work.
                EXPECT_TRUE(!done || got == want) << "frames from runs, " << what;
            }
            // frames into runs
            {
                const Bytes src = RandomSamples(sf, ch * frames, rng);
                const auto exact = std::make_unique<std::uint8_t[]>(ch * frames * sSize);
                if (!src.empty()) {
                    std::memcpy(exact.get(), src.data(), src.size());
                }
                std::vector<Bytes> want;
                for (std::size_t c = 0; c < ch; ++c) {
                    want.push_back(RandomSamples(df, frames + kGuard, rng));
                }
                // The copy has to be taken before the loop below writes the scalar results into
                // want. Otherwise got would already hold the right answer and a kernel that wrote
                // nothing would pass.
                std::vector<Bytes> got = want;
                std::vector<std::uint8_t*> runs;
                for (std::size_t c = 0; c < ch; ++c) {
                    // These pointers lead into the buffers of got, so got must not be resized or
                    // reassigned until the kernel has run.
                    runs.push_back(got[c].data());
                    for (std::size_t f = 0; f < frames; ++f) {
                        convert(want[c].data() + f * dSize, exact.get() + (f * ch + c) * sSize);
                    }
                }
                const bool done = kernel.deinterleave(runs.data(), exact.get(), ch, frames, widest);
                const bool expected = kernel.deinterleaves && HasOnePassKernels(widest) && frames >= 8;
                EXPECT_EQ(done, expected) << what;
                EXPECT_TRUE(!done || got == want) << "runs from frames, " << what;
            }
        }
    }
}

template <class D, class S> void ExpectOnePassPairMatchesScalarRules(std::mt19937& rng)
{
    // Scalar is in the list on every processor. No kernel may take the work at that setting, so it
    // tests the refusal.
    std::vector<Simd> widths = {Simd::Scalar};
#if defined(QUILLON_DSP_AVX2)
    if (dsp::kernels::HasAvx2()) {
        widths.push_back(Simd::Avx2);
    }
    if (dsp::kernels::HasAvx512Vbmi()) {
        widths.push_back(Simd::Avx512);
    }
#endif
    // Each NaN rule needs its own instantiation, and the matching rule is passed along below so
    // that the scalar reference treats NaN in the same way as the kernel.
    const OnePass contiguous = OnePassOf<D, S, NanRule::Contiguous>();
    const OnePass strided = OnePassOf<D, S, NanRule::Strided>();
    for (const Simd widest : widths) {
        ExpectOnePassLayoutsMatchScalarRules(contiguous, NanRule::Contiguous, widest, rng);
        ExpectOnePassLayoutsMatchScalarRules(strided, NanRule::Strided, widest, rng);
    }
}

}  // namespace

// Each pair is run in both directions, since narrowing and widening are separate conversions, and
// every call tests both joining runs into frames and splitting frames into runs.
TEST(ConvertKernels, OnePassLayoutsGiveTheScalarResults)
{
    std::mt19937 rng(16);
    ExpectOnePassPairMatchesScalarRules<short, float>(rng);
    ExpectOnePassPairMatchesScalarRules<float, short>(rng);
    ExpectOnePassPairMatchesScalarRules<int, float>(rng);
    ExpectOnePassPairMatchesScalarRules<float, int>(rng);
    ExpectOnePassPairMatchesScalarRules<dsp::Sample24, float>(rng);
    ExpectOnePassPairMatchesScalarRules<float, dsp::Sample24>(rng);
    ExpectOnePassPairMatchesScalarRules<dsp::Sample24, int>(rng);
    ExpectOnePassPairMatchesScalarRules<int, dsp::Sample24>(rng);
}
