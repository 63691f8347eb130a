#include "media/elements/media_metadata.h"

#include "media/library_init.h"

#include <atomic>

namespace media {

namespace {

constinit std::atomic<impl::MediaMetadataCreator> metadataCreator{nullptr};

}  // namespace

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject()
{
    // Holding the library for the call makes sure its modules, and with them the creator, are set up.
    impl::LibraryInitTerm library;
    const impl::MediaMetadataCreator creator = metadataCreator.load(std::memory_order_acquire);
    return creator != nullptr ? creator() : nullptr;
}

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& v)
{
    if (v.Type() != JSON::ObjectType_t::Object) {
        return nullptr;
    }
    return CreateMediaMetadataObject();
}

namespace impl {

void SetMediaMetadataCreator(MediaMetadataCreator creator) noexcept
{
    metadataCreator.store(creator, std::memory_order_release);
}

}  // namespace impl
}  // namespace media
