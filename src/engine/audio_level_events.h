#pragma once

#include "core/event.h"

#include <cstdint>
#include <string>

namespace Sync {

inline constexpr uint32_t kQuillonAudioLevelChangedEventId = 12;
inline constexpr uint32_t kQuillonAudioSilenceStateChangedEventId = 13;

// A link's analyzer measured a channel's level. The mixer takes these from a pool and sets them again
// once the brain has let them go, so handlers must not keep them.
class QuillonAudioLevelChangedEvent : public EventBase<kQuillonAudioLevelChangedEventId>
{
public:
    uint64_t Channel = 0;
    std::wstring DriverId;  // the link's source
    float Level = 0.0f;     // linear peak
};

// A channel of a link turned silent or active again. Pooled like the level event.
class QuillonAudioSilenceStateChangedEvent : public EventBase<kQuillonAudioSilenceStateChangedEventId>
{
public:
    uint64_t Channel = 0;
    std::wstring DriverId;
    bool Silent = false;
};

}  // namespace Sync
