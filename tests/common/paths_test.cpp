/*
 * Pins down the path helpers, first the purely textual ones (slashes, normalizing, splitting,
 * joining, filtering, comparing) and then those that touch the disk. Many helpers exist for narrow
 * and wide strings, and the tests run both forms to keep their results alike. The textual rules
 * are mostly given as tables of input and expected output. The disk tests work in a temporary
 * folder, so what they create does not depend on the machine.
 */
#include "common/fs/paths.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

TEST(Paths, TrailingSlash)
{
    // Just one slash is removed, so "a//" becomes "a/" and the root becomes empty. A final null
    // character is not kept: "a" plus null gives "a/", but a string of a single null stays empty
    // where an empty string becomes "/".
    const struct
    {
        std::wstring in, with, without;
    } cases[] = {
        {L"", L"/", L""},
        {L"a", L"a/", L"a"},
        {L"a/", L"a/", L"a"},
        {L"a//", L"a//", L"a/"},
        {L"/", L"/", L""},
        {std::wstring(1, L'\0'), L"", L""},
        {std::wstring(L"a") + L'\0', L"a/", L"a"},
    };
    for (const auto& c : cases) {
        // The work is done on a copy, so c.in still holds the original text for the calls below.
        std::wstring w = c.in;
        EXPECT_EQ(fs::EnsureTrailingSlash(w), c.with);
        EXPECT_EQ(fs::EnsureNoTrailingSlash(std::wstring(c.in)), c.without);
        // Narrowing character by character loses nothing here because the rows hold only ASCII and
        // null characters.
        std::string narrow(c.in.begin(), c.in.end());
        EXPECT_EQ(fs::EnsureTrailingSlash(std::string(narrow)), std::string(c.with.begin(), c.with.end()));
        EXPECT_EQ(fs::EnsureNoTrailingSlash(narrow), std::string(c.without.begin(), c.without.end()));
    }
}

TEST(Paths, NormalizesSeparatorsDotsAndRoots)
{
    // ".." removes the level before it but cannot climb above a root: "/a/.." ends at "/", while
    // the relative "../a" keeps its dots. For "a/b/c/../../d" the two ".." drop c and b, which
    // leaves "a/d". "//srv/share" and "C:" act as roots, and backslashes turn into slashes. A
    // doubled slash inside a path is kept, so normalizing does not collapse empty levels.
    const struct
    {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"a\\b\\.\\c", L"a/b/c"},
        {L"/a/b/../c", L"/a/c"},
        {L"/a/..", L"/"},
        {L"/.", L"/"},
        {L"/", L"/"},
        {L"../a", L"../a"},
        {L"./a", L"a"},
        {L"a/..", L""},
        {L".", L""},
        {L"a//b", L"a//b"},
        {L"a/b/c/../../d", L"a/d"},
        {L"/a/./b/.", L"/a/b"},
        {L"//srv/share/x/../y", L"//srv/share/y"},
        {L"//srv/share/./x", L"//srv/share/x"},
        {L"\\\\srv\\share\\x", L"//srv/share/x"},
        {L"//srv/share", L"//srv/share"},
        {L"//srv/share/", L"//srv/share/"},
        {L"//srv", L"//srv"},
        {L"C:", L"C:"},
        {L"C:/a/../b", L"C:/b"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring path = c.in;
        EXPECT_EQ(fs::EnsureNormalizedFilePath(path), c.out) << c.in;
    }
    // The name holds two-byte UTF-8 characters, which must come through the narrow form byte for
    // byte.
    std::string narrow = "/home/x/../\xC3\xA9t\xC3\xA9/./f";
    EXPECT_EQ(fs::EnsureNormalizedFilePath(narrow), "/home/\xC3\xA9t\xC3\xA9/f");
}

