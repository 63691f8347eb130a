#include "codecs/mpeg/mpeg_lame_entry.h"

#include <algorithm>
#include <cmath>

namespace {

// Chunk of the conversions on the stack, in samples per channel.
constexpr int kChunk = 1024;

// LAME asserts, and so aborts the process, on NaN, infinity and on samples about a million times full
// scale. Float input beyond this many times full scale, after LAME's own scales, is clipped there and
// NaN becomes silence.
constexpr double kHeadroom = 16;

// LAME reads a size of 0 as "no limit"; a one-byte scratch gives it the limit of no room instead: a
// frame never fits there, so LAME writes nothing and reports -1 when it has a frame to hand out.
class OutputRoom
{
public:
    OutputRoom(unsigned char* out, int size) : _out(out), _size(size) {}

    unsigned char* Data() { return _size > 0 ? _out : &_scratch; }
    int Size() const { return _size > 0 ? _size : 1; }
    // Takes a result of LAME; false when it ends the call (negative, or bytes that had no room).
    bool Take(int& result)
    {
        if (result < 0) {
            return false;
        }
        if (_size <= 0 && result > 0) {
            result = -1;
            return false;
        }
        _out += result;
        _size -= result;
        return true;
    }

private:
    unsigned char* _out;
    int _size;
    unsigned char _scratch = 0;
};

int Channels(lame_global_flags* gfp)
{
    return lame_get_num_channels(gfp) == 1 ? 1 : 2;
}

// A 24-bit value at the full 32-bit scale of lame_encode_buffer_int; values beyond 24 bits saturate.
inline int Widen24(int v)
{
    return std::clamp(v, -8388608, 8388607) * 256;
}

// The largest float sample (full scale 1.0) that stays within the headroom after LAME's scales.
double FloatBound(lame_global_flags* gfp)
{
    const double scale = lame_get_scale(gfp);
    const double gain = std::fabs(scale == 0 ? 1.0 : scale) *
                        std::max(std::fabs(lame_get_scale_left(gfp)), std::fabs(lame_get_scale_right(gfp)));
    return kHeadroom / std::max(1.0, gain);
}

template <typename T> bool WithinBound(const T* samples, int n, double bound)
{
    if (samples == nullptr) {
        return true;
    }
    bool within = true;
    for (int i = 0; i < n; ++i) {
        // False for NaN as well.
        within &= std::fabs(static_cast<double>(samples[i])) <= bound;
    }
    return within;
}

template <typename T> T Bounded(T v, double bound)
{
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<T>(std::clamp(static_cast<double>(v), -bound, bound));
}

// Encodes in chunks prepared on the stack; the total of the chunks, or the first failure.
// fill(done, n, channels, buffer) writes n samples per channel from position done, interleaved when it
// returns true, else as two planes at buffer and buffer + kChunk; encode(gfp, left, right, n, interleaved,
// out, size) hands a chunk to LAME.
template <typename T, typename Fill, typename EncodeChunk>
int EncodeChunks(lame_global_flags* gfp, int samples, unsigned char* out, int size, Fill fill,
                 EncodeChunk encode)
{
    const int channels = Channels(gfp);
    T buffer[2 * kChunk];
    OutputRoom room(out, size);
    int total = 0;
    for (int done = 0; done < samples;) {
        const int n = std::min(kChunk, samples - done);
        const bool interleaved = fill(done, n, channels, buffer);
        const T* right = channels == 1 ? buffer : buffer + kChunk;
        int result = encode(gfp, buffer, right, n, interleaved, room.Data(), room.Size());
        if (!room.Take(result)) {
            return result;
        }
        total += result;
        done += n;
    }
    return total;
}

// Interleaved float input: straight to LAME unless a sample needs bounding. A one-channel encoder takes
// the samples as one plane, since LAME's interleaved calls always step over two channels.
template <typename T, typename Planar, typename Interleaved>
int EncodeFloatInterleaved(lame_global_flags* gfp, const T* pcm, int samples, unsigned char* out, int size,
                           Planar planar, Interleaved interleaved)
{
    if (gfp == nullptr) {
        return -3;
    }
    if (samples <= 0) {
        return 0;
    }
    const int channels = Channels(gfp);
    const double bound = FloatBound(gfp);
    if (!WithinBound(pcm, channels * samples, bound)) {
        return EncodeChunks<T>(
            gfp, samples, out, size,
            [&](int done, int n, int ch, T* buffer) {
                const T* src = pcm + ch * done;
                for (int i = 0; i < ch * n; ++i) {
                    buffer[i] = Bounded(src[i], bound);
                }
                return ch == 2;
            },
            [&](lame_global_flags* g, const T* l, const T* r, int n, bool isInterleaved, unsigned char* o,
                int s) { return isInterleaved ? interleaved(g, l, n, o, s) : planar(g, l, r, n, o, s); });
    }
    OutputRoom room(out, size);
    int result = channels == 1 ? planar(gfp, pcm, pcm, samples, room.Data(), room.Size())
                               : interleaved(gfp, pcm, samples, room.Data(), room.Size());
    room.Take(result);
    return result;
}

template <typename T, typename Planar>
int EncodeFloatPlanar(lame_global_flags* gfp, const T* left, const T* right, int samples, unsigned char* out,
                      int size, Planar planar)
{
    if (gfp == nullptr) {
        return -3;
    }
    if (samples <= 0) {
        return 0;
    }
    if (Channels(gfp) == 1 || right == nullptr) {
        right = left;
    }
    const double bound = FloatBound(gfp);
    if (!WithinBound(left, samples, bound) || !WithinBound(right, samples, bound)) {
        return EncodeChunks<T>(
            gfp, samples, out, size,
            [&](int done, int n, int ch, T* buffer) {
                for (int i = 0; i < n; ++i) {
                    buffer[i] = Bounded(left[done + i], bound);
                }
                if (ch == 2) {
                    for (int i = 0; i < n; ++i) {
                        buffer[kChunk + i] = Bounded(right[done + i], bound);
                    }
                }
                return false;
            },
            [&](lame_global_flags* g, const T* l, const T* r, int n, bool, unsigned char* o, int s) {
                return planar(g, l, r, n, o, s);
            });
    }
    OutputRoom room(out, size);
    int result = planar(gfp, left, right, samples, room.Data(), room.Size());
    room.Take(result);
    return result;
}

int EncodeInt24Chunk(lame_global_flags* gfp, const int* left, const int* right, int n, bool interleaved,
                     unsigned char* out, int size)
{
    return interleaved ? lame_encode_buffer_interleaved_int(gfp, left, n, out, size)
                       : lame_encode_buffer_int(gfp, left, right, n, out, size);
}

}  // namespace

