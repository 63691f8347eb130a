// src/dsp/convert/sample_manip.h
#pragma once

namespace dsp {

// Read the one sample at `sample` (any alignment) of the type named by (bits, isFloat); 0 for a pair
// that names no sample type.

// Integer types keep their top 16 bits. Floating point is scaled by 32767, truncated toward zero and
// saturated to -32768 .. 32767; NaN gives 0.
short GetSampleAsShort(const void* sample, unsigned int bits, bool isFloat);
float GetSampleAsFloat(const void* sample, unsigned int bits, bool isFloat);
double GetSampleAsDouble(const void* sample, unsigned int bits, bool isFloat);

}  // namespace dsp
