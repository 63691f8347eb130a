/*
 * Reads and writes files in one call, through a file system object that both directions share. The
 * write overloads end in WriteToFile, which opens, writes and, if asked, flushes; the read
 * overloads start with OpenForReading, which supplies the size that ReadAll must then fill. Wide
 * text is converted to UTF-8 on the way out and back on the way in, while narrow strings pass as
 * plain bytes. Failures come back as an ErrInfo that carries an error code and the quoted path.
 */
#include "common/fs/whole_file.h"

#include "common/fs/file_system.h"
#include "common/memory/memory_buffer.h"
#include "common/text/text_convert.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace fs {

namespace {

FsPointer wholeFileFs;

// Large contents move in pieces: one system call cannot carry more than about 2 GiB.
constexpr uint64_t kChunk = uint64_t(1) << 30;

// Closes the file and frees it on every way out of a function. A holder is destroyed only after
// the return value has been made, so an error path can still ask the file for its last error.
// unique_ptr does not call this for null.
struct FileCloser
{
    void operator()(IFile* file) const
    {
        file->Close();
        delete file;
    }
};
using FileHolder = std::unique_ptr<IFile, FileCloser>;

std::wstring Quoted(const char* prefix, const wchar_t* path)
{
    return text::UTF8_UTF16(prefix) + L"\"" + (path ? path : L"") + L"\"";
}

// Returns the same result it was given, so a caller can fill it and return it in one statement.
ErrInfo& Fail(ErrInfo& result, uint32_t code, const char* prefix, const wchar_t* path)
{
    return result.ApiError(code, Quoted(prefix, path));
}

// Writes in pieces of at most kChunk, so the narrowing to 32 bits loses nothing: 2.5 GiB goes out
// as 1, 1 and 0.5 GiB. A piece written only in part counts as a failure. With size 0 the data
// pointer is never used and may be null.
bool WriteAll(IFile& file, const uint8_t* data, uint64_t size)
{
    while (size > 0) {
        uint32_t piece = static_cast<uint32_t>(size < kChunk ? size : kChunk);
        uint32_t written = 0;
        if (!file.Write(data, piece, written) || written != piece) {
            return false;
        }
        data += piece;
        size -= piece;
    }
    return true;
}

// Reads exactly size bytes; count is what arrived.
bool ReadAll(IFile& file, uint8_t* data, uint64_t size, uint64_t& count)
{
    count = 0;
    while (count < size) {
        uint64_t left = size - count;
        uint32_t piece = static_cast<uint32_t>(left < kChunk ? left : kChunk);
        uint32_t got = 0;
        if (!file.Read(data + count, piece, got)) {
            return false;
        }
        if (got == 0) {
            return false;  // the file ended early
        }
        // Unlike in WriteAll, a short transfer is fine here: the next turn asks for the rest,
        // placed behind what has arrived.
        count += got;
    }
    return true;
}

// Opens the file and reads its size; null with the error in result when either fails.
FileHolder OpenForReading(const wchar_t* path, uint64_t& size, ErrInfo& result)
{
    FileHolder file(wholeFileFs->OpenFile(path, OpenFlagRead, 0));
    if (!file) {
        Fail(result, static_cast<uint32_t>(wholeFileFs->GetLastError()), "open error: file ", path);
        return nullptr;
    }
    if (!file->GetSize(size)) {
        Fail(result, static_cast<uint32_t>(file->GetLastError()), "getsize error: file ", path);
        return nullptr;
    }
    return file;
}

// Converts before anything is opened, so text that cannot be converted leaves an existing file
// untouched instead of truncated.
ErrInfo WriteText(const wchar_t* path, const std::wstring& content)
{
    ErrInfo result("WriteStringToFile", __FILE__, __LINE__);
    std::wstring_view text(content.c_str());  // up to the first NUL
    std::string bytes = text::UTF16_UTF8(text);
    if (bytes.empty() && !text.empty()) {
        // A character outside Unicode: writing an empty file would lose the text silently.
        return Fail(result, EILSEQ, "convert error: file ", path);
    }
    return WriteWholeFile(path, bytes.data(), bytes.size());
}

}  // namespace

