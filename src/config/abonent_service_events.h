#pragma once

#include "config/abonent_setup.h"
#include "core/event.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Sync {

inline constexpr uint32_t kQuillonSetupAbonentServicesEventId = 9;
inline constexpr uint32_t kQuillonResetAbonentServicesEventId = 10;

// Asks the multi-subscriber driver DriverId to apply subscriber setups, matched to its entries by
// position. Only the driver with that id acts on it.
class QuillonSetupAbonentServicesEvent : public EventBase<kQuillonSetupAbonentServicesEventId>
{
public:
    QuillonSetupAbonentServicesEvent() = default;
    QuillonSetupAbonentServicesEvent(std::wstring driverId, std::vector<quillon::AbonentSetup> abonents)
        : DriverId(std::move(driverId)), Abonents(std::move(abonents))
    {}

    std::wstring DriverId;
    std::vector<quillon::AbonentSetup> Abonents;
};

// Asks the multi-subscriber driver DriverId to drop every subscriber.
class QuillonResetAbonentServicesEvent : public EventBase<kQuillonResetAbonentServicesEventId>
{
public:
    QuillonResetAbonentServicesEvent() = default;
    explicit QuillonResetAbonentServicesEvent(std::wstring driverId) : DriverId(std::move(driverId)) {}

    std::wstring DriverId;
};

}  // namespace Sync
