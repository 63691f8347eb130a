/*
 * Wraps libopus in two owning classes and a few free functions, and derives frame lengths and
 * stream layouts from a format's parameters. A coder object holds one library state, _multi above
 * two channels and _single otherwise, chosen in the constructor and fixed from then on; the later
 * calls branch on _multi. A codec's Setup runs PrepareParameters first and builds the coder from
 * its result, so the layout is already filled in and validated by then.
 */
#include "codecs/opus/opus_library.h"

#include "codecs/opus/opus_error.h"

#include <opus.h>
#include <opus_multistream.h>

#include <limits>

namespace opus {

namespace {

// A null object counts as a failure even when the code is OPUS_OK; the exception then carries
// OPUS_ALLOC_FAIL, so it never reports success.
template <typename T> T* Check(T* made, int error)
{
    if (made == nullptr || error != OPUS_OK) {
        throw ErrorException(error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
    }
    return made;
}

}  // namespace

Decoder::Decoder(int32_t sampleRate, int channels, const StreamLayout& layout)
{
    int error = OPUS_OK;
    // The plain decoder handles at most two channels. For more, the library copies the mapping
    // while it creates the state, so the parameters behind layout.mapping need not outlive this
    // call.
    if (channels > 2) {
        _multi = Check(opus_multistream_decoder_create(sampleRate, channels, layout.streams,
                                                       layout.coupledStreams, layout.mapping, &error),
                       error);
    } else {
        _single = Check(opus_decoder_create(sampleRate, channels, &error), error);
    }
}

Decoder::~Decoder()
{
    if (_multi) {
        opus_multistream_decoder_destroy(_multi);
    }
    if (_single) {
        opus_decoder_destroy(_single);
    }
}

int Decoder::Decode(const uint8_t* data, int32_t size, int16_t* pcm, int frames)
{
    return _multi ? opus_multistream_decode(_multi, data, size, pcm, frames, 0)
                  : opus_decode(_single, data, size, pcm, frames, 0);
}

int Decoder::Decode(const uint8_t* data, int32_t size, float* pcm, int frames)
{
    return _multi ? opus_multistream_decode_float(_multi, data, size, pcm, frames, 0)
                  : opus_decode_float(_single, data, size, pcm, frames, 0);
}

int Decoder::ResetState()
{
    return _multi ? opus_multistream_decoder_ctl(_multi, OPUS_RESET_STATE)
                  : opus_decoder_ctl(_single, OPUS_RESET_STATE);
}

Encoder::Encoder(int32_t sampleRate, int channels, int application, const StreamLayout& layout)
{
    int error = OPUS_OK;
    if (channels > 2) {
        _multi =
            Check(opus_multistream_encoder_create(sampleRate, channels, layout.streams, layout.coupledStreams,
                                                  layout.mapping, application, &error),
                  error);
    } else {
        _single = Check(opus_encoder_create(sampleRate, channels, application, &error), error);
    }
}

Encoder::~Encoder()
{
    if (_multi) {
        opus_multistream_encoder_destroy(_multi);
    }
    if (_single) {
        opus_encoder_destroy(_single);
    }
}

int32_t Encoder::Encode(const int16_t* pcm, int frames, uint8_t* packet, int32_t maxBytes)
{
    return _multi ? opus_multistream_encode(_multi, pcm, frames, packet, maxBytes)
                  : opus_encode(_single, pcm, frames, packet, maxBytes);
}

int32_t Encoder::Encode(const float* pcm, int frames, uint8_t* packet, int32_t maxBytes)
{
    return _multi ? opus_multistream_encode_float(_multi, pcm, frames, packet, maxBytes)
                  : opus_encode_float(_single, pcm, frames, packet, maxBytes);
}

int Encoder::Set(Request request, int32_t value)
{
    return _multi ? opus_multistream_encoder_ctl(_multi, static_cast<int>(request), value)
                  : opus_encoder_ctl(_single, static_cast<int>(request), value);
}

int Encoder::Get(Request request, int32_t& value) const
{
    // The ctl functions are variadic, so the compiler does not check this argument; the typed
    // pointer makes sure it is the opus_int32 pointer the library writes through.
    opus_int32* out = &value;
    return _multi ? opus_multistream_encoder_ctl(_multi, static_cast<int>(request), out)
                  : opus_encoder_ctl(_single, static_cast<int>(request), out);
}

// OPUS_RESET_STATE clears the signal history and leaves settings made through Set in force, so
// they need not be sent again.
int Encoder::ResetState()
{
    return _multi ? opus_multistream_encoder_ctl(_multi, OPUS_RESET_STATE)
                  : opus_encoder_ctl(_single, OPUS_RESET_STATE);
}

int PacketFrames(const uint8_t* data, int32_t size)
{
    return opus_packet_get_nb_frames(data, size);
}

int PacketSamplesPerFrame(const uint8_t* data, int32_t sampleRate)
{
    return opus_packet_get_samples_per_frame(data, sampleRate);
}

int PacketChannels(const uint8_t* data)
{
    return opus_packet_get_nb_channels(data);
}

uint32_t FrameSamples(FrameSize frameSize, uint32_t sampleRate)
{
    // The duration is in microseconds: 20 ms at 48000 Hz gives 20000 * 48 / 1000 = 960. The
    // largest uint32_t marks a frame size without a duration.
    const uint32_t mks = GetFrameSizeMks(frameSize);
    if (mks == std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    // 120 ms at any 32-bit rate / 1000 stays far below 2^64.
    return static_cast<uint32_t>(uint64_t{mks} * (sampleRate / 1000) / 1000);
}

void FillDefaultStreamLayout(media::OpusAudioCodecParameters& params, unsigned int channels)
{
    // A stream count or mapping already given is left alone, even if the other is absent; Validate
    // judges it later. Six channels with neither get 6 streams, 0 coupled and the mapping 0 to 5.
    if (channels <= 2 || params.Streams != 0 || !params.ChannelMapping.empty()) {
        return;
    }
    params.Streams = channels;
    params.CoupledStreams = 0;
    params.ChannelMapping.resize(channels);
    for (unsigned int c = 0; c < channels; ++c) {
        params.ChannelMapping[c] = static_cast<uint8_t>(c);
    }
}

media::OpusAudioCodecParameters* PrepareParameters(const media::AudioFormat& format, uint32_t& frameSamples)
{
    const auto& base = format.GetCodecSpecificParameters();
    // The cast is unchecked, so callers first make sure that the format's codec type is OPUS, as
    // both Setup methods do.
    auto* params = base ? static_cast<media::OpusAudioCodecParameters*>(*base) : nullptr;
    if (params == nullptr) {
        return nullptr;
    }
    const unsigned int channels = format.GetNumberOfChannels();
    FillDefaultStreamLayout(*params, channels);
    frameSamples = FrameSamples(params->FrameSize, format.GetSampleFrequency());
    // frameSamples has been written even when the result is null, so it may be used only with a
    // non-null result.
    return params->Validate(channels) && frameSamples != 0 ? params : nullptr;
}

}  // namespace opus
