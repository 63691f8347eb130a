#pragma once

#include "media/elements/media_iface.h"

#include <memory>

namespace media {

// The last element of an audio chain whose PCM sample type differs from the one its consumer asked for:
// it hands on every buffer of its stream as a copy in the target PCM type (32-bit float until a type is
// suggested), keeping rate, channels, layout and position. The output format is taken from the first
// buffer converted after a suggestion and kept for the following ones, so a buffer whose channel count
// or layout disagrees with it comes out as silence of its frame count. Buffers of other streams, with a
// cleared stream id or without audio pass through unchanged. Not thread-safe: one consumer drives it.
std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor();

}  // namespace media
