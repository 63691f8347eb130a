// Formats, signals, measures and Ogg Opus files of the Opus codec tests.
#pragma once

#include "codecs/payload_test_support.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace opus_test {

using Params = media::OpusAudioCodecParameters;

// An Opus format with default parameters, changed by edit.
std::shared_ptr<media::AudioFormat> OpusFormat(unsigned rate, unsigned channels,
                                               const std::function<void(Params&)>& edit = {});
Params& ParamsOf(const media::AudioFormat& format);

// Interleaved float PCM: channel c carries a tone at frequencies[c % size], amplitude 0.5.
std::vector<float> Tones(unsigned channels, std::size_t frames, const std::vector<double>& frequencies,
                         unsigned rate = 48000);

// A PCM buffer of the given layout holding the samples (converted from float).
media::AudioBufferPtr PcmBuffer(media::AudioCodecType type, unsigned channels, const std::vector<float>& pcm,
                                unsigned rate = 48000);
std::vector<float> FloatSamples(const media::AudioBuffer& buffer);

// Packets of a stream encoded with libopus directly (single-stream, 1 or 2 channels).
std::vector<std::vector<uint8_t>> EncodeDirect(const std::vector<float>& pcm, unsigned channels,
                                               unsigned frame, int bitrate, int application = 2048);

using codec_test::Payload;

// SNR in dB of decoded against source, channel by channel summed, after the delay (decoded later by 0 to
// maxDelay frames) that maximises their cross-correlation; delay receives it. For pure tones that delay
// may lie whole periods away from the codec's own, and then also absorbs the phase shift that the
// encoder's high-pass filter (Voip) gives each tone.
double AlignedSnr(const std::vector<float>& source, const std::vector<float>& decoded, unsigned channels,
                  int maxDelay, int* delay = nullptr);
// The power of one channel at one frequency (Goertzel), per frame.
double ToneLevel(const std::vector<float>& pcm, unsigned channels, unsigned channel, double frequency,
                 unsigned rate = 48000);

struct OggOpusStream
{
    unsigned channels = 0;
    unsigned preSkip = 0;
    unsigned mappingFamily = 0;
    unsigned streams = 0;
    unsigned coupledStreams = 0;
    std::vector<uint8_t> mapping;
    std::vector<std::vector<uint8_t>> packets;  // audio packets only
};

// Writes an Ogg Opus file (RFC 7845) with libogg; family 255 above two channels.
bool WriteOggOpus(const std::string& path, const OggOpusStream& stream, unsigned frameSamples48k);
// Reads the first logical stream; false when the file is not Ogg Opus.
bool ReadOggOpus(const std::string& path, OggOpusStream& stream);

bool WriteFile(const std::string& path, const void* data, std::size_t size);
std::vector<uint8_t> ReadFile(const std::string& path);
// A 16-bit little-endian WAV file of interleaved float samples.
bool WriteWav16(const std::string& path, const std::vector<float>& pcm, unsigned channels,
                unsigned rate = 48000);
// Raw interleaved 32-bit float samples.
std::vector<float> ReadRawFloat(const std::string& path);
// Runs a shell command, silent; true when it succeeded.
bool RunQuiet(const std::string& command);

}  // namespace opus_test
