#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Building, cleaning and taking apart path strings. A path is a wide string (UTF-32) inside the system and
// UTF-8 at the operating system; "/" is the separator.
namespace fs {

inline char GetFilePathSlashChar()
{
    return '/';
}
inline wchar_t GetFilePathSlashCharW()
{
    return L'/';
}

// Ends the path with exactly one "/" ("" becomes "/"); a trailing NUL is dropped first.
std::wstring& EnsureTrailingSlash(std::wstring& path);
std::string& EnsureTrailingSlash(std::string& path);
std::wstring EnsureTrailingSlash(std::wstring&& path);
std::string EnsureTrailingSlash(std::string&& path);

// Removes one trailing "/" (after dropping a trailing NUL).
std::wstring& EnsureNoTrailingSlash(std::wstring& path);
std::string& EnsureNoTrailingSlash(std::string& path);
std::wstring EnsureNoTrailingSlash(std::wstring&& path);
std::string EnsureNoTrailingSlash(std::string&& path);

// "\" becomes "/", "." and ".." are resolved; roots "/", "//server/share/" and "X:" are kept.
std::wstring& EnsureNormalizedFilePath(std::wstring& path);
std::string& EnsureNormalizedFilePath(std::string& path);

// Drops every character of path that occurs in characters.
std::wstring& FilterSpecialCharacters(std::wstring& path, const std::wstring& characters);
std::string& FilterSpecialCharacters(std::string& path, const std::string& characters);

// Last component, ignoring one trailing "/"; empty for a path without "/" ("file.txt", "dir/").
std::wstring GetLastName(const std::wstring& path);
std::string GetLastName(const std::string& path);

// Text before the last "/"; empty without "/" and for "/a".
std::wstring GetFileParentPathW(const std::wstring& path);
std::string GetFileParentPath(const std::string& path);

// Components up to each separator: a leading separator gives an empty first component, a trailing one no
// empty last component.
std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator);
std::vector<std::string> SplitPath(const std::string& path, char separator);

namespace detail {

template <typename CharT>
void AppendPathPart(std::basic_string<CharT>& out, std::basic_string_view<CharT> part)
{
    std::basic_string<CharT> piece(part);
    out += EnsureTrailingSlash(std::move(piece));
}

}  // namespace detail

// Joins the base and each part with exactly one added "/" and drops one trailing "/" from the result.
template <typename CharT, typename... Parts>
std::basic_string<CharT> JoinPaths(const std::basic_string<CharT>& base, const Parts&... parts)
{
    std::basic_string<CharT> out;
    detail::AppendPathPart<CharT>(out, base);
    (detail::AppendPathPart<CharT>(out, std::basic_string_view<CharT>(parts)), ...);
    return EnsureNoTrailingSlash(std::move(out));
}

std::filesystem::path ToFsPath(std::wstring_view path);

// True when the path names anything that exists (symbolic links followed).
bool IsFileSystemPathExists(std::string_view path);
bool IsFileSystemPathExists(std::wstring_view path);
bool IsFileSystemPathIsDirectory(std::string_view path);
bool IsFileSystemPathIsDirectory(std::wstring_view path);

template <typename T> bool exists(const T& path)
{
    return IsFileSystemPathExists(std::string_view(path));
}

// Index of the first "/" or "\", or npos.
template <typename CharT> size_t FindFirstSlash(std::basic_string_view<CharT> path)
{
    if (path.empty()) {
        return std::basic_string_view<CharT>::npos;
    }
    const CharT separators[] = {CharT('/'), CharT('\\')};
    return path.find_first_of(std::basic_string_view<CharT>(separators, 2));
}

// Creates every missing folder of the path ("/" and "\" both separate); true when the path is a folder
// afterwards. Server and share levels of "//server/share" are never created.
template <typename CharT> bool CreateFoldersForPathT(std::basic_string_view<CharT> path);
extern template bool CreateFoldersForPathT<char>(std::basic_string_view<char> path);
extern template bool CreateFoldersForPathT<wchar_t>(std::basic_string_view<wchar_t> path);

bool CreateFoldersForPath(std::string_view path);
bool CreateFoldersForPath(std::wstring_view path);

// Plain case-sensitive comparison by character code.
int CompareFileNames(const wchar_t* a, const wchar_t* b);
int CompareFileNames(const char* a, const char* b);

}  // namespace fs
