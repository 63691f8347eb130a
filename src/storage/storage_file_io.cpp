#include "storage/storage_file_io.h"

#include "common/text_convert.h"
#include "storage/storage_file_names.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Storage {

namespace {

class DurableFileIo : public IStorageFileIo
{
public:
    explicit DurableFileIo(bool flush) : _flush(flush) {}

    ErrInfo WriteFile(const std::wstring& path, const std::string& data) override
    {
        ErrInfo result("DurableFileIo::WriteFile", __FILE__, __LINE__);
        const std::string target = text::UTF16_UTF8(path);
        const std::string temp = target + text::UTF16_UTF8(TempFileSuffix);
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
        if (_flush && ::fdatasync(fd) != 0) {
            return Abandon(result, fd, temp, L"fdatasync error: file \"" + path + L"\"");
        }
        if (::close(fd) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return result.ApiError(static_cast<uint32_t>(code), L"close error: file \"" + path + L"\"");
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return result.ApiError(static_cast<uint32_t>(code), L"rename error: file \"" + path + L"\"");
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

private:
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
