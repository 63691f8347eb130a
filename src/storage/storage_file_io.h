#pragma once

#include "common/err_info.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Storage {

// The file operations of the key-storage persistence. Tests put a failing implementation behind it to
// show what a full or broken disk does.
class IStorageFileIo
{
public:
    virtual ~IStorageFileIo() = default;

    // Replaces the file as a whole: the old content or the new one is there after a crash, never a mix.
    virtual ErrInfo WriteFile(const std::wstring& path, const std::string& data) = 0;
    // Deleting a file that is not there succeeds: the goal is reached.
    virtual ErrInfo DeleteFile(const std::wstring& path) = 0;
    // Makes the renames and deletions in the folder durable.
    virtual ErrInfo SyncFolder(const std::wstring& folder) = 0;

    // One file of a phase: new content, or a deletion when data is null.
    struct Change
    {
        std::wstring path;
        const std::string* data = nullptr;
    };
    // Applies the changes in order as WriteFile and DeleteFile would, stopping at the first failure, whose
    // position goes to failed. An implementation may flush all new contents together before it replaces
    // any file.
    virtual ErrInfo ApplyChanges(const std::vector<Change>& changes, std::size_t& failed);
};

// Writes to the file name + ".tmp", flushes it with fdatasync and renames it over the file. Without
// flushing (flush false) the files survive a killed process but not a lost machine; only tests use that.
std::shared_ptr<IStorageFileIo> CreateDurableFileIo(bool flush = true);

}  // namespace Storage
