// The README's shell blocks, run as a user runs them: the service started as `make run` starts it (the
// run target's own recipe, with its program, run folder and certificate script), then every block of "A
// first tour" and of "Starting over", taken from README.md as written, each with bash in a fresh shell,
// and what the tour says they show checked. A README change that breaks a block fails here.
//
// A block whose last line is `make run` stands for the first terminal: the running service is stopped
// as Ctrl-C stops it, the lines before run, and the service starts again. The blocks name fixed ports,
// so these tests run alone and skip while another program holds one of them.
#include "program_runner.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace service_test;
using namespace std::chrono_literals;

// Where ctest's fixture folder lies in the checkout (tests/service/fixtures); a run by hand from the
// repository root needs none.
stdfs::path SourceRoot()
{
    const char* fixtures = std::getenv("QUILLON_TEST_FIXTURES");
    return fixtures ? stdfs::path(fixtures).parent_path().parent_path().parent_path() : stdfs::current_path();
}

// The fenced blocks of one "## " section, in order.
std::vector<std::string> SectionBlocks(const std::string& markdown, const std::string& section)
{
    std::vector<std::string> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    std::string block;
    while (std::getline(in, line)) {
        if (inBlock) {
            if (line.rfind("```", 0) == 0) {
                blocks.push_back(block);
                block.clear();
                inBlock = false;
            } else {
                block += line + "\n";
            }
        } else if (line.rfind("## ", 0) == 0) {
            inSection = line == "## " + section;
        } else if (inSection && line.rfind("```", 0) == 0) {
            inBlock = true;
        }
    }
    return blocks;
}

// The lines of the Makefile's run recipe after the build: '@' and make's "$$" undone. The last one
// starts the service.
std::vector<std::string> RunRecipe(const std::string& makefile)
{
    std::vector<std::string> lines;
    std::istringstream in(makefile);
    std::string line;
    bool inRecipe = false;
    while (std::getline(in, line)) {
        if (!inRecipe) {
            inRecipe = line.rfind("run:", 0) == 0;
            continue;
        }
        if (line.empty() || line[0] != '\t') {
            break;
        }
        line.erase(0, 1);
        if (!line.empty() && line[0] == '@') {
            line.erase(0, 1);
        }
        if (line.rfind("cmake ", 0) == 0) {
            continue;  // the build: the test runs the program this build made
        }
        for (size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 1)) {
            line.erase(at, 1);
        }
        lines.push_back(line);
    }
    return lines;
}

struct ShellRun
{
    int status = -1;  // as waitpid gives it; -1 when the script outlived its limit
    std::string out;  // standard output and error
};

