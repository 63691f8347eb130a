#pragma once

#include <mpg123.h>

// Entry points of the MPEG audio decoding library (libmpg123) for the decoder wrapper.
extern "C" {

// Prepares the library for the process; called once, through the decoder's once-only object.
void InitMP3tables(void);
// Ends the library's use for the process; nothing is left to release.
void TermMP3tables(void);

// Drops every byte fed to the decoder and its frame state, and reopens its feed. The handle's own
// settings (output formats, flags) stay, and the library finds its place again at the next frame
// header, so decoding goes on mid-stream with the stream parameters the caller kept from the last
// header; no stream start is needed. Returns MPG123_OK or the library's error code.
int decode_reset_input_(mpg123_handle* decoder);

}  // extern "C"
