#pragma once

#include "common/fs/file_destination.h"
#include "common/no_copyable.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fs {
class IFile;
}

namespace media {

// A byte file behind the destination interface (raw and MP3 logs). A failed append cuts the file back
// to the bytes already written, so the file always ends after a whole append.
class FileWriter final : public cmn::IFileDestination, NoCopyable
{
public:
    // exclusive: create the file only when the name is free; otherwise an existing file is cut to 0.
    explicit FileWriter(const std::wstring& path, bool exclusive = true);
    ~FileWriter() override;

    bool IsOpen() const { return _file != nullptr; }
    bool Append(const unsigned char* data, size_t length) override;
    bool Flush() override;
    uint64_t GetBytesWritten() const { return _bytes; }
    // The system error (errno) of the last failure; 0 while none has failed.
    int GetLastError() const { return _lastError; }

private:
    std::unique_ptr<fs::IFile> _file;
    uint64_t _bytes = 0;
    int _lastError = 0;
};

}  // namespace media
