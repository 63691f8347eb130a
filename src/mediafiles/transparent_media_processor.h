#pragma once

#include "media/elements/media_iface.h"

#include <memory>

namespace media {

// A pass-through element: every pull and every suggestion goes to the connected source unchanged.
std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor();

}  // namespace media
