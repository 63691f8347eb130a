/*
 * Declares the two Encoder implementations, one over TwoLAME and one over LAME, built to the same
 * pattern. Each copies its settings, owns one library handle that is null while the stream is
 * closed, and sends its Encode and Encode2 overloads through a private Run template. Run checks
 * the arguments and maps the result, so an overload supplies only its library call as a lambda.
 * The layer II class also counts the samples the library holds, which its room check needs.
 */
#pragma once

#include "codecs/mpeg/mpeg_encoder.h"

#include <lame.h>
#include <twolame.h>

#include <climits>

namespace MPEG {

// The overall scale handed to a library: 0 and values within 1e-6 of 1 count as 1.
double EffectiveScale(double scale);

// Turns the caller's unsigned size into the int that the libraries take. A null buffer counts as
// room 0 whatever size says, and 3000000000 becomes 2147483647 instead of turning negative in the
// cast.
inline int ClampOutputSize(const unsigned char* out, unsigned size)
{
    return out == nullptr ? 0 : static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

// Layer II over TwoLAME.
class implEncoderLayer2 final : public Encoder
{
public:
    explicit implEncoderLayer2(const EncoderSettings& settings);
    ~implEncoderLayer2() override;

    int InitStream() override;
    void CloseStream() override;
    unsigned GetOutputBufferSize(unsigned samples) const override;
    int Encode(const short* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const int* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const float* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const double* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode2(const short* left, const short* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const int* left, const int* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const float* left, const float* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const double* left, const double* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Flush(unsigned char* out, unsigned size, unsigned& written) override;
    int GetInfoTagFrame(unsigned char* out, unsigned size, unsigned& written) override;

private:
    // Runs one coding call: call(samples, room) returns the library's result.
    template <typename Call>
    int Run(const void* input, unsigned samples, unsigned char* out, unsigned size, std::uint32_t& written,
            Call call);

    // InitStream clamps values in this copy, so opening again starts from the clamped values, not
    // from those first passed in.
    EncoderSettings _settings;
    // Owned by this object from twolame_init to twolame_close; null means closed, and coding calls
    // then return EncodeFailed.
    twolame_options* _options = nullptr;
    // Samples per channel that TwoLAME holds towards its next frame.
    int _buffered = 0;
};

// Layer III over LAME.
class implEncoderLayer3 final : public Encoder
{
public:
    explicit implEncoderLayer3(const EncoderSettings& settings);
    ~implEncoderLayer3() override;

    int InitStream() override;
    void CloseStream() override;
    unsigned GetOutputBufferSize(unsigned samples) const override;
    int Encode(const short* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const int* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const float* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode(const double* pcm, unsigned samples, unsigned char* out, unsigned size,
               std::uint32_t& written) override;
    int Encode2(const short* left, const short* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const int* left, const int* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const float* left, const float* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Encode2(const double* left, const double* right, unsigned samples, unsigned char* out, unsigned size,
                std::uint32_t& written) override;
    int Flush(unsigned char* out, unsigned size, unsigned& written) override;
    int GetInfoTagFrame(unsigned char* out, unsigned size, unsigned& written) override;

private:
    // Makes no room check of its own, unlike the layer II Run: the call reports lack of room
    // through a negative result.
    template <typename Call>
    int Run(const void* input, unsigned samples, unsigned char* out, unsigned size, std::uint32_t& written,
            Call call);

    // Still read after InitStream, by GetOutputBufferSize for the bit rates and by GetInfoTagFrame
    // for the flag, so it has to match what the open handle was given.
    EncoderSettings _settings;
    // Owned from lame_init to lame_close; null while no stream is open.
    lame_global_flags* _flags = nullptr;
};

}  // namespace MPEG
