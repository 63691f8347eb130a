// src/dsp/convert/convert_kernels_layout.cpp
// The layout changes of every type pair and the same-type transpositions.
#include "dsp/convert/convert_kernels_impl.h"

namespace dsp::kernels {

// Emits the compiled bodies of the stride-based layout kernels, so code that sees only their
// declarations can link to them. Kernels that change layout and sample type together are stamped
// out for each ordered pair D, S, destination type first. Transpositions keep the sample type and
// are stamped out per type.
#define INSTANTIATE_PAIR(D, S)                                                                               \
    template void Deinterleave<D, S>(D*, std::size_t, const S*, std::size_t, std::size_t,                    \
                                     std::size_t) noexcept;                                                  \
    template void Interleave<D, S>(D*, std::size_t, const S*, std::size_t, std::size_t, std::size_t) noexcept;
#define INSTANTIATE_TYPE(T)                                                                                  \
    template void TransposeToPlanes<T>(T*, std::size_t, const T*, std::size_t, std::size_t,                  \
                                       std::size_t) noexcept;                                                \
    template void TransposeToFrames<T>(T*, std::size_t, const T*, std::size_t, std::size_t,                  \
                                       std::size_t) noexcept;
// The list macro is handed the name of another macro, so INSTANTIATE_PAIR must stay defined until
// the list has expanded.
QUILLON_DSP_EACH_PAIR(INSTANTIATE_PAIR)
QUILLON_DSP_EACH_TYPE(INSTANTIATE_TYPE)
#undef INSTANTIATE_PAIR
#undef INSTANTIATE_TYPE

#if defined(QUILLON_DSP_AVX2)
template void FramesToRunsAvx2<int>(int* const*, std::size_t, const int*, std::size_t, std::size_t) noexcept;
// The runs arrive as a table of pointers, so they need not lie at a fixed stride from each other.
template void FramesToRunsAvx2<float>(float* const*, std::size_t, const float*, std::size_t,
                                      std::size_t) noexcept;
template void RunsToFramesAvx2<int>(int*, std::size_t, const int* const*, std::size_t, std::size_t) noexcept;
template void RunsToFramesAvx2<float>(float*, std::size_t, const float* const*, std::size_t,
                                      std::size_t) noexcept;
#endif

}  // namespace dsp::kernels
