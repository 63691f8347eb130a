/*
 * Edits path strings in place and asks the file system about them. The templates at the top hold
 * the logic shared by the narrow and wide overloads. Normalizing and taking the last name or
 * parent are written for wide strings only, and their narrow versions convert there and back. The
 * string functions never touch the disk; the existence checks and the folder creation do, by way
 * of std::filesystem with error codes, so that a failed lookup or creation becomes false instead
 * of an exception.
 */
#include "common/fs/paths.h"

#include "common/text/text_convert.h"

#include <system_error>

namespace fs {

namespace {

template <typename S> void DropTrailingNul(S& path)
{
    if (!path.empty() && path.back() == 0) {
        path.pop_back();
    }
}

template <typename S> S& TrailingSlash(S& path)
{
    using CharT = typename S::value_type;
    if (path.empty()) {
        path.push_back(CharT('/'));
        return path;
    }
    DropTrailingNul(path);
    if (!path.empty() && path.back() != CharT('/')) {
        path.push_back(CharT('/'));
    }
    return path;
}

template <typename S> S& NoTrailingSlash(S& path)
{
    using CharT = typename S::value_type;
    DropTrailingNul(path);
    if (!path.empty() && path.back() == CharT('/')) {
        path.pop_back();
    }
    return path;
}

// Compacts in place: out never passes the character being read, so nothing is overwritten before
// it is looked at, and resize cuts off the leftover tail.
template <typename S> S& Filter(S& path, const S& characters)
{
    size_t out = 0;
    for (auto c : path) {
        if (characters.find(c) == S::npos) {
            path[out++] = c;
        }
    }
    path.resize(out);
    return path;
}

// Neighbouring separators give an empty part between them: "a//b" splits into "a", "" and "b". An
// empty path gives no parts.
template <typename S> std::vector<S> Split(const S& path, typename S::value_type separator)
{
    std::vector<S> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(separator, start);
        if (end == S::npos) {
            parts.emplace_back(path.substr(start));
            break;
        }
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

template <typename CharT> std::filesystem::path PathOf(std::basic_string_view<CharT> view)
{
    if constexpr (std::is_same_v<CharT, char>) {
        return std::filesystem::path(std::string(view));
    } else {
        return ToFsPath(view);
    }
}

bool StatusExists(const std::filesystem::path& path)
{
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A lookup that fails gives none or not_found, so both mean absent; a link whose target is
    // gone is absent as well.
    return status.type() != std::filesystem::file_type::none &&
           status.type() != std::filesystem::file_type::not_found;
}

bool StatusIsDirectory(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::directory;
}

}  // namespace

std::wstring& EnsureTrailingSlash(std::wstring& path)
{
    return TrailingSlash(path);
}
std::string& EnsureTrailingSlash(std::string& path)
{
    return TrailingSlash(path);
}
// Returns a value, not a reference, so the result outlives the temporary passed in. TrailingSlash
// hands back an lvalue reference, so without std::move the string would be copied.
std::wstring EnsureTrailingSlash(std::wstring&& path)
{
    return std::move(TrailingSlash(path));
}
std::string EnsureTrailingSlash(std::string&& path)
{
    return std::move(TrailingSlash(path));
}

std::wstring& EnsureNoTrailingSlash(std::wstring& path)
{
    return NoTrailingSlash(path);
}
std::string& EnsureNoTrailingSlash(std::string& path)
{
    return NoTrailingSlash(path);
}
std::wstring EnsureNoTrailingSlash(std::wstring&& path)
{
    return std::move(NoTrailingSlash(path));
}
std::string EnsureNoTrailingSlash(std::string&& path)
{
    return std::move(NoTrailingSlash(path));
}

// Works in three steps: backslashes become slashes, the root is recognized and start is set just
// behind it, then the components from start on are scanned and "." and ".." are erased in place.
// Nothing before start enters the scan as a component, so ".." cannot remove a server, share or
// drive.
std::wstring& EnsureNormalizedFilePath(std::wstring& p)
{
    if (p.empty()) {
        return p;
    }
    for (auto& c : p) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    const size_t n = p.size();
    size_t start = 0;
    bool absolute = false;
    bool relative = false;
    // Short strings are dealt with first, so the branches below can read p[0], p[1] and p[2]
    // freely.
    if (n < 3) {
        if (p == L"/" || (n == 2 && p[1] == L':')) {
            return p;
        }
        if (p[0] == L'/') {
            absolute = true;
            start = 1;
        } else {
            relative = true;
        }
    } else if (p[0] == L'/' && p[1] == L'/') {
        // In "//server/share/x" the scan begins at "x". When the share is missing or nothing
        // follows it, the path is all root and is returned with only its slashes changed.
        size_t server = p.find(L'/', 2);
        if (server == std::wstring::npos) {
            return p;
        }
        size_t share = p.find(L'/', server + 1);
        if (share == std::wstring::npos || share + 1 >= n) {
            return p;
        }
        start = share + 1;
    } else if (p[0] == L'/') {
        absolute = true;
        start = 1;
    } else if (p[1] == L':') {
        start = p[2] == L'/' ? 3 : 2;
        if (start >= n) {
            return p;
        }
    } else {
        relative = true;
    }

    // Start offsets of the components that a later ".." can still remove. Erasing happens only
    // behind the offsets that stay in the list, so they remain valid.
    std::vector<size_t> kept;
    size_t i = start;
    while (i < p.size()) {
        size_t end = p.find(L'/', i);
        if (end == std::wstring::npos) {
            end = p.size();
        }
        std::wstring_view component(p.data() + i, end - i);
        if (component == L".") {
            // A leading "." has no slash before it, so only the dot goes and the slash after it is
            // dropped at the end. Otherwise the preceding slash goes too: "/a/./b" loses two
            // characters at offset 2, and i, still 3, already points at "b".
            if (i == 0 || p[i - 1] != L'/') {
                p.erase(i, 1);
            } else {
                p.erase(i - 1, 2);
                if (i - 1 >= p.size()) {
                    break;
                }
            }
        } else if (component == L"..") {
            // With no component left to remove, ".." stays and the scan moves past it: "../a" is
            // unchanged.
            if (kept.empty()) {
                i = end + 1;
                continue;
            }
            // For "/a/b/../c" popped is 3 and end is 7: erasing four characters leaves "/a//c",
            // and removing the slash before popped gives "/a/c". The scan resumes at offset 3, on
            // "c".
            size_t popped = kept.back();
            kept.pop_back();
            p.erase(popped, end - popped);
            if (popped > 0 && p[popped - 1] == L'/') {
                p.erase(popped - 1, 1);
            }
            i = popped;
        } else {
            kept.push_back(i);
            i = end + 1;
        }
    }
    // Erasing can take the root slash or leave a stray one: "/a/.." ends up empty and becomes "/"
    // again, while "a/../b" ends up as "/b" and must lose its slash to stay relative.
    if (absolute && p.empty()) {
        p = L"/";
    } else if (relative && !p.empty() && p[0] == L'/') {
        p.erase(0, 1);
    }
    return p;
}

std::string& EnsureNormalizedFilePath(std::string& path)
{
    std::wstring wide = text::UTF8_UTF16(path);
    EnsureNormalizedFilePath(wide);
    path = text::UTF16_UTF8(wide);
    return path;
}

std::wstring& FilterSpecialCharacters(std::wstring& path, const std::wstring& characters)
{
    return Filter(path, characters);
}
std::string& FilterSpecialCharacters(std::string& path, const std::string& characters)
{
    return Filter(path, characters);
}

std::wstring GetLastName(const std::wstring& path)
{
    if (path.empty()) {
        return {};
    }
    size_t end = path.size();
    if (path.back() == L'/') {
        --end;
    }
    // For "/" end is 0, and end - 1 would wrap round to the largest size_t.
    size_t slash = end == 0 ? std::wstring::npos : path.rfind(L'/', end - 1);
    if (slash == std::wstring::npos) {
        return {};
    }
    return path.substr(slash + 1, end - slash - 1);
}

std::string GetLastName(const std::string& path)
{
    return text::UTF16_UTF8(GetLastName(text::UTF8_UTF16(path)));
}

// A trailing slash counts as the last one: "a/b/" gives "a/b", not "a".
std::wstring GetFileParentPathW(const std::wstring& path)
{
    size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        return {};
    }
    return path.substr(0, slash);
}

std::string GetFileParentPath(const std::string& path)
{
    return text::UTF16_UTF8(GetFileParentPathW(text::UTF8_UTF16(path)));
}

std::vector<std::wstring> SplitPath(const std::wstring& path, wchar_t separator)
{
    return Split(path, separator);
}
std::vector<std::string> SplitPath(const std::string& path, char separator)
{
    return Split(path, separator);
}

std::filesystem::path ToFsPath(std::wstring_view path)
{
    return std::filesystem::path(text::UTF16_UTF8(path));
}

bool IsFileSystemPathExists(std::string_view path)
{
    return StatusExists(std::filesystem::path(std::string(path)));
}
bool IsFileSystemPathExists(std::wstring_view path)
{
    return StatusExists(ToFsPath(path));
}
bool IsFileSystemPathIsDirectory(std::string_view path)
{
    return StatusIsDirectory(std::filesystem::path(std::string(path)));
}
bool IsFileSystemPathIsDirectory(std::wstring_view path)
{
    return StatusIsDirectory(ToFsPath(path));
}

// Calls itself for the parent before creating the last level, and stops climbing at the first
// folder that exists. With "/tmp" present, "/tmp/x/y" climbs to "/tmp", then creates "x" and "y"
// on the way back. A path made only of separators is refused.
template <typename CharT> bool CreateFoldersForPathT(std::basic_string_view<CharT> path)
{
    auto isSeparator = [](CharT c) { return c == CharT('/') || c == CharT('\\'); };
    while (!path.empty() && isSeparator(path.back())) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return false;
    }
    const std::filesystem::path osPath = PathOf(path);
    if (StatusIsDirectory(osPath)) {
        return true;
    }
    size_t last = std::basic_string_view<CharT>::npos;
    for (size_t i = path.size(); i-- > 0;) {
        if (isSeparator(path[i])) {
            last = i;
            break;
        }
    }
    // A separator at index 0 is the root itself, which needs no creating, so "/a" goes straight to
    // create_directory.
    if (last != std::basic_string_view<CharT>::npos && last != 0) {
        // In "//server/share" the last separator is at 8, which is also the first one after the
        // server name, so the path is a bare share and is refused. "//server" is refused because
        // its last separator is at 1. Deeper paths reach these checks through the recursion.
        if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
            if (last <= 2) {
                return false;
            }
            size_t firstAfter = 3;
            while (firstAfter < path.size() && !isSeparator(path[firstAfter])) {
                ++firstAfter;
            }
            if (last == firstAfter) {
                return false;
            }
        }
        if (!CreateFoldersForPathT<CharT>(path.substr(0, last))) {
            return false;
        }
    }
    std::error_code ec;
    return std::filesystem::create_directory(osPath, ec);
}

// The header declares these two instantiations extern and the template body is only here, so other
// sources could not link without them.
template bool CreateFoldersForPathT<char>(std::basic_string_view<char> path);
template bool CreateFoldersForPathT<wchar_t>(std::basic_string_view<wchar_t> path);

bool CreateFoldersForPath(std::string_view path)
{
    return CreateFoldersForPathT<char>(path);
}
bool CreateFoldersForPath(std::wstring_view path)
{
    return CreateFoldersForPathT<wchar_t>(path);
}

namespace {

// Compares as unsigned, so a UTF-8 byte such as 0xC3 sorts after ASCII even where char is signed.
// Testing only *a for the end is enough, since a shorter b differs there: "abc" against "ab" stops
// at 'c' and NUL and gives 1. Neither pointer may be null.
template <typename CharT> int Compare(const CharT* a, const CharT* b)
{
    using U = std::make_unsigned_t<CharT>;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return U(*a) < U(*b) ? -1 : (U(*a) > U(*b) ? 1 : 0);
}

}  // namespace

int CompareFileNames(const wchar_t* a, const wchar_t* b)
{
    return Compare(a, b);
}
int CompareFileNames(const char* a, const char* b)
{
    return Compare(a, b);
}

}  // namespace fs
