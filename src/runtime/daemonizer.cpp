/*
 * Runs a service either as a plain process or as a detached daemon, chosen by defaults and
 * command-line options. Option parsing leads to one common path that sets up the environment and
 * signal handlers, calls the body supplied by a derived class or callback, and turns its result
 * into an exit status. For a daemon, a double fork comes first, and only the last process goes on
 * to the body. Signals reach the service as stop requests while the body runs.
 */
#include "runtime/daemonizer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/sys_error.h"
#include "runtime/build_constants.h"
#include "runtime/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

namespace os {

namespace {

enum class OwnOption
{
    Daemon,
    RunApp,
    Verbose,
    Silent,
    Help,
};

// The options RunService reads itself, short and long.
constexpr struct
{
    const char* shortName;
    const char* longName;
    OwnOption option;
} kOwnOptions[] = {
    {"-d", "--daemon", OwnOption::Daemon},   {"-a", "--runapp", OwnOption::RunApp},
    {"-v", "--verbose", OwnOption::Verbose}, {"-s", "--silent", OwnOption::Silent},
    {"-h", "--help", OwnOption::Help},
};

// Matches whole arguments only, so a combined form such as "-dv" is not recognised and counts as
// an extra argument.
std::optional<OwnOption> FindOwnOption(std::string_view argument)
{
    for (const auto& own : kOwnOptions) {
        if (argument == own.shortName || argument == own.longName)
            return own.option;
    }
    return std::nullopt;
}

// Runs in the constructor's initializer list, because building a std::string from a null pointer
// is undefined.
const char* CheckedText(const char* text)
{
    if (!text)
        throw std::invalid_argument("Daemonizer: null text");
    return text;
}

void PrintForkFailure(int code)
{
    char text[256];
    SystemErrCodeText(code, text, sizeof text);
    std::printf("Start Daemon failed; Error code = %d (%s)\n", code, text);
    std::fflush(stdout);
}

// Points 0, 1 and 2 at /dev/null, so that no later socket or file takes their numbers and receives
// stray console output.
void ReopenStandardDescriptorsOnNull()
{
    // Usually this yields a number above 2, say 3, which is copied onto 0, 1 and 2 and then
    // closed. If one of those was closed before, open may return it, and then it stays in place.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0 && null != fd)
            dup2(null, fd);
    }
    if (null > 2)
        close(null);
}

}  // namespace

Daemonizer::Daemonizer(const char* company, const char* title, bool daemonByDefault, bool verboseByDefault)
    : _title(CheckedText(title)), _company(CheckedText(company)), _daemonByDefault(daemonByDefault),
      _verboseByDefault(verboseByDefault)
{}

void Daemonizer::_PrintTitles()
{
    std::printf("%s  -- %s -- %s\n", build::notice_string, _title.c_str(), _company.c_str());
    std::fflush(stdout);
    std::printf("    %s %s -- build %s %s %s\n", build::binmod_string, build::release_string,
                build::build_timestamp, build::target_os, build::compiler);
    // Flushed so that a later fork does not copy unwritten text into the children, which could
    // print it again.
    std::fflush(stdout);
}

void Daemonizer::_PrintHelpers()
{
    std::printf(
        "Usage: %s [ options ]...\nRecognized options:\n    -h, --help     : print this message and exit\n",
        build::binmod_string);
    // Shows only the option that changes the default, though RunService accepts both.
    std::fputs(_daemonByDefault ? "    -a, --runapp   : run as plain process\n"
                                : "    -d, --daemon   : run as daemon process\n",
               stdout);
    std::fputs(_verboseByDefault ? "    -s, --silent   : suppress debug output to console\n"
                                 : "    -v, --verbose  : copy debug log to console\n",
               stdout);
    std::fflush(stdout);
}

bool Daemonizer::IsOwnOption(std::string_view argument)
{
    return FindOwnOption(argument).has_value();
}

