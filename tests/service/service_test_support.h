#pragma once

#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "storage/storage_file_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace service_test {

namespace stdfs = std::filesystem;
using file_fixtures::ReadFile;
using file_fixtures::TempFolder;
using file_fixtures::WriteFile;

// The stored form of a value as the storage writes it.
inline std::string StoredForm(const std::wstring& type, const std::wstring& key, const std::string& valueJson)
{
    return "{\"key\":\"" + text::UTF16_UTF8(key) + "\",\"type\":\"" + text::UTF16_UTF8(type) +
           "\",\"value\":" + valueJson + "}";
}

inline std::string StoredFileName(const std::wstring& type, const std::wstring& key)
{
    return text::UTF16_UTF8(Storage::MakeValueFileName(type, key));
}

// Puts a stored value file into the storage folder below root, as an earlier run would have left it.
inline void Seed(const stdfs::path& root, const std::wstring& type, const std::wstring& key,
                 const std::string& valueJson)
{
    stdfs::create_directories(root / "storage" / "copy");
    WriteFile(root / "storage" / StoredFileName(type, key), StoredForm(type, key, valueJson));
}

// The value files of the storage folder (not its subfolders), by file name.
inline std::map<std::string, std::string> StoredFiles(const stdfs::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root / "storage", ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
    }
    return files;
}

// True when every text is found, each after the one before.
inline bool InOrder(const std::string& text, const std::vector<std::string>& parts)
{
    size_t pos = 0;
    for (const auto& part : parts) {
        pos = text.find(part, pos);
        if (pos == std::string::npos) {
            return false;
        }
        pos += part.size();
    }
    return true;
}

inline size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++count;
    }
    return count;
}

// The service program of this build: app/quillon beside the tests folder of the build tree.
inline stdfs::path BuiltProgram()
{
    return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "app" /
           "quillon";
}

struct ProgramRun
{
    int status = -1;  // as waitpid gives it; -1 when the run was killed for taking too long
    std::string out;  // standard output and error
};

struct ProgramRunApart
{
    int status = -1;
    std::string out;
    std::string err;
};

inline bool ExitedWith(const ProgramRun& run, int code)
{
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

inline bool ExitedWith(const ProgramRunApart& run, int code)
{
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The program in a fresh folder, the way a user installs it.
class ProgramFolder
{
public:
    // With log settings the log stays in this folder; without, the folder holds the program alone.
    explicit ProgramFolder(bool logSettings = true)
    {
        // A hard link is the same file under the folder's name, and spares writing a sanitizer build's
        // hundred megabytes for every case; across file systems the program is copied.
        std::error_code ec;
        stdfs::create_hard_link(BuiltProgram(), dir.Path() / "quillon", ec);
        if (ec) {
            stdfs::copy_file(BuiltProgram(), dir.Path() / "quillon");
        }
        if (logSettings) {
            WriteFile(dir.Path() / "quillon.log_settings.json",
                      R"({"LogFolderPath":".","LogSegmentSize":0})");
        }
    }

    // Runs the program with the arguments; each line it prints goes to onLine, which may signal it. A run
    // that takes longer than the limit is killed.
    ProgramRun Run(const std::vector<std::string>& args,
                   const std::function<void(pid_t, const std::string&)>& onLine = {},
                   std::chrono::seconds limit = std::chrono::seconds(20)) const
    {
        std::vector<std::string> strings{(dir.Path() / "quillon").string()};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        ProgramRun run;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return run;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (chdir(dir.Path().c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        bool killed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fds[0], POLLIN, 0};
            if (left <= 0 || (poll(&p, 1, static_cast<int>(left)) == 0)) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                run.out.push_back(buffer[i]);
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                if (onLine) {
                    onLine(pid, line);
                }
                line.clear();
            }
        }
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = killed ? -1 : status;
        return run;
    }

    // Runs the service and sends the signal once a line holding the text appears (the first time only).
    ProgramRun RunUntil(const std::string& text, int signal = SIGTERM,
                        std::vector<std::string> args = {"-v"}) const
    {
        bool sent = false;
        return Run(args, [&](pid_t pid, const std::string& line) {
            if (!sent && line.find(text) != std::string::npos) {
                sent = true;
                kill(pid, signal);
            }
        });
    }

    // Runs the program with its standard output and error kept apart (in files outside the program's
    // folder), for a run that ends by itself; one that outlives the limit is killed (status -1).
    ProgramRunApart RunApart(const std::vector<std::string>& args,
                             std::chrono::seconds limit = std::chrono::seconds(20)) const
    {
        const TempFolder streams;
        std::vector<std::string> strings{(dir.Path() / "quillon").string()};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        const std::string out = (streams.Path() / "out").string();
        const std::string err = (streams.Path() / "err").string();
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
                chdir(dir.Path().c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        ProgramRunApart run;
        if (pid < 0) {
            return run;
        }
        // The run ends by itself; the limit only bounds one that does not.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd p{exited, POLLIN, 0};
        // Without a process descriptor (an old kernel) the wait below is unbounded.
        const bool ended =
            exited < 0 || poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
        if (exited >= 0) {
            close(exited);
        }
        if (!ended) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = ended ? status : -1;
        run.out = ReadFile(out);
        run.err = ReadFile(err);
        return run;
    }

    stdfs::path Path() const { return dir.Path(); }

    TempFolder dir;
};

}  // namespace service_test
