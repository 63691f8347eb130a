/*
 * Opens a media file by offering its handle to the known file kinds in turn. OpenMediaFile reaches
 * the one registry, which the module's init function creates and its term function deletes;
 * BuildInterface opens the file, refuses an empty one and passes the handle with a read-at
 * callback to the creators until one answers with an object. Until then the handle is the
 * factory's, so it destroys it when it gives up.
 */
#include "mediafiles/media_file_factory.h"

#include "media/library_init.h"
#include "mediafiles/mpeg_v1_audio_file.h"
#include "mediafiles/riff_wave_audio_file.h"

namespace media {

static fs::FsPointer mediaFileFactoryFs;

MediaFileFactory* _MediaFileFactory = nullptr;

namespace impl {

void init_module_media_file_factory()
{
    _MediaFileFactory = new MediaFileFactory();
}

void term_module_media_file_factory()
{
    delete _MediaFileFactory;
    // Nulled so that OpenMediaFile finds no registry afterwards instead of a deleted one.
    _MediaFileFactory = nullptr;
}

namespace {
const ModuleRegistration mediaFileFactoryModule(ModuleSlot::MediaFileFactory, init_module_media_file_factory,
                                                term_module_media_file_factory);
}  // namespace

}  // namespace impl

MediaFileFactory::MediaFileFactory()
{
    // The first creator that answers wins, so this order is a priority.
    creators.push_back(&RiffWaveAudioFile::CheckFileAndCreateFileObject);
    creators.push_back(&MpegV1AudioFile::CheckFileAndCreateFileObject);
}

MediaFileReadAt MakeMediaFileReadAt(fs::IFile* file, uint64_t size)
{
    // With a size of 100, offset 90 allows a length of 10 and refuses 11; offset 100 allows a
    // length of 0 alone.
    return [file, size](unsigned long offset, void* buffer, unsigned long length) {
        // Written so that no sum can wrap around.
        if (offset > size || length > size - offset || !file) {
            return false;
        }
        if (!file->SetPointer(static_cast<int64_t>(offset), 0)) {
            return false;
        }
        // Read takes a 32-bit count; a longer range can never be read whole.
        uint32_t count = 0;
        if (!file->Read(buffer, static_cast<uint32_t>(length), count)) {
            return false;
        }
        return static_cast<uint64_t>(count) == static_cast<uint64_t>(length);
    };
}

std::shared_ptr<IMediaFile> MediaFileFactory::BuildInterface(const std::wstring& path)
{
    fs::IFile* file = mediaFileFactoryFs->OpenFile(path.c_str(), fs::OpenFlagRead, 0);
    if (!file) {
        return {};
    }
    uint64_t size = 0;
    if (!file->GetSize(size) || size == 0) {
        fs::Destroy(file);
        return {};
    }
    return BuildInterface(file, path, size);
}

std::shared_ptr<IMediaFile> MediaFileFactory::BuildInterface(fs::IFile* file, const std::wstring& path,
                                                             uint64_t size)
{
    const MediaFileReadAt readAt = MakeMediaFileReadAt(file, size);
    for (const MediaFileCreator creator : creators) {
        if (auto object = creator(file, path, size, readAt)) {
            return object;
        }
    }
    fs::Destroy(file);
    return {};
}

std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path)
{
    // Must come before the look at _MediaFileFactory, which is null while the library is down.
    impl::LibraryInitTerm library;
    return _MediaFileFactory ? _MediaFileFactory->BuildInterface(path) : nullptr;
}

}  // namespace media
