/*
 * Starts the service program in a folder of its own and checks its exit code, its console text and
 * the files it leaves behind. Each test makes a ProgramFolder, puts stored files in place if the
 * case needs them, runs the program through Run, RunApart or RunUntil, and then judges the
 * finished run. Run can take a callback that gets the process id and a line of output while the
 * program lives; two tests use it to send signals or start further instances mid-run. RunApart
 * keeps standard output and standard error separate. The expected usage text and record order are
 * shared constants, so a changed message has to be changed here too.
 */
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace service_test;

// Compared character for character: as the whole of standard output for a help request, and on
// standard error after the "unknown option" line for a refusal.
const char kUsage[] = "Usage: server_main [OPTIONS]...\n"
                      "Allowed options:\n"
                      "    -h, --help\n"
                      "        print this message and exit\n";

// Create, Init begin, Init OK and Destroy are listed twice, but Start, Stop and Deinit once.
// ProgramStop appends its two closing records to a copy, so this list must end with the last
// Destroy.
const std::vector<std::string> kRunInOrder = {
    "Application started",   "Installing signal handlers", "QuillonBrain: Create",
    "QuillonBrain: Create",  "QuillonBrain: Init begin",   "QuillonBrain: Init begin",
    "QuillonBrain: Init OK", "QuillonBrain: Init OK",      "QuillonBrain: Start",
    "QuillonBrain: Stop",    "QuillonBrain: Deinit",       "QuillonBrain: Destroy",
    "QuillonBrain: Destroy"};

// Lists files and folders at every depth by their path relative to the folder. The iterator
// promises no order and nothing is sorted here, which is enough for callers that expect a single
// entry.
std::vector<std::string> FolderContents(const stdfs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        names.push_back(stdfs::relative(entry.path(), folder).string());
    }
    return names;
}

// Each case starts the program, which takes seconds under a sanitizer: the cases are tests of their own
// so that they run side by side.
class ProgramHelp : public ::testing::TestWithParam<std::vector<std::string>>
{};

// The program's own file must be the only entry left, so a storage or log folder made before the
// help request is noticed fails the case.
TEST_P(ProgramHelp, AnswersAloneAndCreatesNothing)
{
    const std::vector<std::string>& args = GetParam();
    const ProgramFolder folder(false);
    const ProgramRun run = folder.Run(args);
    EXPECT_TRUE(ExitedWith(run, 0)) << args.back();
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(FolderContents(folder.Path()), std::vector<std::string>{"quillon"});
}

// The help request comes first, last or between other arguments. The last case also holds "-hv",
// which is refused when it stands alone, so it shows that help wins over an unknown option.
INSTANTIATE_TEST_SUITE_P(AnywhereOnTheLine, ProgramHelp,
                         ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-d", "-h"},
                                           std::vector<std::string>{"-v", "x", "--help"},
                                           std::vector<std::string>{"-a", "-h", "-hv"}));

class ProgramLookalike : public ::testing::TestWithParam<const char*>
{};

TEST_P(ProgramLookalike, RunsTheService)
{
    const char* argument = GetParam();
    const ProgramFolder folder;
    // The argument follows "-v", and SIGTERM is what ends the run, so exit code 0 here means an
    // orderly stop after a full start.
    const ProgramRun run = folder.RunUntil("QuillonBrain: Start", SIGTERM, {"-v", argument});
    EXPECT_TRUE(ExitedWith(run, 0)) << argument << "\n" << run.out;
    EXPECT_TRUE(InOrder(run.out, kRunInOrder)) << argument;
    EXPECT_EQ(run.out.find("Usage: server_main"), std::string::npos);
}

// A bare word is no option: the wrapper hands it to the service body, which has no use for it.
INSTANTIATE_TEST_SUITE_P(BareWords, ProgramLookalike, ::testing::Values("unknown", "-"));

class ProgramUnknownOption : public ::testing::TestWithParam<std::vector<std::string>>
{};

// Takes the last argument as the one the program must name, so each parameter list has to end with
// its refused option. For "-v", "x", "-L" the expected text is "unknown option -L", a line break
// and the usage.
TEST_P(ProgramUnknownOption, IsRefusedWithTheUsageOnStandardError)
{
    const std::vector<std::string>& args = GetParam();
    const ProgramFolder folder(false);
    const ProgramRunApart run = folder.RunApart(args);
    EXPECT_TRUE(ExitedWith(run, 1)) << args.back() << "\n" << run.out << run.err;
    // The option is named as typed, value included: "--help=1" is reported whole, not as "--help".
    EXPECT_EQ(run.err, "unknown option " + args.back() + "\n" + kUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FolderContents(folder.Path()), std::vector<std::string>{"quillon"});
}

