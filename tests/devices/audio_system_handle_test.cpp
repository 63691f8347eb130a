#include "devices/iaudio_system.h"

#include <gtest/gtest.h>

namespace devices_test {
media::IAudioSystem* AudioSystemSeenByOtherUnit();
}

namespace devices_test {
namespace {

TEST(AudioSystemHandle, HandlesOfTwoFilesReachOneObject)
{
    media::IAudioSystem* here = media::static_ptr_to_my_singleton_IAudioSystem.operator->();
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(AudioSystemSeenByOtherUnit(), here);

    // A local handle, copied and assigned, designates the same object and leaves it alive.
    media::IAudioSystemPtrBase<media::IAudioSystem> local;
    {
        media::IAudioSystemPtrBase<media::IAudioSystem> copy(local);
        copy = local;
        EXPECT_EQ(copy.operator->(), here);
    }
    local.Finalize();
    local.Finalize();
    EXPECT_EQ(media::static_ptr_to_my_singleton_IAudioSystem.operator->(), here);
}

}  // namespace
}  // namespace devices_test
