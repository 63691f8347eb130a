#pragma once

#include "common/err_info.h"
#include "common/json/json_value.h"
#include "config/abonent_setup.h"
#include "config/driver_config.h"
#include "config/driver_state.h"

#include <string>
#include <vector>

namespace quillon {

// Reads a list of subscriber setups as a change of a driver's subscriber services carries it: a JSON array
// whose elements are setups ({"ConsumerId","Settings"}) or entries of a driver state's "Abonents" as the
// state shows them (the settings' members inline, with "Name" and the gains, which a setup does not
// change). Fills setups; on failure the error names the member the reader refuses ("\"[0].Settings\" is
// missing").
ErrInfo ReadAbonentSetups(const JSON::Value& body, std::vector<AbonentSetup>& setups);

// The driver a setup list is meant for, as stored.
struct AbonentSetupsTarget
{
    std::wstring driverId;
    Velorum::Core::ServiceType kind = Velorum::Core::ServiceType::Undefined;
    unsigned channels = 0;
    // A recording driver's subscribers as its state holds them now, by channel.
    std::vector<LoggingDriverInfo> recording;
};

// The target as the driver's stored configuration and state describe it; either may be null.
AbonentSetupsTarget DescribeAbonentSetupsTarget(const std::wstring& driverId, const DriverConfig* config,
                                                const DriverState* state);

// What the driver does with the list, as the 422 of one it would refuse or drop in part (the text names
// the member); OK when it takes the whole list. The driver's own rules:
// - only the recording and test-signal drivers serve subscribers, one per channel;
// - a setup whose settings name no kind leaves its subscriber as it is; settings of another kind are
//   dropped;
// - a setup whose settings carry no "ConsumerId" clears its subscriber: nothing else of it is used;
// - a generator's "GeneratorType" and stream format are those a source can be made of, and an active
//   generator subscriber has a type (1 to 5): with none it would never play;
// - a recording subscriber needs a "ParentPath" and plain names for the parts of its folder that the file
//   system can hold, and while it is "Active" (it records now) a "Format" of a codec the recorder writes
//   and a record folder it can write or make. An inactive one records nothing: its format and folder are
//   looked at when it is set active.
// - a recording setup that asks for what its channel holds already (its "DriverId" aside) changes nothing
//   and is taken as it is: the state's own list PUT back while the subscriber rides out an outage (its
//   folder gone for now) is no new command.
// A relative "ParentPath" counts from the current folder, as the recorder opens it. Looks at the file
// system: not for a thread that must not wait.
ErrInfo CheckAbonentSetups(const AbonentSetupsTarget& driver, const std::vector<AbonentSetup>& setups);

}  // namespace quillon
