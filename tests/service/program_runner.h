// The service program running in a folder of its own while a test or a soak talks to it: its output is
// read as it comes, so that the program never waits on a full pipe. No test framework here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

class RunningProgram
{
public:
    // Starts the program with the arguments, in the folder as working folder.
    RunningProgram(const std::filesystem::path& program, const std::filesystem::path& folder,
                   std::vector<std::string> args = {"-v"})
    {
        std::vector<std::string> strings{program.string()};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        _pid = fork();
        if (_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (chdir(folder.c_str()) == 0) {
                execv(argv[0], argv.data());
            }
            _exit(127);
        }
        close(fds[1]);
        _fd = fds[0];
        _reader = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(_fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(_mutex);
                _out.append(buffer, static_cast<size_t>(n));
                _changed.notify_all();
            }
        });
    }
    ~RunningProgram() { Stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return _pid > 0; }
    pid_t Pid() const { return _pid; }
    // Waits until the output holds the text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _out.find(text) != std::string::npos; });
    }
    // Waits until the output holds one of the texts; answers the index of the first found, -1 on timeout.
    int WaitForAny(const std::vector<std::string>& texts, std::chrono::milliseconds timeout)
    {
        int found = -1;
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < texts.size(); ++i) {
                if (_out.find(texts[i]) != std::string::npos) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::string Output()
    {
        std::lock_guard lock(_mutex);
        return _out;
    }
    // Sends the signal and waits for the end, killing a program that takes more than ten seconds; answers
    // the status waitpid gave (-1 when it had to be killed or never ran).
    int Stop(int signal = SIGTERM)
    {
        if (_pid > 0) {
            kill(_pid, signal);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            pid_t done = 0;
            while ((done = waitpid(_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (done == 0) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                status = -1;
            }
            _status = status;
            _pid = -1;
        }
        if (_reader.joinable()) {
            _reader.join();
            close(_fd);
        }
        return _status;
    }

private:
    pid_t _pid = -1;
    int _fd = -1;
    int _status = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _out;
};

}  // namespace service_test
