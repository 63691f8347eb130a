#include "common/fs/folder_lock.h"

#include "common/fs/paths.h"
#include "common/text/text_convert.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace fs {

namespace {

// The holder writes its process id just after it locks: a refusal in between finds no id yet.
std::wstring HolderPid(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
        pid += buffer[i];
    }
    return pid.empty() ? L"unknown" : text::UTF8_UTF16(pid);
}

}  // namespace

ErrInfo FolderLock::Lock(const std::wstring& folder, const std::wstring& fileName)
{
    ErrInfo result("FolderLock::Lock", __FILE__, __LINE__);
    Unlock();
    const std::wstring path = JoinPaths(folder, fileName);
    const int fd = ::open(text::UTF16_UTF8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return result.ApiLastError(L"open error: file \"" + path + L"\"");
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int code = errno;
        if (code == EAGAIN || code == EACCES) {
            result.ApiError(EWOULDBLOCK, L"the folder " + folder + L" is in use by another instance (pid " +
                                             HolderPid(fd) + L")");
        } else {
            result.ApiError(static_cast<uint32_t>(code), L"fcntl error: file \"" + path + L"\"");
        }
        ::close(fd);
        return result;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the id the lock holds all the same; a refused second user then reads "unknown".
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    }
    _fd = fd;
    return result;
}

void FolderLock::Unlock()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

}  // namespace fs