TEST(Paths, LastNameParentAndSplit)
{
    // The two functions treat a trailing slash differently. The last name of "/a/b/" is "b", as
    // the slash is skipped, while the parent is "/a/b", as the text is simply cut at the last
    // slash. A name with no slash before it, such as "b" or "b/", has no last name.
    const struct
    {
        const wchar_t* path;
        const wchar_t* last;
        const wchar_t* parent;
    } cases[] = {
        {L"/a/b", L"b", L"/a"}, {L"/a/b/", L"b", L"/a/b"}, {L"b", L"", L""}, {L"b/", L"", L"b"},
        {L"/", L"", L""},       {L"/a", L"a", L""},        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::GetLastName(std::wstring(c.path)), c.last) << c.path;
        EXPECT_EQ(fs::GetFileParentPathW(c.path), c.parent) << c.path;
    }
    EXPECT_EQ(fs::GetLastName(std::string("/x/f\xC3\xA9.txt")), "f\xC3\xA9.txt");
    EXPECT_EQ(fs::GetFileParentPath(std::string("/x/y")), "/x");

    // A leading or doubled separator yields an empty part, but a trailing one adds none, and empty
    // text yields no parts at all.
    EXPECT_EQ(fs::SplitPath(std::wstring(L"/a//b/"), L'/'),
              (std::vector<std::wstring>{L"", L"a", L"", L"b"}));
    EXPECT_TRUE(fs::SplitPath(std::wstring(), L'/').empty());
    EXPECT_EQ(fs::SplitPath(std::string("a;;b"), ';'), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Paths, JoinFilterCompareFindSlash)
{
    // A slash is put between the parts unless the left one already ends in one, and a trailing
    // slash of the right part is dropped. A leading slash of the right part is kept, hence "a//b",
    // and an empty left part gives an absolute path.
    EXPECT_EQ(fs::JoinPaths(std::wstring(L"/x/"), std::wstring(L"y")), L"/x/y");
    EXPECT_EQ(fs::JoinPaths(std::wstring(L"/x"), std::wstring(L"y/")), L"/x/y");
    EXPECT_EQ(fs::JoinPaths(std::wstring(L""), std::wstring(L"y")), L"/y");
    EXPECT_EQ(fs::JoinPaths(std::wstring(L"a"), std::wstring(L"")), L"a/");
    EXPECT_EQ(fs::JoinPaths(std::wstring(L"a"), std::wstring(L"/b")), L"a//b");
    EXPECT_EQ(fs::JoinPaths(std::wstring(L"a"), L"copy", L"_transaction.state"),
              L"a/copy/_transaction.state");
    EXPECT_EQ(fs::JoinPaths(std::string("w"), "certs", "rest", "server.pem"), "w/certs/rest/server.pem");

    // Listed characters are removed, not replaced, so the result gets shorter.
    std::wstring name = L"a:b*c?d";
    EXPECT_EQ(fs::FilterSpecialCharacters(name, L":*?"), L"abcd");
    std::string narrow = "x/y\\z";
    EXPECT_EQ(fs::FilterSpecialCharacters(narrow, "/\\"), "xyz");

    // The order is case-sensitive: "B" (66) sorts before "a" (97).
    EXPECT_LT(fs::CompareFileNames(L"Beta", L"alpha"), 0);
    EXPECT_EQ(fs::CompareFileNames("a", "a"), 0);
    EXPECT_GT(fs::CompareFileNames(L"ab", L"a"), 0);

    // Either kind of slash counts, and the one nearest the start is reported.
    EXPECT_EQ(fs::FindFirstSlash(std::wstring_view(L"ab\\c/d")), 2u);
    EXPECT_EQ(fs::FindFirstSlash(std::string_view("ab/c\\d")), 2u);
    EXPECT_EQ(fs::FindFirstSlash(std::string_view("")), std::string_view::npos);
    EXPECT_EQ(fs::FindFirstSlash(std::string_view("abc")), std::string_view::npos);
}

TEST(Paths, ExistenceTests)
{
    TempFolder tmp;
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before the checks below look at it.
    std::ofstream(tmp / "file") << "x";
    EXPECT_TRUE(fs::IsFileSystemPathExists(std::string_view(tmp / "file")));
    EXPECT_TRUE(fs::exists(tmp / "file"));
    EXPECT_FALSE(fs::IsFileSystemPathIsDirectory(std::string_view(tmp / "file")));
    EXPECT_TRUE(fs::IsFileSystemPathIsDirectory(tmp.Wide()));
    EXPECT_FALSE(fs::IsFileSystemPathExists(tmp.Wide("missing")));
    // A device node counts as existing, so the test is not limited to regular files and folders.
    EXPECT_TRUE(fs::IsFileSystemPathExists(std::wstring_view(L"/dev/null")));
    EXPECT_EQ(fs::ToFsPath(L"/tmp/\u00e9").string(), "/tmp/\xC3\xA9");
}

TEST(Paths, CreatesOnlyMissingFolderLevels)
{
    TempFolder tmp;
    // A folder that already exists is a success, so callers need not check first.
    EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(tmp.Path())));
    EXPECT_TRUE(fs::CreateFoldersForPath(tmp.Wide("a/b/c/")));
    EXPECT_TRUE(fs::IsFileSystemPathIsDirectory(std::string_view(tmp / "a/b/c")));
    // "\" separates as well: the last level is created inside "d".
    EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(tmp / "d\\e")));
    EXPECT_TRUE(fs::IsFileSystemPathIsDirectory(std::string_view(tmp / "d")));
    EXPECT_TRUE(fs::IsFileSystemPathIsDirectory(std::string_view(tmp / "d\\e")));

    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("///")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("//quillon-no-server/no-share/x")));
    std::ofstream(tmp / "plain") << "x";
    // A plain file in the way makes the call fail, both as the last level and as a parent, even
    // though the path "plain" exists.
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view(tmp / "plain")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view(tmp / "plain/sub")));
}

}  // namespace
