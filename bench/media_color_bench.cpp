// A 1920x1080 BGR frame converted to YUYV by the BT.601 converter, beside a plain scalar loop doing the
// same fixed-point arithmetic on the same coefficients. Counters: frames per second of each and the time
// ratio (ours / reference).
#include "media/buffers/color_space_conversion.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Converts one synthetic frame with both the library converter and a scalar loop, then compares
// the two outputs byte for byte before reporting frame rates. The loop borrows its coefficients
// and luma offset from the converter, so a mismatch points to the arithmetic or byte order, not to
// differing constants.
constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;

std::vector<uint8_t> MakeBgrFrame(int bytesPerPixel)
{
    std::vector<uint8_t> frame(std::size_t{kWidth} * kHeight * bytesPerPixel);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The i / 4093 term shifts the pattern by one every 4093 bytes, so it does not simply
        // repeat every 256: byte 4093 is (28651 + 1) & 0xFF = 236.
        frame[i] = static_cast<uint8_t>((i * 7 + i / 4093) & 0xFF);
    }
    return frame;
}

uint8_t Clamp(int32_t v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Works on pixel pairs, so pixels must be even or the last step reads and writes beyond the end.
// With bpp 4 the fourth byte is skipped.
void ReferenceBgrToYuyv(const int32_t* d, int32_t offset, uint8_t* dst, const uint8_t* src,
                        std::size_t pixels, int bpp)
{
    for (std::size_t i = 0; i < pixels; i += 2) {
        const uint8_t* p = src + i * bpp;
        const int32_t b0 = p[0], g0 = p[1], r0 = p[2];
        const int32_t b1 = p[bpp], g1 = p[bpp + 1], r1 = p[bpp + 2];
        // Both pixels share one chroma pair taken from their average, with halves rounded up: 10
        // and 13 give 24 >> 1 = 12.
        const int32_t ra = (r0 + r1 + 1) >> 1, ga = (g0 + g1 + 1) >> 1, ba = (b0 + b1 + 1) >> 1;
        uint8_t* o = dst + i * 2;
        // Adding 32768, half of 65536, makes the shift round to nearest: 98304 (1.5) becomes
        // 131072 >> 16 = 2.
        o[0] = Clamp(((d[0] * r0 + d[1] * g0 + d[2] * b0 + 32768) >> 16) + offset);
        o[1] = Clamp(((d[3] * ra + d[4] * ga + d[5] * ba + 32768) >> 16) + 128);
        o[2] = Clamp(((d[0] * r1 + d[1] * g1 + d[2] * b1 + 32768) >> 16) + offset);
        o[3] = Clamp(((d[6] * ra + d[7] * ga + d[8] * ba + 32768) >> 16) + 128);
    }
}

void BM_BgrFrameToYuyv(benchmark::State& state)
{
    const int bpp = static_cast<int>(state.range(0));
    // The BT.601 luma weights of red and blue; green takes the remaining 0.587.
    const image::ColorSpaceConverter converter(0.299, 0.114, false);
    const std::vector<uint8_t> frame = MakeBgrFrame(bpp);
    std::vector<uint8_t> ours(std::size_t{kWidth} * kHeight * 2);
    std::vector<uint8_t> reference(ours.size());
    const int32_t* d = converter.GetDirectCoefficients().data();
    RunSideBySide(
        state, 1,
        [&] {
            // Row by row, as a frame with line padding would be converted.
            for (unsigned y = 0; y < kHeight; ++y) {
                // The even width keeps pixel pairs within a row, so these separate rows match the
                // reference's single run over the frame.
                converter.BGR2YUYV(ours.data() + std::size_t{y} * kWidth * 2,
                                   frame.data() + std::size_t{y} * kWidth * bpp, kWidth, bpp);
            }
            benchmark::DoNotOptimize(ours.data());
            benchmark::ClobberMemory();
        },
        [&] {
            ReferenceBgrToYuyv(d, converter.GetLumaOffset(), reference.data(), frame.data(),
                               std::size_t{kWidth} * kHeight, bpp);
            benchmark::DoNotOptimize(reference.data());
            benchmark::ClobberMemory();
        });
    if (ours != reference) {
        state.SkipWithError("the converter and the reference disagree");
        return;
    }
    const double oursNs = state.counters["ours_ns"];
    const double refNs = state.counters["ref_ns"];
    // One call converts one frame, so 4,000,000 ns gives 250 frames per second.
    state.counters["ours_fps"] = oursNs > 0 ? 1e9 / oursNs : 0;
    state.counters["ref_fps"] = refNs > 0 ? 1e9 / refNs : 0;
}
BENCHMARK(BM_BgrFrameToYuyv)->ArgName("bpp")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
