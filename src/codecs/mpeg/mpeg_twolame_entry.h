#pragma once

#include <twolame.h>

// Layer II input adapters beside TwoLAME's own 16-bit and float entries, for 64-bit float (full scale
// ±1.0) and 32-bit integer input in the scale of 16-bit samples (32768 is full scale, unlike the layer
// III long adapters). They take the samples per channel and return the bytes of the frames completed in
// this call, 0 for no samples, or a negative code: -2 when out cannot hold those frames (nothing is
// taken then), TwoLAME's own codes otherwise. Samples short of a frame stay buffered in TwoLAME.
//
// TwoLAME does not tell how many samples it holds towards the next frame, so the caller, which counts
// what it has fed (modulo 1152), passes that number as buffered. TwoLAME applies the handle's scales,
// the average of two input channels into one output channel and the copy of one into two itself.
extern "C" {

int twolame_encode_buffer_float64(twolame_options* glopts, const double* left, const double* right,
                                  int samples, unsigned char* out, int size, int buffered);
int twolame_encode_buffer_float64_interleaved(twolame_options* glopts, const double* pcm, int samples,
                                              unsigned char* out, int size, int buffered);
int twolame_encode_buffer_long248(twolame_options* glopts, const int* left, const int* right, int samples,
                                  unsigned char* out, int size, int buffered);
int twolame_encode_buffer_long248_interleaved(twolame_options* glopts, const int* pcm, int samples,
                                              unsigned char* out, int size, int buffered);

// Builds TwoLAME's static tables through one throwaway encoder. Called once, through the encoder's
// once-only object, before any other handle is used.
void twolame_init_statics(void);

}  // extern "C"

namespace MPEG {

// Samples per channel in one layer II frame.
constexpr int kLayer2FrameSamples = 1152;

// The most bytes one frame of this handle can take: its frame length, or for VBR that of its highest
// bit rate; 0 for no handle.
int Layer2MaxFrameBytes(twolame_options* glopts);

// True when out cannot hold the frames that samples complete after buffered held ones. TwoLAME itself
// would report the bytes it could not place as written.
bool Layer2OutputTooSmall(twolame_options* glopts, int samples, int buffered, int size);

}  // namespace MPEG
