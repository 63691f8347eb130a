#include "storage/storage_file_io.h"

#include "common/text_convert.h"
#include "storage/storage_file_names.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace Storage {

ErrInfo IStorageFileIo::ApplyChanges(const std::vector<Change>& changes, std::size_t& failed)
{
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ErrInfo result =
            changes[i].data ? WriteFile(changes[i].path, *changes[i].data) : DeleteFile(changes[i].path);
        if (!result.IsOk()) {
            failed = i;
            return result;
        }
    }
    return {};
}

namespace {

class DurableFileIo : public IStorageFileIo
{
public:
    explicit DurableFileIo(bool flush) : _flush(flush) {}

    ErrInfo WriteFile(const std::wstring& path, const std::string& data) override
    {
        const std::string target = text::UTF16_UTF8(path);
        const std::string temp = target + text::UTF16_UTF8(TempFileSuffix);
        ErrInfo result = _WriteTemp(path, temp, data, _flush);
        if (result.IsOk() && ::rename(temp.c_str(), target.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            result.ApiError(static_cast<uint32_t>(code), L"rename error: file \"" + path + L"\"");
        }
        return result;
    }

    ErrInfo DeleteFile(const std::wstring& path) override
    {
        ErrInfo result("DurableFileIo::DeleteFile", __FILE__, __LINE__);
        if (::unlink(text::UTF16_UTF8(path).c_str()) != 0 && errno != ENOENT) {
            return result.ApiLastError(L"unlink error: file \"" + path + L"\"");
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

    // All new contents go to temporary files and are flushed with one syncfs before the first rename, so a
    // phase of many files costs one flush instead of one per file.
    ErrInfo ApplyChanges(const std::vector<Change>& changes, std::size_t& failed) override
    {
        ErrInfo result("DurableFileIo::ApplyChanges", __FILE__, __LINE__);
        std::vector<std::pair<std::string, std::string>> temps;  // temporary, target
        auto dropTemps = [&](std::size_t from) {
            for (std::size_t i = from; i < temps.size(); ++i) {
                ::unlink(temps[i].first.c_str());
            }
        };
        std::vector<std::size_t> positions;
        int anyFd = -1;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!changes[i].data) {
                continue;
            }
            const std::string target = text::UTF16_UTF8(changes[i].path);
            const std::string temp = target + text::UTF16_UTF8(TempFileSuffix);
            ErrInfo written = _WriteTemp(changes[i].path, temp, *changes[i].data, false);
            if (!written.IsOk()) {
                dropTemps(0);
                failed = i;
                return written;
            }
            temps.emplace_back(temp, target);
            positions.push_back(i);
        }
        if (!temps.empty() && _flush) {
            anyFd = ::open(temps.front().first.c_str(), O_RDONLY | O_CLOEXEC);
            const bool synced = anyFd >= 0 && (temps.size() == 1 ? ::fdatasync(anyFd) : ::syncfs(anyFd)) == 0;
            const int code = errno;
            if (anyFd >= 0) {
                ::close(anyFd);
            }
            if (!synced) {
                dropTemps(0);
                failed = positions.front();
                return result.ApiError(static_cast<uint32_t>(code),
                                       L"sync error: file \"" + changes[failed].path + L"\"");
            }
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].data) {
                if (::rename(temps[next].first.c_str(), temps[next].second.c_str()) != 0) {
                    const int code = errno;
                    dropTemps(next);
                    failed = i;
                    return result.ApiError(static_cast<uint32_t>(code),
                                           L"rename error: file \"" + changes[i].path + L"\"");
                }
                ++next;
            } else {
                ErrInfo deleted = DeleteFile(changes[i].path);
                if (!deleted.IsOk()) {
                    dropTemps(next);
                    failed = i;
                    return deleted;
                }
            }
        }
        return result;
    }

private:
    // Writes the data to temp, flushed when asked; nothing is left behind on failure.
    static ErrInfo _WriteTemp(const std::wstring& path, const std::string& temp, const std::string& data,
                              bool flush)
    {
        ErrInfo result("DurableFileIo::WriteFile", __FILE__, __LINE__);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
        if (fd < 0) {
            return result.ApiLastError(L"open error: file \"" + path + L"\"");
        }
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = ENOSPC;
                }
                return Abandon(result, fd, temp, L"write error: file \"" + path + L"\"");
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (flush && ::fdatasync(fd) != 0) {
            return Abandon(result, fd, temp, L"fdatasync error: file \"" + path + L"\"");
        }
        if (::close(fd) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return result.ApiError(static_cast<uint32_t>(code), L"close error: file \"" + path + L"\"");
        }
        return result;
    }

    static ErrInfo& Abandon(ErrInfo& result, int fd, const std::string& temp, std::wstring text)
    {
        const int code = errno == 0 ? EIO : errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return result.ApiError(static_cast<uint32_t>(code), std::move(text));
    }

    const bool _flush;
};

}  // namespace

std::shared_ptr<IStorageFileIo> CreateDurableFileIo(bool flush)
{
    return std::make_shared<DurableFileIo>(flush);
}

}  // namespace Storage