// What only looks like a help request is refused too; a help request anywhere still wins.
INSTANTIATE_TEST_SUITE_P(AnyNotTheWrappers, ProgramUnknownOption,
                         ::testing::Values(std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"-hv"},
                                           std::vector<std::string>{"--help=1"},
                                           std::vector<std::string>{"-H"},
                                           std::vector<std::string>{"-v", "x", "-L"},
                                           std::vector<std::string>{"-a", "--verbose=1"}));

// Pairs a signal number with the name that the program's exit record must show; the same name also
// labels the test case.
struct StopSignal
{
    int signal;
    const char* name;
};

class ProgramStop : public ::testing::TestWithParam<StopSignal>
{};

TEST_P(ProgramStop, EndsTheRunInOrder)
{
    const StopSignal& c = GetParam();
    const ProgramFolder folder;
    const ProgramRun run = folder.RunUntil("QuillonBrain: Start", c.signal);
    EXPECT_TRUE(ExitedWith(run, 0)) << c.name << "\n" << run.out;
    // A copy, because the closing records differ by signal. For SIGINT the list goes on after the
    // last Destroy with "Application exited after signal SIGINT" and then "Application ended OK".
    std::vector<std::string> expected = kRunInOrder;
    expected.push_back(std::string("Application exited after signal ") + c.name);
    expected.push_back("Application ended OK");
    EXPECT_TRUE(InOrder(run.out, expected)) << c.name << "\n" << run.out;
    // The same records reach the log file beside the program.
    EXPECT_TRUE(InOrder(ReadFile(folder.Path() / "quillon.logs" / "quillon.log"), expected)) << c.name;
}

// GoogleTest accepts only letters, digits and underscores in these case names and wants them
// unique, so a new entry's name must keep to that.
INSTANTIATE_TEST_SUITE_P(EverySignal, ProgramStop,
                         ::testing::Values(StopSignal{SIGINT, "SIGINT"}, StopSignal{SIGQUIT, "SIGQUIT"},
                                           StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<StopSignal>& info) { return info.param.name; });

TEST(Program, StopRequestedDuringStartUpIsNotLost)
{
    // A stored file that is a pipe holds Init in its storage read until the test writes to it; the pipe is
    // no readable value, which these brain settings let pass.
    const ProgramFolder folder;
    // Has to be stored before the program starts, since this setting is what lets Init get past
    // the unreadable value.
    Seed(folder.Path(), L"BaseBrainConfig", L"BaseBrainConfig", R"({"IgnoreStorageReadFailure":true})");
    const stdfs::path pipe = folder.Path() / "storage" / StoredFileName(L"DeviceVersion", L"v");
    // mkfifo makes no parent folders, so the storage folder must exist by now.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        // The reactor's thread starts while the brain is made: the stop request goes to that thread, so
        // that the main thread's storage read is not interrupted.
        const size_t at = line.find("service thread ID=");
        if (at == std::string::npos) {
            return;
        }
        // The label "service thread ID=" is 18 characters long, so the number starts 18 past its
        // position; stol stops at the first character that is not a digit.
        const long thread = std::stol(line.substr(at + 18));
        // tgkill delivers to this one thread. A plain kill addresses the whole process, and the
        // kernel could then pick the main thread.
        syscall(SYS_tgkill, pid, thread, SIGTERM);
        // Waits for the storage read to open the pipe, then lets it go on.
        int fd = -1;
        for (int i = 0; i < 2000 && fd < 0; ++i) {
            // A non-blocking open for writing fails while no reader has the pipe open, so success
            // proves that the storage read has begun. With 2000 tries 5 ms apart the wait is about
            // ten seconds at most.
            fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                usleep(5000);
            }
        }
        EXPECT_GE(fd, 0);
        // Nothing is written: closing the write end gives the reader an end of file, and the held
        // read returns without data.
        close(fd);
    });
    EXPECT_TRUE(ExitedWith(run, 0)) << run.out;
    EXPECT_TRUE(InOrder(run.out, {"QuillonBrain: Init OK", "QuillonBrain: Init OK", "QuillonBrain: Deinit",
                                  "QuillonBrain: Destroy", "Application exited after signal SIGTERM",
                                  "Application ended OK"}))
        << run.out;
    // Init finishes on both levels, yet the stop request that came before it still counts: the run
    // goes to Deinit without a Start.
    EXPECT_EQ(run.out.find("QuillonBrain: Start"), std::string::npos);
}

