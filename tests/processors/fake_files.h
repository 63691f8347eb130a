// Files that fail on purpose, handed to the WAV writer through its opener.
#pragma once

#include "common/fs/file_system.h"
#include "processors/riff_wave_file_writer2.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace wave_test {

// Everything an open file offers, failing; fakes override what they model.
class UnsupportedFile : public fs::IFile
{
public:
    int GetLastError() const override { return _lastError; }
    void Close() override {}
    bool Read(void*, uint32_t, uint32_t& count) override { return Unsupported(count); }
    bool ReadAt(uint64_t, void*, uint32_t, uint32_t& count, bool) override { return Unsupported(count); }
    bool Write(const void*, uint32_t, uint32_t& count) override { return Unsupported(count); }
    bool WriteAt(uint64_t, const void*, uint32_t, uint32_t& count, bool) override
    {
        return Unsupported(count);
    }
    bool Flush() override { return true; }
    bool SetPointer(int64_t, uint32_t) override { return false; }
    bool SetPointer(int64_t, uint32_t, uint64_t&) override { return false; }
    bool GetPointer(uint64_t&) override { return false; }
    bool GetSize(uint64_t&) override { return false; }
    bool SetEnd() override { return false; }
    bool Lock(bool) override { return false; }
    bool TryLock(bool) override { return false; }
    bool Unlock() override { return false; }
    TimeVal GetLastWriteTime() override { return {}; }
    FileTimeVal GetLastWriteTime64() override { return {}; }
    bool GetFileTimes(TimeVal&, TimeVal&, TimeVal&) override { return false; }
    bool GetFileTimes64(FileTimeVal&, FileTimeVal&, FileTimeVal&) override { return false; }

protected:
    bool Unsupported(uint32_t& count)
    {
        count = 0;
        _lastError = ENOSYS;
        return false;
    }

    int _lastError = 0;
};

// The free space of a pretend disk, shared between the test and its files.
struct Disk
{
    uint64_t freeBytes = UINT64_MAX;
    int error = ENOSPC;  // what a write that does not fit fails with
};

// A real file on a disk that runs out: a write that would grow the file past the free space stores what
// fits and fails with the disk's error, as write(2) does on a full file system.
class DiskFile final : public UnsupportedFile
{
public:
    DiskFile(std::unique_ptr<fs::IFile> file, std::shared_ptr<Disk> disk)
        : _file(std::move(file)), _disk(disk)
    {}

    bool Write(const void* data, uint32_t size, uint32_t& count) override
    {
        count = 0;
        uint64_t position = 0, fileSize = 0;
        if (!_file->GetPointer(position) || !_file->GetSize(fileSize)) {
            _lastError = _file->GetLastError();
            return false;
        }
        const uint64_t growth = position + size > fileSize ? position + size - fileSize : 0;
        uint32_t fits = size;
        if (growth > _disk->freeBytes) {
            fits = uint32_t(size - (growth - _disk->freeBytes));
        }
        if (fits != 0 && !_file->Write(data, fits, count)) {
            _lastError = _file->GetLastError();
            return false;
        }
        const uint64_t end = position + count;
        _disk->freeBytes -= end > fileSize ? end - fileSize : 0;
        if (fits < size) {
            _lastError = _disk->error;
            return false;
        }
        _lastError = 0;
        return true;
    }
    bool WriteAt(uint64_t position, const void* data, uint32_t size, uint32_t& count,
                 bool keepPosition) override
    {
        count = 0;
        uint64_t kept = 0;
        if ((keepPosition && !_file->GetPointer(kept)) || !_file->SetPointer(int64_t(position), 0)) {
            _lastError = _file->GetLastError();
            return false;
        }
        const bool ok = Write(data, size, count);
        return (!keepPosition || _file->SetPointer(int64_t(kept), 0)) && ok;
    }
    bool SetEnd() override
    {
        uint64_t before = 0, after = 0;
        _file->GetSize(before);
        const bool ok = _file->SetEnd();
        _file->GetSize(after);
        _disk->freeBytes += before > after ? before - after : 0;
        _lastError = _file->GetLastError();
        return ok;
    }
    bool Flush() override { return _file->Flush(); }
    void Close() override { _file->Close(); }
    bool SetPointer(int64_t position, uint32_t origin) override
    {
        return _file->SetPointer(position, origin);
    }
    bool SetPointer(int64_t position, uint32_t origin, uint64_t& at) override
    {
        return _file->SetPointer(position, origin, at);
    }
    bool GetPointer(uint64_t& position) override { return _file->GetPointer(position); }
    bool GetSize(uint64_t& size) override { return _file->GetSize(size); }

private:
    std::unique_ptr<fs::IFile> _file;
    std::shared_ptr<Disk> _disk;
};

// Keeps only its first bytes and its length, so a test can fill a file of gigabytes in no time. Writes
// never read the data beyond the kept head.
class SizeOnlyFile final : public UnsupportedFile
{
public:
    explicit SizeOnlyFile(std::shared_ptr<std::string> head) : _head(std::move(head)) {}

    bool Write(const void* data, uint32_t size, uint32_t& count) override
    {
        if (_position < _head->size()) {
            const size_t kept = std::min<uint64_t>(size, _head->size() - _position);
            std::memcpy(_head->data() + _position, data, kept);
        }
        _position += size;
        _size = std::max(_size, _position);
        count = size;
        return true;
    }
    bool WriteAt(uint64_t position, const void* data, uint32_t size, uint32_t& count, bool) override
    {
        _position = position;
        return Write(data, size, count);
    }
    bool SetPointer(int64_t position, uint32_t origin) override
    {
        uint64_t at;
        return SetPointer(position, origin, at);
    }
    bool SetPointer(int64_t position, uint32_t origin, uint64_t& at) override
    {
        const uint64_t base = origin == 0 ? 0 : origin == 1 ? _position : _size;
        at = _position = base + uint64_t(position);
        return true;
    }
    bool GetPointer(uint64_t& position) override
    {
        position = _position;
        return true;
    }
    bool GetSize(uint64_t& size) override
    {
        size = _size;
        return true;
    }
    bool SetEnd() override
    {
        _size = _position;
        return true;
    }

private:
    std::shared_ptr<std::string> _head;
    uint64_t _position = 0;
    uint64_t _size = 0;
};

// Hands the bytes of a string to a writer.
inline bool Append(RIFF::IWaveFileWriter2& writer, const std::string& bytes)
{
    return writer.Append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace wave_test
