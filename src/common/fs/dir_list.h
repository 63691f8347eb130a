#pragma once

#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/sys_error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Reading the entries of one folder into a container, as full paths, keeping the requested kinds whose
// names pass a filter. The listing runs in the constructor.
namespace Dir {

// Kinds of entries to keep (combinable).
constexpr unsigned ListFiles = 1;    // entries without the directory attribute
constexpr unsigned ListFolders = 2;  // directories except "." and ".."
constexpr unsigned ListDots = 4;     // "." and ".."

class AddAllNamesFilter
{
public:
    // The pattern is not used.
    explicit AddAllNamesFilter(const std::wstring& = {}) {}
    bool CheckToAddName(const std::wstring&) const { return true; }
};

// Keeps names that match the whole ECMAScript expression, ignoring case. An invalid pattern throws
// std::regex_error out of the list's constructor.
class AddByRegexFilter
{
public:
    explicit AddByRegexFilter(const std::wstring& pattern = {});
    ~AddByRegexFilter();
    AddByRegexFilter(const AddByRegexFilter&) = delete;
    AddByRegexFilter& operator=(const AddByRegexFilter&) = delete;

    bool CheckToAddName(const std::wstring& name) const;

private:
    // Compiled once, in its own unit: the expression engine is heavy to instantiate.
    struct Expression;
    std::unique_ptr<Expression> _expression;
};

// Plain case-sensitive order by character code ("Beta" before "alpha").
struct wstring_lessy
{
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return fs::CompareFileNames(a.c_str(), b.c_str()) < 0;
    }
};

// Entries in the folder's own order; duplicates kept.
class VectorContainerWrapper
{
public:
    using Container = std::vector<std::wstring>;
    void Add(std::wstring path, const fs::FindFileInfoW&) { _container->push_back(std::move(path)); }
    const std::shared_ptr<Container>& GetContainer() const { return _container; }

private:
    std::shared_ptr<Container> _container = std::make_shared<Container>();
};

// Entries sorted by name.
class SetContainerWrapper
{
public:
    using Container = std::set<std::wstring, wstring_lessy>;
    void Add(std::wstring path, const fs::FindFileInfoW&) { _container->insert(std::move(path)); }
    const std::shared_ptr<Container>& GetContainer() const { return _container; }

private:
    std::shared_ptr<Container> _container = std::make_shared<Container>();
};

// Entries sorted by name, each with its size, times and attributes; the first of equal keys is kept.
class MapContainerWrapper
{
public:
    using Container = std::map<std::wstring, fs::FileDescription, wstring_lessy>;
    void Add(std::wstring path, const fs::FindFileInfoW& info)
    {
        _container->emplace(std::move(path), fs::FileDescription(info));
    }
    const std::shared_ptr<Container>& GetContainer() const { return _container; }

private:
    std::shared_ptr<Container> _container = std::make_shared<Container>();
};

template <class Filter, class Wrapper> class List
{
public:
    List(const std::wstring& folder, unsigned flags) : List(folder, std::wstring(), flags) {}
    List(const wchar_t* folder, unsigned flags) : List(std::wstring(folder ? folder : L""), flags) {}
    List(const wchar_t* folder, const wchar_t* pattern, unsigned flags)
        : List(std::wstring(folder ? folder : L""), std::wstring(pattern ? pattern : L""), flags)
    {}
    List(const std::wstring& folder, const std::wstring& pattern, unsigned flags)
        : _filter(pattern), _folder(folder), _flags(flags)
    {
        Run();
    }

    // Shared with the caller, who may keep the entries after the list is gone.
    const std::shared_ptr<typename Wrapper::Container>& GetContainer() const
    {
        return _container.GetContainer();
    }
    // 0 when the whole folder was read; otherwise the error that ended the listing.
    int64_t GetErrorCode() const { return _errorCode; }
    // Entries left out because their details could not be read, and the error of the last of them.
    uint32_t GetSkippedEntries() const { return _skipped; }
    int64_t GetSkippedEntryError() const { return _skippedError; }
    const std::wstring& GetFolderPath() const { return _folder; }

private:
    void Run()
    {
        fs::FsPointer fileSystem;
        fs::EnsureNormalizedFilePath(_folder);
        if (_folder.size() > 1) {
            fs::EnsureNoTrailingSlash(_folder);
        }
        fs::FindFileInfoW entry;
        fs::IFileFinder* finder = fileSystem->OpenFileFinder(_folder.c_str(), entry);
        _errorCode = 0;
        if (!finder) {
            _errorCode = fileSystem->GetLastError();
            return;
        }
        const std::wstring prefix = _folder == L"/" ? _folder : _folder + fs::GetFilePathSlashCharW();
        for (;;) {
            Consider(entry, prefix);
            bool next = finder->FindNext(entry);
            // An entry whose details cannot be read is skipped; the rest of the folder is still listed.
            while (!next && finder->IsEntryError()) {
                next = finder->FindNext(entry);
            }
            if (!next) {
                // 0 is the end of the folder; no other scan error lets the listing go on.
                _errorCode = finder->GetLastError();
                break;
            }
        }
        _skipped = finder->GetSkippedEntries();
        _skippedError = finder->GetSkippedEntryError();
        fs::Destroy(finder);
    }

    void Consider(const fs::FindFileInfoW& entry, const std::wstring& prefix)
    {
        const std::wstring name = entry.name;
        const bool directory = (entry.attributes & fs::FileAttributeDirectory) != 0;
        unsigned kind = ListFiles;
        if (directory) {
            kind = (name == L"." || name == L"..") ? ListDots : ListFolders;
        }
        if ((_flags & kind) == 0 || !_filter.CheckToAddName(name)) {
            return;
        }
        _container.Add(prefix + name, entry);
    }

    Filter _filter;
    Wrapper _container;
    std::wstring _folder;
    unsigned _flags;
    int64_t _errorCode = os::getInvalidSysErrCode();
    uint32_t _skipped = 0;
    int64_t _skippedError = 0;
};

}  // namespace Dir
