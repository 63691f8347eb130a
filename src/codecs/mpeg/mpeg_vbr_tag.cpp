#include "codecs/mpeg/mpeg_vbr_tag.h"

#include <cstring>
#include <initializer_list>

namespace MPEG {

namespace {

std::uint32_t ReadBe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// LAME's extension after the Xing fields: encoder name (9), revision and method (1), lowpass (1),
// peak (4), two replay gains (2 + 2), flags (1) and bit rate (1), then delay and padding in 12 bits each.
constexpr std::size_t kDelayOffset = 21;
// Values above this come from an old tag without the extension.
constexpr int kMaxDelayOrPadding = 3000;

}  // namespace

bool ParseVbrTag(const std::uint8_t* frame, std::size_t size, const FrameHeader& header, VbrTagData& tag)
{
    if (header.Layer != 3 || size > header.FrameBytes) {
        return false;
    }
    // Encoders put the tag right after the side information as if the frame had no CRC; a CRC-aware
    // place is taken too.
    std::size_t at = 0;
    for (const std::size_t place :
         {kHeaderBytes + header.SideInfoBytes(), header.HeaderBytes() + header.SideInfoBytes()}) {
        if (size >= place + 8 &&
            (std::memcmp(frame + place, "Xing", 4) == 0 || std::memcmp(frame + place, "Info", 4) == 0)) {
            at = place;
            break;
        }
    }
    if (at == 0) {
        return false;
    }
    tag = VbrTagData{};
    tag.HeaderSize = static_cast<int>(header.FrameBytes);
    const std::uint32_t flags = ReadBe32(frame + at + 4);
    at += 8;
    if (flags & VbrTagData::HasFrames) {
        if (size < at + 4) {
            return true;
        }
        tag.Frames = ReadBe32(frame + at);
        tag.Flags |= VbrTagData::HasFrames;
        at += 4;
    }
    if (flags & VbrTagData::HasBytes) {
        if (size < at + 4) {
            return true;
        }
        tag.Bytes = ReadBe32(frame + at);
        tag.Flags |= VbrTagData::HasBytes;
        at += 4;
    }
    if (flags & VbrTagData::HasToc) {
        if (size < at + sizeof tag.Toc) {
            return true;
        }
        std::memcpy(tag.Toc, frame + at, sizeof tag.Toc);
        tag.Flags |= VbrTagData::HasToc;
        at += sizeof tag.Toc;
    }
    if (flags & VbrTagData::HasScale) {
        if (size < at + 4) {
            return true;
        }
        tag.Scale = static_cast<int>(ReadBe32(frame + at) & 0x7FFFFFFF);
        tag.Flags |= VbrTagData::HasScale;
        at += 4;
    }
    at += kDelayOffset;
    if (size < at + 3) {
        return true;
    }
    const int delay = frame[at] << 4 | frame[at + 1] >> 4;
    const int padding = (frame[at + 1] & 0x0F) << 8 | frame[at + 2];
    tag.EncoderDelay = delay <= kMaxDelayOrPadding ? delay : -1;
    tag.EncoderPadding = padding <= kMaxDelayOrPadding ? padding : -1;
    return true;
}

}  // namespace MPEG
