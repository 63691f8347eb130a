#pragma once

#include "codecs/mpeg/mpeg_frame_header.h"

#include <cstddef>
#include <cstdint>

namespace MPEG {

// The information tag ("Xing" for VBR, "Info" for CBR) that encoders put in a silent first layer III
// frame, with LAME's extension. It is only reported: nothing in the decoder indexes memory with it.
struct VbrTagData
{
    enum : int
    {
        HasFrames = 0x1,
        HasBytes = 0x2,
        HasToc = 0x4,
        HasScale = 0x8,
    };

    int Flags = 0;               // the Has... fields the tag holds
    std::int64_t Frames = 0;     // audio frames of the stream, the tag's frame not counted
    std::int64_t Bytes = 0;      // bytes of the stream
    std::uint8_t Toc[100] = {};  // seek table: byte position in 1/256 of Bytes at each percent of the time
    int Scale = -1;              // VBR quality
    int HeaderSize = 0;          // bytes of the tag's frame; 0 when the stream has no tag
    int EncoderDelay = -1;       // samples the encoder put in front; -1 when the tag does not say
    int EncoderPadding = -1;     // samples the encoder appended at the end; -1 when the tag does not say
};

// Reads the tag of a layer III frame of `size` bytes (the whole frame, as its header states). False when
// the frame carries none; fields that would reach past the frame are left out.
bool ParseVbrTag(const std::uint8_t* frame, std::size_t size, const FrameHeader& header, VbrTagData& tag);

}  // namespace MPEG