TEST(Program, ASecondInstanceOnTheFolderEndsWithCode1NamingTheHolder)
{
    const ProgramFolder folder;
    // The callback can be called again for later lines, so this flag keeps the further instances
    // and the stop signal to one round.
    bool tried = false;
    pid_t holder = 0;
    ProgramRun second;
    ProgramRunApart quiet;
    const ProgramRun first = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (tried || line.find("QuillonBrain: Start") == std::string::npos) {
            return;
        }
        tried = true;
        holder = pid;
        // Both attempts run to their end inside the callback, while the first instance still holds
        // the folder. The signal must come after them, or the holder could be gone before they
        // try.
        second = folder.Run({"-v"});
        quiet = folder.RunApart({});
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(ExitedWith(first, 0)) << first.out;
    const std::string why = "the folder " + (folder.Path() / "storage").string() +
                            " is in use by another instance (pid " + std::to_string(holder) + ")";
    // Under -v the console shows the log's record and the line on standard error.
    EXPECT_TRUE(ExitedWith(second, 1)) << second.out;
    // The out of Run takes in standard error as well: one match is the log's record, the other the
    // "did not start" line counted next.
    EXPECT_EQ(Count(second.out, why), 2u) << second.out;
    EXPECT_EQ(Count(second.out, "The service did not start: BaseBrain: " + why + "\n"), 1u) << second.out;
    EXPECT_EQ(second.out.find("QuillonBrain: Init OK"), std::string::npos);
    // Without it, standard error alone says why.
    EXPECT_TRUE(ExitedWith(quiet, 1)) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.err, "The service did not start: BaseBrain: " + why + "\n");
    EXPECT_EQ(quiet.out.find(why), std::string::npos) << quiet.out;
}

