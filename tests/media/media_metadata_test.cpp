#include "media/elements/media_metadata.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

int created = 0;

std::shared_ptr<media::IMediaMetadata> CountingCreator()
{
    ++created;
    return nullptr;
}

}  // namespace

// This program does not link the items area: nothing installs a creator unless the test does.
TEST(MediaMetadataHook, GivesNothingWithoutACreatorAndCallsTheInstalledOne)
{
    EXPECT_EQ(media::CreateMediaMetadataObject(), nullptr);

    media::impl::SetMediaMetadataCreator(CountingCreator);
    JSON::Value object;
    object.SetTypeObject();
    media::CreateMediaMetadataObject();
    media::CreateMediaMetadataObject(object);
    // Only an object reaches the creator.
    media::CreateMediaMetadataObject(JSON::Value());
    media::impl::SetMediaMetadataCreator(nullptr);
    EXPECT_EQ(created, 2);
    EXPECT_EQ(media::CreateMediaMetadataObject(object), nullptr);
}