extern "C" {

int lm_encode_buffer_short(lame_global_flags* gfp, const short* pcm, int samples, unsigned char* out,
                           int size)
{
    if (gfp == nullptr) {
        return -3;
    }
    if (samples <= 0) {
        return 0;
    }
    OutputRoom room(out, size);
    // LAME only reads the samples; its interleaved declaration lacks the const.
    int result = Channels(gfp) == 1 ? lame_encode_buffer(gfp, pcm, pcm, samples, room.Data(), room.Size())
                                    : lame_encode_buffer_interleaved(gfp, const_cast<short*>(pcm), samples,
                                                                     room.Data(), room.Size());
    room.Take(result);
    return result;
}

int lm_encode_buffer_long(lame_global_flags* gfp, const int* pcm, int samples, unsigned char* out, int size)
{
    if (gfp == nullptr) {
        return -3;
    }
    return EncodeChunks<int>(
        gfp, samples, out, size,
        [pcm](int done, int n, int channels, int* buffer) {
            const int* src = pcm + channels * done;
            for (int i = 0; i < channels * n; ++i) {
                buffer[i] = Widen24(src[i]);
            }
            return channels == 2;
        },
        EncodeInt24Chunk);
}

int lm_encode_buffer_float(lame_global_flags* gfp, const float* pcm, int samples, unsigned char* out,
                           int size)
{
    return EncodeFloatInterleaved(gfp, pcm, samples, out, size, lame_encode_buffer_ieee_float,
                                  lame_encode_buffer_interleaved_ieee_float);
}

int lm_encode_buffer_double(lame_global_flags* gfp, const double* pcm, int samples, unsigned char* out,
                            int size)
{
    return EncodeFloatInterleaved(gfp, pcm, samples, out, size, lame_encode_buffer_ieee_double,
                                  lame_encode_buffer_interleaved_ieee_double);
}

int lm2_encode_buffer_short(lame_global_flags* gfp, const short* left, const short* right, int samples,
                            unsigned char* out, int size)
{
    if (gfp == nullptr) {
        return -3;
    }
    if (samples <= 0) {
        return 0;
    }
    OutputRoom room(out, size);
    int result = lame_encode_buffer(gfp, left, Channels(gfp) == 1 || right == nullptr ? left : right, samples,
                                    room.Data(), room.Size());
    room.Take(result);
    return result;
}

int lm2_encode_buffer_long(lame_global_flags* gfp, const int* left, const int* right, int samples,
                           unsigned char* out, int size)
{
    if (gfp == nullptr) {
        return -3;
    }
    return EncodeChunks<int>(
        gfp, samples, out, size,
        [left, right](int done, int n, int channels, int* buffer) {
            for (int i = 0; i < n; ++i) {
                buffer[i] = Widen24(left[done + i]);
            }
            if (channels == 2) {
                const int* src = right != nullptr ? right : left;
                for (int i = 0; i < n; ++i) {
                    buffer[kChunk + i] = Widen24(src[done + i]);
                }
            }
            return false;
        },
        EncodeInt24Chunk);
}

int lm2_encode_buffer_float(lame_global_flags* gfp, const float* left, const float* right, int samples,
                            unsigned char* out, int size)
{
    return EncodeFloatPlanar(gfp, left, right, samples, out, size, lame_encode_buffer_ieee_float);
}

int lm2_encode_buffer_double(lame_global_flags* gfp, const double* left, const double* right, int samples,
                             unsigned char* out, int size)
{
    return EncodeFloatPlanar(gfp, left, right, samples, out, size, lame_encode_buffer_ieee_double);
}

void lame_init_tables(void)
{
    // One frame of silence as well, in case a table is made on first use.
    static const short silence[2 * 1152] = {};
    unsigned char frame[8192];
    lame_global_flags* gfp = lame_init();
    if (gfp == nullptr) {
        return;
    }
    lame_set_in_samplerate(gfp, 44100);
    lame_set_num_channels(gfp, 2);
    lame_set_bWriteVbrTag(gfp, 0);
    if (lame_init_params(gfp) >= 0) {
        lame_encode_buffer_interleaved(gfp, const_cast<short*>(silence), 1152, frame, sizeof frame);
        lame_encode_flush(gfp, frame, sizeof frame);
    }
    lame_close(gfp);
}

}  // extern "C"