// Runs the script with bash in a fresh shell (no profile or rc file, no function nor BASH_ENV taken from
// this process's environment, standard input on /dev/null) in the folder. What it starts shares its
// process group, which is killed once the script has ended or outlived the limit.
ShellRun RunBash(const stdfs::path& folder, const std::string& script, std::chrono::seconds limit = 30s)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("BASH_FUNC_", 0) != 0 && text.rfind("BASH_ENV=", 0) != 0 &&
            text.rfind("ENV=", 0) != 0) {
            environment.push_back(text);
        }
    }
    std::vector<char*> envp;
    for (auto& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string body = script;
    std::vector<std::string> args{"bash", "--noprofile", "--norc", "-c", body};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    ShellRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve("/bin/bash", argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            timedOut = true;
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
        run.out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timedOut) {
        kill(-pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Nothing a block started outlives it.
    kill(-pid, SIGKILL);
    run.status = timedOut ? -1 : status;
    return run;
}

bool ExitedWith(const ShellRun& run, int code)
{
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The UDP ports only the blocks' ffmpeg captures bind (an RTP port and the RTCP port above it), never the
// service.
constexpr uint16_t kCapturePorts[] = {50004, 50005, 1234, 1235};

// The first of the ports that another program holds, as "<port>/<protocol>"; empty when all are free. A
// TCP port in TIME_WAIT counts as free, as it does for the service's listeners.
std::string TakenPort(const std::vector<uint16_t>& tcp, const std::vector<uint16_t>& udp)
{
    const auto taken = [](int type, uint16_t port) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return true;
        }
        if (type == SOCK_STREAM) {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool refused = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                             (type == SOCK_STREAM && listen(fd, 1) != 0);
        close(fd);
        return refused;
    };
    for (const uint16_t port : tcp) {
        if (taken(SOCK_STREAM, port)) {
            return std::to_string(port) + "/tcp";
        }
    }
    for (const uint16_t port : udp) {
        if (taken(SOCK_DGRAM, port)) {
            return std::to_string(port) + "/udp";
        }
    }
    return {};
}

// Every fixed port the README's blocks use.
std::string TakenReadmePort()
{
    return TakenPort({9992, 8081}, {50001, 50002, 50003, 50004, 50005, 50006, 1234, 1235});
}

// The numbers after each label in the text, in order; a blank in the label stands for any run of blanks
// ("Rough frequency:" finds "Rough   frequency:          440").
std::vector<double> Figures(const std::string& text, const std::string& label)
{
    std::vector<double> figures;
    for (size_t start = 0; start < text.size(); ++start) {
        size_t at = start;
        bool matches = true;
        for (size_t k = 0; matches && k < label.size(); ++k) {
            if (label[k] == ' ') {
                matches = at < text.size() && text[at] == ' ';
                while (at < text.size() && text[at] == ' ') {
                    ++at;
                }
            } else {
                matches = at < text.size() && text[at++] == label[k];
            }
        }
        if (!matches) {
            continue;
        }
        const char* number = text.c_str() + at;
        char* end = nullptr;
        const double value = std::strtod(number, &end);
        if (end != number) {
            figures.push_back(value);
        }
    }
    return figures;
}

// The data size a WAV file's header gives (what a reader takes in), 0 when there is no header yet.
uint32_t WaveDataBytes(const stdfs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    unsigned char header[44] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
        return 0;
    }
    return header[40] | header[41] << 8 | header[42] << 16 | static_cast<uint32_t>(header[43]) << 24;
}

std::vector<stdfs::path> Recordings(const stdfs::path& folder)
{
    std::vector<stdfs::path> files;
    std::error_code ec;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".wav") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Waits on the change events of the folder and its sub-folders until done() holds; false after the limit.
bool WaitInFolder(const stdfs::path& folder, const std::function<bool()>& done, std::chrono::seconds limit)
{
    const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0) {
        return done();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool holds = false;
    for (;;) {
        // Watched again each round, so that a folder made meanwhile (a new date) is watched too.
        const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
        inotify_add_watch(events, folder.c_str(), mask);
        std::error_code ec;
        for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
            if (entry.is_directory()) {
                inotify_add_watch(events, entry.path().c_str(), mask);
            }
        }
        if ((holds = done())) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{events, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            holds = done();
            break;
        }
        char buffer[4096];
        while (read(events, buffer, sizeof buffer) > 0) {
        }
    }
    close(events);
    return holds;
}

constexpr char kUp[] = "RestListener opened at https://127.0.0.1:9992";
constexpr char kRestPortTaken[] = "failed to start server on 127.0.0.1:9992";

