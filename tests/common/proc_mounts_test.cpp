/*
 * Checks how network paths of the form //server/share are translated to local mount points with a
 * table laid out like /proc/mounts. Most tests write their own table and hand its path to the
 * constructor; the last one goes through the handle class instead. GetLocalPath also normalizes
 * the path, whether or not a share matches.
 */
#include "common/fs/proc_mounts.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

std::string WriteTable(const TempFolder& tmp, const std::string& content)
{
    std::string path = tmp / "mounts";
    // The stream is closed at the end of this statement, so the table is complete on disk before
    // its path is returned.
    std::ofstream(path) << content;
    return path;
}

TEST(ProcMounts, MapsSharesOntoMountPoints)
{
    TempFolder tmp;
    // Mixed in are a device that is no share and a line without a mount point; the shares between
    // them must still be found.
    fs::ProcMounts mounts(WriteTable(tmp, "proc /proc proc rw 0 0\n"
                                          "//fileserver/media /mnt/media cifs rw 0 0\n"
                                          "//fileserver/media/deep /mnt/deep cifs rw 0 0\n"
                                          "//Other/Share /mnt/other cifs rw 0 0\n"
                                          "//broken\n"));
    EXPECT_TRUE(mounts.MountsExists());
    // A share matches only when a slash follows it, so "//fileserver/media" stays as it is and
    // "mediax" is not taken for "media". Case is ignored in the share part alone: the "A" after it
    // keeps its spelling.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"//fileserver/media/a/b.wav", "/mnt/media/a/b.wav"},
        {"//fileserver/media", "//fileserver/media"},
        {"//fileserver/media/", "/mnt/media/"},
        {"/home/x/../y", "/home/y"},
        {"//FILESERVER/media/A", "/mnt/media/A"},
        {"//fileserver/media/deep/x", "/mnt/deep/x"},  // the longer share wins
        {"\\\\fileserver\\media\\x\\..\\y", "/mnt/media/y"},
        {"//other/share/f", "/mnt/other/f"},  // devices spelled in upper case match too
        {"//fileserver/mediax/f", "//fileserver/mediax/f"},
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        EXPECT_EQ(mounts.GetLocalPath(path), c.out) << c.in;
    }
}

TEST(ProcMounts, LaterLineForTheSameDeviceWins)
{
    TempFolder tmp;
    fs::ProcMounts mounts(WriteTable(tmp, "//srv/a /mnt/one cifs rw 0 0\n//srv/a /mnt/two cifs rw 0 0\n"));
    std::string path = "//srv/a/f";
    EXPECT_EQ(mounts.GetLocalPath(path), "/mnt/two/f");
}

TEST(ProcMounts, TableWithoutSharesOrMissing)
{
    TempFolder tmp;
    EXPECT_FALSE(fs::ProcMounts(WriteTable(tmp, "/dev/sda1 / ext4 rw 0 0\n")).MountsExists());
    // A table that cannot be found behaves like one without shares: nothing throws, and paths are
    // still normalized.
    fs::ProcMounts missing(tmp / "none");
    EXPECT_FALSE(missing.MountsExists());
    std::string path = "/a/./b";
    EXPECT_EQ(missing.GetLocalPath(path), "/a/b");
    // The first two fields are returned only if a separator ends the second one, so "one two"
    // gives nothing.
    EXPECT_TRUE(fs::ProcMounts::GetSplitPath("one two").empty());
    EXPECT_EQ(fs::ProcMounts::GetSplitPath("one two three"), (std::vector<std::string>{"one", "two"}));
}

TEST(ProcMounts, ProcessTableIsReadThroughTheHandle)
{
    fs::IProcMountsPtrBase<fs::IProcMounts> a;
    fs::IProcMountsPtrBase<fs::IProcMounts> b(a);
    // A copied handle must lead to the same object, not to a second table.
    EXPECT_EQ(a.operator->(), b.operator->());
    std::string path = "/x/../y";
    // The path is on no share, so the result does not depend on what the machine has mounted.
    EXPECT_EQ(a->GetLocalPath(path), "/y");
}

}  // namespace
