#pragma once

namespace dsp {

// Level in decibels that the double-precision helpers give for silence (zero or negative amplitude).
inline constexpr double min_Db_value = -6140.0;
// The single-precision floor.
inline constexpr float min_Db_value_float = -740.0f;

// 20 * log10(x); the floor above for x <= 0.
double ValueToDb(double x);
// Computed in double and rounded to float; -740 for x <= 0.
float ValueToDb(float x);

// 10^(0.05 * dB).
double DbToValue(double dB);
// The product dB * 0.05 in single precision, the power in double, rounded to float.
float DbToValue(float dB);

}  // namespace dsp
