#include "storage/storage_file_io.h"

#include "common/text_convert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace Storage {

ErrInfo IStorageFileIo::WriteFile(const std::wstring& path, const std::string& data)
{
    std::vector<Change> changes{{path, &data}};
    std::size_t failed = 0;
    return ApplyChanges(changes, failed);
}

ErrInfo IStorageFileIo::DeleteFile(const std::wstring& path)
{
    std::vector<Change> changes{{path, nullptr}};
    std::size_t failed = 0;
    return ApplyChanges(changes, failed);
}

namespace {

class DurableFileIo : public IStorageFileIo
{
public:
    explicit DurableFileIo(bool flush) : _flush(flush) {}

    ErrInfo ApplyChanges(std::vector<Change>& changes, std::size_t& failed) override
    {
        ErrInfo result("DurableFileIo::ApplyChanges", __FILE__, __LINE__);
        struct Written
        {
            int fd;
            std::size_t index;
        };
        std::vector<Written> written;
        written.reserve(changes.size());
        bool ok = true;
        for (std::size_t i = 0; i < changes.size() && ok; ++i) {
            Change& change = changes[i];
            const std::string path = text::UTF16_UTF8(change.path);
            if (!change.data) {
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    result.ApiLastError(L"unlink error: file \"" + change.path + L"\"");
                    failed = i;
                    ok = false;
                }
                continue;
            }
            int fd = -1;
            ErrInfo write = _Write(change, path, fd);
            if (fd >= 0) {
                written.push_back({fd, i});
            }
            if (!write.IsOk()) {
                result = std::move(write);
                failed = i;
                ok = false;
            }
        }
        // Writeback of every file starts before the first flush waits, so the files go out together.
        if (_flush && written.size() > 1) {
            for (const auto& w : written) {
                ::sync_file_range(w.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
        for (const auto& w : written) {
            if (_flush && ::fdatasync(w.fd) != 0 && ok) {
                result.ApiLastError(L"fdatasync error: file \"" + changes[w.index].path + L"\"");
                failed = w.index;
                ok = false;
            }
            ::close(w.fd);
        }
        return result;
    }

    ErrInfo SyncFolder(const std::wstring& folder) override
    {
        ErrInfo result("DurableFileIo::SyncFolder", __FILE__, __LINE__);
        if (!_flush) {
            return result;
        }
        const int fd = ::open(text::UTF16_UTF8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return result.ApiLastError(L"open error: folder \"" + folder + L"\"");
        }
        if (::fsync(fd) != 0) {
            result.ApiLastError(L"fsync error: folder \"" + folder + L"\"");
        }
        ::close(fd);
        return result;
    }

    ErrInfo SyncFileSystem(const std::wstring& folder) override
    {
        ErrInfo result("DurableFileIo::SyncFileSystem", __FILE__, __LINE__);
        if (!_flush) {
            return result;
        }
        const int fd = ::open(text::UTF16_UTF8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return result.ApiLastError(L"open error: folder \"" + folder + L"\"");
        }
        if (::syncfs(fd) != 0) {
            result.ApiLastError(L"syncfs error: folder \"" + folder + L"\"");
        }
        ::close(fd);
        return result;
    }

private:
    // Puts the data over the file's old content and cuts what is left of it; the open descriptor goes to
    // fd (also on failure, so that the caller closes it).
    static ErrInfo _Write(Change& change, const std::string& path, int& fd)
    {
        ErrInfo result("DurableFileIo::WriteFile", __FILE__, __LINE__);
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            change.created = fd >= 0;
        }
        if (fd < 0) {
            return result.ApiLastError(L"open error: file \"" + change.path + L"\"");
        }
        struct stat info = {};
        if (!change.created) {
            if (::fstat(fd, &info) != 0) {
                return result.ApiLastError(L"fstat error: file \"" + change.path + L"\"");
            }
            // Files of earlier versions were readable by everyone; what they hold may be a secret.
            if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 07700) != 0) {
                return result.ApiLastError(L"fchmod error: file \"" + change.path + L"\"");
            }
        }
        const std::string& data = *change.data;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                const int code = n == 0 ? ENOSPC : errno;
                return result.ApiError(static_cast<uint32_t>(code), L"write error: file \"" + change.path + L"\"");
            }
            done += static_cast<std::size_t>(n);
        }
        if (!change.created && static_cast<std::size_t>(info.st_size) > data.size() &&
            ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
            return result.ApiLastError(L"ftruncate error: file \"" + change.path + L"\"");
        }
        return result;
    }

    const bool _flush;
};

}  // namespace

std::shared_ptr<IStorageFileIo> CreateDurableFileIo(bool flush)
{
    return std::make_shared<DurableFileIo>(flush);
}

}  // namespace Storage
