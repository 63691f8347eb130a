#pragma once

#include "common/err_info.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

// Names of the files that hold persisted key-storage values, and the bookkeeping that keeps two keys from
// sharing one file.
namespace Storage {

inline constexpr wchar_t CopyFolderPath[] = L"copy";
inline constexpr wchar_t TransactionStateFileName[] = L"_transaction.state";
inline constexpr wchar_t KeyValueFileExt[] = L".json";
// Written and deleted again to learn whether a folder that was full takes writes again.
inline constexpr wchar_t SpaceProbeFileName[] = L"_space.probe";
// Suffix of the temporary file a value is written to before it is renamed into place.
inline constexpr wchar_t TempFileSuffix[] = L".tmp";

// Longest file name the folders take, in UTF-8 bytes (the common Linux limit, temporary suffix included).
inline constexpr std::size_t MaxFileNameBytes = 255;

// Replaces the characters that file names or shells treat specially by "." and a code letter.
std::wstring EscapeFileNamePart(std::wstring_view text);

// Escaped type id, "-", escaped key, ".json".
std::wstring MakeValueFileName(std::wstring_view typeId, std::wstring_view key);

// A file name the folders can hold: no NUL, and short enough with the temporary suffix.
ErrInfo CheckValueFileName(const std::wstring& fileName);

// Which (type id, key) owns each file name of one folder. The escaping is not one-to-one ("x.qy" and
// "x\"y" share a name), so a name is given to the first key that claims it and refused to any other until
// its owner releases it.
class FileNameOwners
{
public:
    using Owner = std::pair<std::wstring, std::wstring>;  // type id, key

    enum class Claim
    {
        Granted,  // free, or already this owner's
        Taken,    // taken over from an owner whose deletion is still pending; see previous
        Refused,  // another live owner holds the name
    };

    // On Taken, previous is the owner whose pending deletion the caller must drop, since the new owner's
    // write replaces that file.
    Claim Acquire(const std::wstring& fileName, const Owner& owner, Owner* previous = nullptr);
    // The owner's file is about to be deleted: the name can go to another key from now on.
    void Release(const std::wstring& fileName, const Owner& owner);
    const Owner* Find(const std::wstring& fileName) const;
    void Clear() { _names.clear(); }

private:
    struct Entry
    {
        Owner owner;
        bool released = false;
    };
    std::map<std::wstring, Entry> _names;
};

}  // namespace Storage
