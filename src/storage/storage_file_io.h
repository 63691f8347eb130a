#pragma once

#include "common/err_info.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Storage {

// The file operations of the key-storage persistence. Files are written in place: the two-phase
// transaction, not the file system, makes a half-written file harmless. Tests put other implementations
// behind it to fail writes or to record the order in which things reach the disk.
class IStorageFileIo
{
public:
    virtual ~IStorageFileIo() = default;

    // One file: its new content, or its deletion when data is null.
    struct Change
    {
        std::wstring path;
        const std::string* data = nullptr;
        bool created = false;  // set when the write made the file
    };
    // Writes each file's content in place (a new file gets mode 0600) or deletes it (a missing file counts
    // as deleted), in order, and returns once the written contents are durable. Stops at the first
    // failure, whose position goes to failed; the contents written before it are durable as well. New and
    // deleted names are durable only after SyncFolder.
    virtual ErrInfo ApplyChanges(std::vector<Change>& changes, std::size_t& failed) = 0;
    // Makes the creations and deletions in the folder durable.
    virtual ErrInfo SyncFolder(const std::wstring& folder) = 0;
    // Makes everything written on the folder's file system durable, whoever wrote it; for the start-up
    // read, which must not build on what a killed writer left in the page cache.
    virtual ErrInfo SyncFileSystem(const std::wstring& folder) = 0;

    // One file written, or deleted for null data, as ApplyChanges does.
    ErrInfo WriteFile(const std::wstring& path, const std::string& data);
    ErrInfo DeleteFile(const std::wstring& path);
};

// Writes in place and flushes every written file with fdatasync, writeback started for all of them first.
// Without flushing (flush false) the files survive a killed process but not a lost machine; only tests
// and benchmarks that fill folders use that.
std::shared_ptr<IStorageFileIo> CreateDurableFileIo(bool flush = true);

}  // namespace Storage
