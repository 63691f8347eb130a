#pragma once

#include "dsp/sample_types.h"

#include <concepts>
#include <type_traits>

namespace dsp {

// The mixing families write floating-point destinations only.
template <class D>
concept MixDestination = std::same_as<D, float> || std::same_as<D, double>;

// Calls f(std::type_identity<D>{}) for the floating-point type (bits, isFloat) names, or returns
// `unsupported` (every integer type among the refused) without calling f.
template <class R, class F> constexpr R VisitMixDestination(unsigned bits, bool isFloat, R unsupported, F&& f)
{
    switch (GetSampleFormat(bits, isFloat)) {
    case SampleFormat::Float32:
        return f(std::type_identity<float>{});
    case SampleFormat::Float64:
        return f(std::type_identity<double>{});
    default:
        return unsupported;
    }
}

}  // namespace dsp
