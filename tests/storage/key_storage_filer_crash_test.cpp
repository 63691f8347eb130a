#include "filer_test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace filer_test;

namespace {

constexpr int kKeys = 10;
constexpr int kReportFd = 5;
constexpr char kFolderVariable[] = "QUILLON_FILER_CRASH_FOLDER";

// A killed process keeps what it handed to the kernel: flushing to the device would only cost time here.
Storage::KeyStorageFilerSeams FastSeams()
{
    Storage::KeyStorageFilerSeams seams;
    seams.fileIo = Storage::CreateDurableFileIo(false);
    return seams;
}

std::wstring KeyName(int i)
{
    return L"k" + std::to_wstring(i);
}

// Reads the folder with a fresh storage and filer; the filer is removed again before returning.
std::shared_ptr<Storage::IKeyStorage> ReadFolder(const std::string& folder, bool& result)
{
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler(FastSeams());
    const std::wstring wide = text::UTF8_UTF16(folder);
    const int64_t index = filer->AddKeyStorage(storage, wide.c_str(), (wide + L"/backup").c_str(),
                                               (wide + L"/edit").c_str(), storage);
    result = filer->ClearAndReadKeyStorage(index);
    filer->RemoveKeyStorage(index);
    return storage;
}

// Starts this test program as the launcher: a single-threaded process that forks one writer per command,
// so that no round pays for a program start and no writer inherits another thread's locks. Descriptors:
// 3 commands in, 4 answers out (the writer's pid, then its wait status), 5 the writers' reports.
pid_t SpawnLauncher(const std::string& folder, int commands, int answers, int reports)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands, 3);
    posix_spawn_file_actions_adddup2(&actions, answers, 4);
    posix_spawn_file_actions_adddup2(&actions, reports, kReportFd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    std::string folderVariable = kFolderVariable;
    folderVariable += '=';
    folderVariable += folder;
    env.push_back(std::move(folderVariable));
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string also = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=KeyStorageFilerCrash.DISABLED_Launcher";
    char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool ReadAll(int fd, void* data, size_t size)
{
    return read(fd, data, size) == static_cast<ssize_t>(size);
}

bool WriteAll(int fd, const void* data, size_t size)
{
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// Reads the folder, then sets all keys to the next number in one batch, forever, reporting every number
// it has seen written. Never returns.
[[noreturn]] void RunWriter(const char* folder)
{
    Environment::InitWithWorkingPath(text::UTF8_UTF16(std::string(folder) + "/../child").c_str());
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler(FastSeams());
    const std::wstring wide = text::UTF8_UTF16(folder);
    const int64_t index = filer->AddKeyStorage(storage, wide.c_str(), (wide + L"/backup").c_str(),
                                               (wide + L"/edit").c_str(), storage);
    if (!filer->ClearAndReadKeyStorage(index)) {
        _exit(2);
    }
    long n = std::max(0L, NumberOf(*storage, KeyName(0)));
    for (;;) {
        ++n;
        std::vector<Storage::SetValuesArgItem> items;
        for (int i = 0; i < kKeys; ++i) {
            items.push_back({KeyName(i), Make(n)});
        }
        // Present on odd numbers only, so deletions are crashed into too.
        items.push_back({L"toggle", n % 2 ? Make<OtherValue>(n) : nullptr});
        storage->SetValues(std::move(items), nullptr);
        if (n % 2 == 0 && filer->WaitSync() && !WriteAll(kReportFd, &n, sizeof n)) {
            _exit(3);
        }
    }
}

}  // namespace

TEST(KeyStorageFilerCrash, DISABLED_Launcher)
{
    const char* folder = std::getenv(kFolderVariable);
    ASSERT_NE(folder, nullptr);
    char command = 0;
    while (ReadAll(3, &command, 1)) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(3);
            close(4);
            RunWriter(folder);
        }
        int status = -1;
        if (!WriteAll(4, &pid, sizeof pid) || (pid > 0 && waitpid(pid, &status, 0) != pid) ||
            !WriteAll(4, &status, sizeof status)) {
            break;
        }
    }
}

