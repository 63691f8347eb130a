/*
 * Carries a file API onto POSIX calls, reached through one process-wide object that FsPointer
 * builds on first use. Opening a file or listing a folder yields a descriptor or directory stream
 * wrapped in a heap object, which enters its address in the owner's slot table and then passes to
 * the caller, who deletes it. Errors live at two levels: operations on paths store theirs in a
 * per-thread variable, while each open file or listing keeps its own. Wide-character paths are
 * converted to UTF-8 before they reach a system call. The registry mutex guards only the slot
 * table, so reads, writes and folder steps run without a lock.
 */
#include "common/fs/file_system.h"

#include "common/fs/paths.h"
#include "common/fs/proc_mounts.h"
#include "common/text/text_convert.h"
#include "common/threads/singleton_mutex_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs {

namespace {

// Doubles as the "no hint" value of implFS::_hint. As the largest uint32_t it is never below the
// table size, so the range checks on indexes and hints turn it away without a separate test.
constexpr uint32_t kNotRegistered = 0xFFFFFFFF;

// One last error per thread: the object is shared by the whole process, and a value set by another
// thread's operation would be meaningless to the caller.
thread_local int t_lastError = 0;

// Keeps the low 32 bits of the seconds, read as a signed number, and passes the nanoseconds on
// unchanged.
TimeVal ToTimeVal(const timespec& ts)
{
    return TimeVal(static_cast<int32_t>(static_cast<uint32_t>(ts.tv_sec)), static_cast<uint32_t>(ts.tv_nsec));
}

// Sockets, pipes and devices are refused; GetFileAttribs and implFile::Status report them as
// EINVAL although the stat call itself succeeded.
bool IsAcceptedType(const struct stat& st)
{
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Turns the new-file flags into the mode given to open, which the process umask can still narrow.
// The tests run from the most specific combination down, so order matters: flags 3 (read-only and
// executable) give 0555, and 5 (read-only and owner-only) give 0400. NewFileAllWritable counts
// only when neither read-only nor executable is set.
mode_t NewFilePermissions(uint32_t newFileFlags)
{
    const bool ownerOnly = (newFileFlags & NewFileOwnerOnly) != 0;
    const bool readOnly = (newFileFlags & NewFileReadOnly) != 0;
    const bool executable = (newFileFlags & NewFileExecutable) != 0;
    if (executable && readOnly) {
        return ownerOnly ? 0500 : 0555;
    }
    if (executable) {
        return ownerOnly ? 0100 : 0111;
    }
    if (readOnly) {
        return ownerOnly ? 0400 : 0444;
    }
    if (newFileFlags & NewFileAllWritable) {
        return ownerOnly ? 0600 : 0666;
    }
    return ownerOnly ? 0600 : 0644;
}

// Maps access and creation flags to open's flags. Read-only access returns first, so creation and
// truncation flags have no effect on it. Otherwise OpenFlagMustExist outranks OpenFlagCreateNew,
// which outranks OpenFlagTruncate: flags 6 (write, truncate) give O_WRONLY, O_CREAT and O_TRUNC,
// while 14 adds must-exist and so drops O_CREAT. The caller must rule out access 0, which would
// otherwise end up as O_RDWR.
int OpenModeFlags(uint32_t openFlags)
{
    const uint32_t access = openFlags & 3;
    if (access == 1) {
        return O_RDONLY;
    }
    int flags = access == 2 ? O_WRONLY : O_RDWR;
    if (openFlags & OpenFlagMustExist) {
        if (openFlags & OpenFlagTruncate) {
            flags |= O_TRUNC;
        }
    } else if (openFlags & OpenFlagCreateNew) {
        // O_EXCL makes open fail with EEXIST when the name is taken, so a file opened this way is
        // new and empty and needs no O_TRUNC.
        flags |= O_CREAT | O_EXCL;
    } else if (openFlags & OpenFlagTruncate) {
        flags |= O_CREAT | O_TRUNC;
    } else {
        flags |= O_CREAT;
    }
    return flags;
}

// The path as the operating system must see it: network shares mapped onto their mount points.
std::string LocalPath(const char* path)
{
    std::string local(path);
    IProcMountsPtrBase<IProcMounts> mounts;
    if (mounts->MountsExists()) {
        mounts->GetLocalPath(local);
    }
    return local;
}

}  // namespace

class implFS;

// Common base of open files and folder listings: registered with the file-system object while alive.
class OsFileHandle
{
public:
    explicit OsFileHandle(implFS& owner);
    virtual ~OsFileHandle();
    OsFileHandle(const OsFileHandle&) = delete;
    OsFileHandle& operator=(const OsFileHandle&) = delete;

