// tests/support/netns_support.h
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

// Runs the current test again in a child process inside a new user namespace and the others that
// unshare's flags ask for, with the marker variable set in the child's environment.
inline NetnsRun RunInNamespaces(const std::string& flags, const char* marker)
{
    if (std::getenv(marker) != nullptr) {
        return NetnsRun::InChild;
    }
    if (Shell("unshare " + flags + " true >/dev/null 2>&1") != 0) {
        return NetnsRun::Refused;
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(marker) + "=1 unshare " + flags + " '" + self +
                                "' --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                                " --gtest_brief=1";
    return Shell(command) == 0 ? NetnsRun::Passed : NetnsRun::Failed;
}

// Runs the current test again in a child process inside new user and network namespaces, where it
// may create and delete interfaces at will and sees none of the machine's own.
inline NetnsRun RunInNetworkNamespace()
{
    if (std::getenv("QUILLON_IN_NETNS") == nullptr && Shell("command -v ip >/dev/null") != 0) {
        return NetnsRun::Refused;
    }
    return RunInNamespaces("-rn", "QUILLON_IN_NETNS");
}

// Runs the current test again in a child process inside new user and mount namespaces, where it may
// mount file systems that go with the child.
inline NetnsRun RunInMountNamespace()
{
    return RunInNamespaces("-rm", "QUILLON_IN_MOUNTNS");
}

}  // namespace netns_test

// Runs the rest of the test body in the child that run starts, or skips it where the machine refuses
// the namespaces; what names them in the messages.
#define QUILLON_IN_NAMESPACES(run, what)                                                                     \
    switch (run) {                                                                                           \
    case netns_test::NetnsRun::Refused:                                                                      \
        GTEST_SKIP() << "user and " what " namespaces are refused on this machine";                          \
    case netns_test::NetnsRun::Passed:                                                                       \
        return;                                                                                              \
    case netns_test::NetnsRun::Failed:                                                                       \
        FAIL() << "the part run in a " what " namespace failed (its output is above)";                       \
    case netns_test::NetnsRun::InChild:                                                                      \
        break;                                                                                               \
    }

// Runs the rest of the test body in a network namespace of its own, or skips it where there is none.
#define QUILLON_IN_NETWORK_NAMESPACE() QUILLON_IN_NAMESPACES(netns_test::RunInNetworkNamespace(), "network")

// Runs the rest of the test body in a mount namespace of its own, or skips it where there is none.
#define QUILLON_IN_MOUNT_NAMESPACE() QUILLON_IN_NAMESPACES(netns_test::RunInMountNamespace(), "mount")
