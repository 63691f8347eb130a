#pragma once

#include "common/err_info.h"

#include <string>

namespace fs {

// Keeps a folder to one user at a time: an advisory lock on a file in it, held while the object holds
// it. The lock belongs to the open file, not the process, so two users in one process exclude each
// other as well; the file names the holder's process id for whoever is refused.
class FolderLock
{
public:
    FolderLock() = default;
    ~FolderLock() { Unlock(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock on the file (made when missing) in the folder. A system error EWOULDBLOCK whose text
    // names the folder and the holder's process id when another holds it; another system error when the
    // file cannot be made or locked.
    ErrInfo Lock(const std::wstring& folder, const std::wstring& fileName);
    void Unlock();

private:
    int _fd = -1;
};

}  // namespace fs
