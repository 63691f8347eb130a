// The hand-written vector bodies behind the contiguous runs, taken one path at a time (the routines
// pick one path per processor), against the scalar rules byte for byte: all 36 pairs, both NaN rules,
// lengths around the vector widths, sources allocated to the exact byte so that a sanitizer sees any
// read past the end, and guard samples after the destination.
#include "dsp/convert_kernels.h"
#include "dsp/element_conversion.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace dsptest;
using dsp::NanRule;

namespace {

constexpr std::size_t kGuard = 4;
constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49, 100, 1001};

enum class Path
{
    Baseline,  // SSE2 bodies, then the scalar loop
    Avx2,      // AVX2 bodies, then the loop the compiler vectorises for AVX2
    Avx512,    // AVX-512 bodies of the 24-bit pairs, then the AVX2 path
    Dispatch,  // what ConvertRun picks on this processor
};

template <class D, class S, NanRule Nan> void Run(Path path, D* dst, const S* src, std::size_t count)
{
    switch (path) {
    case Path::Baseline:
        for (std::size_t i = dsp::kernels::ConvertBody<Nan>(dst, src, count); i < count; ++i) {
            dst[i] = dsp::ConvertSample<D, S, Nan>(src[i]);
        }
        return;
    case Path::Avx2:
#if defined(QUILLON_DSP_AVX2)
        dsp::kernels::ConvertLoopAvx2<D, S, Nan>(dst, src, count);
#endif
        return;
    case Path::Avx512:
#if defined(QUILLON_DSP_AVX2)
        dsp::kernels::ConvertLoopAvx512<D, S, Nan>(dst, src, count);
#endif
        return;
    case Path::Dispatch:
        dsp::kernels::ConvertRun<D, S, Nan>(dst, src, count);
        return;
    }
}

template <NanRule Nan> void ExpectPathMatchesScalarRules(Path path, std::mt19937& rng)
{
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        for (const std::size_t count : kLengths) {
            const Bytes src = RandomSamples(FormatOf<S>(), count, rng);
            const Bytes init = RandomSamples(FormatOf<D>(), count + kGuard, rng);
            // a heap block of exactly the source's bytes
            const auto exact = std::make_unique<std::uint8_t[]>(src.size() + 1);
            std::copy(src.begin(), src.end(), exact.get());
            const auto* s = reinterpret_cast<const S*>(exact.get());
            Bytes want = init, got = init;
            for (std::size_t i = 0; i < count; ++i) {
                reinterpret_cast<D*>(want.data())[i] = dsp::ConvertSample<D, S, Nan>(s[i]);
            }
            Run<D, S, Nan>(path, reinterpret_cast<D*>(got.data()), s, count);
            EXPECT_TRUE(got == want) << Name(FormatOf<D>()) << "<-" << Name(FormatOf<S>()) << " count "
                                     << count << " path " << static_cast<int>(path) << " nan rule "
                                     << static_cast<int>(Nan);
        }
    });
}

}  // namespace