    // True when the handle was registered; says nothing about whether it is still open.
    virtual bool isValid() const { return _index != kNotRegistered; }

protected:
    // The destructor calls back into this object, so it must outlive every handle; operator->
    // meets that by never destroying the file-system object.
    implFS& _owner;
    // Slot in the owner's table, fixed for the handle's life. It stays kNotRegistered when
    // registration failed, and the destructor then leaves the table alone.
    uint32_t _index = kNotRegistered;
    int _lastError = 0;
};

class implFS final : public IFS
{
public:
    bool DelFile(const wchar_t* path) override { return DelFile(text::UTF16_UTF8(path).c_str()); }
    bool DelFile(const char* path) override;
    bool CpyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) override
    {
        return CpyFileWithLog(from, to, failIfExists, nullptr);
    }
    bool CpyFileWithLog(const wchar_t* from, const wchar_t* to, bool failIfExists,
                        std::wostream* log) override;
    bool MovFile(const wchar_t* from, const wchar_t* to, uint32_t flags) override
    {
        return MovFile(text::UTF16_UTF8(from).c_str(), text::UTF16_UTF8(to).c_str(), flags);
    }
    bool MovFile(const char* from, const char* to, uint32_t flags) override;
    bool CreateDir(const wchar_t* path) override { return CreateDir(text::UTF16_UTF8(path).c_str()); }
    bool CreateDir(const char* path) override;
    bool RemoveDir(const wchar_t* path) override { return RemoveDir(text::UTF16_UTF8(path).c_str()); }
    bool RemoveDir(const char* path) override;
    bool SetFileAttribs(const wchar_t* path, uint32_t attributes) override
    {
        return SetFileAttribs(text::UTF16_UTF8(path).c_str(), attributes);
    }
    bool SetFileAttribs(const char* path, uint32_t attributes) override;
    uint32_t GetFileAttribs(const wchar_t* path) override
    {
        return GetFileAttribs(text::UTF16_UTF8(path).c_str());
    }
    uint32_t GetFileAttribs(const char* path) override;
    int GetLastError() const override { return t_lastError; }
    IFile* OpenFile(const wchar_t* path, uint32_t openFlags, uint32_t newFileFlags) override
    {
        return OpenFile(text::UTF16_UTF8(path).c_str(), openFlags, newFileFlags);
    }
    IFile* OpenFile(const char* path, uint32_t openFlags, uint32_t newFileFlags) override;
    IFileFinder* OpenFileFinder(const wchar_t* folder, FindFileInfoW& first) override;
    IFileFinder* OpenFileFinder(const char* folder, FindFileInfo& first) override;

    void SetLastError(int code) { t_lastError = code; }
    uint32_t RegisterHandle(OsFileHandle* handle);
    void UnregisterHandle(uint32_t index);

private:
    // Results that report a failure from errno.
    bool Result(bool ok)
    {
        // errno is read straight after the system call, before the wide overloads destroy their
        // temporary strings or other code can change it.
        t_lastError = ok ? 0 : errno;
        return ok;
    }

    std::mutex _registryMutex;
    // Slot i holds the handle whose _index is i, or null once that handle is gone. The table never
    // shrinks and entries never move, since a move would break the indexes the handles keep.
    std::vector<OsFileHandle*> _handles;
    // Slot where the next search for a free one begins: the one last filled or a freed one. It
    // only saves time; a stale value still leads to a full search.
    uint32_t _hint = kNotRegistered;
    // Number of non-null slots. When it equals the table size there is no gap, and RegisterHandle
    // appends without searching.
    uint32_t _count = 0;
};

OsFileHandle::OsFileHandle(implFS& owner) : _owner(owner)
{
    _index = _owner.RegisterHandle(this);
}

OsFileHandle::~OsFileHandle()
{
    if (_index != kNotRegistered) {
        _owner.UnregisterHandle(_index);
    }
}

