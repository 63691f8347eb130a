/*
 * Checks how a module name is cut out of a path, first on fixed paths and then on the running
 * program, and how the host and user names are put together. The fixed table covers the cutting
 * rules independently of where the program lies. The second test needs the executable to be named
 * quillon_common_tests.
 */
#include "common/fs/module_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

TEST(ModuleName, CutsPathAndExtension)
{
    // A dot in a folder name, as in /opt/srv.d/tool, starts no extension; a leading dot in the
    // last name does, so .hidden is cut to nothing.
    const struct
    {
        const char* target;
        bool withPath, withExtension;
        const char* name;
    } cases[] = {
        {"/opt/srv/service", true, false, "/opt/srv/service"},
        {"/opt/srv/service", false, true, "service"},
        {"/opt/srv/service", false, false, "service"},
        {"/opt/srv.d/tool", true, false, "/opt/srv.d/tool"},
        {"/opt/srv.d/tool", false, false, "tool"},
        {"/opt/srv/tool.bin", true, false, "/opt/srv/tool"},
        {"/opt/srv/tool.bin", false, true, "tool.bin"},
        {"/opt/srv/tool.bin", false, false, "tool"},
        {"/opt/srv/.hidden", false, false, ""},
        {"/opt/x/../srv/tool.bin", true, true, "/opt/srv/tool.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::ModuleNameFromPath(c.target, c.withPath, c.withExtension), c.name) << c.target;
    }
}

TEST(ModuleName, NamesThisTestProgram)
{
    EXPECT_EQ(fs::GetRunningModuleName(false, true), "quillon_common_tests");
    std::wstring wide;
    EXPECT_EQ(fs::GetRunningModuleName(wide, false, false), L"quillon_common_tests");
    // The folder depends on the build, so only the leading slash and the name are checked.
    std::wstring full = fs::GetRunningModuleNameW(true, false);
    EXPECT_EQ(full.front(), L'/');
    EXPECT_NE(full.find(L"quillon_common_tests"), std::wstring::npos);
}

TEST(ModuleName, UserAndComputer)
{
    char host[64] = {};
    // One byte less than the array is offered, so the zeroed last byte still ends the name for
    // strlen.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::wstring computer = os::GetMyComputerName();
    EXPECT_EQ(computer, std::wstring(host, host + std::strlen(host)));
    // Without a controlling terminal the user name is empty; the pair still joins around "@".
    EXPECT_EQ(os::GetMyUserAtComputerName(), os::GetMyUserName() + L"@" + computer);
}

}  // namespace
