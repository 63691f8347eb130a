/*
 * Checks the fs helpers that read and write a whole file, on real files in a TempFolder. What they
 * write is read back by ReadAll, and what they read is mostly put there with std::ofstream, so
 * neither side is judged by the other. Error texts name the step that failed (open, write,
 * SetPointer or read), and the codes are Linux errno values.
 */
#include "common/fs/whole_file.h"

#include "common/memory/memory_buffer.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// A file that cannot be opened gives an empty string, just like an empty one.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WholeFile, WritesEveryContentForm)
{
    TempFolder tmp;
    const std::string path = tmp / "f";
    const std::wstring wpath = tmp.Wide("f");
    // The explicit length keeps the NUL; built from the literal alone, the string would end at
    // "a".
    const std::string withNul("a\0b", 3);
    const std::wstring wideNul(L"x\0y", 3);
    EXPECT_TRUE(fs::WriteStringToFile(path.c_str(), "plain").IsOk());
    EXPECT_EQ(ReadAll(path), "plain");
    EXPECT_TRUE(fs::WriteStringToFile(wpath.c_str(), withNul).IsOk());
    EXPECT_EQ(ReadAll(path), withNul);
    // Wide text is stored as UTF-8: U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80.
    EXPECT_TRUE(fs::WriteStringToFile(path.c_str(), std::wstring(L"\u00e9\U0001F600")).IsOk());
    EXPECT_EQ(ReadAll(path), "\xC3\xA9\xF0\x9F\x98\x80");
    // Wide text ends at its first NUL, so only "x" of the three characters is written, while the
    // narrow string above kept all its bytes.
    EXPECT_TRUE(fs::WriteStringToFile(wpath.c_str(), wideNul).IsOk());
    EXPECT_EQ(ReadAll(path), "x");
    EXPECT_TRUE(fs::WriteStringToFile(wpath.c_str(), L"w").IsOk());
    EXPECT_EQ(ReadAll(path), "w");
    EXPECT_TRUE(fs::WriteStringToFile(path.c_str(), "").IsOk());
    EXPECT_EQ(ReadAll(path), "");

    // A character outside Unicode is refused instead of writing an empty file.
    std::wstring bad(1, static_cast<wchar_t>(0x110000));
    ErrInfo err = fs::WriteStringToFile(wpath.c_str(), bad).Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorCode(), static_cast<uint32_t>(EILSEQ));
}

TEST(WholeFile, AppendsOrReplaces)
{
    TempFolder tmp;
    const std::wstring path = tmp.Wide("log");
    // With the fourth argument false the bytes go after what the file holds, and a missing file is
    // made.
    EXPECT_TRUE(fs::WriteToFile(path.c_str(), "one", 3, false, false).IsOk());
    EXPECT_TRUE(fs::WriteToFile(path.c_str(), "two", 3, false, true).IsOk());
    EXPECT_EQ(ReadAll(tmp / "log"), "onetwo");
    EXPECT_TRUE(fs::WriteWholeFile(path.c_str(), "3", 1).IsOk());
    EXPECT_EQ(ReadAll(tmp / "log"), "3");
}

TEST(WholeFile, ErrorsNameTheStepAndThePath)
{
    TempFolder tmp;
    std::string out = "stale";
    ErrInfo err = fs::ReadWholeFile(L"/quillon-no-such/y", out).Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorType(), ErrInfo::kSystem);
    EXPECT_EQ(err.GetErrorCode(), 2u);
    EXPECT_EQ(err.GetErrorStr(), L"open error: file \"/quillon-no-such/y\"");
    EXPECT_EQ(out, "");

    err = fs::WriteStringToFile(tmp.Wide().c_str(), "x").Silent();
    EXPECT_EQ(err.GetErrorCode(), 21u);
    EXPECT_EQ(err.GetErrorStr(), L"open error: file \"" + tmp.Wide() + L"\"");

    // A full device: the failed write is an error, never a success.
    err = fs::WriteStringToFile(L"/dev/full", "data").Silent();
    // Skipped where /dev/full cannot be opened, since then no write is reached.
    if (err.GetErrorStr().rfind(L"open error", 0) != 0) {
        EXPECT_EQ(err.GetErrorCode(), static_cast<uint32_t>(ENOSPC));
        EXPECT_EQ(err.GetErrorStr(), L"write error: file \"/dev/full\"");
    }

    // Appending to a device that cannot seek.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The /proc path opens the pipe's write end again, and a pipe has no position to seek to.
    std::wstring pipePath = L"/proc/self/fd/" + std::to_wstring(fds[1]);
    err = fs::WriteToFile(pipePath.c_str(), "x", 1, false, false).Silent();
    EXPECT_EQ(err.GetErrorStr().rfind(L"SetPointer error: file ", 0), 0u);
    EXPECT_EQ(err.GetErrorCode(), static_cast<uint32_t>(ESPIPE));
    close(fds[0]);
    close(fds[1]);
}

TEST(WholeFile, ReadsBytesTextAndBuffers)
{
    TempFolder tmp;
    const std::string path = tmp / "t";
    // The literal is split because c, a and f are hex digits and would extend the \xBF escape. The
    // temporary stream closes at the end of the statement, before the reads.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF"
                                          << "caf\xC3\xA9\r\n";
    std::string bytes;
    EXPECT_TRUE(fs::ReadWholeFile(path.c_str(), bytes).IsOk());
    EXPECT_EQ(bytes, "\xEF\xBB\xBF"
                     "caf\xC3\xA9\r\n");
    std::wstring text;
    EXPECT_TRUE(fs::ReadStringFromFile(path.c_str(), text).IsOk());
    EXPECT_EQ(text, L"\uFEFFcaf\u00e9\r\n");

    MemoryBuffer buffer;
    EXPECT_TRUE(fs::ReadWholeFile(tmp.Wide("t").c_str(), buffer).IsOk());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetData()), buffer.GetDataSize()), bytes);

    std::ofstream(tmp / "empty");
    bytes = "x";
    EXPECT_TRUE(fs::ReadStringFromFile(tmp.Wide("empty").c_str(), bytes).IsOk());
    EXPECT_EQ(bytes, "");
    EXPECT_TRUE(fs::ReadWholeFile(tmp.Wide("empty").c_str(), buffer).IsOk());
    EXPECT_EQ(buffer.GetDataSize(), 0u);

    // The string of a failed open is emptied, but a MemoryBuffer keeps its size.
    MemoryBuffer untouched;
    untouched.SetDataSize(3);
    ErrInfo err = fs::ReadWholeFile(tmp.Wide("missing").c_str(), untouched).Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(untouched.GetDataSize(), 3u);
}

TEST(WholeFile, FolderReadFailsWithItsError)
{
    TempFolder tmp;
    std::string out;
    // A folder opens for reading, so EISDIR (21) comes from the read step; opening it for writing
    // already fails at the open.
    ErrInfo err = fs::ReadWholeFile(tmp.Path().c_str(), out).Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorCode(), 21u);
    EXPECT_EQ(err.GetErrorStr().rfind(L"read error: file ", 0), 0u);
}

}  // namespace
