#include "storage/storage_file_io.h"

#include "common/text/text_convert.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
            bool metadata;  // created, or its length changed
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
            bool metadata = true;
            ErrInfo write = _Write(change, path, fd, metadata);
            if (fd >= 0) {
                written.push_back({fd, i, metadata});
            }
            if (!write.IsOk()) {
                // A file this write made holds no value (a full disk leaves it empty): it must not stay
                // behind looking like one.
                if (change.created && ::unlink(path.c_str()) == 0) {
                    change.created = false;
                }
                result = std::move(write);
                failed = i;
                ok = false;
            }
        }
        if (_flush && !written.empty()) {
            _Flush(written, changes, result, failed, ok);
        }
        for (const auto& w : written) {
            ::close(w.fd);
        }
        return result;
    }

    ErrInfo SyncFolder(const std::wstring& folder) override { return _SyncThrough(folder, false); }
    ErrInfo SyncFileSystem(const std::wstring& folder) override { return _SyncThrough(folder, true); }

private:
    // fsync of the folder itself, or syncfs of its whole file system.
    ErrInfo _SyncThrough(const std::wstring& folder, bool wholeFileSystem) const
    {
        ErrInfo result("DurableFileIo::SyncFolder", __FILE__, __LINE__);
        if (!_flush) {
            return result;
        }
        const int fd = ::open(text::UTF16_UTF8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return result.ApiLastError(L"open error: folder \"" + folder + L"\"");
        }
        if ((wholeFileSystem ? ::syncfs(fd) : ::fsync(fd)) != 0) {
            result.ApiLastError(std::wstring(wholeFileSystem ? L"syncfs" : L"fsync") + L" error: folder \"" +
                                folder + L"\"");
        }
        ::close(fd);
        return result;
    }

    // Makes the written files durable. Writeback of all of them starts before the first wait, so they go
    // out together. Each fdatasync costs a flush of the device's cache, and a batch of a hundred files
    // would wait for a hundred flushes; on ext4 a file overwritten in place at its old length (blocks
    // allocated and flushed by an earlier write, nothing of its metadata changed) needs only its blocks
    // written and one flush after that, which any fdatasync of the same file system sends. So there the
    // overwritten files are written and waited for, and only the files whose length or existence changed
    // get an fdatasync each, or the last file when none did. Elsewhere (copy-on-write file systems
    // overwrite nothing in place) every file gets its own.
    template <typename Written>
    static void _Flush(std::vector<Written>& written, const std::vector<Change>& changes, ErrInfo& result,
                       std::size_t& failed, bool& ok)
    {
        auto fail = [&](const Written& w, const wchar_t* what) {
            if (ok) {
                result.ApiLastError(std::wstring(what) + L" error: file \"" + changes[w.index].path + L"\"");
                failed = w.index;
                ok = false;
            }
        };
        if (written.size() > 1) {
            for (const auto& w : written) {
                ::sync_file_range(w.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
        struct statfs fileSystem = {};
        const bool inPlace = written.size() > 1 && ::fstatfs(written.front().fd, &fileSystem) == 0 &&
                             fileSystem.f_type == EXT4_SUPER_MAGIC;
        bool flushed = false;
        if (inPlace) {
            constexpr unsigned kWait =
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
            for (const auto& w : written) {
                if (!w.metadata && ::sync_file_range(w.fd, 0, 0, kWait) != 0) {
                    fail(w, L"sync_file_range");
                }
            }
        }
        for (const auto& w : written) {
            if (!inPlace || w.metadata) {
                if (::fdatasync(w.fd) != 0) {
                    fail(w, L"fdatasync");
                }
                flushed = true;
            }
        }
        if (!flushed && ::fdatasync(written.back().fd) != 0) {
            fail(written.back(), L"fdatasync");
        }
    }

    // Puts the data over the file's old content and cuts what is left of it; the open descriptor goes to
    // fd (also on failure, so that the caller closes it). metadata: the file was made or changed length.
    static ErrInfo _Write(Change& change, const std::string& path, int& fd, bool& metadata)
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
                return result.ApiError(static_cast<uint32_t>(code),
                                       L"write error: file \"" + change.path + L"\"");
            }
            done += static_cast<std::size_t>(n);
        }
        if (!change.created && static_cast<std::size_t>(info.st_size) > data.size() &&
            ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
            return result.ApiLastError(L"ftruncate error: file \"" + change.path + L"\"");
        }
        metadata = change.created || static_cast<std::size_t>(info.st_size) != data.size();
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
