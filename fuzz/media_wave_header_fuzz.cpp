// libFuzzer target: any bytes as a WAVE file through the header reader. A refused file leaves no data
// offset; an accepted one points inside the file, with the file positioned there.
#include "common/fs/file_system.h"
#include "media/formats/riff_audio_file_info.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// One memory file for the whole run, reopened through the file system for every input.
int MemoryFile()
{
    static const int fd = memfd_create("media_wave_header_fuzz", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size != 0 && pwrite(fd, data, size, 0) != ssize_t(size))) {
        std::abort();
    }
    fs::FsPointer fsys;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::unique_ptr<fs::IFile> file(fsys->OpenFile(path.c_str(), fs::OpenFlagRead, 0));
    if (!file) {
        std::abort();
    }
    RIFF::AudioFileInfo info{};
    fs::IFile* raw = file.get();
    if (!info.Setup(raw)) {
        if (info.dataOffset != 0 || info.dataSize != 0) {
            std::abort();
        }
        return 0;
    }
    uint64_t position = 0;
    if (info.dataOffset < 44 || info.dataOffset > size || !file->GetPointer(position) ||
        position != info.dataOffset) {
        std::abort();
    }
    (void)info.GetAudioType();
    (void)info.isFixedPcm();
    (void)info.isFloatPcm();
    if (info.GetAudioSizeInSamples() > info.dataSize) {
        std::abort();
    }
    return 0;
}
