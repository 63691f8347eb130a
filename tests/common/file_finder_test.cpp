/*
 * Lists real temporary folders through fs::IFileFinder and checks the names, sizes, attributes and
 * error codes that come back. Opening a finder already fills the caller's record with the first
 * entry, so the loops here use the record first and call FindNext afterwards. When FindNext
 * returns false, IsEntryError tells a failure of one entry from the end of the folder. A failed
 * open is explained by finderFs, because no finder exists then, while errors during the walk are
 * read from the finder.
 */
#include "common/fs/file_system.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

fs::FsPointer finderFs;

// Finders are given back through fs::Destroy rather than delete, so a plain unique_ptr would
// release them the wrong way.
struct FinderDeleter
{
    void operator()(fs::IFileFinder* finder) const { fs::Destroy(finder); }
};
using FinderPtr = std::unique_ptr<fs::IFileFinder, FinderDeleter>;

// Every entry the finder delivers, by name.
std::map<std::string, fs::FindFileInfo> ListAll(const std::string& folder, int& endError)
{
    std::map<std::string, fs::FindFileInfo> entries;
    fs::FindFileInfo entry;
    FinderPtr finder(finderFs->OpenFileFinder(folder.c_str(), entry));
    if (!finder) {
        endError = finderFs->GetLastError();
        return entries;
    }
    do {
        entries[entry.name] = entry;
    } while (finder->FindNext(entry) || finder->IsEntryError());
    endError = finder->GetLastError();
    return entries;
}

TEST(FileFinder, EmptyFolderDeliversDotEntriesThenEnds)
{
    TempFolder tmp;
    fs::FindFileInfo entry;
    FinderPtr finder(finderFs->OpenFileFinder(tmp.Path().c_str(), entry));
    ASSERT_NE(finder, nullptr);
    std::string first = entry.name;
    // The order of the two dot entries is left to the system, so either may come first and the
    // other must follow.
    EXPECT_TRUE(first == "." || first == "..");
    EXPECT_TRUE(entry.attributes & fs::FileAttributeDirectory);
    ASSERT_TRUE(finder->FindNext(entry));
    EXPECT_EQ(std::string(entry.name), first == "." ? ".." : ".");
    EXPECT_FALSE(finder->FindNext(entry));
    EXPECT_EQ(finder->GetLastError(), 0);
    finder->Close();
    // After Close the finder fails with 22 (EINVAL), unlike the normal end of the folder, which
    // leaves 0.
    EXPECT_FALSE(finder->FindNext(entry));
    EXPECT_EQ(finder->GetLastError(), 22);
}

TEST(FileFinder, ReportsAttributesSizesAndLinks)
{
    TempFolder tmp;
    std::ofstream(tmp / "file") << "12345";
    // An explicit chmod makes the bits independent of the umask of the process running the tests.
    chmod((tmp / "file").c_str(), 0666);
    mkdir((tmp / "dir").c_str(), 0755);
    chmod((tmp / "dir").c_str(), 0755);
    ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "link").c_str()), 0);
    // Starts at a value that is not success, so the 0 checked below must have been written by
    // ListAll.
    int end = -1;
    // The extra slash checks a folder path that already ends in a separator.
    auto entries = ListAll(tmp.Path() + "/", end);
    EXPECT_EQ(end, 0);
    // Five entries: the two dot entries, file, dir and link.
    ASSERT_EQ(entries.size(), 5u);
    // The write bit for others is not reported: 0666 without 0002 is 0664.
    EXPECT_EQ(entries["file"].attributes, 0664u);
    EXPECT_EQ(entries["file"].size, 5u);
    EXPECT_EQ(entries["dir"].attributes, 0x800u | 0755u);
    EXPECT_EQ(entries["link"].attributes, 0755u);  // the target's bits, not a directory entry
    EXPECT_EQ(entries["link"].size, entries["dir"].size);
}

TEST(FileFinder, DanglingLinkFailsThatCallOnly)
{
    TempFolder tmp;
    std::ofstream(tmp / "a") << "a";
    ASSERT_EQ(symlink((tmp / "none").c_str(), (tmp / "dangling").c_str()), 0);
    fs::FindFileInfo entry;
    FinderPtr finder(finderFs->OpenFileFinder(tmp.Path().c_str(), entry));
    ASSERT_NE(finder, nullptr);
    // Counts the entry that opening the finder has already delivered.
    int delivered = 1;
    int failures = 0;
    for (;;) {
        if (finder->FindNext(entry)) {
            ++delivered;
        } else if (finder->IsEntryError()) {
            // 2 is ENOENT: the link itself exists but its target does not.
            EXPECT_EQ(finder->GetLastError(), 2);
            ++failures;
        } else {
            break;
        }
    }
    // The two dot entries, a and the link make four, so the failure did not cut the walk short.
    EXPECT_EQ(delivered + failures, 4);
    EXPECT_EQ(finder->GetSkippedEntries(), 1u);
    EXPECT_EQ(finder->GetLastError(), 0);
}

TEST(FileFinder, OpenFailuresAndWideRecord)
{
    TempFolder tmp;
    std::ofstream(tmp / "file") << "x";
    fs::FindFileInfo entry;
    EXPECT_EQ(finderFs->OpenFileFinder((tmp / "missing").c_str(), entry), nullptr);
    EXPECT_EQ(finderFs->GetLastError(), 2);
    EXPECT_EQ(finderFs->OpenFileFinder((tmp / "file").c_str(), entry), nullptr);
    // 20 is ENOTDIR, because the path names a regular file.
    EXPECT_EQ(finderFs->GetLastError(), 20);

    fs::FindFileInfoW wide;
    // Leftover values in the record show that a failed open clears it.
    wide.size = 99;
    wide.name[0] = L'x';
    EXPECT_EQ(finderFs->OpenFileFinder(tmp.Wide("missing").c_str(), wide), nullptr);
    EXPECT_EQ(wide.size, 0u);
    EXPECT_EQ(wide.name[0], 0);

    // The bytes C3 A9 are the UTF-8 form of U+00E9, so the wide name must hold one character
    // there, not two.
    std::ofstream(tmp / "caf\xC3\xA9") << "abc";
    FinderPtr finder(finderFs->OpenFileFinder(tmp.Wide().c_str(), wide));
    ASSERT_NE(finder, nullptr);
    bool seen = false;
    do {
        if (std::wstring(wide.name) == L"caf\u00e9") {
            seen = true;
            EXPECT_EQ(wide.size, 3u);
            EXPECT_EQ(fs::FileDescription(wide).size, 3u);
        }
    } while (finder->FindNext(wide));
    EXPECT_TRUE(seen);
}

TEST(FileFinder, RootFolderCanBeListed)
{
    int end = -1;
    auto entries = ListAll("/", end);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(entries.count("tmp"), 1u);
}

}  // namespace
