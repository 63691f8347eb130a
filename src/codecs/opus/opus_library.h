#pragma once

#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"

#include <cstdint>

struct OpusDecoder;
struct OpusMSDecoder;
struct OpusEncoder;
struct OpusMSEncoder;

// The one place that calls libopus. Its objects are the library's single-stream coder for one or two
// channels and its multistream coder above that; the codecs never see the difference.
namespace opus {

// The encoder requests the codecs send, by the library's numbers.
enum Request : int
{
    SetBitrateRequest = 4002,
    GetBitrateRequest = 4003,
    SetVbrRequest = 4006,
    SetComplexityRequest = 4010,
    SetInbandFecRequest = 4012,
    SetPacketLossPercRequest = 4014,
    SetDtxRequest = 4016,
    SetVbrConstraintRequest = 4020,
    SetSignalRequest = 4024,
    GetLookaheadRequest = 4027,
};

constexpr int32_t SignalAuto = -1000;
constexpr int32_t SignalVoice = 3001;

// The multistream layout of more than two channels (ignored for one or two).
struct StreamLayout
{
    explicit StreamLayout(const media::OpusAudioCodecParameters& params)
        : streams(static_cast<int>(params.Streams)), coupledStreams(static_cast<int>(params.CoupledStreams)),
          mapping(params.ChannelMapping.data())
    {}

    int streams = 0;
    int coupledStreams = 0;
    const unsigned char* mapping = nullptr;
};

class Decoder
{
public:
    // Throws ErrorException with the library's code when it refuses.
    Decoder(int32_t sampleRate, int channels, const StreamLayout& layout);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool IsMultistream() const { return _multi != nullptr; }
    // Decodes a packet (data null: conceals one gap of frames) into at most frames frames per channel;
    // the frames decoded, or the library's negative error code. Never requests FEC decoding.
    int Decode(const uint8_t* data, int32_t size, int16_t* pcm, int frames);
    int Decode(const uint8_t* data, int32_t size, float* pcm, int frames);
    int ResetState();

private:
    OpusDecoder* _single = nullptr;
    OpusMSDecoder* _multi = nullptr;
};

class Encoder
{
public:
    // Throws ErrorException with the library's code when it refuses.
    Encoder(int32_t sampleRate, int channels, int application, const StreamLayout& layout);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // One frame of frames samples per channel into at most maxBytes; the packet's bytes or the library's
    // negative error code.
    int32_t Encode(const int16_t* pcm, int frames, uint8_t* packet, int32_t maxBytes);
    int32_t Encode(const float* pcm, int frames, uint8_t* packet, int32_t maxBytes);
    // The library's status (0 accepted, else negative).
    int Set(Request request, int32_t value);
    int Get(Request request, int32_t& value) const;
    int ResetState();

private:
    OpusEncoder* _single = nullptr;
    OpusMSEncoder* _multi = nullptr;
};

// Packet queries; the library's negative error code for a packet they cannot read.
int PacketFrames(const uint8_t* data, int32_t size);
int PacketSamplesPerFrame(const uint8_t* data, int32_t sampleRate);
// Reads the first byte only: the caller makes sure there is one.
int PacketChannels(const uint8_t* data);

// Samples per channel of one frame: the duration times (rate / 1000, integer) / 1000; 0 for a frame size
// without a duration.
uint32_t FrameSamples(FrameSize frameSize, uint32_t sampleRate);

// Above two channels, parameters without a multistream layout get one uncoupled stream per channel,
// mapped in order. The change is made in place, so every holder of the parameters sees it.
void FillDefaultStreamLayout(media::OpusAudioCodecParameters& params, unsigned int channels);

// The Opus parameters of a format, ready for a codec: the default layout filled in, valid for the
// format's channels and with a frame of a duration, whose samples per channel frameSamples receives.
// Null otherwise (a frame size without a duration would make frames of billions of samples).
media::OpusAudioCodecParameters* PrepareParameters(const media::AudioFormat& format, uint32_t& frameSamples);

}  // namespace opus