TEST(ConvertKernels, EveryPathGivesTheScalarResultsForBothNanRules)
{
    std::mt19937 rng(88);
    std::vector<Path> paths = {Path::Baseline, Path::Dispatch};
#if defined(QUILLON_DSP_AVX2)
    if (dsp::kernels::HasAvx2()) {
        paths.push_back(Path::Avx2);
    }
    if (dsp::kernels::HasAvx512Vbmi()) {
        paths.push_back(Path::Avx512);
    }
#endif
    for (const Path path : paths) {
        ExpectPathMatchesScalarRules<NanRule::Contiguous>(path, rng);
        ExpectPathMatchesScalarRules<NanRule::Strided>(path, rng);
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
    const int want[] = {8388607, -8388608, 4194304, -4194304, 8388607, -8388608, 1,        -1,
                        8388607, -8388608, 0,       0,        0,       8388607,  -8388608, 2097152};
    std::vector<dsp::Sample24> packed(src.size());
    dsp::kernels::ConvertRun(packed.data(), src.data(), src.size());
    std::vector<float> back(src.size());
    dsp::kernels::ConvertRun(back.data(), packed.data(), packed.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        EXPECT_EQ(packed[i].ToInt(), want[i]) << i;
        EXPECT_EQ(back[i], static_cast<float>(want[i]) / 8388608.0f) << i;
    }
}

// The one-pass layout kernels between runs and frames of another type, against the scalar rules: each
// vector width this processor has, each pair and channel count they take (wide frames in groups), frame
// counts around their widths of eight and sixteen and their tile, both NaN rules, exact-size sources
// and guard samples after the destination.
namespace {

using dsp::kernels::Simd;

bool HasOnePassKernels(Simd widest)
{
#if defined(QUILLON_DSP_AVX2)
    return widest != Simd::Scalar && dsp::kernels::HasAvx2();
#else
    (void)widest;
    return false;
#endif
}

template <class D, class S, NanRule Nan>
void ExpectOnePassLayoutsMatchScalarRules(Simd widest, std::mt19937& rng)
{
    // wide frames: around the widths of eight and sixteen and the tile of 64 frames, fewer lengths for time
    constexpr std::size_t kWideLengths[] = {0, 7, 8, 9, 16, 17, 63, 64, 65, 129, 200};
    for (const std::size_t ch : {2u, 4u, 8u, 16u, 24u, 32u}) {
        const auto lengths = ch <= 8
                                 ? std::vector<std::size_t>(std::begin(kLengths), std::end(kLengths))
                                 : std::vector<std::size_t>(std::begin(kWideLengths), std::end(kWideLengths));
        for (const std::size_t frames : lengths) {
            const std::string what = Name(FormatOf<D>()) + "<-" + Name(FormatOf<S>()) + " ch " +
                                     std::to_string(ch) + " frames " + std::to_string(frames) + " nan rule " +
                                     std::to_string(static_cast<int>(Nan)) + " widest " +
                                     std::to_string(static_cast<int>(widest));
            // runs into frames
            {
                const Bytes planes = RandomSamples(FormatOf<S>(), ch * frames, rng);
                std::vector<std::unique_ptr<S[]>> exact;
                std::vector<const S*> runs;
                for (std::size_t c = 0; c < ch; ++c) {
                    exact.push_back(std::make_unique<S[]>(frames));
                    if (frames != 0) {
                        std::memcpy(exact.back().get(), planes.data() + c * frames * sizeof(S),
                                    frames * sizeof(S));
                    }
                    runs.push_back(exact.back().get());
                }
                const Bytes init = RandomSamples(FormatOf<D>(), ch * frames + kGuard, rng);
                std::vector<D> want(ch * frames + kGuard);
                std::memcpy(want.data(), init.data(), init.size());
                std::vector<D> got = want;
                for (std::size_t f = 0; f < frames; ++f) {
                    for (std::size_t c = 0; c < ch; ++c) {
                        want[f * ch + c] = dsp::ConvertSample<D, S, Nan>(runs[c][f]);
                    }
                }
                const bool done = dsp::kernels::InterleaveInRegisters<D, S, Nan>(got.data(), runs.data(), ch,
                                                                                 frames, widest);
                const bool expected =
                    dsp::kernels::kInterleavesInRegisters<D, S> && HasOnePassKernels(widest) && frames >= 8;
                EXPECT_EQ(done, expected) << what;
                EXPECT_TRUE(!done || std::memcmp(got.data(), want.data(), want.size() * sizeof(D)) == 0)
                    << "frames from runs, " << what;
            }
            // frames into runs
            {
                const Bytes src = RandomSamples(FormatOf<S>(), ch * frames, rng);
                const auto exact = std::make_unique<S[]>(ch * frames);
                if (!src.empty()) {
                    std::memcpy(exact.get(), src.data(), src.size());
                }
                std::vector<Bytes> want;
                for (std::size_t c = 0; c < ch; ++c) {
                    want.push_back(RandomSamples(FormatOf<D>(), frames + kGuard, rng));
                }
                std::vector<Bytes> got = want;
                std::vector<D*> runs;
                for (std::size_t c = 0; c < ch; ++c) {
                    runs.push_back(reinterpret_cast<D*>(got[c].data()));
                    for (std::size_t f = 0; f < frames; ++f) {
                        reinterpret_cast<D*>(want[c].data())[f] =
                            dsp::ConvertSample<D, S, Nan>(exact[f * ch + c]);
                    }
                }
                const bool done = dsp::kernels::DeinterleaveInRegisters<D, S, Nan>(runs.data(), exact.get(),
                                                                                   ch, frames, widest);
                const bool expected =
                    dsp::kernels::kDeinterleavesInRegisters<D, S> && HasOnePassKernels(widest) && frames >= 8;
                EXPECT_EQ(done, expected) << what;
                EXPECT_TRUE(!done || got == want) << "runs from frames, " << what;
            }
        }
    }
}

template <class D, class S> void ExpectOnePassPairMatchesScalarRules(std::mt19937& rng)
{
    std::vector<Simd> widths = {Simd::Scalar};
#if defined(QUILLON_DSP_AVX2)
    if (dsp::kernels::HasAvx2()) {
        widths.push_back(Simd::Avx2);
    }
    if (dsp::kernels::HasAvx512Vbmi()) {
        widths.push_back(Simd::Avx512);
    }
#endif
    for (const Simd widest : widths) {
        ExpectOnePassLayoutsMatchScalarRules<D, S, NanRule::Contiguous>(widest, rng);
        ExpectOnePassLayoutsMatchScalarRules<D, S, NanRule::Strided>(widest, rng);
    }
}

}  // namespace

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
