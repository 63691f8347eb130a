// src/rtpio/stretch/stretch_buffer_factory.h
#pragma once

#include "media/stretch/stretch_buffer.h"
#include "rtp/stretch_buffer_context.h"

#include <memory>

namespace metrics {
class Registry;
}

namespace Media {

// The stretch buffers of a stream, ready for use, their metrics registered in the registry under the
// labels "device_id" (the context's name) and "comp_id" (the kind of buffer). The registry's exceptions
// and allocation failures reach the caller unchanged. The caller becomes the buffer's only owner.
namespace StretchBufferFactory {

// The soxr buffer for type Soxr, the bypass buffer for type Bypass; empty for every other type.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSyncStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context);
// The channels buffer for type Channels; empty for every other type.
std::shared_ptr<IAsyncStretchBuffer>
CreateAndInitAsyncStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context);

}  // namespace StretchBufferFactory

// Empty only when no soxr buffer could be made, which is logged.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSoxrStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context);
// Primed to its middle level.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitBypassStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context);
std::shared_ptr<IAsyncStretchBuffer>
CreateAndInitAsyncChannelsStretchBuffer(metrics::Registry& registry,
                                        const Network::StretchBufferContext& context);
// A plain soxr buffer for a one-channel stream, else a channels buffer used as a whole.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSyncChannelsStretchBuffer(metrics::Registry& registry,
                                       const Network::StretchBufferContext& context);

}  // namespace Media
