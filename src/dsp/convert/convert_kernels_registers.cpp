// src/dsp/convert/convert_kernels_registers.cpp
// The one-pass layout kernels between runs and frames of another type, every pair and NaN rule (the
// pairs without such a kernel answer false).
#include "dsp/convert/convert_kernels_impl.h"

namespace dsp::kernels {

#define INSTANTIATE_RULE(D, S, Nan)                                                                          \
    template bool InterleaveInRegisters<D, S, Nan>(D*, const S* const*, std::size_t, std::size_t,            \
                                                   Simd) noexcept;                                           \
    template bool DeinterleaveInRegisters<D, S, Nan>(D* const*, const S*, std::size_t, std::size_t,          \
                                                     Simd) noexcept;
#define INSTANTIATE(D, S)                                                                                    \
    INSTANTIATE_RULE(D, S, NanRule::Contiguous)                                                              \
    INSTANTIATE_RULE(D, S, NanRule::Strided)
QUILLON_DSP_EACH_PAIR(INSTANTIATE)
#undef INSTANTIATE
#undef INSTANTIATE_RULE

}  // namespace dsp::kernels
