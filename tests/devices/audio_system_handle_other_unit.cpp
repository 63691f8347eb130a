// A second file with its own static handle.
#include "devices/iaudio_system.h"

namespace devices_test {

media::IAudioSystem* AudioSystemSeenByOtherUnit()
{
    return media::static_ptr_to_my_singleton_IAudioSystem.operator->();
}

}  // namespace devices_test