// Reuses a gap if there is one, otherwise appends. The search starts at the hint and wraps round:
// with 4 slots, hint 2 and only slot 1 free, it looks at 2, 3, 0 and then 1. Failure is reported
// as kNotRegistered rather than thrown, because the call comes from a constructor whose object is
// then checked through isValid.
uint32_t implFS::RegisterHandle(OsFileHandle* handle)
{
    std::lock_guard<std::mutex> lock(_registryMutex);
    const size_t n = _handles.size();
    if (_count < n) {
        size_t start = _hint < n ? _hint : 0;
        for (size_t step = 0; step < n; ++step) {
            size_t i = (start + step) % n;
            if (!_handles[i]) {
                _handles[i] = handle;
                _hint = static_cast<uint32_t>(i);
                ++_count;
                return _hint;
            }
        }
    }
    _hint = kNotRegistered;
    // Keeps real indexes below the marker value, so a valid slot can't be mistaken for a failed
    // registration.
    if (n >= kNotRegistered) {
        return kNotRegistered;
    }
    try {
        _handles.push_back(handle);
    } catch (const std::bad_alloc&) {
        return kNotRegistered;
    }
    _hint = static_cast<uint32_t>(n);
    ++_count;
    return _hint;
}

// Frees the slot and picks the better starting point for the next search. The index must come from
// a live registration, since a second call with it would lower _count again.
void implFS::UnregisterHandle(uint32_t index)
{
    std::lock_guard<std::mutex> lock(_registryMutex);
    const size_t n = _handles.size();
    if (index >= n) {
        return;
    }
    _handles[index] = nullptr;
    --_count;
    if (index != _hint) {
        // Moves the hint if it is out of range, points at a used slot, or lies more than half the
        // table behind the freed slot, counted forwards with wrap-around. With 10 slots and hint
        // 2, freeing slot 5 gives distance 3 and keeps the hint; freeing slot 9 gives 7, and 14 >
        // 10 moves it to 9. The range test must come first, as it protects the array access after
        // it.
        if (_hint >= n || _handles[_hint] || 2 * ((index + n - _hint) % n) > n) {
            _hint = index;
        }
    }
}

class implFile final : public OsFileHandle, public IFile
{
public:
    // Takes ownership of the descriptor. The base registers first, and even if that fails the
    // destructor still closes the descriptor.
    implFile(int fd, implFS& owner) : OsFileHandle(owner), _fd(fd) {}
    ~implFile() override
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