// Later options override earlier ones, so "-d -a" runs as a plain process. Arguments it does not
// know are kept in order for the service body, and help wins over every other option.
int Daemonizer::RunService(int argc, const char* const* argv)
{
    _PrintTitles();
    bool daemon = _daemonByDefault;
    bool verbose = _verboseByDefault;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        const std::optional<OwnOption> own = FindOwnOption(argument);
        if (!own) {
            _extraArguments.push_back(argument);
            continue;
        }
        switch (*own) {
        case OwnOption::Daemon:
            daemon = true;
            break;
        case OwnOption::RunApp:
            daemon = false;
            break;
        case OwnOption::Verbose:
            verbose = true;
            break;
        case OwnOption::Silent:
            verbose = false;
            break;
        case OwnOption::Help:
            help = true;
            break;
        }
    }
    if (help) {
        _PrintHelpers();
        PrintStdoutHelp();
        return 0;
    }
    // Forks before this function creates an Environment, since a forked child keeps only the
    // calling thread. The verbose choice has no effect on this path.
    if (daemon)
        return _ExecuteAsDaemon();

    // Declared first: the log's destruction at the end of this frame still shows it the last records.
    LogToConsoleSniffer console;
    // Lets the end of this function see whether the log still exists without keeping it alive.
    std::weak_ptr<IDebugLog> weakLog;
    int status = 1;
    {
        Environment environment;
        std::shared_ptr<IDebugLog> log = environment->DebugLog();
        if (!log) {
            std::printf("Fatal error -- cannot create debug log\n");
            std::fflush(stdout);
            return 1;
        }
        weakLog = log;
        if (verbose)
            log->SetSniffer(&console);
        status = _ExecuteService(false);
    }
    // A log that somebody still holds must not keep a pointer to this frame.
    if (auto log = weakLog.lock(); log && log->GetSniffer() == &console)
        log->SetSniffer(nullptr);
    return status;
}

// Both parent processes get 0 and end with status 0, the daemon gets 1 and runs the service, and a
// failed fork gives status 1 in the process that tried it.
int Daemonizer::_ExecuteAsDaemon()
{
    const int result = Daemonize();
    if (result == 0)
        return 0;
    if (result == 1)
        return _ExecuteService(true);
    return 1;
}

int Daemonizer::_ExecuteService(bool daemon)
{
    const char* who = daemon ? "Daemon" : "Application";
    bool ok = false;
    {
        Environment environment;
        std::shared_ptr<IDebugLog> log = environment->DebugLog();
        if (log) {
            log->LogRecord(std::string(who) + " started");
            log->LogRecord("Installing signal handlers");
        }
        {
            // Lives in the inner block, so the handlers are gone before the log pointer and the
            // environment they might need.
            SignalHandlerStub stopHandler({SIGINT, SIGQUIT, SIGTERM, SIGHUP}, _checkExitPeriod,
                                          [this](int signal) { ServiceStopRequest(signal); });
            ok = ExecuteServiceBody(daemon, _extraArguments);
            if (log) {
                const int signal = _stopSignal.load();
                if (signal > 0)
                    log->LogRecord(std::string(who) + " exited after signal " + GetSignalName(signal));
                log->LogRecord(std::string(who) + " ended " + (ok ? "OK" : "with failure"));
            }
        }
    }
    // Comes after the block, when this function's own environment and log pointer have been
    // released.
    Environment::Finalize();
    return ok ? 0 : 1;
}

// Returns in up to three processes: 0 in the launcher, 0 in the middle process after it has
// printed the PID, and 1 in the daemon. A failed fork returns -1 instead.
int Daemonize()
{
    const pid_t first = fork();
    if (first < 0) {
        PrintForkFailure(errno);
        return -1;
    }
    if (first > 0)
        return 0;
    // A freshly forked child does not lead a process group, so this succeeds and detaches it from
    // the controlling terminal.
    setsid();
    const pid_t second = fork();
    if (second < 0) {
        PrintForkFailure(errno);
        return -1;
    }
    if (second > 0) {
        // Printed by the middle process, which still has the console. The daemon gives up its own
        // descriptors below.
        std::printf("Daemon started; PID = %d\n", static_cast<int>(second));
        std::fflush(stdout);
        return 0;
    }
    // Gives the daemon a session and process group of its own, apart from the middle process.
    setsid();
    // Keeps the daemon from holding its start directory in use. Relative paths are resolved from
    // the root afterwards.
    if (chdir("/") != 0) {
        // The daemon runs on from where it was; nothing to report to yet.
    }
    ReopenStandardDescriptorsOnNull();
    return 1;
}

// Starts as a plain process without console log unless the options say otherwise.
DaemonizerCB::DaemonizerCB(const char* company, const char* title, BodyFn body, StopFn stop, HelpFn help)
    : Daemonizer(company, title, false, false), _body(std::move(body)), _stop(std::move(stop)),
      _help(std::move(help))
{}

bool DaemonizerCB::ExecuteServiceBody(bool daemon, const std::vector<std::string>& extraArguments)
{
    // Without a body the service counts as failed, and the exit status becomes 1.
    return _body ? _body(daemon, extraArguments) : false;
}

void DaemonizerCB::ServiceStopRequest(int signal)
{
    // The base class handles the signal first, so its part is done even when no stop callback was
    // given.
    Daemonizer::ServiceStopRequest(signal);
    if (_stop)
        _stop(signal);
}

void DaemonizerCB::PrintStdoutHelp()
{
    if (_help)
        _help();
}

}  // namespace os
