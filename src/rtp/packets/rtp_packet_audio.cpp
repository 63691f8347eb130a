// The float-audio helpers of RtpPacket: PCM payloads laid out by their payload type.
#include "rtp/packets/rtp_packet.h"
#include "rtp/packets/rtp_pcm_samples.h"

#include <algorithm>
#include <cstring>

namespace Network {

namespace {

// The payload of a packet whose payload type fixes its layout; false when it holds no whole frame.
struct PayloadLayout
{
    // Points into the packet's own data, so a layout must not outlive the packet or a change of
    // its buffer.
    uint8_t* payload = nullptr;
    size_t frames = 0;
    unsigned channels = 0;
    unsigned bytesPerSample = 0;
    // The distance from one sample of a channel to its next.
    size_t frameBytes = 0;

    // The first byte of a channel's sample in a frame.
    uint8_t* At(size_t frame, unsigned channel) const
    {
        // For type 100 (2 channels, 3 bytes) frame 10, channel 1 starts at 10 x 6 + 1 x 3 = byte
        // 63 of the payload.
        return payload + frame * frameBytes + size_t{channel} * bytesPerSample;
    }
};

// Derives the layout from the header's payload type and the packet's data size. After false the
// layout may be only partly filled, so callers must not use it.
bool GetLayout(const Packet* packet, PayloadLayout& layout)
{
    if (packet == nullptr) {
        return false;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header == nullptr) {
        return false;
    }
    layout.channels = header->AudioPayloadChannels();
    layout.bytesPerSample = header->AudioPayloadBytePerSample();
    layout.frameBytes = size_t{layout.channels} * layout.bytesPerSample;
    // Types outside the table and 80 and 81 have 0 channels; leaving here also keeps the division
    // below from dividing by zero.
    if (layout.frameBytes == 0) {
        return false;
    }
    // Writers reach the bytes through the packet the caller handed over for writing.
    layout.payload = const_cast<uint8_t*>(header->PayloadPtr());
    // Rounds down: a 1472-byte packet of type 100 has 1460 / 6 = 243 frames, and its last 2 bytes
    // belong to none.
    layout.frames = (packet->GetDataSize() - RtpHeader::Size) / layout.frameBytes;
    return layout.frames != 0;
}

// Frames of the whole-payload forms: count when it is not 0 and fits, else the frames to the end; 0 for
// an offset at or beyond the end.
size_t WholePayloadFrames(const PayloadLayout& layout, size_t frameOffset, size_t count)
{
    // Must come before the subtraction, which would wrap for an offset beyond the end.
    if (frameOffset >= layout.frames) {
        return 0;
    }
    const size_t rest = layout.frames - frameOffset;
    // With 100 frames and offset 90, count 5 gives 5, while 0 and 20 both give 10.
    return count != 0 && count <= rest ? count : rest;
}

// The layout of a channel request: a whole frame, a channel the packet has and an offset inside.
bool GetChannelLayout(const Packet* packet, unsigned channel, size_t frameOffset, PayloadLayout& layout)
{
    // GetLayout has to stand first, since it fills the channels and frames that the other two
    // tests read.
    return GetLayout(packet, layout) && channel < layout.channels && frameOffset < layout.frames;
}

float Pcm16ToFloatDouble(const uint8_t* p)
{
    // The product is taken in double and rounded to float once: 32767 gives about 0.999999999,
    // which becomes 1.0f.
    return static_cast<float>(static_cast<double>(rtppcm::Get16Le(p)) * 3.0518509447574615e-05);
}

float Pcm24ToFloatTop(const uint8_t* p)
{
    // The shift is done unsigned and puts the sample's sign bit at bit 31: 0x400000 becomes
    // 0x40000000, which scales to about 0.5. The low 8 bits are zero, so the cast to float below
    // loses nothing.
    const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(rtppcm::Get24(p, true)) << 8);
    return static_cast<float>(top) * 4.6566134e-10f;
}

float Pcm16ToFloat(const uint8_t* p)
{
    return static_cast<float>(rtppcm::Get16Le(p)) * rtppcm::kPcm16ToFloat;
}

float Pcm24ToFloat(const uint8_t* p)
{
    // Get24 has already extended the sign, and a float holds each 24-bit integer exactly, so only
    // the product rounds.
    return static_cast<float>(rtppcm::Get24(p, true)) * rtppcm::kPcm24ToFloat;
}

}  // namespace