    int GetLastError() const override { return _lastError; }
    void Close() override
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
        // Marks the descriptor as gone, so that a second Close or the destructor doesn't close a
        // number the system may have given to another file by then. Later reads and writes fail
        // with EBADF.
        _fd = -1;
        _lastError = 0;
    }

    bool Read(void* buffer, uint32_t size, uint32_t& count) override
    {
        for (;;) {
            ssize_t got = ::read(_fd, buffer, size);
            if (got >= 0) {
                count = static_cast<uint32_t>(got);
                _lastError = 0;
                return true;
            }
            count = 0;
            // A signal that arrives before any data was transferred is no failure, so the read is
            // repeated.
            if (errno != EINTR) {
                _lastError = errno;
                return false;
            }
        }
    }

    bool ReadAt(uint64_t position, void* buffer, uint32_t size, uint32_t& count, bool keepPosition) override
    {
        count = 0;
        // Without keepPosition the file pointer ends up just after the bytes read, as if the
        // caller had moved there and called Read.
        if (!keepPosition) {
            return AtPosition(position, false, [&] { return Read(buffer, size, count); });
        }
        // One positioned read: the file pointer is never touched, so nothing has to be put back.
        if (position > uint64_t(INT64_MAX)) {
            _lastError = EINVAL;
            return false;
        }
        for (;;) {
            ssize_t got = ::pread(_fd, buffer, size, static_cast<off_t>(position));
            if (got >= 0) {
                count = static_cast<uint32_t>(got);
                _lastError = 0;
                return true;
            }
            if (errno != EINTR) {
                _lastError = errno;
                return false;
            }
        }
    }

    // Loops because write may accept only part of the data. If 60 of 100 bytes go through, count
    // becomes 60 and the next round offers the other 40 from bytes + 60. On failure count still
    // tells how much was written; size 0 succeeds without a system call.
    bool Write(const void* data, uint32_t size, uint32_t& count) override
    {
        count = 0;
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (count < size) {
            ssize_t put = ::write(_fd, bytes + count, size - count);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                _lastError = errno;
                return false;
            }
            if (put == 0) {
                // No progress and no error: report it rather than spin.
                _lastError = EIO;
                return false;
            }
            count += static_cast<uint32_t>(put);
        }
        _lastError = 0;
        return true;
    }

    bool WriteAt(uint64_t position, const void* data, uint32_t size, uint32_t& count,
                 bool keepPosition) override
    {
        count = 0;
        return AtPosition(position, keepPosition, [&] { return Write(data, size, count); });
    }

    bool Flush() override { return Result(::fsync(_fd) == 0); }

    bool SetPointer(int64_t position, uint32_t origin) override
    {
        uint64_t ignored;
        return SetPointer(position, origin, ignored);
    }

    // Sets newPosition to UINT64_MAX up front, so a failed call leaves a value that can't be taken
    // for a real offset. The check on origin also bounds the index into kWhence.
    bool SetPointer(int64_t position, uint32_t origin, uint64_t& newPosition) override
    {
        newPosition = UINT64_MAX;
        if (origin > 2) {
            _lastError = EINVAL;
            return false;
        }
        static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        off_t at = ::lseek(_fd, static_cast<off_t>(position), kWhence[origin]);
        if (at < 0) {
            _lastError = errno;
            return false;
        }
        newPosition = static_cast<uint64_t>(at);
        _lastError = 0;
        return true;
    }

    // Moving by 0 from the current position changes nothing and makes lseek return the offset.
    bool GetPointer(uint64_t& position) override { return SetPointer(0, 1, position); }

    bool GetSize(uint64_t& size) override
    {
        size = UINT64_MAX;
        struct stat st;
        if (!Status(st)) {
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // Cuts or extends the file to the current pointer, which itself stays put. When the pointer
    // lies beyond the end, the added range reads as zeros.
    bool SetEnd() override
    {
        uint64_t position;
        if (!GetPointer(position)) {
            return false;
        }
        return Result(::ftruncate(_fd, static_cast<off_t>(position)) == 0);
    }

    bool Lock(bool) override { return false; }
    bool TryLock(bool) override { return false; }
    bool Unlock() override { return false; }

    TimeVal GetLastWriteTime() override
    {
        TimeVal creation, access, write;
        // A failure gives a default TimeVal, so callers that must tell it from a real time need to
        // check GetLastError.
        return GetFileTimes(creation, access, write) ? write : TimeVal();
    }

    FileTimeVal GetLastWriteTime64() override { return FileTimeVal(GetLastWriteTime()); }

    bool GetFileTimes(TimeVal& creation, TimeVal& access, TimeVal& write) override
    {
        creation = access = write = TimeVal();
        struct stat st;
        if (_fd < 0 || !Status(st)) {
            return false;
        }
        creation = ToTimeVal(st.st_ctim);
        access = ToTimeVal(st.st_atim);
        write = ToTimeVal(st.st_mtim);
        return true;
    }

    bool GetFileTimes64(FileTimeVal& creation, FileTimeVal& access, FileTimeVal& write) override
    {
        TimeVal c, a, w;
        bool ok = GetFileTimes(c, a, w);
        creation = c;
        access = a;
        write = w;
        return ok;
    }

private:
    bool Result(bool ok)
    {
        _lastError = ok ? 0 : errno;
        return ok;
    }

    // Shared by GetSize and GetFileTimes. It sets _lastError on each path, so those callers only
    // pass the result on.
    bool Status(struct stat& st)
    {
        if (::fstat(_fd, &st) != 0) {
            _lastError = errno;
            return false;
        }
        if (!IsAcceptedType(st)) {
            _lastError = EINVAL;
            return false;
        }
        _lastError = 0;
        return true;
    }

    // Moves the pointer, runs the transfer there and, with keepPosition, returns to the remembered
    // offset after a successful transfer. These are separate system calls, so other use of the
    // same descriptor in between would disturb them. If the way back fails the call gives false
    // although the data was transferred; the caller's count still shows how much.
    template <typename Transfer> bool AtPosition(uint64_t position, bool keepPosition, Transfer transfer)
    {
        uint64_t remembered = 0;
        if (keepPosition && !GetPointer(remembered)) {
            return false;
        }
        // SetPointer takes a signed offset, and a larger value would turn negative in the cast.
        if (position > uint64_t(INT64_MAX)) {
            _lastError = EINVAL;
            return false;
        }
        if (!SetPointer(static_cast<int64_t>(position), 0) || !transfer()) {
            return false;
        }
        if (keepPosition && !SetPointer(static_cast<int64_t>(remembered), 0)) {
            return false;
        }
        _lastError = 0;
        return true;
    }

    int _fd;
};

class implFileFinder final : public OsFileHandle, public IFileFinder
{
public:
    implFileFinder(DIR* stream, implFS& owner, std::string folder)
        : OsFileHandle(owner), _stream(stream), _folder(std::move(folder))
    {
        // The root folder is a lone slash and must keep it, as an empty folder name would no
        // longer name the root.
        if (_folder.size() > 1) {
            EnsureNoTrailingSlash(_folder);
        }
    }
    ~implFileFinder() override { CloseStream(); }

    int GetLastError() const override { return _lastError; }
    bool IsEntryError() const override { return _entryError; }
    uint32_t GetSkippedEntries() const override { return _skipped; }
    int GetSkippedEntryError() const override { return _skippedError; }
    void Close() override
    {
        CloseStream();
        _lastError = 0;
    }

    bool FindNext(FindFileInfoW& entry) override
    {
        FindFileInfo narrow;
        if (!FindNext(narrow)) {
            return false;
        }
        CopyToWide(narrow, entry);
        return true;
    }

    // Reads one entry and then its details. A false result has two meanings, told apart by
    // IsEntryError: either this one entry was unreadable and the listing can go on, or the listing
    // ended, with _lastError 0 at the normal end. On failure the caller's entry isn't touched.
    bool FindNext(FindFileInfo& entry) override
    {
        _lastError = 0;
        _entryError = false;
        if (!_stream) {
            _lastError = EINVAL;
            return false;
        }
        // readdir returns null both at the end and on an error, and sets errno only for the error,
        // so errno has to be cleared first.
        errno = 0;
        dirent* next = ::readdir(_stream);
        if (!next) {
            _lastError = errno;
            return false;
        }
        // readdir's entry is only as long as its name: copy the name, never the whole struct.
        _entryName = next->d_name;
        const unsigned char type = next->d_type;
        std::string full = _folder + "/" + _entryName;
        // stat follows symbolic links, so size, times and permissions are those of the target; a
        // dangling link fails here and is counted as skipped.
        if (::stat(full.c_str(), &_status) != 0) {
            _lastError = errno;
            _entryError = true;
            ++_skipped;
            _skippedError = _lastError;
            return false;
        }
        // The type is that of the entry itself, so a link to a folder is not marked as a directory
        // even though its other details come from that folder.
        _isDirectory = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            // Some file systems do not report the type in the folder: ask for the entry itself.
            struct stat own;
            // lstat, unlike stat, doesn't follow links, which gives the same answer for links as
            // d_type would.
            _isDirectory = ::lstat(full.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
        }
        CopyOsFFdata2MyFFdata(entry);
        return true;
    }

    void CopyOsFFdata2MyFFdata(FindFileInfo& entry) const
    {
        // The mask leaves bit 0x800 clear, so FileAttributeDirectory can't be confused with a mode
        // bit. A folder with mode 0755 (0x1ED) gives 0x9ED; a file with mode 0777 gives 0775.
        entry.attributes = (_status.st_mode & 0775) | (_isDirectory ? FileAttributeDirectory : 0);
        entry.creationTime = ToTimeVal(_status.st_ctim);
        entry.accessTime = ToTimeVal(_status.st_atim);
        entry.writeTime = ToTimeVal(_status.st_mtim);
        entry.size = static_cast<uint64_t>(_status.st_size);
        // Leaves room for the terminator: at most 511 bytes of the name are copied, and a longer
        // one is cut.
        const size_t n = std::min(_entryName.size(), sizeof(entry.name) - 1);
        std::memcpy(entry.name, _entryName.data(), n);
        entry.name[n] = 0;
    }

    static void CopyToWide(const FindFileInfo& narrow, FindFileInfoW& wide)
    {
        wide.size = narrow.size;
        wide.creationTime = narrow.creationTime;
        wide.accessTime = narrow.accessTime;
        wide.writeTime = narrow.writeTime;
        wide.attributes = narrow.attributes;
        std::wstring name = text::UTF8_UTF16(narrow.name);
        // The limit is in wchar_t elements, not bytes, hence the division; one element is kept for
        // the terminator.
        size_t n = std::min(name.size(), sizeof(wide.name) / sizeof(wide.name[0]) - 1);
        std::wmemcpy(wide.name, name.data(), n);
        wide.name[n] = 0;
    }

private:
    void CloseStream()
    {
        if (_stream) {
            ::closedir(_stream);
            _stream = nullptr;
        }
    }

    DIR* _stream;
    std::string _folder;
    struct stat _status = {};
    std::string _entryName;
    bool _isDirectory = false;
    bool _entryError = false;
    uint32_t _skipped = 0;
    int _skippedError = 0;
};

bool implFS::DelFile(const char* path)
{
    // On POSIX, std::remove also deletes an empty directory.
    return Result(std::remove(path) == 0);
}

bool implFS::CpyFileWithLog(const wchar_t* from, const wchar_t* to, bool failIfExists, std::wostream* log)
{
    t_lastError = 0;
    std::string source = text::UTF16_UTF8(from);
    std::string target = text::UTF16_UTF8(to);
    IProcMountsPtrBase<IProcMounts> mounts;
    // Both paths are rewritten in place, so the copy and the failure report below use the mapped
    // names.
    if (mounts->MountsExists()) {
        mounts->GetLocalPath(source);
        mounts->GetLocalPath(target);
    }
    std::error_code ec;
    // With none, an existing target makes copy_file report an error, which is how failIfExists
    // takes effect.
    auto options = failIfExists ? std::filesystem::copy_options::none
                                : std::filesystem::copy_options::overwrite_existing;
    bool copied = std::filesystem::copy_file(source, target, options, ec);
    if (ec) {
        copied = false;
    }
    if (copied) {
        return true;
    }
    // EIO stands in for a copy that was refused without an error code, so that a failure never
    // leaves 0 as the last error.
    t_lastError = ec ? ec.value() : EIO;
    if (log) {
        *log << L"Old file name: " << text::UTF8_UTF16(source) << L"\nNew file name: "
             << text::UTF8_UTF16(target) << L"\nError code: " << t_lastError << L"\nOld file exists: "
             << (IsFileSystemPathExists(std::string_view(source)) ? L"true" : L"false")
             << L"\nNew file exists: "
             << (IsFileSystemPathExists(std::string_view(target)) ? L"true" : L"false");
    }
    return false;
}

bool implFS::MovFile(const char* from, const char* to, uint32_t)
{
    // rename replaces an existing target file in one step, and fails with EXDEV when the two paths
    // are on different file systems.
    return Result(std::rename(from, to) == 0);
}

bool implFS::CreateDir(const char* path)
{
    // Creates only the last part of the path: a missing parent gives ENOENT and an existing name
    // EEXIST. The umask can narrow the 0775.
    return Result(::mkdir(path, 0775) == 0);
}

bool implFS::RemoveDir(const char* path)
{
    return Result(::rmdir(path) == 0);
}

bool implFS::SetFileAttribs(const char* path, uint32_t attributes)
{
    // The value is used as raw mode bits. FileAttributeDirectory must not be passed in from a
    // folder entry: 0x800 is octal 04000, which chmod takes as the set-user-ID bit.
    return Result(::chmod(path, static_cast<mode_t>(attributes)) == 0);
}

uint32_t implFS::GetFileAttribs(const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        t_lastError = errno;
        return InvalidFileAttributes;
    }
    if (!IsAcceptedType(st)) {
        t_lastError = EINVAL;
        return InvalidFileAttributes;
    }
    t_lastError = 0;
    // Permission bits only: unlike the attributes of a folder entry, the result doesn't say
    // whether the path is a directory.
    return st.st_mode & 0775;
}

