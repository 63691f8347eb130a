// tests/support/netns_support.h
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the current test again in a child process inside new user, network and mount namespaces, for a
// test that sets the child's resolver (UseResolver).
inline NetnsRun RunInResolverNamespaces()
{
    if (std::getenv("QUILLON_IN_RESOLVERNS") == nullptr && Shell("command -v ip >/dev/null") != 0) {
        return NetnsRun::Refused;
    }
    return RunInNamespaces("-rnm", "QUILLON_IN_RESOLVERNS");
}

// How host names are looked up in a resolver test's namespaces.
enum class Resolver
{
    HostsFileOnly,         // /etc/hosts alone: a name not there is known not to exist
    NameServerOutOfReach,  // a name server nobody answers for: a lookup gets no answer at all
    // A name server the test plays (silent_name_server.h) that the resolver waits 30 s for: a lookup hangs
    // until the test answers it.
    NameServerSilent,
};

// In the child of RunInResolverNamespaces: brings the loopback up and makes
// host lookups of this process and its children behave as resolver says, whatever the machine's own
// network and name servers. True when it could.
inline bool UseResolver(Resolver resolver)
{
    const bool hostsOnly = resolver == Resolver::HostsFileOnly;
    char path[] = "/tmp/quillon-resolver-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const std::string text = hostsOnly ? "hosts: files\n"
                             : resolver == Resolver::NameServerSilent
                                 ? "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"
                                 : "nameserver 127.0.0.1\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const std::string target = hostsOnly ? "/etc/nsswitch.conf" : "/etc/resolv.conf";
    const bool mounted =
        written && Shell("ip link set lo up && mount --bind " + std::string(path) + " " + target) == 0;
    unlink(path);  // the mount keeps the file
    return mounted;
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

// Runs the rest of the test body in network and mount namespaces of its own whose host lookups behave as
// the netns_test::Resolver value says, or skips it where there are none.
#define QUILLON_WITH_RESOLVER(resolver)                                                                      \
    QUILLON_IN_NAMESPACES(netns_test::RunInResolverNamespaces(), "network and mount")                        \
    ASSERT_TRUE(netns_test::UseResolver(resolver)) << "the resolver could not be set up"