// A checkout as `make run` sees it: build/app/quillon is the program of this build, scripts/ the
// repository's own, and run/ is made by the run recipe.
class Readme : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string taken = TakenReadmePort();
        if (!taken.empty()) {
            GTEST_SKIP() << "port " << taken
                         << " is taken by another program, and the README's blocks use it";
        }
        for (const char* tool : {"curl", "ffmpeg", "ffprobe", "sox", "openssl"}) {
            ASSERT_TRUE(ExitedWith(RunBash(_root.Path(), std::string("command -v ") + tool), 0))
                << tool << " is missing: run scripts/install-deps";
        }
        const stdfs::path source = SourceRoot();
        _readme = ReadFile(source / "README.md");
        ASSERT_FALSE(_readme.empty()) << "no README.md in " << source;
        _recipe = RunRecipe(ReadFile(source / "Makefile"));
        ASSERT_GE(_recipe.size(), 2u) << "no run recipe in " << source / "Makefile";
        for (const auto& line : _recipe) {
            ASSERT_EQ(line.find("$("), std::string::npos)
                << "a make variable this test cannot expand: " << line;
        }
        stdfs::create_directories(_root.Path() / "build" / "app");
        std::error_code ec;
        stdfs::create_hard_link(BuiltProgram(), _root.Path() / "build" / "app" / "quillon", ec);
        if (ec) {
            stdfs::copy_file(BuiltProgram(), _root.Path() / "build" / "app" / "quillon");
        }
        stdfs::create_directory_symlink(source / "scripts", _root.Path() / "scripts");
    }

    void TearDown() override
    {
        if (_service) {
            _service->Stop(SIGINT);
        }
        // A fixed port another program took during the run fails a block in its own way: name the cause.
        if (HasFailure()) {
            const std::string taken = TakenReadmePort();
            if (!taken.empty()) {
                ADD_FAILURE() << "port " << taken
                              << " is held by another program, and the README's blocks use it";
            }
        }
    }

    std::vector<std::string> Blocks(const std::string& section) const
    {
        return SectionBlocks(_readme, section);
    }

    // As `make run`: the recipe's lines, the last one (which starts the service) left running.
    void StartService()
    {
        for (size_t i = 0; i + 1 < _recipe.size(); ++i) {
            const ShellRun step = RunBash(_root.Path(), _recipe[i]);
            ASSERT_TRUE(ExitedWith(step, 0)) << _recipe[i] << "\n" << step.out;
        }
        _service = std::make_unique<RunningProgram>(
            "/bin/bash", _root.Path(),
            std::vector<std::string>{"--noprofile", "--norc", "-c", _recipe.back()});
        ASSERT_TRUE(_service->Started());
        _recordingsAtStart = Recordings(Run() / "recordings");
        const int seen = _service->WaitForAny({kUp, kRestPortTaken, "Application ended"}, 30s);
        if (seen == 1) {
            GTEST_SKIP() << "another program took port 9992 meanwhile:\n" << _service->Output();
        }
        ASSERT_EQ(seen, 0) << _service->Output();
    }

    // As Ctrl-C in the service's terminal.
    void StopService()
    {
        ASSERT_TRUE(_service);
        const int status = _service->Stop(SIGINT);
        const std::string out = _service->Output();
        _service.reset();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_NE(out.find("Application ended OK"), std::string::npos) << out;
    }

    // A capture that could not bind because another program took its port since the check.
    void SkipIfACapturePortWasTaken(const std::string& out)
    {
        if (out.find("bind failed: Address already in use") == std::string::npos) {
            return;
        }
        const std::string taken =
            TakenPort({}, std::vector<uint16_t>(std::begin(kCapturePorts), std::end(kCapturePorts)));
        if (!taken.empty()) {
            GTEST_SKIP() << "port " << taken << " was taken by another program during the run:\n" << out;
        }
    }

    // Runs one block as the README means it; answers what it printed.
    std::string RunBlock(const std::string& block)
    {
        static const std::string kMakeRun = "make run\n";
        if (block.size() >= kMakeRun.size() &&
            block.compare(block.size() - kMakeRun.size(), kMakeRun.size(), kMakeRun) == 0 &&
            (block.size() == kMakeRun.size() || block[block.size() - kMakeRun.size() - 1] == '\n')) {
            if (_service) {
                StopService();
            }
            const std::string before = block.substr(0, block.size() - kMakeRun.size());
            std::string out;
            if (!before.empty()) {
                const ShellRun run = RunBash(_root.Path(), before);
                EXPECT_TRUE(ExitedWith(run, 0)) << before << "\n" << run.out;
                out = run.out;
            }
            StartService();
            return out;
        }
        EXPECT_TRUE(_service) << "the block needs the service, which no `make run` block started:\n" << block;
        const ShellRun run = RunBash(_root.Path(), block);
        SkipIfACapturePortWasTaken(run.out);
        if (IsSkipped()) {
            return run.out;
        }
        EXPECT_TRUE(ExitedWith(run, 0)) << block << "\n" << run.out;
        EXPECT_EQ(run.out.find("command not found"), std::string::npos) << block << "\n" << run.out;
        return run.out;
    }

    stdfs::path Run() const { return _root.Path() / "run"; }

    TempFolder _root;
    std::string _readme;
    std::vector<std::string> _recipe;
    std::unique_ptr<RunningProgram> _service;
    std::vector<stdfs::path> _recordingsAtStart;  // the WAV files under run/recordings at the last start
};

