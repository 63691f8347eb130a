/*
 * Exercises Dir::List, a template that joins a name filter with a container type and scans a
 * folder when it is constructed. The fixture lays out a real temporary folder, and each test
 * builds lists over it, then looks at the container, the error code and the count of skipped
 * entries. Entries are stored as full paths under the normalized folder path, so expected values
 * are put together with Full().
 */
#include "common/fs/dir_list.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace {

using RegexSet = Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper>;
using RegexVector = Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper>;
using RegexMap = Dir::List<Dir::AddByRegexFilter, Dir::MapContainerWrapper>;
using AllSet = Dir::List<Dir::AddAllNamesFilter, Dir::SetContainerWrapper>;
using AllVector = Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper>;
using AllMap = Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper>;

// Provides five files and two subfolders. The names mix upper and lower case and include one that
// merely contains ".json", so that case handling, whole-name matching and sort order can be told
// apart.
class DirList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"A.JSON", "b.json", "b.json.bak", "Beta", "alpha"}) {
            // Each file contains its own name, so its size equals the length of the name; the map
            // test relies on this when it expects 6 for "A.JSON".
            std::ofstream(tmp / name) << name;
        }
        mkdir((tmp / "sub").c_str(), 0755);
        mkdir((tmp / "empty").c_str(), 0755);
        folder = tmp.Wide();
    }

    // Builds the path the way the lists store it: the folder, one slash, the name.
    std::wstring Full(const std::wstring& name) const { return folder + L"/" + name; }

    TempFolder tmp;
    std::wstring folder;
};

TEST_F(DirList, KeepsRequestedKinds)
{
    AllSet files(folder, Dir::ListFiles);
    EXPECT_EQ(files.GetErrorCode(), 0);
    EXPECT_EQ(*files.GetContainer(),
              (std::set<std::wstring, Dir::wstring_lessy>{Full(L"A.JSON"), Full(L"Beta"), Full(L"alpha"),
                                                          Full(L"b.json"), Full(L"b.json.bak")}));
    AllSet folders(folder, Dir::ListFolders);
    EXPECT_EQ(*folders.GetContainer(),
              (std::set<std::wstring, Dir::wstring_lessy>{Full(L"empty"), Full(L"sub")}));
    // With no kind requested the scan still succeeds; it just keeps nothing.
    AllSet nothing(folder, 0u);
    EXPECT_TRUE(nothing.GetContainer()->empty());
    EXPECT_EQ(nothing.GetErrorCode(), 0);

    // The "." and ".." entries don't count as folders here; they appear only when ListDots asks
    // for them, as the next list shows.
    AllVector empty(Full(L"empty"), Dir::ListFiles | Dir::ListFolders);
    EXPECT_TRUE(empty.GetContainer()->empty());
    EXPECT_EQ(empty.GetErrorCode(), 0);
    AllSet dots(Full(L"empty"), Dir::ListDots);
    EXPECT_EQ(*dots.GetContainer(),
              (std::set<std::wstring, Dir::wstring_lessy>{Full(L"empty/."), Full(L"empty/..")}));
}

TEST_F(DirList, RegexMatchesWholeNameIgnoringCaseIntoEachContainer)
{
    // The lower-case pattern also has to match "A.JSON", while "b.json.bak" must fail because the
    // match covers the whole name.
    const std::wstring pattern = L".*\\.json$";
    RegexSet set(folder, pattern, Dir::ListFiles);
    EXPECT_EQ(*set.GetContainer(),
              (std::set<std::wstring, Dir::wstring_lessy>{Full(L"A.JSON"), Full(L"b.json")}));

    RegexVector vector(folder.c_str(), pattern.c_str(), Dir::ListFiles);
    auto sorted = *vector.GetContainer();
    // A vector keeps the order in which the folder was read, which the file system decides, so it
    // is sorted before comparing.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::wstring>{Full(L"A.JSON"), Full(L"b.json")}));

    RegexMap map(folder, pattern, Dir::ListFiles);
    ASSERT_EQ(map.GetContainer()->size(), 2u);
    const auto& description = map.GetContainer()->at(Full(L"A.JSON"));
    EXPECT_EQ(description.size, 6u);
    EXPECT_EQ(description.attributes & fs::FileAttributeDirectory, 0u);
    EXPECT_GT(description.writeTime.sec, 0);

    // "json" occurs inside three of the names but equals none of them, so nothing is kept.
    RegexSet part(folder, L"json", Dir::ListFiles);
    EXPECT_TRUE(part.GetContainer()->empty());
    // Without a pattern the regex filter accepts nothing, unlike the all-names filter.
    RegexSet noPattern(folder, Dir::ListFiles);
    EXPECT_TRUE(noPattern.GetContainer()->empty());
    // A malformed pattern is reported by an exception from the constructor, not through
    // GetErrorCode().
    EXPECT_THROW(RegexSet(folder, L"([", Dir::ListFiles), std::regex_error);

    // The all-names filter ignores the pattern.
    AllMap all(folder, L"nothing-matches", Dir::ListFolders);
    ASSERT_EQ(all.GetContainer()->size(), 2u);
    EXPECT_TRUE(all.GetContainer()->begin()->second.attributes & fs::FileAttributeDirectory);
}

