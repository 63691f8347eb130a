/*
 * Turns a type id and key into a file name, checks that a folder can hold it, and records who owns
 * it. A released name keeps its entry, so the next claimant can be told whose pending deletion it
 * displaces. The owner map has no lock, so callers must serialise access to it.
 */
#include "storage/storage_file_names.h"

#include "common/text/text_convert.h"

namespace Storage {

namespace {

// Returns 0 for a character that stays as it is. Some codes differ only in case (S for a slash, s
// for a semicolon), so distinct names rely on case-sensitive file names.
wchar_t EscapeLetter(wchar_t c)
{
    switch (c) {
    case L'"':
        return L'q';
    case L'%':
        return L'P';
    case L'\'':
        return L'a';
    case L'*':
        return L'A';
    case L',':
        return L'c';
    case L'/':
        return L'S';
    case L':':
        return L'C';
    case L';':
        return L's';
    case L'?':
        return L'Q';
    case L'\\':
        return L'B';
    case L'^':
        return L'u';
    case L'`':
        return L'b';
    case L'~':
        return L'T';
    default:
        return 0;
    }
}

}  // namespace

std::wstring EscapeFileNamePart(std::wstring_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const wchar_t letter = EscapeLetter(c);
        if (letter) {
            out += L'.';
            out += letter;
        } else {
            out += c;
        }
    }
    return out;
}

std::wstring MakeValueFileName(std::wstring_view typeId, std::wstring_view key)
{
    std::wstring name = EscapeFileNamePart(typeId);
    // The separator is not escaped inside the parts: type "a-b" with key "c" and type "a" with key
    // "b-c" both give "a-b-c.json".
    name += L'-';
    name += EscapeFileNamePart(key);
    name += KeyValueFileExt;
    return name;
}

ErrInfo CheckValueFileName(const std::wstring& fileName)
{
    ErrInfo result("CheckValueFileName", __FILE__, __LINE__);
    if (fileName.find(L'\0') != std::wstring::npos) {
        return result.StrError(L"Storage file name contains a NUL character: " + fileName);
    }
    const std::size_t bytes = text::UTF16_UTF8(fileName).size();
    const std::size_t suffix = std::char_traits<wchar_t>::length(TempFileSuffix);
    // With the 4 bytes of ".tmp", 251 bytes still pass and 252 are refused.
    if (bytes == 0 || bytes + suffix > MaxFileNameBytes) {
        return result.StrError(L"Storage file name is empty, not convertible or too long: " + fileName);
    }
    return result;
}

FileNameOwners::Claim FileNameOwners::Acquire(const std::wstring& fileName, const Owner& owner,
                                              Owner* previous)
{
    // An existing entry is left untouched, so it shows the present holder.
    auto [it, inserted] = _names.try_emplace(fileName, Entry{owner, false});
    // An owner that claims its name again also cancels its own release.
    if (inserted || it->second.owner == owner) {
        it->second.released = false;
        return Claim::Granted;
    }
    if (!it->second.released) {
        return Claim::Refused;
    }
    // Copied out before the entry is overwritten below.
    if (previous) {
        *previous = it->second.owner;
    }
    it->second = Entry{owner, false};
    return Claim::Taken;
}

void FileNameOwners::Release(const std::wstring& fileName, const Owner& owner)
{
    auto it = _names.find(fileName);
    // A late release by a former owner is ignored, so it cannot free a name that was already taken
    // over.
    if (it != _names.end() && it->second.owner == owner) {
        it->second.released = true;
    }
}

const FileNameOwners::Owner* FileNameOwners::Find(const std::wstring& fileName) const
{
    auto it = _names.find(fileName);
    return it == _names.end() || it->second.released ? nullptr : &it->second.owner;
}

}  // namespace Storage