size_t RtpPacket::AudioPayloadSmplSize(const Packet* packet)
{
    PayloadLayout layout;
    return GetLayout(packet, layout) ? layout.frames : 0;
}

size_t RtpPacket::SetAudioPayload(const float* src, Packet* packet, size_t frameOffset, size_t count)
{
    PayloadLayout layout;
    if (src == nullptr || !GetLayout(packet, layout)) {
        return 0;
    }
    const size_t n = WholePayloadFrames(layout, frameOffset, count);
    // Samples lie interleaved in both src and payload, so one run over n x channels samples covers
    // every channel. An offset at or beyond the end makes n 0 and the loops do nothing.
    const size_t samples = n * layout.channels;
    uint8_t* p = layout.At(frameOffset, 0);
    // The table knows only 2 and 3 bytes per sample for types that pass GetLayout, so the else
    // branch is the 24-bit one.
    if (layout.bytesPerSample == 2) {
        for (size_t i = 0; i < samples; ++i, p += 2) {
            rtppcm::Put16(p, rtppcm::FloatToPcm16(src[i]), false);
        }
    } else {
        for (size_t i = 0; i < samples; ++i, p += 3) {
            rtppcm::Put24(p, rtppcm::FloatToPcm24Single(src[i]), true);
        }
    }
    return n;
}

size_t RtpPacket::GetAudioPayload(const Packet* packet, float* dst, size_t frameOffset, size_t count)
{
    PayloadLayout layout;
    if (dst == nullptr || !GetLayout(packet, layout)) {
        return 0;
    }
    const size_t n = WholePayloadFrames(layout, frameOffset, count);
    const size_t samples = n * layout.channels;
    const uint8_t* p = layout.At(frameOffset, 0);
    if (layout.bytesPerSample == 2) {
        for (size_t i = 0; i < samples; ++i, p += 2) {
            dst[i] = Pcm16ToFloatDouble(p);
        }
    } else {
        for (size_t i = 0; i < samples; ++i, p += 3) {
            dst[i] = Pcm24ToFloatTop(p);
        }
    }
    return n;
}

size_t RtpPacket::GetAudioPayload(float* dst, size_t frameOffset) const
{
    // Count 0 asks for all frames to the end.
    return GetAudioPayload(_packet.get(), dst, frameOffset, 0);
}

size_t RtpPacket::GetAudioPayload(const Packet& packet, float* dst, unsigned channels)
{
    PayloadLayout layout;
    // The comparison with layout.channels must follow GetLayout, which sets it.
    if (dst == nullptr || channels == 0 || !GetLayout(&packet, layout) || channels > layout.channels) {
        return 0;
    }
    for (unsigned c = 0; c < channels; ++c) {
        const uint8_t* p = layout.At(0, c);
        float* out = dst + c;
        // The two strides differ when fewer channels are asked for than the packet has: 2 of 6
        // 16-bit channels move p by 12 bytes and out by 2 floats, skipping the other four.
        for (size_t f = 0; f < layout.frames; ++f, p += layout.frameBytes, out += channels) {
            *out = layout.bytesPerSample == 2 ? Pcm16ToFloat(p) : Pcm24ToFloat(p);
        }
    }
    return layout.frames;
}