TEST_F(DirList, SortedContainersUseCharacterCodeOrder)
{
    AllSet set(folder, Dir::ListFiles);
    std::vector<std::wstring> order(set.GetContainer()->begin(), set.GetContainer()->end());
    // Upper-case letters have lower codes than lower-case ones: 'A' is 65, 'B' is 66 and 'a' is
    // 97. So "Beta" sorts before "alpha", which an order that ignores case would reverse.
    EXPECT_EQ(order.front(), Full(L"A.JSON"));
    EXPECT_LT(std::find(order.begin(), order.end(), Full(L"Beta")),
              std::find(order.begin(), order.end(), Full(L"alpha")));
}

TEST_F(DirList, NormalizesTheFolderPath)
{
    AllSet slash(folder + L"/", Dir::ListFiles);
    // Resolves step by step: "sub/." is sub, ".." returns to the folder, and "empty/.." enters and
    // leaves again. The stored paths must therefore equal those of the plain folder.
    AllSet dotted(folder + L"/sub/./../empty/..", Dir::ListFiles);
    EXPECT_EQ(*slash.GetContainer(), *AllSet(folder, Dir::ListFiles).GetContainer());
    EXPECT_EQ(*dotted.GetContainer(), *slash.GetContainer());
    for (const auto& path : *slash.GetContainer()) {
        EXPECT_EQ(path.find(L"//"), std::wstring::npos);
    }
    EXPECT_EQ(dotted.GetFolderPath(), folder);
}

TEST_F(DirList, MissingFolderGivesErrorAndNothing)
{
    AllVector missing(Full(L"none"), Dir::ListFiles);
    // 2 is ENOENT. The failure is kept as an error code, with an empty container and no exception.
    EXPECT_EQ(missing.GetErrorCode(), 2);
    EXPECT_TRUE(missing.GetContainer()->empty());
    AllVector file(Full(L"alpha"), Dir::ListFiles);
    // 20 is ENOTDIR, as "alpha" exists but is a file.
    EXPECT_EQ(file.GetErrorCode(), 20);
}

TEST_F(DirList, UnreadableEntryIsSkippedAndTheListingGoesOn)
{
    // Dangling links: stat fails on them whatever their place in the folder order.
    for (const char* name : {"dangling1", "dangling2", "dangling3"}) {
        ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (tmp / name).c_str()), 0);
    }
    // The target of this link exists, so stat succeeds and the entry is kept.
    ASSERT_EQ(symlink((tmp / "sub").c_str(), (tmp / "link-to-sub").c_str()), 0);
    AllSet all(folder, Dir::ListFiles | Dir::ListFolders);
    EXPECT_EQ(all.GetErrorCode(), 0);
    // The overall error code stays 0 when single entries fail. They are counted apart, and the
    // reason kept is 2, ENOENT, from following a link to a missing target.
    EXPECT_EQ(all.GetSkippedEntries(), 3u);
    EXPECT_EQ(all.GetSkippedEntryError(), 2);
    // 5 files, 2 folders, and the link to a folder, which is not itself a directory entry.
    EXPECT_EQ(all.GetContainer()->size(), 8u);
    EXPECT_EQ(all.GetContainer()->count(Full(L"dangling1")), 0u);
    AllMap map(folder, Dir::ListFiles);
    // Asking for files alone still returns the link to a folder, so it is classed as a file.
    EXPECT_EQ(map.GetContainer()->count(Full(L"link-to-sub")), 1u);
}

}  // namespace
