#include "service/service_run.h"

#include "common/text/text_convert.h"
#include "core/base_brain.h"
#include "service/vel_brain.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

namespace VelQuillon {

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set inside a signal handler");

// One full 100 ms: a signal that interrupts the sleep does not shorten it.
void Sleep100Ms()
{
    timespec request{0, 100'000'000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

}  // namespace

void RequestStopService()
{
    stop_requested.store(true);
}

bool IsStopRequested()
{
    return stop_requested.load();
}

bool RunService(bool /*daemon*/)
{
    Core::BaseBrainInfo info;  // the application folder, "storage", "storage-edit", no watchdog
    auto brain = std::make_unique<Brain>(info);
    ErrInfo result = brain->Init();
    if (!result.IsOk()) {
        // The log says it too, but without -v nobody at the console would learn why the start ended.
        std::fprintf(stderr, "The service did not start: %s\n",
                     text::UTF16_UTF8(result.GetErrorStr()).c_str());
        brain.reset();
        return false;
    }
    if (IsStopRequested()) {
        brain->Deinit();
        return true;
    }
    result = brain->Start();
    if (!result.IsOk()) {
        brain->Deinit();
        brain.reset();
        return false;
    }
    while (!IsStopRequested()) {
        Sleep100Ms();
    }
    brain->Stop();
    brain->Deinit();
    brain.reset();
    return true;
}

}  // namespace VelQuillon
