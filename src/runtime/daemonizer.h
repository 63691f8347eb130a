#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The process frame around a service: title, options, optional daemonizing, start and end records,
// stop-signal handling. RunService's result is the process exit status.
class Daemonizer
{
public:
    // Null texts are a usage error (std::invalid_argument).
    Daemonizer(const char* company, const char* title, bool daemonByDefault, bool verboseByDefault);
    Daemonizer(const Daemonizer&) = delete;
    Daemonizer& operator=(const Daemonizer&) = delete;
    virtual ~Daemonizer() = default;

    // Runs the service until it is stopped; true means success.
    virtual bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& extraArguments) = 0;
    // Called inside the signal handler when the period is 0: only lock-free work.
    virtual void ServiceStopRequest(int signal) { _stopSignal.store(signal); }
    virtual void PrintStdoutHelp() {}

    void SetCheckExitPeriod(uint32_t milliseconds) { _checkExitPeriod = milliseconds; }
    int RunService(int argc, const char* const* argv);

    // True for the options RunService reads itself ("-d", "--daemon", "-a", ..., "-h", "--help").
    static bool IsOwnOption(std::string_view argument);

protected:
    void _PrintTitles();
    void _PrintHelpers();
    int _ExecuteService(bool daemon);
    int _ExecuteAsDaemon();

private:
    std::string _title;
    std::string _company;
    uint32_t _checkExitPeriod = 500;
    std::atomic<int32_t> _stopSignal{0};
    std::vector<std::string> _extraArguments;
    bool _daemonByDefault;
    bool _verboseByDefault;

    static_assert(std::atomic<int32_t>::is_always_lock_free, "set inside a signal handler");
};

class DaemonizerCB : public Daemonizer
{
public:
    using BodyFn = std::function<bool(bool daemon, const std::vector<std::string>& extraArguments)>;
    using StopFn = std::function<void(int signal)>;
    using HelpFn = std::function<void()>;

    DaemonizerCB(const char* company, const char* title, BodyFn body, StopFn stop, HelpFn help);

    bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& extraArguments) override;
    void ServiceStopRequest(int signal) override;
    void PrintStdoutHelp() override;

private:
    BodyFn _body;
    StopFn _stop;
    HelpFn _help;
};

// Detaches the process (double fork). 0 in the processes that must exit, 1 in the daemon, -1 on failure.
// The daemon's standard input, output and error are reopened on /dev/null.
int Daemonize();

}  // namespace os
