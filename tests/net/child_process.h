/*
 * Runs a shell command with its standard input on one pipe and its output and errors together on
 * another, so a test can feed it and wait for what it prints. Both waiting calls go through
 * ReadWhile, which appends to one buffer that is never cleared, so text printed before a call
 * satisfies it at once.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace nettest {

// A shell command run as a child process with its standard input and output on pipes; killed at the end.
class ChildProcess
{
public:
    explicit ChildProcess(const std::string& command)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        _pid = fork();
        if (_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // While the child held this write end itself, its input would not reach end of file
            // after CloseInput.
            close(in[1]);
            close(out[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached when execl fails; _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        close(in[0]);
        // With this copy open, read would not report end of file once the child's side is closed.
        close(out[1]);
        _in = in[1];
        _out = out[0];
    }
    ~ChildProcess()
    {
        CloseInput();
        // After a failed fork _pid is -1, and kill with -1 would signal every process the user may
        // signal.
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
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
                // The newline is sought from the first match on: for "port", "port 80" keeps
                // waiting and "port 8080\n" ends it.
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
            // Timeout, poll error and end of output all just end the loop, so the caller must look
            // for the text in the result.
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

}  // namespace nettest
