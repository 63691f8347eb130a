// tests/core/netns_support.h
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace netns_test {

enum class NetnsRun
{
    InChild,  // this process is the child: do the test's work here
    Passed,
    Failed,
    Refused,  // user namespaces are refused on this machine
};

inline int Shell(const std::string& command)
{
    const int status = std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the current test again in a child process inside new user and network namespaces, where it
// may create and delete interfaces at will and sees none of the machine's own.
inline NetnsRun RunInNetworkNamespace()
{
    if (std::getenv("QUILLON_IN_NETNS") != nullptr) {
        return NetnsRun::InChild;
    }
    if (Shell("unshare -rn true >/dev/null 2>&1") != 0 || Shell("command -v ip >/dev/null") != 0) {
        return NetnsRun::Refused;
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "QUILLON_IN_NETNS=1 unshare -rn '" + self +
                                "' --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                                " --gtest_brief=1";
    return Shell(command) == 0 ? NetnsRun::Passed : NetnsRun::Failed;
}

}  // namespace netns_test

// Runs the rest of the test body in a network namespace of its own, or skips it where there is none.
#define QUILLON_IN_NETWORK_NAMESPACE()                                                                       \
    switch (netns_test::RunInNetworkNamespace()) {                                                           \
    case netns_test::NetnsRun::Refused:                                                                      \
        GTEST_SKIP() << "user and network namespaces are refused on this machine";                           \
    case netns_test::NetnsRun::Passed:                                                                       \
        return;                                                                                              \
    case netns_test::NetnsRun::Failed:                                                                       \
        FAIL() << "the part run in a network namespace failed (its output is above)";                        \
    case netns_test::NetnsRun::InChild:                                                                      \
        break;                                                                                               \
    }
