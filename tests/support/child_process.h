#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quillon_test {

// A started shell command: its process and our ends of its standard input and output (standard error
// joins the output). The pid is -1 and the ends -1 when it could not start.
struct ShellChild
{
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

// Runs the command under /bin/sh. Our ends are close-on-exec, so that a child started from another
// thread at the same time does not inherit them and keep this child's pipes open after it is gone.
inline ShellChild StartShell(const std::string& command)
{
    ShellChild child;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return child;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

// A shell command run as a child process with its standard input and output on pipes; killed at the end.
class ChildProcess
{
public:
    explicit ChildProcess(const std::string& command)
    {
        const ShellChild child = StartShell(command);
        _pid = child.pid;
        _in = child.in;
        _out = child.out;
    }
    ~ChildProcess()
    {
        CloseInput();
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0)
            close(_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Write(const std::string& text)
    {
        if (_in >= 0 && write(_in, text.data(), text.size()) < 0)
            CloseInput();
    }
    void CloseInput()
    {
        if (_in >= 0)
            close(_in);
        _in = -1;
    }
    // Everything the child printed so far, waiting up to the timeout for the text to appear.
    const std::string& ReadUntil(const std::string& text, std::chrono::milliseconds timeout)
    {
        return ReadWhile([&] { return _output.find(text) == std::string::npos; }, timeout);
    }
    // Waits for a whole line that holds the text.
    const std::string& ReadLineWith(const std::string& text, std::chrono::milliseconds timeout)
    {
        return ReadWhile(
            [&] {
                const size_t at = _output.find(text);
                return at == std::string::npos || _output.find('\n', at) == std::string::npos;
            },
            timeout);
    }

private:
    template <typename Predicate>
    const std::string& ReadWhile(Predicate more, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (more()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            pollfd p{_out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                break;
            char buffer[4096];
            const ssize_t n = read(_out, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            _output.append(buffer, static_cast<size_t>(n));
        }
        return _output;
    }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _output;
};

}  // namespace quillon_test

// The name the network and messaging tests know it by.
namespace nettest {
using quillon_test::ChildProcess;
}  // namespace nettest