ErrInfo WriteToFile(const wchar_t* path, const void* data, uint64_t size, bool overwrite, bool flush)
{
    ErrInfo result("WriteToFile", __FILE__, __LINE__);
    const uint32_t flags = overwrite ? (OpenFlagWrite | OpenFlagTruncate) : OpenFlagWrite;
    FileHolder file(wholeFileFs->OpenFile(path, flags, 0));
    if (!file) {
        return Fail(result, static_cast<uint32_t>(wholeFileFs->GetLastError()), "open error: file ", path);
    }
    // When not overwriting, the file was opened without the truncate flag, and the position must
    // be set before the first write.
    if (!overwrite && !file->SetPointer(0, 2)) {
        return Fail(result, static_cast<uint32_t>(file->GetLastError()), "SetPointer error: file ", path);
    }
    // Null data is refused only when there is something to write; a null string passed to
    // WriteStringToFile arrives with size 0 and gives an empty file.
    if (size > 0 && !data) {
        return Fail(result, EINVAL, "write error: file ", path);
    }
    if (!WriteAll(*file, static_cast<const uint8_t*>(data), size)) {
        return Fail(result, static_cast<uint32_t>(file->GetLastError()), "write error: file ", path);
    }
    if (flush && !file->Flush()) {
        return Fail(result, static_cast<uint32_t>(file->GetLastError()), "flush error: file ", path);
    }
    return result;
}

ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint64_t size)
{
    return WriteToFile(path, data, size, true, true);
}

ErrInfo WriteStringToFile(const wchar_t* path, const char* content)
{
    return WriteWholeFile(path, content, content ? std::strlen(content) : 0);
}
ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* content)
{
    return WriteText(path, content ? content : L"");
}
ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& content)
{
    return WriteText(path, content);
}
// Writes content.size() bytes, embedded NULs included, whereas the wide overloads stop at the
// first NUL.
ErrInfo WriteStringToFile(const wchar_t* path, const std::string& content)
{
    return WriteWholeFile(path, content.data(), content.size());
}
// The overloads with a narrow path only convert it and forward. The converted string is a
// temporary that lives until the full expression ends, so its c_str() stays valid throughout the
// call.
ErrInfo WriteStringToFile(const char* path, const char* content)
{
    return WriteStringToFile(text::UTF8_UTF16(path).c_str(), content);
}
ErrInfo WriteStringToFile(const char* path, const wchar_t* content)
{
    return WriteStringToFile(text::UTF8_UTF16(path).c_str(), content);
}
ErrInfo WriteStringToFile(const char* path, const std::wstring& content)
{
    return WriteStringToFile(text::UTF8_UTF16(path).c_str(), content);
}
ErrInfo WriteStringToFile(const char* path, const std::string& content)
{
    return WriteStringToFile(text::UTF8_UTF16(path).c_str(), content);
}

ErrInfo ReadWholeFile(const wchar_t* path, std::string& out)
{
    ErrInfo result("ReadWholeFile", __FILE__, __LINE__);
    out.clear();
    uint64_t size = 0;
    FileHolder file = OpenForReading(path, size, result);
    if (!file) {
        return result;
    }
    // Checked before resize, which would throw std::length_error for such a size.
    if (size > out.max_size()) {
        return Fail(result, EFBIG, "read error: file ", path);
    }
    out.resize(size);
    uint64_t count = 0;
    // When this fails, out keeps its full size whatever has arrived, so its contents count only if
    // the result is a success.
    if (size != 0 && !ReadAll(*file, reinterpret_cast<uint8_t*>(out.data()), size, count)) {
        return Fail(result, static_cast<uint32_t>(file->GetLastError()), "read error: file ", path);
    }
    return result;
}

ErrInfo ReadWholeFile(const char* path, std::string& out)
{
    return ReadWholeFile(text::UTF8_UTF16(path).c_str(), out);
}

// If opening fails, out is left as it was, while the std::string overload has already cleared its
// own.
ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& out)
{
    ErrInfo result("ReadWholeFile", __FILE__, __LINE__);
    uint64_t size = 0;
    FileHolder file = OpenForReading(path, size, result);
    if (!file) {
        return result;
    }
    // The size is set before GetData is called, because ReadAll writes up to size bytes through
    // that pointer.
    out.SetDataSize(size);
    uint64_t count = 0;
    if (!ReadAll(*file, out.GetData(), size, count)) {
        return Fail(result, static_cast<uint32_t>(file->GetLastError()), "read error: file ", path);
    }
    out.SetDataSize(count);
    return result;
}

ErrInfo ReadStringFromFile(const wchar_t* path, std::string& out)
{
    return ReadWholeFile(path, out);
}
ErrInfo ReadStringFromFile(const char* path, std::string& out)
{
    return ReadWholeFile(path, out);
}
ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& out)
{
    std::string bytes;
    ErrInfo result = ReadWholeFile(path, bytes);
    // Assigned even after a failed read, so the old text is replaced either way and the caller
    // must check the result.
    out = text::UTF8_UTF16(bytes);
    return result;
}
ErrInfo ReadStringFromFile(const char* path, std::wstring& out)
{
    return ReadStringFromFile(text::UTF8_UTF16(path).c_str(), out);
}

}  // namespace fs
