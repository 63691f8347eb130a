// src/dsp/convert/convert_kernels_runs.cpp
// The contiguous runs of every type pair, both NaN rules.
#include "dsp/convert/convert_kernels_impl.h"

namespace dsp::kernels {

// Emits the code for converting a contiguous run of samples, with each pair compiled under both
// NaN rules because the rule is a template argument, while ConvertRunOnPath takes its Simd path at
// run time.
#define INSTANTIATE(D, S)                                                                                    \
    template void ConvertRun<D, S, NanRule::Contiguous>(D*, const S*, std::size_t) noexcept;                 \
    template void ConvertRun<D, S, NanRule::Strided>(D*, const S*, std::size_t) noexcept;                    \
    template void ConvertRunOnPath<D, S, NanRule::Contiguous>(Simd, D*, const S*, std::size_t) noexcept;     \
    template void ConvertRunOnPath<D, S, NanRule::Strided>(Simd, D*, const S*, std::size_t) noexcept;
QUILLON_DSP_EACH_PAIR(INSTANTIATE)
#undef INSTANTIATE

}  // namespace dsp::kernels
