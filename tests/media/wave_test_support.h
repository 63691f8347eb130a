// Shared by the WAVE reader and writer tests: running sox and ffmpeg, little-endian byte images and
// reading a header through the file system.
#pragma once

#include "common/fs/file_system.h"
#include "media/formats/riff_audio_file_info.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace wave_test {

// The standard output of a shell command; status gets its exit status (-1 when it did not run).
inline std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    const int raw = pclose(pipe);
    if (status) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

inline bool HasTool(const std::string& name)
{
    return RunCommand("command -v " + name + " >/dev/null 2>&1 && echo found") == "found\n";
}

inline std::string Le16(uint16_t v)
{
    return {char(v & 0xFF), char(v >> 8)};
}

inline std::string Le32(uint32_t v)
{
    return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16));
}

inline uint32_t ReadLe32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// Opens the file for reading and runs Setup on a zeroed record; position gets the file position after it.
inline bool ReadHeader(const std::string& path, RIFF::AudioFileInfo& info, uint64_t* position = nullptr)
{
    info = RIFF::AudioFileInfo{};
    fs::FsPointer fsys;
    std::unique_ptr<fs::IFile> file(fsys->OpenFile(path.c_str(), fs::OpenFlagRead, 0));
    if (!file) {
        return false;
    }
    fs::IFile* raw = file.get();
    const bool ok = info.Setup(raw);
    if (position && !file->GetPointer(*position)) {
        *position = UINT64_MAX;
    }
    return ok;
}

}  // namespace wave_test
