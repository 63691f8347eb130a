#pragma once

#include "codecs/mpeg/mpeg_encoder_settings.h"
#include "common/threads/single_init.h"

#include <cstdint>
#include <memory>

namespace MPEG {

// Results of InitStream and of the coding operations.
constexpr int EncodeOk = 3;
constexpr int EncodeOutputTooSmall = 2;
constexpr int EncodeFailed = 1;       // any other library failure; for InitStream, refused settings
constexpr int EncodeOutOfMemory = 0;  // layer III only

// MPEG audio layer II (TwoLAME) or layer III (LAME) encoder: takes 16-bit, 32-bit integer, float or double
// PCM, interleaved (Encode) or as two planes (Encode2), and writes whole MPEG audio frames into the
// caller's buffer. The library holds samples short of a frame until the next call or Flush. One thread
// at a time.
class Encoder
{
public:
    // A new encoder with its stream open, owned by the caller. Empty for a layer other than 2 or 3, for a
    // layer II sample rate outside the list or below 16000 Hz, and for settings the library refuses.
    static std::unique_ptr<Encoder> Create(const EncoderSettings& settings);

    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    virtual ~Encoder() = default;

    // Closes an open stream, checks and applies the settings and opens the library: EncodeOk, or
    // EncodeFailed with the encoder left closed. Values it clamped stay clamped in the encoder's copy.
    virtual int InitStream() = 0;
    virtual void CloseStream() = 0;
    // Output bytes to reserve for encoding that many samples per channel.
    virtual unsigned GetOutputBufferSize(unsigned samples) const = 0;

    // samples per channel; written receives the bytes of out used (0 unless EncodeOk). Full scale is
    // 32768 for short, ±1.0 for float and double; int holds 24-bit values (8388608 is full scale) for
    // layer III and 16-bit values (32768) for layer II.
    virtual int Encode(const short* pcm, unsigned samples, unsigned char* out, unsigned size,
                       std::uint32_t& written) = 0;
    virtual int Encode(const int* pcm, unsigned samples, unsigned char* out, unsigned size,
                       std::uint32_t& written) = 0;
    virtual int Encode(const float* pcm, unsigned samples, unsigned char* out, unsigned size,
                       std::uint32_t& written) = 0;
    virtual int Encode(const double* pcm, unsigned samples, unsigned char* out, unsigned size,
                       std::uint32_t& written) = 0;
    // As Encode with the channels in two planes; a one-channel encoder reads only left.
    virtual int Encode2(const short* left, const short* right, unsigned samples, unsigned char* out,
                        unsigned size, std::uint32_t& written) = 0;
    virtual int Encode2(const int* left, const int* right, unsigned samples, unsigned char* out,
                        unsigned size, std::uint32_t& written) = 0;
    virtual int Encode2(const float* left, const float* right, unsigned samples, unsigned char* out,
                        unsigned size, std::uint32_t& written) = 0;
    virtual int Encode2(const double* left, const double* right, unsigned samples, unsigned char* out,
                        unsigned size, std::uint32_t& written) = 0;
    // Writes the frames the library still holds, the last one padded with silence.
    virtual int Flush(unsigned char* out, unsigned size, unsigned& written) = 0;

    // With EncoderSettings::FlagInfoTag (layer III), the encoder's first frame is a placeholder of the
    // information tag (frame count, byte count, seek table, encoder delay and padding) that players need
    // for the duration of a VBR stream and for gapless playback. After Flush this gives the finished tag
    // frame, which the caller writes over that first frame. Written is 0 without the flag and for layer II.
    virtual int GetInfoTagFrame(unsigned char* out, unsigned size, unsigned& written) = 0;
};

// Once-only initialisation of each library's static tables: the first reference builds them, the
// last releases them. Every encoder holds one reference for its life.
extern sync::SingleInitAndSingleTerm encoder2_initerm_singleton;
extern sync::SingleInitAndSingleTerm encoder3_initerm_singleton;
void init_encoder2();
void term_encoder2();
void init_encoder3();
void term_encoder3();

// Holds a reference on both encoder libraries for its life. A static one in the encoder's unit
// initialises them before main.
class EncoderLibraryInitTerm
{
public:
    EncoderLibraryInitTerm();
    ~EncoderLibraryInitTerm();
    EncoderLibraryInitTerm(const EncoderLibraryInitTerm&) = delete;
    EncoderLibraryInitTerm& operator=(const EncoderLibraryInitTerm&) = delete;
};

}  // namespace MPEG
