#pragma once

#include <lame.h>

// Layer III input adapters over LAME's public encoding calls. Every adapter takes the samples per
// channel and returns the bytes written into out, or a negative code: -3 for a handle that LAME has not
// initialised, -2 when memory runs out, -1 when out is too small, LAME's own codes otherwise; 0 for no
// samples. Input is interleaved (lm_) or two planes (lm2_); a one-channel encoder reads consecutive
// samples of the interleaved input and only the left plane.
//
// LAME applies the handle's overall, left and right scales and the average of two input channels into
// one output channel itself, so the adapters only bring each sample type to LAME's own scale: 16-bit
// samples as they are, float and double with full scale ±1.0, 32-bit integers holding 24-bit values.
// LAME silences its output for an overall scale of 0, so whoever sets the scale hands it 1 in place of
// 0 (the encoder wrapper does).
//
// A size of 0 means no room at all: LAME's own calls would take it as "unlimited".
extern "C" {

int lm_encode_buffer_short(lame_global_flags* gfp, const short* pcm, int samples, unsigned char* out,
                           int size);
int lm_encode_buffer_long(lame_global_flags* gfp, const int* pcm, int samples, unsigned char* out, int size);
int lm_encode_buffer_float(lame_global_flags* gfp, const float* pcm, int samples, unsigned char* out,
                           int size);
int lm_encode_buffer_double(lame_global_flags* gfp, const double* pcm, int samples, unsigned char* out,
                            int size);

int lm2_encode_buffer_short(lame_global_flags* gfp, const short* left, const short* right, int samples,
                            unsigned char* out, int size);
int lm2_encode_buffer_long(lame_global_flags* gfp, const int* left, const int* right, int samples,
                           unsigned char* out, int size);
int lm2_encode_buffer_float(lame_global_flags* gfp, const float* left, const float* right, int samples,
                            unsigned char* out, int size);
int lm2_encode_buffer_double(lame_global_flags* gfp, const double* left, const double* right, int samples,
                             unsigned char* out, int size);

// Builds LAME's static tables through one throwaway encoder. Called once, through the encoder's
// once-only object, before any other handle is used.
void lame_init_tables(void);

}  // extern "C"