namespace {

// One storage folder, one launcher, rounds writers killed in turn.
void RunLane(const stdfs::path& lane, int rounds, long& synced, int& killedEarly)
{
    const std::string folder = (lane / "storage").string();
    stdfs::create_directories(folder + "/backup");
    // The writers' log: in the test's folder and kept in memory, so that no round creates a log file.
    stdfs::create_directories(lane / "child");
    WriteFile(lane / "child" /
                  (stdfs::read_symlink("/proc/self/exe").filename().string() + ".log_settings.json"),
              R"({"LogFolderPath":")" + (lane / "child").string() + R"(","WriteToDisk":false})");
    int commands[2], answers[2], reports[2];
    ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(reports, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t launcher = SpawnLauncher(folder, commands[0], answers[1], reports[1]);
    close(commands[0]);
    close(answers[1]);
    close(reports[1]);
    ASSERT_GT(launcher, 0);
    auto drainReports = [&](long& synced) {
        long reported = 0;
        while (ReadAll(reports[0], &reported, sizeof reported)) {
            synced = std::max(synced, reported);
        }
    };

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const char go = 1;
        pid_t writer = -1;
        ASSERT_TRUE(WriteAll(commands[1], &go, 1));
        ASSERT_TRUE(ReadAll(answers[0], &writer, sizeof writer));
        ASSERT_GT(writer, 0);
        // Mostly the kill meets the write loop after its first report; sometimes it comes early, while
        // the writer may still be reading and repairing the folder.
        const bool early = random() % 8 == 0;
        if (early) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
            ++killedEarly;
        } else {
            pollfd wait{reports[0], POLLIN, 0};
            ASSERT_EQ(poll(&wait, 1, 10000), 1) << "no report from the writer";
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_TRUE(ReadAll(answers[0], &status, sizeof status));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        drainReports(synced);

        bool result = false;
        auto storage = ReadFolder(folder, result);
        EXPECT_TRUE(result);
        const long first = NumberOf(*storage, KeyName(0));
        // One batch is all old or all new, and nothing that was reported written is lost.
        for (int i = 1; i < kKeys; ++i) {
            ASSERT_EQ(NumberOf(*storage, KeyName(i)), first) << i;
        }
        const long n = std::max(0L, first);
        EXPECT_GE(n, synced);
        ASSERT_EQ(storage->GetAnyTypeValue(L"toggle") != nullptr, n % 2 == 1) << n;
        if (n % 2) {
            ASSERT_EQ(NumberOf(*storage, L"toggle"), n);
        }
        ASSERT_EQ(storage->GetSize(), n > 0 ? static_cast<uint64_t>(kKeys + n % 2) : 0u);
    }
    close(commands[1]);
    int status = 0;
    EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
    close(answers[0]);
    close(reports[0]);
}

}  // namespace

// Lanes run side by side: a round mostly waits for a new process to get going.
TEST(KeyStorageFilerCrash, EveryValueSurvivesAKillAtOldOrNewState)
{
    constexpr int kLanes = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized process pays heavily for every fork and allocation: fewer kills keep the test short; the
    // plain build makes all 200.
    constexpr int kRounds = 10;
#else
    constexpr int kRounds = 50;  // per lane: 200 kills in all
#endif
    TempFolder temp;
    long synced[kLanes] = {};
    int killedEarly[kLanes] = {};
    std::vector<std::thread> lanes;
    for (int i = 0; i < kLanes; ++i) {
        lanes.emplace_back(
            [&, i] { RunLane(temp / ("lane" + std::to_string(i)), kRounds, synced[i], killedEarly[i]); });
    }
    for (auto& lane : lanes) {
        lane.join();
    }
    for (int i = 0; i < kLanes; ++i) {
        EXPECT_GT(synced[i], 0) << "lane " << i;
    }
    EXPECT_GT(std::accumulate(killedEarly, killedEarly + kLanes, 0), 0);
}
