// Loops a PtpOff_QM4XX stream through a stretch transceiver for 30 simulated minutes (or the seconds
// given as the first argument; the second sets the settling time, 120 s by default) with the far end 100 and
// 200 ppm fast and slow, and prints its figures. Run by hand; the tests run the 5-minute form.
#include "../tests/rtpio/transceiver_drift_simulation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1800.0;
    const double settle = argc > 2 ? std::atof(argv[2]) : xcvr_drift::Case().settleSeconds;
    int failures = 0;
    for (const double ppm : {100.0, -100.0, 200.0, -200.0}) {
        xcvr_drift::Case c;
        c.ppm = ppm;
        c.seconds = seconds;
        c.settleSeconds = settle;
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = xcvr_drift::Run(c);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        failures += int(r.underflows + r.overflows);
        std::printf("%-12s first send ratio %.11f, sent rate %+.3f ppm, io ratio %+.3f ppm off, fill "
                    "%.2f..%.2f ms, lead span %.2f ms, underflows %llu, overflows %llu, %.1f s\n",
                    c.Name().c_str(), r.firstSendRatio, r.sentRateErrorPpm,
                    (r.finalIoRatio - r.expectedIoRatio) * 1e6, r.minFillMs, r.maxFillMs, r.sentLeadSpanMs,
                    (unsigned long long)r.underflows, (unsigned long long)r.overflows, wall);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
