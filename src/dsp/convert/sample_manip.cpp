// src/dsp/convert/sample_manip.cpp
#include "dsp/convert/sample_manip.h"

#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <cstring>

namespace dsp {

namespace {

// Reads a single sample of a runtime-described format as short, float or double. Each getter
// resolves the type, copies the bytes into a local with memcpy so that sample needs no alignment,
// and converts that value.
template <SampleType T> T Load(const void* sample)
{
    T x;
    std::memcpy(&x, sample, sizeof(T));
    return x;
}

}  // namespace

short GetSampleAsShort(const void* sample, unsigned int bits, bool isFloat)
{
    return VisitSampleType(bits, isFloat, short{0}, [&](auto tag) -> short {
        using T = typename decltype(tag)::type;
        const T x = Load<T>(sample);
        if constexpr (SampleIsFloat<T>) {
            // Saturated rather than wrapped: a hot sample of 1.5 must not turn into -16386.
            const double t = static_cast<double>(x) * 32767.0;
            // NaN fails both range tests below and would otherwise reach the cast, which is
            // undefined for it.
            if (t != t) {
                return 0;
            }
            if (t >= 32767.0) {
                return 32767;
            }
            if (t <= -32768.0) {
                return -32768;
            }
            return static_cast<short>(t);
        } else {
            // Narrowing shifts rather than rounds, so a 32-bit -1 stays -1 instead of becoming 0.
            return ConvertSample<short>(x);
        }
    });
}

float GetSampleAsFloat(const void* sample, unsigned int bits, bool isFloat)
{
    return VisitSampleType(bits, isFloat, 0.0f, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Floating-point input is not clamped: a double of 1.5 comes back as 1.5f.
        return ConvertSample<float>(Load<T>(sample));
    });
}

double GetSampleAsDouble(const void* sample, unsigned int bits, bool isFloat)
{
    return VisitSampleType(bits, isFloat, 0.0, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return ConvertSample<double>(Load<T>(sample));
    });
}

}  // namespace dsp