IFile* implFS::OpenFile(const char* path, uint32_t openFlags, uint32_t newFileFlags)
{
    const mode_t permissions = NewFilePermissions(newFileFlags);
    if ((openFlags & 3) == 0) {
        return nullptr;
    }
    const int flags = OpenModeFlags(openFlags);
    t_lastError = 0;
    const std::string local = LocalPath(path);
    int fd = ::open(local.c_str(), flags, permissions);
    if (fd < 0) {
        t_lastError = errno;
        return nullptr;
    }
    std::unique_ptr<implFile> file;
    try {
        // Registration handles its own allocation failure, so bad_alloc here means that no
        // implFile exists and the descriptor is still this method's to close. Once the object
        // exists, the descriptor belongs to it.
        file = std::make_unique<implFile>(fd, *this);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        t_lastError = ENOMEM;
        return nullptr;
    }
    if (!file->isValid()) {
        // The file's destructor closes the descriptor.
        t_lastError = ENOMEM;
        return nullptr;
    }
    return file.release();
}

IFileFinder* implFS::OpenFileFinder(const char* folder, FindFileInfo& first)
{
    std::string path = folder;
    EnsureNoTrailingSlash(path);
    if (path.empty() && folder[0] == '/') {
        path.assign(1, '/');  // the root stays listable
    }
    t_lastError = 0;
    DIR* stream = ::opendir(path.c_str());
    if (!stream) {
        t_lastError = errno;
        return nullptr;
    }
    std::unique_ptr<implFileFinder> finder;
    try {
        finder = std::make_unique<implFileFinder>(stream, *this, path);
    } catch (const std::bad_alloc&) {
        ::closedir(stream);
        t_lastError = ENOMEM;
        return nullptr;
    }
    if (!finder->isValid()) {
        t_lastError = ENOMEM;
        return nullptr;
    }
    // An unreadable entry does not make the folder unreadable: the first entry is the first readable one.
    bool found = finder->FindNext(first);
    while (!found && finder->IsEntryError()) {
        found = finder->FindNext(first);
    }
    if (!found) {
        // The error must be fetched before Close, which resets it to 0.
        t_lastError = finder->GetLastError();
        finder->Close();
        return nullptr;
    }
    return finder.release();
}

