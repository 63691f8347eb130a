/*
 * Makes a uniquely named directory at construction and deletes the tree at destruction. When
 * creation fails the path stays empty, which callers can see through Path(), and the destructor
 * then removes nothing.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        char* made = mkdtemp(pattern.data());
        if (made) {
            _path = made;
        }
    }
    ~TempFolder()
    {
        if (!_path.empty()) {
            std::error_code ec;
            // Gives the owner back any rights taken from the folder, without which its entries
            // could not be removed. The error_code overloads report failure without throwing from
            // the destructor.
            std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
            std::filesystem::remove_all(_path, ec);
        }
    }
    // A copy would delete the same folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }
    std::wstring Wide(const std::string& name = {}) const
    {
        std::string full = name.empty() ? _path : _path + "/" + name;
        return std::wstring(full.begin(), full.end());  // the temporary paths are ASCII
    }

private:
    std::string _path;
};