TEST_F(Readme, TourRunsAsWrittenInFreshShells)
{
    const std::vector<std::string> blocks = Blocks("A first tour");
    ASSERT_GE(blocks.size(), 2u);
    ASSERT_EQ(blocks.front(), "make run\n");
    std::string out;
    std::string last;
    for (const std::string& block : blocks) {
        last = RunBlock(block);
        out += last;
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        if (&block == &blocks.front()) {
            // A recording that crossed a five-minute mark or midnight is two files: the blocks must read
            // each of them, whenever the tour runs.
            const ShellRun earlier =
                RunBash(_root.Path(), "mkdir -p run/recordings/2000-01-01 && sox -n -r 8000 -b 16 -c 1 "
                                      "run/recordings/2000-01-01/23-59-58.wav synth 2 sine 600 vol 0.5");
            ASSERT_TRUE(ExitedWith(earlier, 0)) << earlier.out;
        }
    }
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("\n[]\n"), std::string::npos) << "a fresh start has no driver";

    // The tone came back through "in" and "out"; the recording holds the generator's sine in the
    // subscriber's format.
    const std::vector<double> frequencies = Figures(out, "Rough frequency:");
    ASSERT_EQ(frequencies.size(), 2u);
    EXPECT_NEAR(frequencies[0], 440, 15);
    EXPECT_NEAR(frequencies[1], 600, 20);
    const std::vector<double> amplitudes = Figures(out, "Maximum amplitude:");
    ASSERT_EQ(amplitudes.size(), 2u);
    EXPECT_GT(amplitudes[0], 0.1);
    EXPECT_NEAR(amplitudes[1], 0.5, 0.02);
    EXPECT_NE(out.find("codec_name=pcm_s16le\nsample_rate=8000\nchannels=1\n"), std::string::npos);

    // After the restart the state showed no subscriber, and the new subscribers record the sine again:
    // a file begun since then takes in two seconds of it.
    EXPECT_NE(last.find(R"("ConsumerId":"")"), std::string::npos) << last;
    EXPECT_EQ(last.find(R"("ConsumerId":"me")"), std::string::npos) << last;
    stdfs::path resumedFile;
    ASSERT_TRUE(WaitInFolder(
        Run() / "recordings",
        [&] {
            for (const stdfs::path& file : Recordings(Run() / "recordings")) {
                const bool before = std::find(_recordingsAtStart.begin(), _recordingsAtStart.end(), file) !=
                                    _recordingsAtStart.end();
                if (!before && WaveDataBytes(file) >= 32000) {
                    resumedFile = file;
                    return true;
                }
            }
            return false;
        },
        10s))
        << "no recording since the restart holds two seconds of audio";
    const ShellRun again = RunBash(_root.Path(), "sox '" + resumedFile.string() + "' -n stat 2>&1");
    const std::vector<double> resumed = Figures(again.out, "Rough frequency:");
    ASSERT_EQ(resumed.size(), 1u) << again.out;
    EXPECT_NEAR(resumed[0], 600, 30) << again.out;
    StopService();
}

TEST_F(Readme, StartingOverRunsAsWrittenInFreshShells)
{
    // A folder that has run with a driver and a link, as after the tour.
    StartService();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const ShellRun seeded = RunBash(_root.Path(), R"(
curl -sf -k -X POST https://127.0.0.1:9992/api/driver -d '{"Type":"Logging","DriverId":"old",
  "AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1}}' >/dev/null &&
echo '{"key":"Quillon.MixerConfig","type":"Quillon.MixerConfig","value":{"Links":[
  {"Src":"old","Dst":[{"DriverId":"old"}]}]}}' > run/storage-edit/links.json &&
while [ -e run/storage-edit/links.json ]; do sleep 0.1; done)");
    ASSERT_TRUE(ExitedWith(seeded, 0)) << seeded.out;
    ASSERT_TRUE(stdfs::exists(Run() / "storage" / "DriverConfig-old.json"));

    const std::vector<std::string> blocks = Blocks("Starting over");
    ASSERT_GE(blocks.size(), 2u);
    std::string out;
    for (const std::string& block : blocks) {
        out += RunBlock(block);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
    }
    SCOPED_TRACE(out);
    // The old driver went, the "RtpProxy" pair came; the tone came back through the proxy's self-link.
    std::vector<std::string> drivers;
    for (const auto& [name, content] : StoredFiles(Run())) {
        if (name.rfind("DriverConfig-", 0) == 0) {
            drivers.push_back(name.substr(0, name.find('#')));
        }
    }
    EXPECT_EQ(drivers, (std::vector<std::string>{"DriverConfig-RtpProxy", "DriverConfig-Velorum"}));
    const std::vector<double> frequencies = Figures(out, "Rough frequency:");
    ASSERT_EQ(frequencies.size(), 1u);
    EXPECT_NEAR(frequencies[0], 440, 15);
    StopService();
}

}  // namespace
