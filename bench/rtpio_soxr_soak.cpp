// Runs every drift case of the soxr stretch buffer for 30 simulated minutes (or the seconds given as the
// first argument) and prints its figures. Run by hand; the tests run the short forms.
#include "../tests/rtpio/soxr_drift_simulation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1800.0;
    int failures = 0;
    for (const soxr_drift::Case& c : soxr_drift::AllCases(seconds)) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = soxr_drift::Run(c);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        failures += int(r.failedPulls + r.failedPushes);
        std::printf(
            "%-36s failed pushes %llu pulls %llu, worst off target %.3f ms, ratio error %+.4f ppm, %.1f s\n",
            c.Name().c_str(), (unsigned long long)r.failedPushes, (unsigned long long)r.failedPulls,
            r.worstOffTargetMs, r.RatioErrorPpm(), wall);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
