#include "codecs/mpeg/mpeg_twolame_entry.h"

#include <algorithm>
#include <cfloat>

namespace {

// Chunk of the conversion to float, in samples per channel: 8 KiB of stack for two channels.
constexpr int kMpegTwolameEntryChunk = 1024;

constexpr float kInt16Scale = 1.0f / 32768.0f;

// Converts the input in chunks to float and hands each to TwoLAME; the total of the chunks, or the first
// failure. fill(done, n, channels, buffer) writes n samples per channel from position done, interleaved
// when it returns true, else as two planes at buffer and buffer + kMpegTwolameEntryChunk.
template <typename Fill>
int MpegTwolameEntryEncodeChunks(twolame_options* glopts, int samples, unsigned char* out, int size,
                                 int buffered, Fill fill)
{
    if (glopts == nullptr) {
        return -1;
    }
    if (samples <= 0) {
        return 0;
    }
    if (MPEG::Layer2OutputTooSmall(glopts, samples, buffered, size)) {
        return -2;
    }
    const int channels = twolame_get_num_channels(glopts) == 1 ? 1 : 2;
    float buffer[2 * kMpegTwolameEntryChunk];
    int total = 0;
    for (int done = 0; done < samples;) {
        const int n = std::min(kMpegTwolameEntryChunk, samples - done);
        int result = 0;
        if (fill(done, n, channels, buffer)) {
            result = twolame_encode_buffer_float32_interleaved(glopts, buffer, n, out + total, size - total);
        } else {
            const float* right = channels == 1 ? nullptr : buffer + kMpegTwolameEntryChunk;
            result = twolame_encode_buffer_float32(glopts, buffer, right, n, out + total, size - total);
        }
        if (result < 0) {
            return result;
        }
        total += result;
        done += n;
    }
    return total;
}

template <typename Sample, typename Convert>
int EncodeInterleaved(twolame_options* glopts, const Sample* pcm, int samples, unsigned char* out, int size,
                      int buffered, Convert convert)
{
    return MpegTwolameEntryEncodeChunks(glopts, samples, out, size, buffered,
                        [&](int done, int n, int channels, float* buffer) {
                            const Sample* src = pcm + channels * done;
                            for (int i = 0; i < channels * n; ++i) {
                                buffer[i] = convert(src[i]);
                            }
                            return true;
                        });
}

template <typename Sample, typename Convert>
int EncodePlanar(twolame_options* glopts, const Sample* left, const Sample* right, int samples,
                 unsigned char* out, int size, int buffered, Convert convert)
{
    return MpegTwolameEntryEncodeChunks(glopts, samples, out, size, buffered,
                        [&](int done, int n, int channels, float* buffer) {
                            for (int i = 0; i < n; ++i) {
                                buffer[i] = convert(left[done + i]);
                            }
                            if (channels == 2) {
                                const Sample* src = right != nullptr ? right : left;
                                for (int i = 0; i < n; ++i) {
                                    buffer[kMpegTwolameEntryChunk + i] = convert(src[done + i]);
                                }
                            }
                            return false;
                        });
}

float FromDouble(double v)
{
    // A finite double beyond the float range has no float value; NaN and infinities convert as they are.
    return static_cast<float>(std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

float FromInt16Scale(int v)
{
    return static_cast<float>(v) * kInt16Scale;
}

}  // namespace

namespace MPEG {

int Layer2MaxFrameBytes(twolame_options* glopts)
{
    if (glopts == nullptr) {
        return 0;
    }
    const int length = twolame_get_framelength(glopts);
    if (twolame_get_VBR(glopts) == 0) {
        return length;
    }
    const int rate = twolame_get_out_samplerate(glopts);
    int kbps = twolame_get_VBR_max_bitrate_kbps(glopts);
    if (kbps <= 0) {
        kbps = rate >= 32000 ? 384 : 160;
    }
    if (rate <= 0) {
        return length;
    }
    // 1152 samples of kbps: 144 bytes per kbit/s over the rate in kHz, plus a padding byte.
    return std::max(length, 144000 * kbps / rate + 1);
}

bool Layer2OutputTooSmall(twolame_options* glopts, int samples, int buffered, int size)
{
    const long long frames = (static_cast<long long>(samples) + std::max(buffered, 0)) / kLayer2FrameSamples;
    return static_cast<long long>(size) < frames * Layer2MaxFrameBytes(glopts);
}

}  // namespace MPEG

extern "C" {

int twolame_encode_buffer_float64(twolame_options* glopts, const double* left, const double* right,
                                  int samples, unsigned char* out, int size, int buffered)
{
    return EncodePlanar(glopts, left, right, samples, out, size, buffered, FromDouble);
}

int twolame_encode_buffer_float64_interleaved(twolame_options* glopts, const double* pcm, int samples,
                                              unsigned char* out, int size, int buffered)
{
    return EncodeInterleaved(glopts, pcm, samples, out, size, buffered, FromDouble);
}

int twolame_encode_buffer_long248(twolame_options* glopts, const int* left, const int* right, int samples,
                                  unsigned char* out, int size, int buffered)
{
    return EncodePlanar(glopts, left, right, samples, out, size, buffered, FromInt16Scale);
}

int twolame_encode_buffer_long248_interleaved(twolame_options* glopts, const int* pcm, int samples,
                                              unsigned char* out, int size, int buffered)
{
    return EncodeInterleaved(glopts, pcm, samples, out, size, buffered, FromInt16Scale);
}

void twolame_init_statics(void)
{
    // Both psychoacoustic models that have static tables, each through one frame of silence in case a
    // table is made on first use.
    static const float silence[2 * MPEG::kLayer2FrameSamples] = {};
    unsigned char frame[4096];
    for (int model : {4, 3}) {
        twolame_options* glopts = twolame_init();
        if (glopts == nullptr) {
            return;
        }
        twolame_set_verbosity(glopts, 0);
        twolame_set_in_samplerate(glopts, 48000);
        twolame_set_num_channels(glopts, 2);
        twolame_set_psymodel(glopts, model);
        if (twolame_init_params(glopts) == 0) {
            twolame_encode_buffer_float32_interleaved(glopts, silence, MPEG::kLayer2FrameSamples, frame,
                                                      sizeof frame);
        }
        twolame_close(&glopts);
    }
}

}  // extern "C"
