/*
 * Creates a uniquely named folder for each TempFolder object and deletes it with its contents when
 * the object goes away, while ReadFile and WriteFile move whole file contents as raw bytes.
 */
#pragma once

#include "common/text/text_convert.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Real files in a fresh temporary folder, for tests that read back what the code wrote.
namespace file_fixtures {

class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-files-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer.
        _path = mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    // A copy would remove the same folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }
    std::wstring Wide(const std::string& name = {}) const
    {
        // An empty name gives the folder itself; joining it would add a trailing separator.
        return text::UTF8_UTF16((name.empty() ? _path : _path / name).string());
    }

private:
    std::filesystem::path _path;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace file_fixtures