IFileFinder* implFS::OpenFileFinder(const wchar_t* folder, FindFileInfoW& first)
{
    FindFileInfo narrow;
    IFileFinder* finder = OpenFileFinder(text::UTF16_UTF8(folder).c_str(), narrow);
    // Runs after a failure too: narrow then still has its defaults, so the caller's first becomes
    // an empty entry.
    implFileFinder::CopyToWide(narrow, first);
    return finder;
}

FileDescription::FileDescription(const FindFileInfo& info)
    : size(info.size), creationTime(info.creationTime), accessTime(info.accessTime),
      writeTime(info.writeTime), attributes(info.attributes)
{}

FileDescription::FileDescription(const FindFileInfoW& info)
    : size(info.size), creationTime(info.creationTime), accessTime(info.accessTime),
      writeTime(info.writeTime), attributes(info.attributes)
{}

void FileDescription::Clear()
{
    size = 0;
    creationTime = accessTime = writeTime = TimeVal();
    attributes = 0;
}

// Every handle counts on fs_mutex, whose first user adds a permanent reference: the object lives in fs_ptr
// until the process ends.
SingletonMutexAllocator fs_mutex;
// Set once and never cleared. Null means that no one has used operator-> yet; creating an
// FsPointer alone doesn't build the object.
std::atomic<IFS*> fs_ptr{nullptr};

