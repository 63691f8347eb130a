#pragma once

#include "common/err_info.h"
#include "config/driver_config.h"
#include "peer/peer_messages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillon {

// The outcome of a driver kind's own check of its settings: one error text per problem found or
// repaired, the repaired settings (empty when unchanged) and whether they are unusable as they stand.
template <typename Info> struct DriverValidationInfo
{
    ErrInfo result{"Validate", __FILE__, __LINE__};
    std::shared_ptr<Info> repaired;
    bool unusable = false;
};

// The outcome of validating one stored driver configuration.
struct DriverConfigValidationInfo
{
    ErrInfo result{"ValidateDriver", __FILE__, __LINE__};
    DriverConfigValue::Ptr repaired;  // empty when nothing was changed
    bool unusable = false;
};

template <typename Info> using DriverValidator = std::function<DriverValidationInfo<Info>(const Info&)>;

// The check of one driver kind's settings. The driver that runs the kind registers it from the program
// entry (a static library drops self-registering objects); a kind without one counts as valid.
template <typename Info> class DriverValidators
{
public:
    static void Register(DriverValidator<Info> validator)
    {
        std::lock_guard lock(_Mutex());
        _Slot() = std::move(validator);
    }
    // Empty when none is registered.
    static DriverValidator<Info> Get()
    {
        std::lock_guard lock(_Mutex());
        return _Slot();
    }

private:
    static std::mutex& _Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static DriverValidator<Info>& _Slot()
    {
        static DriverValidator<Info> slot;
        return slot;
    }
};

// The most channels a driver may have: the bound a server's "max-chans" has too. Every channel costs
// buffers and state entries, so a count from outside is checked before anything is made for it.
inline constexpr uint32_t kMaxDriverChannels = Network::Velorum::Core::kMaxPeerChannels;

// Refuses a configuration whose format has more than kMaxDriverChannels channels.
ErrInfo CheckDriverChannelCount(const DriverConfig& config);

// Runs the registered check of the configuration's kind. Success without one; an unusable outcome keeps
// the stored configuration; repaired settings come back as a new configuration that copies every other
// field.
DriverConfigValidationInfo ValidateDriverConfig(const DriverConfigValue::ConstPtr& config);

}  // namespace quillon
