/*
 * Runs a probe program as a child process and judges it from outside: by its exit status, its
 * standard output and the log file it leaves. RunProbe starts the child, feeds its output lines to
 * a callback that may signal it, and reaps it. ProbeFolder supplies the log settings and must
 * outlive the run, since the log is read afterwards. The daemon test reads from a FIFO instead,
 * because a detached process no longer writes to the pipe.
 */
#include "runtime/daemonizer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace testing_support;

struct ProbeRun
{
    // The initial -1 is neither a normal exit nor a death by signal under the Linux wait macros,
    // so a run that never started fails both kinds of check.
    int status = -1;  // as waitpid gives it
    std::string out;
};

// Runs the probe program with the arguments; each line of its standard output goes to onLine, which
// may signal the child. With a folder given the probe keeps its log settings and files there.
ProbeRun RunProbe(const std::vector<std::string>& args, const stdfs::path& folder,
                  const std::function<void(pid_t, const std::string&)>& onLine = {})
{
    // The strings must all be in place before their pointers are taken below; a later insertion
    // could move them and leave argv dangling.
    std::vector<std::string> storage{QUILLON_DAEMON_PROBE};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    // execve finds the end of both arrays by their null entry.
    argv.push_back(nullptr);
    std::string dirVariable = "QUILLON_PROBE_DIR=" + folder.string();
    std::vector<char*> envp;
    // The child's environment is built from scratch, so nothing is inherited from the test
    // process. With an empty folder it has no variables at all.
    if (!folder.empty())
        envp.push_back(dirVariable.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the probe. The copy dup2 makes on
    // descriptor 1 does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // All allocation is done before the fork, so the child only makes system calls until execve
    // replaces it. That matters if the test process has other threads that hold locks.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // While the parent holds the write end open, read can never report end of file and the loop
    // below would hang.
    close(fds[1]);
    ProbeRun run;
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A line may be split over several reads, so the partial line is carried across them. A
        // last line without a newline reaches run.out but not onLine.
        for (ssize_t i = 0; i < n; ++i) {
            run.out.push_back(buffer[i]);
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            // The child has not been waited for yet, so its pid cannot have been reused when the
            // callback sends a signal.
            if (onLine)
                onLine(pid, line);
            line.clear();
        }
    }
    close(fds[0]);
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// A folder whose settings keep the probe's log in one file below it.
struct ProbeFolder
{
    ProbeFolder()
    {
        stdfs::create_directory(dir.Path() / "logs");  // the log makes only its own folder
        // A segment size of 0 gives one file with a fixed name, which lets Log() find it without
        // searching.
        WriteFile(dir.Path() / "quillon_daemon_probe.log_settings.json",
                  "{\"LogFolderPath\":\"logs\",\"LogSegmentSize\":0}");
    }
    std::string Log() const
    {
        return ReadFile(dir.Path() / "logs" / "quillon_daemon_probe.logs" / "quillon_daemon_probe.log");
    }
    TempFolder dir;
};

bool ExitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Positions of the record texts in the log, each found after the previous one; npos when one is missing.
bool InOrder(const std::string& log, const std::vector<std::string>& texts)
{
    size_t pos = 0;
    for (const auto& text : texts) {
        // The separator before and the line break after the text make it match a whole record
        // text, not a part of a longer one.
        pos = log.find(" @ " + text + "\r\n", pos);
        if (pos == std::string::npos)
            return false;
    }
    return true;
}

}  // namespace

TEST(Daemonizer, HelpPrintsTitlesAndUsageOnly)
{
    ProbeFolder folder;
    const ProbeRun run = RunProbe({"-h", "-d"}, folder.dir.Path());
    EXPECT_TRUE(ExitedWith(run.status, 0));
    // The two title lines contain parts that vary with the build and are checked piecewise; what
    // follows the second newline must match exactly.
    const size_t firstEnd = run.out.find('\n');
    const std::string first = run.out.substr(0, firstEnd);
    EXPECT_TRUE(first.ends_with("  -- Daemon wrapper probe -- Velorum test bench")) << first;
    const size_t secondEnd = run.out.find('\n', firstEnd + 1);
    const std::string second = run.out.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    EXPECT_TRUE(second.starts_with("    quillon_main ")) << second;
    EXPECT_NE(second.find(" -- build  "), std::string::npos) << second;
    EXPECT_NE(second.find(" Linux g++ "), std::string::npos) << second;
    EXPECT_EQ(run.out.substr(secondEnd + 1), "Usage: quillon_main [ options ]...\n"
                                             "Recognized options:\n"
                                             "    -h, --help     : print this message and exit\n"
                                             "    -d, --daemon   : run as daemon process\n"
                                             "    -v, --verbose  : copy debug log to console\n");
    EXPECT_TRUE(stdfs::is_empty(folder.dir.Path() / "logs"));  // no environment, no log
}

TEST(Daemonizer, StopSignalEndsTheRunWithBothRecords)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers asynchronous signals to its own delivery points, and a stop signal that
    // lands on one of the runtime's waiting threads was seen to stay undelivered; the plain and
    // AddressSanitizer builds run this test.
    GTEST_SKIP() << "asynchronous signal delivery under ThreadSanitizer";
