#pragma once

#include "common/time/file_time.h"

#include <cstring>

#include <cstdint>
#include <ostream>
#include <string>

// The process's file-system object: a small boolean-result file API over POSIX. Every failure leaves the
// operating system's error number as the last error of the object that failed.
namespace fs {

// Open flags (second argument of IFS::OpenFile).
constexpr uint32_t OpenFlagRead = 1;
constexpr uint32_t OpenFlagWrite = 2;
constexpr uint32_t OpenFlagTruncate = 4;      // with write access: cut to length 0
constexpr uint32_t OpenFlagMustExist = 8;     // with write access: never create
constexpr uint32_t OpenFlagCreateNew = 0x10;  // with write access: fail when the file exists

// New-file flags (third argument of IFS::OpenFile); they matter only when the call creates the file.
constexpr uint32_t NewFileReadOnly = 1;
constexpr uint32_t NewFileExecutable = 2;
constexpr uint32_t NewFileOwnerOnly = 4;
constexpr uint32_t NewFileAllWritable = 0x10;

// Attribute bit of a folder entry that is a directory.
constexpr uint32_t FileAttributeDirectory = 0x800;
constexpr uint32_t InvalidFileAttributes = 0xFFFFFFFF;

struct FindFileInfo
{
    void Clear() { name[0] = 0; }

    uint64_t size = 0;
    TimeVal creationTime{};  // status-change time
    TimeVal accessTime{};
    TimeVal writeTime{};
    uint32_t attributes = 0;  // permission bits & 0775, plus FileAttributeDirectory
    char name[512] = {};      // UTF-8, NUL-terminated
};

struct FindFileInfoW
{
    void Clear() { name[0] = 0; }

    uint64_t size = 0;
    TimeVal creationTime{};
    TimeVal accessTime{};
    TimeVal writeTime{};
    uint32_t attributes = 0;
    wchar_t name[512] = {};
};

// One entry of a folder without its name.
struct FileDescription
{
    FileDescription() { Clear(); }
    explicit FileDescription(const FindFileInfo& info);
    explicit FileDescription(const FindFileInfoW& info);
    void Clear();

    uint64_t size;
    TimeVal creationTime;
    TimeVal accessTime;
    TimeVal writeTime;
    uint32_t attributes;
};

// An open file; owned by the caller of IFS::OpenFile, deleted through this interface (which closes it).
// Used by one thread at a time.
class IFile
{
public:
    virtual ~IFile() = default;

    virtual int GetLastError() const = 0;
    virtual void Close() = 0;
    // One read; count is 0 at the end of the file.
    virtual bool Read(void* buffer, uint32_t size, uint32_t& count) = 0;
    // One read at position; with keepPosition it is a positioned read that leaves the file pointer alone.
    virtual bool ReadAt(uint64_t position, void* buffer, uint32_t size, uint32_t& count,
                        bool keepPosition) = 0;
    // Writes all bytes or fails; count holds what was written.
    virtual bool Write(const void* data, uint32_t size, uint32_t& count) = 0;
    virtual bool WriteAt(uint64_t position, const void* data, uint32_t size, uint32_t& count,
                         bool keepPosition) = 0;
    virtual bool Flush() = 0;
    // origin 0 = start, 1 = current position, 2 = end.
    virtual bool SetPointer(int64_t position, uint32_t origin) = 0;
    virtual bool SetPointer(int64_t position, uint32_t origin, uint64_t& newPosition) = 0;
    virtual bool GetPointer(uint64_t& position) = 0;
    virtual bool GetSize(uint64_t& size) = 0;
    virtual bool SetEnd() = 0;
    // No locking exists: these always give false.
    virtual bool Lock(bool exclusive) = 0;
    virtual bool TryLock(bool exclusive) = 0;
    virtual bool Unlock() = 0;
    virtual TimeVal GetLastWriteTime() = 0;
    virtual FileTimeVal GetLastWriteTime64() = 0;
    virtual bool GetFileTimes(TimeVal& creation, TimeVal& access, TimeVal& write) = 0;
    virtual bool GetFileTimes64(FileTimeVal& creation, FileTimeVal& access, FileTimeVal& write) = 0;
};

// Enumerates one folder, one entry per call, in the operating system's order ("." and ".." included).
class IFileFinder
{
public:
    virtual ~IFileFinder() = default;

    // 0 at the normal end of the folder.
    virtual int GetLastError() const = 0;
    virtual void Close() = 0;
    virtual bool FindNext(FindFileInfoW& entry) = 0;
    virtual bool FindNext(FindFileInfo& entry) = 0;
    // True when the last failed FindNext used up one entry whose details could not be read (a dangling
    // link, a file deleted meanwhile): the folder can be read on.
    virtual bool IsEntryError() const = 0;
    // Entries skipped so far because their details could not be read, and the error of the last one.
    virtual uint32_t GetSkippedEntries() const = 0;
    virtual int GetSkippedEntryError() const = 0;
};

class IFS
{
public:
    virtual ~IFS() = default;

    virtual bool DelFile(const wchar_t* path) = 0;
    virtual bool DelFile(const char* path) = 0;
    virtual bool CpyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) = 0;
    // On failure, and when log is given, appends a report of the failed copy to it.
    virtual bool CpyFileWithLog(const wchar_t* from, const wchar_t* to, bool failIfExists,
                                std::wostream* log) = 0;
    virtual bool MovFile(const wchar_t* from, const wchar_t* to, uint32_t flags) = 0;
    virtual bool MovFile(const char* from, const char* to, uint32_t flags) = 0;
    virtual bool CreateDir(const wchar_t* path) = 0;
    virtual bool CreateDir(const char* path) = 0;
    virtual bool RemoveDir(const wchar_t* path) = 0;
    virtual bool RemoveDir(const char* path) = 0;
    virtual bool SetFileAttribs(const wchar_t* path, uint32_t attributes) = 0;
    virtual bool SetFileAttribs(const char* path, uint32_t attributes) = 0;
    virtual uint32_t GetFileAttribs(const wchar_t* path) = 0;
    virtual uint32_t GetFileAttribs(const char* path) = 0;
    // The error number of the calling thread's last operation on this object.
    virtual int GetLastError() const = 0;
    virtual IFile* OpenFile(const wchar_t* path, uint32_t openFlags, uint32_t newFileFlags) = 0;
    virtual IFile* OpenFile(const char* path, uint32_t openFlags, uint32_t newFileFlags) = 0;
    // Null on failure; otherwise first holds the folder's first entry.
    virtual IFileFinder* OpenFileFinder(const wchar_t* folder, FindFileInfoW& first) = 0;
    virtual IFileFinder* OpenFileFinder(const char* folder, FindFileInfo& first) = 0;
};

// Counted handle to the single file-system object, created on first use and kept for the whole process.
class FsPointer
{
public:
    FsPointer();
    FsPointer(const FsPointer&);
    // Every handle already holds its reference.
    FsPointer& operator=(const FsPointer&) { return *this; }
    ~FsPointer();

    void Finalize();
    IFS* operator->() const;

private:
    bool _holding = false;
};

template <class T> void Destroy(T*& object)
{
    if (object) {
        object->Close();
        delete object;
        object = nullptr;
    }
}

}  // namespace fs