FsPointer::FsPointer() : _holding(true)
{
    fs_mutex.EnsureAllocatedMutex(true);
}

// Takes a reference of its own instead of copying the flag, so that the releases by the copy and
// the source each match one acquisition.
FsPointer::FsPointer(const FsPointer&) : FsPointer() {}

FsPointer::~FsPointer()
{
    Finalize();
}

void FsPointer::Finalize()
{
    // The flag makes a second call harmless: the destructor calls this again after an explicit
    // Finalize, and the reference must be given back only once.
    if (_holding) {
        _holding = false;
        // The permanent reference keeps the count above zero, so the object is never destroyed here.
        fs_mutex.ReleaseMutex();
    }
}

// Double-checked creation. Once the object exists, callers take only the atomic load, and its
// acquire pairs with the release store below, so they see a fully constructed object.
IFS* FsPointer::operator->() const
{
    if (IFS* existing = fs_ptr.load(std::memory_order_acquire)) {
        return existing;
    }
    std::lock_guard<std::mutex> lock(*fs_mutex.GetMutex());
    // Checked again under the mutex, because another thread may have built the object while this
    // one waited. The mutex already orders these accesses, so a relaxed load is enough.
    if (!fs_ptr.load(std::memory_order_relaxed)) {
        // Built in static storage and never destroyed: handles in other units may still close files
        // while the process exits.
        alignas(implFS) static unsigned char storage[sizeof(implFS)];
        fs_ptr.store(::new (storage) implFS(), std::memory_order_release);
    }
    return fs_ptr.load(std::memory_order_relaxed);
}

// This unit's own handle, for the life of the process.
static FsPointer fileSystemFs;

}  // namespace fs