#endif
    ProbeFolder folder;
    const ProbeRun run = RunProbe({"wait-stop"}, folder.dir.Path(), [](pid_t pid, const std::string& line) {
        // Waiting for this line ensures that the body is running before the signal arrives, rather
        // than racing with start-up.
        if (line == "BODY READY")
            kill(pid, SIGTERM);
    });
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.status;
    const std::string log = folder.Log();
    EXPECT_TRUE(InOrder(log, {"Application started", "Installing signal handlers",
                              "Application exited after signal SIGTERM", "Application ended OK"}))
        << log;
    EXPECT_EQ(run.out.find("Application started"), std::string::npos);  // no console copy by default
}

TEST(Daemonizer, BodyResultAndOptionsSelectTheRun)
{
    // Options are removed from what the body sees, while words not recognized, such as -dv and
    // --daemon=1, are passed on. In the third row -s after -v leaves the console copy off. In the
    // fourth -a after -d leaves a foreground run, whose ARGS line still reaches the pipe.
    const struct
    {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> records;
        const char* out;  // expected in standard output
        bool console;     // records copied to the console
    } cases[] = {
        {{"fail"}, 1, {"Application started", "Application ended with failure"}, "", false},
        {{"args", "extra1", "-v", "extra2"}, 0, {"Application ended OK"}, "ARGS:args|extra1|extra2\n", true},
        {{"-v", "-s", "args"}, 0, {"Application ended OK"}, "ARGS:args\n", false},
        {{"-d", "-a", "args", "-dv", "--daemon=1"},
         0,
         {"Application started"},
         "ARGS:args|-dv|--daemon=1\n",
         false},
    };
    for (const auto& c : cases) {
        ProbeFolder folder;
        const ProbeRun run = RunProbe(c.args, folder.dir.Path());
        const std::string label = c.args[0] + " " + c.args.back();
        EXPECT_TRUE(ExitedWith(run.status, c.status)) << label;
        const std::string log = folder.Log();
        EXPECT_TRUE(InOrder(log, c.records)) << label << "\n" << log;
        EXPECT_EQ(log.find("exited after signal"), std::string::npos) << label;
        // An empty expected text is found at position 0, so the "fail" row makes no demand here.
        EXPECT_NE(run.out.find(c.out), std::string::npos) << label << "\n" << run.out;
        // The console copy is the formatted record, which ends its own line.
        EXPECT_EQ(run.out.find(" @ Application started\r\n") != std::string::npos, c.console) << label;
        // A further newline added after a copied record would show up as two in a row.
        EXPECT_EQ(run.out.find("\n\n"), std::string::npos) << label;
    }
}

TEST(Daemonizer, IgnoredSignalsDoNotDisturbTheProcess)
{
    ProbeFolder folder;
    const ProbeRun run = RunProbe({"pipe"}, folder.dir.Path());
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.status;
    EXPECT_NE(run.out.find("SURVIVED\n"), std::string::npos);
}

TEST(Daemonizer, CrashOnAWorkerIsLoggedThenAborts)
{
    ProbeFolder folder;
    std::string worker;
    const ProbeRun run = RunProbe({"crash"}, folder.dir.Path(), [&worker](pid_t, const std::string& line) {
        if (line.starts_with("WORKER "))
            worker = line.substr(7);
    });
    // The segmentation fault is logged first and the process then dies by SIGABRT, so the wait
    // status must name that signal and not SIGSEGV.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    ASSERT_FALSE(worker.empty());
    const std::string log = folder.Log();
    const size_t crash = log.find(" @ Have been received terminating SIGNAL:SIGSEGV, PID:");
    ASSERT_NE(crash, std::string::npos) << log;
    const size_t crashEnd = log.find("\r\n", crash);
    const std::string record = log.substr(crash, crashEnd - crash);
    EXPECT_NE(record.find(", CODE:"), std::string::npos) << record;
    EXPECT_TRUE(record.ends_with(", on thread:" + worker)) << record;
    // Then the backtrace: frames from index 1, each "index address name + offset".
    const std::string trace = log.substr(crashEnd + 2);
    // The whole trace is one record: the first frame follows the log prefix, and later frames
    // follow a bare newline.
    EXPECT_NE(trace.find(" @ 1       0x"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n2       0x"), std::string::npos) << trace;
}

TEST(Daemonizer, DaemonRunsDetachedWithStandardDescriptorsOnNull)
{
    TempFolder dir;
    const std::string fifo = (dir.Path() / "fds").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading succeeds before any writer exists. With the reader in place,
    // the daemon's open for writing does not have to wait for one.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const ProbeRun run = RunProbe({"-d", "fds", fifo}, {});
    // This is the status of the process that was launched; the daemon goes on separately and
    // cannot be waited for here.
    EXPECT_TRUE(ExitedWith(run.status, 0));
    EXPECT_NE(run.out.find("Daemon started; PID = "), std::string::npos) << run.out;

    std::string report;
    pollfd p{reader, POLLIN, 0};
    // A non-blocking read of a FIFO without a writer returns 0, just like end of data, so poll has
    // to wait for the daemon first. The 20-second limit turns a daemon that never reports into a
    // failure instead of a hang.
    while (poll(&p, 1, 20000) > 0) {
        char buffer[512];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n <= 0)
            break;
        report.append(buffer, static_cast<size_t>(n));
    }
    close(reader);
    EXPECT_EQ(report, "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Daemonizer, NullTextsAreRefused)
{
    EXPECT_THROW(os::DaemonizerCB(nullptr, "t", nullptr, nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(os::DaemonizerCB("c", nullptr, nullptr, nullptr, nullptr), std::invalid_argument);
}
