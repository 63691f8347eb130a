#pragma once

#include "common/fs/file_system.h"
#include "mediafiles/media_file_iface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

// Reads exactly length bytes at offset; false for a range beyond the file or a short read.
using MediaFileReadAt = std::function<bool(unsigned long, void*, unsigned long)>;
// Builds and opens the media file object of one kind, or answers empty and leaves the handle to the caller.
using MediaFileCreator = std::shared_ptr<IMediaFile> (*)(fs::IFile* file, const std::wstring& path,
                                                         unsigned long size, MediaFileReadAt readAt);

// The registry of file kinds: offers an opened file to each kind's creator in order.
class MediaFileFactory
{
public:
    MediaFileFactory();
    virtual ~MediaFileFactory() = default;

    // Empty when the file cannot be opened, is empty or no kind takes it.
    std::shared_ptr<IMediaFile> BuildInterface(const std::wstring& path);
    // Asks the creators with an already opened handle of the given size; closes and deletes the handle
    // when none takes it.
    std::shared_ptr<IMediaFile> BuildInterface(fs::IFile* file, const std::wstring& path, uint64_t size);

    std::vector<MediaFileCreator> creators;
};

// The read-at callback over a handle it does not own.
MediaFileReadAt MakeMediaFileReadAt(fs::IFile* file, uint64_t size);

// The single registry while the media library is up; null otherwise.
extern MediaFileFactory* _MediaFileFactory;

// Opens a media file by its path with the kind that takes it; empty when none does.
std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path);

namespace impl {
void init_module_media_file_factory();
void term_module_media_file_factory();
}  // namespace impl

}  // namespace media
