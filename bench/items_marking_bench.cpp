// A marking's gains over one 10 ms block of 48 kHz stereo float inside a fade-in, with a 10-point gain
// envelope, beside one AudioBuffer::ApplyGain pass over the same block in the same iterations. Each active
// step of the marking is one pass over its frame range, so the ratio should stay near the passes counter.
#include "allocation_counter.h"
#include "items/media_elem_marking.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>
#include <xmmintrin.h>

namespace {

using media::SampleCounter;

constexpr unsigned kRate = 48000;
constexpr SampleCounter kFrames = 480;  // 10 ms
constexpr double kBlockStart = 1.1;     // seconds into the file, inside the fade-in

// Roll-in 1 s, fade-in 0.5 s from -30 dB, a common gain, and ten envelope points: either spread over
// seconds (one segment touches the block) or packed into the block (every segment does).
std::shared_ptr<media::MediaElemMarking> Marking(bool packed)
{
    auto marking = std::make_shared<media::MediaElemMarking>();
    marking->SetSourceDuration(10.0);
    marking->SetRollIn(1.0);
    marking->SetFadeIn(0.5);
    marking->SetFadesLeastGainDB(-30.0);
    marking->SetCommonGainDB(-3.0);
    auto list = std::make_shared<media::RubberGainList>();
    for (int i = 0; i < 10; ++i) {
        const double position = packed ? kBlockStart + 0.001 * i : 0.5 * i;
        list->AddPoint(position, i % 2 ? 0.9 : 0.6, media::FadeType::DBLinear);
    }
    marking->SetRubberGainList(list);
    return marking;
}

void BM_ApplyFadesRubberGain(benchmark::State& state)
{
    // Repeated gains drive the samples towards zero: keep subnormals from slowing both sides.
    _mm_setcsr(_mm_getcsr() | 0x8040);
    const bool packed = state.range(0) != 0;
    const auto marking = Marking(packed);
    auto block = media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM32Float, kRate, 2),
                                              kFrames);
    const std::vector<float> noise(kFrames * 2, 0.25f);
    block->PutAudioToBuffer(noise.data(), kFrames, 2, false, 0, 0, kFrames);
    block->SetAudioPositionCounter(SampleCounter(kBlockStart * kRate));

    marking->ApplyFadesRubberGain(*block);  // warm-up
    long allocations = 0;
    RunSideBySideMedians(
        state,
        [&] {
            const long before = t_allocations;
            marking->ApplyFadesRubberGain(*block);
            allocations += t_allocations - before;
            benchmark::ClobberMemory();
        },
        [&] {
            block->ApplyGain(0.999, 0, kFrames);
            benchmark::ClobberMemory();
        });
    // Common gain and fade-in over the whole block, then the envelope: spread, the one segment around the
    // block; packed, the nine segments inside it and the hold after the last point, a tenth of it each.
    state.counters["passes"] = packed ? 2 + 10 : 3;
    state.counters["allocs"] = static_cast<double>(allocations);
    if (allocations != 0) {
        state.SkipWithError("the marking allocated while applying its gains");
    }
}

BENCHMARK(BM_ApplyFadesRubberGain)->ArgName("packed")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
