// src/dsp/convert/wire_pcm24.h
#pragma once

#include <cstddef>

namespace dsp {

// 24-bit samples in network (big-endian) byte order, as the legacy RTP payloads carry them, to float by
// the sample-conversion rule of the little-endian ones (the value times 2^-23): one pass over the bytes,
// with vector code where the processor has it. count samples of 3 bytes; source and destination never
// overlap.
void ConvertBigEndian24ToFloat(float* dst, const void* src, std::size_t count) noexcept;

}  // namespace dsp
