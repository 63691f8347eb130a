/*
 * Runs the file system interface against real files: opening, positioned reads and writes,
 * timestamps, folders, moves, copies and error codes. Calls on fsys leave their error in
 * fsys->GetLastError, which is kept per thread, while an open IFile reports its own errors. Most
 * tests use a fixture that clears the umask, so the permission bits found on disk are the ones the
 * code asked for. Contents and modes are checked with plain streams and stat, independently of the
 * interface being tested.
 */
#include "common/fs/file_system.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

fs::FsPointer fsys;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Masks off the file type and keeps the permission bits. If stat fails, the zeroed struct gives 0,
// which matches none of the modes expected here.
mode_t ModeOf(const std::string& path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the old value is saved and put back for the tests
// that run later.
class UmaskZero : public ::testing::Test
{
protected:
    void SetUp() override { _old = umask(0); }
    void TearDown() override { umask(_old); }

    TempFolder tmp;

private:
    mode_t _old = 0;
};

using FileSystem = UmaskZero;

TEST_F(FileSystem, OpenFlagsAndNewFilePermissions)
{
    // The rows show how the flag bits combine: 4 empties an existing file (6 against 2), 8 demands
    // that the file exists (0xA fails with 2, ENOENT), and 0x10 refuses an existing one (0x12
    // fails with 17, EEXIST). Reading alone, value 1, does not create a file. Executable together
    // with owner-only gives 0100, with no read or write bit.
    const struct
    {
        uint32_t openFlags;
        uint32_t newFileFlags;
        bool existing;
        int error;          // expected last error; 0 = the open succeeds
        const char* after;  // file content after open (and close)
        mode_t mode;        // permissions of a created file (0: not checked)
    } cases[] = {
        {6, 0, false, 0, "", 0644},
        {6, 0, true, 0, "", 0},
        {2, 0, true, 0, "old", 0},
        {0xA, 0, false, 2, nullptr, 0},
        {0xA, 0, true, 0, "old", 0},
        {0xE, 0, true, 0, "", 0},
        {0x12, 0, true, 17, "old", 0},
        {0x12, 0, false, 0, "", 0644},
        {1, 0, false, 2, nullptr, 0},
        {3, fs::NewFileAllWritable, false, 0, "", 0666},
        {6, fs::NewFileOwnerOnly, false, 0, "", 0600},
        {6, fs::NewFileReadOnly, false, 0, "", 0444},
        {6, fs::NewFileReadOnly | fs::NewFileExecutable, false, 0, "", 0555},
        {6, fs::NewFileExecutable | fs::NewFileOwnerOnly, false, 0, "", 0100},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name per row keeps the cases apart. The increment happens here, so the failure
        // messages below count rows from 1.
        std::string path = tmp / ("f" + std::to_string(n++));
        if (c.existing) {
            // The temporary stream is destroyed at the end of the statement, so the content is on
            // disk before the open.
            std::ofstream(path) << "old";
        }
        std::unique_ptr<fs::IFile> file(fsys->OpenFile(path.c_str(), c.openFlags, c.newFileFlags));
        if (c.error) {
            EXPECT_EQ(file, nullptr) << n;
            EXPECT_EQ(fsys->GetLastError(), c.error) << n;
        } else {
            ASSERT_NE(file, nullptr) << n << " error " << fsys->GetLastError();
            EXPECT_EQ(fsys->GetLastError(), 0);
            // Starts at 1 so that the 0 expected below must come from GetPointer.
            uint64_t position = 1;
            EXPECT_TRUE(file->GetPointer(position));
            EXPECT_EQ(position, 0u);
        }
        file.reset();
        // Also checked after a refused open: 0x12 on an existing file must leave "old" untouched.
        // A null pointer skips the check where no file is expected.
        if (c.after) {
            EXPECT_EQ(ReadAll(path), c.after) << n;
        }
        if (c.mode) {
            EXPECT_EQ(ModeOf(path), c.mode) << n;
        }
    }
    // Access value 0 is refused and leaves the last error alone.
    EXPECT_EQ(fsys->OpenFile((tmp / "missing").c_str(), 1, 0), nullptr);
    EXPECT_EQ(fsys->OpenFile((tmp / "x").c_str(), 0, 0), nullptr);
    // The 2 is left over from the missing file opened just before.
    EXPECT_EQ(fsys->GetLastError(), 2);
}

TEST_F(FileSystem, ReadWritePositionsAndSize)
{
    std::unique_ptr<fs::IFile> file(fsys->OpenFile(tmp.Wide("data").c_str(), 3, 0));
    ASSERT_NE(file, nullptr);
    uint32_t count = 0;
    // The content goes from "0123456789" to "01234ab789" and then "Z1234ab789", and is finally cut
    // to "Z123".
    EXPECT_TRUE(file->Write("0123456789", 10, count));
    EXPECT_EQ(count, 10u);
    uint64_t size = 0;
    EXPECT_TRUE(file->GetSize(size));
    EXPECT_EQ(size, 10u);

    EXPECT_TRUE(file->SetPointer(2, 0));
    // The last argument true restores the file position after the transfer, so it stays at 2.
    EXPECT_TRUE(file->WriteAt(5, "ab", 2, count, true));
    uint64_t position = 0;
    EXPECT_TRUE(file->GetPointer(position));
    EXPECT_EQ(position, 2u);
    // With false the position moves to the end of the written bytes: 0 + 1 = 1.
    EXPECT_TRUE(file->WriteAt(0, "Z", 1, count, false));
    EXPECT_TRUE(file->GetPointer(position));
    EXPECT_EQ(position, 1u);

    char buffer[16] = {};
    EXPECT_TRUE(file->ReadAt(4, buffer, 4, count, true));
    EXPECT_EQ(std::string(buffer, count), "4ab7");
    EXPECT_TRUE(file->GetPointer(position));
    EXPECT_EQ(position, 1u);
    // Reading at the end of the file succeeds with a count of 0; it is not an error.
    EXPECT_TRUE(file->ReadAt(10, buffer, 4, count, true));
    EXPECT_EQ(count, 0u);
    // An offset above INT64_MAX does not fit a signed file offset. It is refused with EINVAL and
    // the position stays where it was.
    EXPECT_FALSE(file->ReadAt(uint64_t(INT64_MAX) + 1, buffer, 4, count, true));
    EXPECT_EQ(file->GetLastError(), EINVAL);
    EXPECT_TRUE(file->GetPointer(position));
    EXPECT_EQ(position, 1u);

    uint64_t newPosition = 0;
    // Origin 2 counts from the end: 10 - 3 = 7, which leaves "789" to read.
    EXPECT_TRUE(file->SetPointer(-3, 2, newPosition));
    EXPECT_EQ(newPosition, 7u);
    // Asking for 16 bytes with three left is a success, so callers must use the count and not the
    // requested length.
    EXPECT_TRUE(file->Read(buffer, 16, count));
    EXPECT_EQ(std::string(buffer, count), "789");
    EXPECT_TRUE(file->Read(buffer, 16, count));
    EXPECT_EQ(count, 0u);

    // 3 is not a known origin. The call fails with 22 (EINVAL) and sets the output to UINT64_MAX
    // instead of leaving the old 7 in it.
    EXPECT_FALSE(file->SetPointer(0, 3, newPosition));
    EXPECT_EQ(file->GetLastError(), 22);
    EXPECT_EQ(newPosition, UINT64_MAX);

    EXPECT_TRUE(file->SetPointer(4, 0));
    // SetEnd cuts the file at the current position, here 4.
    EXPECT_TRUE(file->SetEnd());
    EXPECT_TRUE(file->GetSize(size));
    EXPECT_EQ(size, 4u);
    EXPECT_TRUE(file->Flush());
    // The lock calls return false even though nobody else holds the file, so code using this
    // interface cannot rely on them for exclusion.
    EXPECT_FALSE(file->Lock(true));
    EXPECT_FALSE(file->TryLock(false));
    EXPECT_FALSE(file->Unlock());
    file.reset();
    EXPECT_EQ(ReadAll(tmp / "data"), "Z123");
}

TEST_F(FileSystem, WriteFailuresAreReported)
{
    // Writing through a read-only handle fails and says why.
    std::ofstream(tmp / "ro") << "x";
    std::unique_ptr<fs::IFile> file(fsys->OpenFile((tmp / "ro").c_str(), fs::OpenFlagRead, 0));
    ASSERT_NE(file, nullptr);
    // A non-zero start shows that a failed write resets the count.
    uint32_t count = 7;
    EXPECT_FALSE(file->Write("abc", 3, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->GetLastError(), EBADF);

    // A full device reports the short write as a failure.
    std::unique_ptr<fs::IFile> full(
        fsys->OpenFile("/dev/full", fs::OpenFlagWrite | fs::OpenFlagMustExist, 0));
    // Where the device cannot be opened, this part is skipped rather than failed.
    if (full) {
        EXPECT_FALSE(full->Write("abc", 3, count));
        EXPECT_EQ(full->GetLastError(), ENOSPC);
    }
}

TEST_F(FileSystem, FileTimesAndClose)
{
    std::unique_ptr<fs::IFile> file(fsys->OpenFile((tmp / "t").c_str(), 6, 0));
    ASSERT_NE(file, nullptr);
    TimeVal creation, access, write;
    EXPECT_TRUE(file->GetFileTimes(creation, access, write));
    EXPECT_GT(write.sec, 0);
    EXPECT_EQ(file->GetLastWriteTime(), write);
    // The 64-bit getters must agree with converting the TimeVal results.
    EXPECT_EQ(file->GetLastWriteTime64(), FileTimeVal(write));
    FileTimeVal c64, a64, w64;
    EXPECT_TRUE(file->GetFileTimes64(c64, a64, w64));
    EXPECT_EQ(w64, FileTimeVal(write));

    file->Close();
    // Close leaves the last error at 0, and asking a closed file for its times fails without
    // changing that. A write after Close does set EBADF.
    EXPECT_EQ(file->GetLastError(), 0);
    EXPECT_FALSE(file->GetFileTimes(creation, access, write));
    EXPECT_EQ(file->GetLastError(), 0);
    EXPECT_EQ(file->GetLastWriteTime(), TimeVal());
    uint32_t count = 0;
    EXPECT_FALSE(file->Write("x", 1, count));
    EXPECT_EQ(file->GetLastError(), EBADF);
}

TEST_F(FileSystem, FolderAndAttributeOperations)
{
    std::string dir = tmp / "d";
    EXPECT_TRUE(fsys->CreateDir(dir.c_str()));
    // With the umask at 0, the missing write bit for others comes from CreateDir itself.
    EXPECT_EQ(ModeOf(dir), 0775);
    EXPECT_FALSE(fsys->CreateDir(tmp.Wide("d").c_str()));
    EXPECT_EQ(fsys->GetLastError(), 17);
    EXPECT_TRUE(fsys->RemoveDir(dir.c_str()));
    EXPECT_FALSE(fsys->RemoveDir(dir.c_str()));
    EXPECT_EQ(fsys->GetLastError(), 2);

    std::string file = tmp / "f";
    std::ofstream(file) << "1";
    EXPECT_TRUE(fsys->SetFileAttribs(file.c_str(), 0777));
    // The write bit for others does not come back: 0777 is read as 0775.
    EXPECT_EQ(fsys->GetFileAttribs(file.c_str()), 0775u);
    // 0xFFFFFFFF is the failure value. A device is refused with 22 (EINVAL), while a missing path
    // gives 2 (ENOENT).
    EXPECT_EQ(fsys->GetFileAttribs("/dev/null"), 0xFFFFFFFFu);
    EXPECT_EQ(fsys->GetLastError(), 22);
    EXPECT_EQ(fsys->GetFileAttribs(tmp.Wide("missing").c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(fsys->GetLastError(), 2);

    std::ofstream(tmp / "g") << "2";
    // With flags 0 the move replaces an existing target, so "2" is gone afterwards.
    EXPECT_TRUE(fsys->MovFile(file.c_str(), (tmp / "g").c_str(), 0));
    EXPECT_EQ(ReadAll(tmp / "g"), "1");
    EXPECT_TRUE(fsys->DelFile((tmp / "g").c_str()));
    EXPECT_FALSE(fsys->DelFile(tmp.Wide("g").c_str()));
    EXPECT_EQ(fsys->GetLastError(), 2);
}

TEST_F(FileSystem, CopyReportsFailureIntoTheLog)
{
    std::ofstream(tmp / "a") << "new";
    std::ofstream(tmp / "b") << "old";
    std::wostringstream log;
    // The argument true forbids overwriting, hence error 17 (EEXIST). In the log, "Old file name"
    // means the source a, although the text "old" is in the target b.
    EXPECT_FALSE(fsys->CpyFileWithLog(tmp.Wide("a").c_str(), tmp.Wide("b").c_str(), true, &log));
    EXPECT_EQ(fsys->GetLastError(), 17);
    EXPECT_EQ(log.str(), L"Old file name: " + tmp.Wide("a") + L"\nNew file name: " + tmp.Wide("b") +
                             L"\nError code: 17\nOld file exists: true\nNew file exists: true");
    EXPECT_EQ(ReadAll(tmp / "b"), "old");
    EXPECT_TRUE(fsys->CpyFile(tmp.Wide("a").c_str(), tmp.Wide("b").c_str(), false));
    EXPECT_EQ(ReadAll(tmp / "b"), "new");
    EXPECT_FALSE(fsys->CpyFile(tmp.Wide("none").c_str(), tmp.Wide("c").c_str(), false));
    EXPECT_EQ(fsys->GetLastError(), 2);
}

TEST_F(FileSystem, ManyHandlesOpenAndCloseInAnyOrder)
{
    std::vector<std::unique_ptr<fs::IFile>> files;
    for (int i = 0; i < 40; ++i) {
        files.emplace_back(fsys->OpenFile((tmp / ("h" + std::to_string(i))).c_str(), 6, 0));
        ASSERT_NE(files.back(), nullptr);
    }
    // Releases 14 of the 40 handles (0, 3, up to 39) and leaves null pointers in their places. The
    // next 20 opens then run with gaps among the live handles, so reuse of freed handles is
    // covered too.
    for (size_t i = 0; i < files.size(); i += 3) {
        files[i].reset();
    }
    for (int i = 0; i < 20; ++i) {
        files.emplace_back(fsys->OpenFile((tmp / ("k" + std::to_string(i))).c_str(), 6, 0));
        ASSERT_NE(files.back(), nullptr);
    }
    files.clear();
}

TEST(FileSystemThreads, LastErrorBelongsToTheCallingThread)
{
    TempFolder tmp;
    EXPECT_EQ(fsys->OpenFile((tmp / "missing").c_str(), 1, 0), nullptr);
    // The successful call runs on another thread. If the last error were shared, it could replace
    // the 2 left by the failed open.
    std::thread other([&] { EXPECT_TRUE(fsys->CreateDir((tmp / "d").c_str())); });
    // Joining first guarantees that the other call has finished before the value is checked.
    other.join();
    EXPECT_EQ(fsys->GetLastError(), 2);
}

}  // namespace