size_t RtpPacket::AddAudioPayloadChan(Packet* packet, const float* src, unsigned channel, size_t step,
                                      size_t frameOffset, size_t count)
{
    PayloadLayout layout;
    // Count 0 writes nothing here, whereas in SetAudioPayload and GetAudioPayloadChan it means all
    // remaining frames.
    if (src == nullptr || count == 0 || !GetChannelLayout(packet, channel, frameOffset, layout)) {
        return 0;
    }
    // GetChannelLayout has made sure that frameOffset is below frames, so this neither wraps nor
    // gives 0.
    const size_t n = std::min(count, layout.frames - frameOffset);
    uint8_t* p = layout.At(frameOffset, channel);
    if (layout.bytesPerSample == 2) {
        for (size_t i = 0; i < n; ++i, p += layout.frameBytes) {
            rtppcm::Put16(p, rtppcm::FloatToPcm16(src[i * step]), false);
        }
    } else {
        for (size_t i = 0; i < n; ++i, p += layout.frameBytes) {
            // Not interchangeable with the converter in SetAudioPayload: -1.0 is stored as 80 00
            // 00 here and as 80 00 01 there.
            rtppcm::Put24(p, rtppcm::FloatToPcm24(src[i * step]), true);
        }
    }
    return n;
}

size_t RtpPacket::AddAudioPayloadChan(const float* src, unsigned channel, size_t step, size_t frameOffset,
                                      size_t count)
{
    // An absent packet goes down as a null pointer, which GetLayout refuses.
    return AddAudioPayloadChan(_packet.get(), src, channel, step, frameOffset, count);
}

size_t RtpPacket::SetAudioPayloadChan(Packet* packet, const float* src, unsigned channel, size_t step)
{
    // The frame count is 0 for a packet without a usable layout, and AddAudioPayloadChan then
    // returns at once.
    return AddAudioPayloadChan(packet, src, channel, step, 0, AudioPayloadSmplSize(packet));
}

size_t RtpPacket::SetAudioPayloadChan(const float* src, unsigned channel, size_t step)
{
    return SetAudioPayloadChan(_packet.get(), src, channel, step);
}

size_t RtpPacket::ClrAudioPayloadChan(Packet* packet, unsigned channel, size_t frameOffset, size_t count)
{
    PayloadLayout layout;
    if (count == 0 || !GetChannelLayout(packet, channel, frameOffset, layout)) {
        // With 100 frames in the packet, count 0 answers 100; a packet without a usable layout
        // answers 0.
        return AudioPayloadSmplSize(packet);
    }
    const size_t n = std::min(count, layout.frames - frameOffset);
    uint8_t* p = layout.At(frameOffset, channel);
    for (size_t i = 0; i < n; ++i, p += layout.frameBytes) {
        // Zero is silence in both sample widths, so byte order plays no part.
        std::memset(p, 0, layout.bytesPerSample);
    }
    return n;
}

void RtpPacket::ClrAudioPayloadChan(unsigned channel, size_t frameOffset, size_t count)
{
    ClrAudioPayloadChan(_packet.get(), channel, frameOffset, count);
}

size_t RtpPacket::GetAudioPayloadChan(const Packet* packet, float* dst, unsigned channel, size_t step,
                                      size_t frameOffset, size_t count)
{
    PayloadLayout layout;
    if (dst == nullptr || !GetChannelLayout(packet, channel, frameOffset, layout)) {
        return 0;
    }
    const size_t rest = layout.frames - frameOffset;
    // The same rule as WholePayloadFrames; the offset has already been checked, so at least one
    // frame is read.
    const size_t n = count == 0 || count > rest ? rest : count;
    const uint8_t* p = layout.At(frameOffset, channel);
    if (layout.bytesPerSample == 2) {
        for (size_t i = 0; i < n; ++i, p += layout.frameBytes) {
            // The step counts floats, not bytes: 1 fills a separate array per channel, 2 every
            // other slot of a stereo one. Slots between stay as they were.
            dst[i * step] = Pcm16ToFloat(p);
        }
    } else {
        for (size_t i = 0; i < n; ++i, p += layout.frameBytes) {
            dst[i * step] = Pcm24ToFloat(p);
        }
    }
    return n;
}

size_t RtpPacket::GetAudioPayloadChan(float* dst, unsigned channel, size_t step, size_t frameOffset,
                                      size_t count) const
{
    return GetAudioPayloadChan(_packet.get(), dst, channel, step, frameOffset, count);
}

}  // namespace Network
