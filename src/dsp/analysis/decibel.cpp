/*
 * Converts amplitude to decibels and back at 20 dB per factor of ten, so 0.5 is about -6.02 dB,
 * with a fixed floor where the logarithm has no finite value.
 */
#include "dsp/analysis/decibel.h"

#include <cmath>

namespace dsp {

double ValueToDb(double x)
{
    if (x <= 0.0)
        return min_Db_value;
    return 20.0 * std::log10(x);
}

float ValueToDb(float x)
{
    if (x <= 0.0f)
        return min_Db_value_float;
    return static_cast<float>(20.0 * std::log10(static_cast<double>(x)));
}

double DbToValue(double dB)
{
    return std::pow(10.0, 0.05 * dB);
}

float DbToValue(float dB)
{
    const float exponent = dB * 0.05f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

}  // namespace dsp
