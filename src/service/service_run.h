#pragma once

namespace VelQuillon {

// The service body the daemon wrapper runs: makes the brain, initialises and starts it, waits on this
// thread in steps of 100 ms until a stop is requested, then stops it in order. True when the brain
// started (or a stop came during start-up) and ended in order; false when Init or Start failed.
bool RunService(bool daemon);

// Asks the running or starting service to stop. Only stores a lock-free flag, so a signal handler may
// call it; nothing clears the flag, so a request made while the brain starts is not lost.
void RequestStopService();

bool IsStopRequested();

}  // namespace VelQuillon
