/*
 * Creates or truncates a file and appends byte runs to it, keeping a count of whole appends that
 * serves as the rollback point.
 */
#include "processors/file_writer.h"

#include "common/fs/file_system.h"

#include <cerrno>
#include <limits>

namespace media {

namespace {
fs::FsPointer fileWriterFs;
}  // namespace

FileWriter::FileWriter(const std::wstring& path, bool exclusive)
{
    const uint32_t creation = exclusive ? fs::OpenFlagCreateNew : fs::OpenFlagTruncate;
    _file.reset(fileWriterFs->OpenFile(path.c_str(), fs::OpenFlagWrite | creation, 0));
    if (!_file) {
        _lastError = fileWriterFs->GetLastError();
        // Zero means no failure to callers, so a failed open needs a nonzero code.
        if (_lastError == 0) {
            _lastError = EIO;
        }
    }
}

// Defined here because the header only forward-declares the file type that the unique_ptr must
// delete.
FileWriter::~FileWriter() = default;

bool FileWriter::Append(const unsigned char* data, size_t length)
{
    if (!_file) {
        return false;
    }
    if (length > std::numeric_limits<uint32_t>::max()) {
        _lastError = EFBIG;
        return false;
    }
    uint32_t written = 0;
    if (_file->Write(data, static_cast<uint32_t>(length), written) && written == length) {
        _bytes += length;
        return true;
    }
    _lastError = _file->GetLastError() != 0 ? _file->GetLastError() : EIO;
    // Leave the file ending after the last whole append.
    if (_file->SetPointer(static_cast<int64_t>(_bytes), 0)) {
        _file->SetEnd();
    }
    return false;
}

bool FileWriter::Flush()
{
    return _file && _file->Flush();
}

}  // namespace media
