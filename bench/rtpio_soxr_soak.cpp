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
    for (bool onPull : {false, true}) {
        for (auto type : {dsp::AudioResamplerType::Bez6, dsp::AudioResamplerType::Soxr}) {
            for (double ppm : {100.0, -100.0, 200.0}) {
                for (unsigned pullMs : {1u, 10u}) {
                    soxr_drift::Case c;
                    c.onPull = onPull;
                    c.type = type;
                    c.ppm = ppm;
                    c.pullMs = pullMs;
                    c.delay = pullMs == 1 ? 5 : 20;
                    c.delayMax = pullMs == 1 ? 9 : 40;
                    c.seconds = seconds;
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto r = soxr_drift::Run(c);
                    const double wall =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    failures += int(r.failedPulls + r.failedPushes);
                    std::printf("%-36s failed pushes %llu pulls %llu, worst off target %.3f ms, ratio error "
                                "%+.3f ppm, %.1f s\n",
                                c.Name().c_str(), (unsigned long long)r.failedPushes,
                                (unsigned long long)r.failedPulls, r.worstOffTargetMs, r.RatioErrorPpm(),
                                wall);
                    std::fflush(stdout);
                }
            }
        }
    }
    return failures ? 1 : 0;
}