TEST(Program, FirstStartStoresOnlyTheSettingsAndARestartLeavesThemAlone)
{
    const ProgramFolder folder;
    const ProgramRun run = folder.RunUntil("QuillonBrain: Start");
    ASSERT_TRUE(ExitedWith(run, 0));
    // A fresh folder has no transaction marker yet, which is nothing to report; and the console shows
    // one record per line.
    EXPECT_EQ(run.out.find("_transaction.state"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\n\n"), std::string::npos) << run.out;
    const auto first = StoredFiles(folder.Path());
    std::vector<std::string> names;
    for (const auto& [name, content] : first) {
        names.push_back(name);
    }
    ASSERT_EQ(names,
              (std::vector<std::string>{"AppConfig-AppConfig.json", "BaseBrainConfig-BaseBrainConfig.json"}));
    // Compares the exact stored text, so a new setting, another default or another key order has
    // to be entered here.
    EXPECT_EQ(
        first.at("BaseBrainConfig-BaseBrainConfig.json"),
        R"({"key":"BaseBrainConfig","type":"BaseBrainConfig","value":{"IgnoreStorageReadFailure":false,)"
        R"("NetworkMonitorEnabled":true,"OperationLogEnabled":false,"OperationLogRetentionDays":365,)"
        R"("OperationLogTotalBytesLimit":0,"RedundancyOperationLogEnabled":true,"WatchDogTimeoutSec":0}})");

    JSON::Value stored;
    ASSERT_TRUE(JSON::Value::Parse(first.at("AppConfig-AppConfig.json"), stored));
    // A reference into stored: the edits made through it below show up when stored is turned back
    // into text.
    JSON::Value& value = stored[L"value"];
    const std::wstring id = value[L"Id"].GetString();
    EXPECT_EQ(id.size(), 18u) << id;  // "QUILLON#" and 8 digits, quoted
    EXPECT_EQ(id.rfind(L"\"QUILLON#", 0), 0u) << id;
    EXPECT_FALSE(static_cast<const std::wstring&>(value[L"DeviceVersion"][L"BuildVersion"]).empty());
    EXPECT_FALSE(static_cast<const std::wstring&>(value[L"DeviceVersion"][L"BuildDate"]).empty());
    // The Id digits and the build details are not fixed values. They are checked for shape above,
    // then blanked or removed, so that all other settings can be compared as one text.
    value[L"Id"] = L"";
    value.Delete(L"DeviceVersion");
    EXPECT_EQ(
        stored.GetString(),
        LR"({"key":"AppConfig","type":"AppConfig","value":{"AppServiceType":"Undefined","AudioCycleTime":1,)"
        LR"("AudioSampleRate":16000,"BurstThreadsCount":0,"Channels":16,"HttpServer":{"Addresses":)"
        LR"(["127.0.0.1"],"Enabled":true,"Port":8081},"Id":"","ModuleVersion":2,"PeakAndSilenceAnalyzer":)"
        LR"({"Enabled":false,"SignalActivationLevel":-45.0,"SignalDeactivationCount":3000,)"
        LR"("SignalDeactivationLevel":-52.0},"ProcThreadsCount":0,"RestServer":{"Addresses":["127.0.0.1"],)"
        LR"("Enabled":true,"Port":9992,"TLSEnabled":true}}})");

    // Equal content would not reveal a file rewritten with the same text; the modification time,
    // compared down to nanoseconds, does.
    struct stat before
    {};
    ASSERT_EQ(stat((folder.Path() / "storage" / "AppConfig-AppConfig.json").c_str(), &before), 0);
    ASSERT_TRUE(ExitedWith(folder.RunUntil("QuillonBrain: Start"), 0));
    struct stat after
    {};
    ASSERT_EQ(stat((folder.Path() / "storage" / "AppConfig-AppConfig.json").c_str(), &after), 0);
    EXPECT_EQ(StoredFiles(folder.Path()), first);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(Program, SettingsOfAnOlderBuildAreUpdatedOnce)
{
    const ProgramFolder folder;
    // Stands for a file with settings missing and some lists and objects empty. The user's values
    // and both firmware fields must survive the update, while BuildVersion and BuildDate must
    // change.
    Seed(
        folder.Path(), L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000ABCD","Channels":4,"AudioSampleRate":48000,"DeviceVersion":{"BuildVersion":"0.0.1",)"
        R"("BuildDate":"Jan  1 2020","HwFirmware":"7.1","FpFirmware":"8"},"PeakAndSilenceAnalyzer":{},)"
        R"("RestServer":{"Addresses":[],"Enabled":false},"HttpServer":{"Addresses":[]}})");
    ASSERT_TRUE(ExitedWith(folder.RunUntil("QuillonBrain: Start"), 0));
    const std::string path = (folder.Path() / "storage" / "AppConfig-AppConfig.json").string();
    JSON::Value stored;
    ASSERT_TRUE(JSON::Value::Parse(ReadFile(path), stored));
    const JSON::Value& value = stored[L"value"];
    // GetString gives the JSON text of a string, quotes included, which is why the expected
    // literals carry quotes of their own.
    EXPECT_EQ(value[L"Id"].GetString(), LR"("QUILLON#0000ABCD")");
    EXPECT_EQ(static_cast<unsigned>(value[L"Channels"]), 4u);
    EXPECT_FALSE(static_cast<bool>(value[L"RestServer"][L"Enabled"]));
    EXPECT_NE(value[L"DeviceVersion"][L"BuildVersion"].GetString(), LR"("0.0.1")");
    EXPECT_NE(value[L"DeviceVersion"][L"BuildDate"].GetString(), LR"("Jan  1 2020")");
    EXPECT_EQ(value[L"DeviceVersion"][L"HwFirmware"].GetString(), LR"("7.1")");
    EXPECT_EQ(value[L"DeviceVersion"][L"FpFirmware"].GetString(), LR"("8")");

    struct stat before
    {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Taken after the updating run, so the second start is measured against the updated file, not
    // the seeded one.
    const std::string updated = ReadFile(path);
    ASSERT_TRUE(ExitedWith(folder.RunUntil("QuillonBrain: Start"), 0));
    struct stat after
    {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(path), updated);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(Program, CorruptStoredFileEndsTheRunWithFailure)
{
    const ProgramFolder folder;
    stdfs::create_directories(folder.Path() / "storage" / "copy");
    // The text breaks off inside the "type" string, so it is not valid JSON.
    WriteFile(folder.Path() / "storage" / "AppConfig-AppConfig.json", R"({"key":"AppConfig","type":"AppC)");
    const ProgramRun run = folder.Run({"-v"});
    EXPECT_TRUE(ExitedWith(run, 1)) << run.out;
    // Both levels enter Init and neither reports OK, so the failure arises inside it. Destroy must
    // still follow before the program ends with code 1.
    EXPECT_EQ(Count(run.out, "QuillonBrain: Init begin"), 2u);
    EXPECT_EQ(run.out.find("Init OK"), std::string::npos);
    EXPECT_EQ(run.out.find("QuillonBrain: Start"), std::string::npos);
    EXPECT_NE(run.out.find("CANNOT READ STORAGE"), std::string::npos);
    EXPECT_TRUE(InOrder(run.out, {"QuillonBrain: Destroy", "Application ended with failure"})) << run.out;
}

}  // namespace
