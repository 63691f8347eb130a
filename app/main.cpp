#include "config/config_value_types.h"
#include "engine/audio_controller.h"
#include "engine/audio_generator_driver.h"
#include "engine/audio_logger_driver.h"
#include "engine/rtp_proxy_driver.h"
#include "engine/velorum_driver.h"
#include "peer/peer_value_types.h"
#include "runtime/daemonizer.h"
#include "service/service_run.h"
#include "web/http_controller.h"
#include "web/rest_controller.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kUsage[] = "Usage: server_main [OPTIONS]...\n"
                                "Allowed options:\n"
                                "    -h, --help\n"
                                "        print this message and exit\n";

bool IsHelpRequest(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) {
            return true;
        }
    }
    return false;
}

// The first argument that looks like an option ("-x", "--xyz") but is none of the wrapper's, or null. A
// bare word is no option: the wrapper hands it to the service body.
const char* UnknownOption(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument != nullptr && argument[0] == '-' && argument[1] != '\0' &&
            !os::Daemonizer::IsOwnOption(argument)) {
            return argument;
        }
    }
    return nullptr;
}

// Everything the storage may find in its files, so that no stored value is refused for want of a
// builder. The areas of the engine and the web front ends add their controllers (and the drivers their
// checks) here, before the service starts.
void RegisterProgramParts()
{
    Velorum::Core::RegisterPeerValueTypes();
    quillon::RegisterConfigValueTypes();
    quillon::RegisterAudioController();
    quillon::RegisterVelorumDriverKind();
    quillon::RegisterRtpProxyDriverKind();
    quillon::RegisterAudioLoggerDriverKind();
    quillon::RegisterAudioGeneratorDriverKind();
    quillon::RegisterRestController();
    quillon::RegisterHttpController();
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before anything else exists: no log, no settings file, no wrapper.
    if (IsHelpRequest(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // A mistyped option would otherwise run the service with the option ignored.
    if (const char* unknown = UnknownOption(argc, argv)) {
        std::fprintf(stderr, "unknown option %s\n%s", unknown, kUsage);
        return 1;
    }
    RegisterProgramParts();
    os::DaemonizerCB daemon(
        "DravikSoft", "Quillon Service for Dravik Velorum project",
        [](bool asDaemon, const std::vector<std::string>&) { return VelQuillon::RunService(asDaemon); },
        [](int) { VelQuillon::RequestStopService(); }, {});
    // The stop callback runs inside the signal handler; no thread polls for a stop.
    daemon.SetCheckExitPeriod(0);
    return daemon.RunService(argc, argv);
}
