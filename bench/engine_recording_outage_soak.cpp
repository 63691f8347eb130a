// The recording outage soak, run by hand: the service program records a test tone while its recording
// folder goes away, round after round, measured as a user sees it, with the REST state (curl) and the
// written files (their sizes, sox at the end).
//   engine_recording_outage_soak <quillon program> [rounds = 5] [outage seconds = 5] [gone | read-only]
// Each round:
// - removed: the subscriber's folder is removed (the folder above stays). Measured: seconds until a new
//   file appears, the seconds of audio missing from it three seconds after the removal (elapsed time
//   against the audio it holds), and whether the state ever showed the subscriber not running meanwhile.
// - parent gone: the folder above is removed for the outage seconds and made again (read-only: the
//   subscriber's folder is removed and the one above made read-only, then writable again; run the soak as
//   a user other than root, for whom modes count). Once the state shows "Running":false, its "Abonents"
//   are PUT back unchanged (as a tool that edits another channel does). Measured: seconds until the state
//   shows "Running":false, whether it stayed false (and "Active" true) until the folder came back, the PUT's
//   answer, seconds from then until it shows running and until a new file appears, and the audio missing
//   from that file three seconds after the folder came back.
// Prints every round and the medians and maxima; the exit status is 1 when a round did not come back.
#include "service/program_runner.h"
#include "service/recording_outage_support.h"
#include "support/reserved_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace recording_outage;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until done answers true, polled every 20 ms; -1 after the limit.
double SecondsUntil(double limit, const std::function<bool()>& done)
{
    const auto start = Clock::now();
    while (Since(start) < limit) {
        if (done()) {
            return Since(start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The newest file below the folder other than the one given; empty when none.
stdfs::path NewFile(const stdfs::path& folder, const stdfs::path& other)
{
    const auto files = Recordings(folder);
    return !files.empty() && files.back() != other ? files.back() : stdfs::path();
}

// Seconds of audio a 16-bit mono 8000 Hz file holds now, by its size.
double HeldSeconds(const stdfs::path& file)
{
    std::error_code error;
    const auto size = stdfs::file_size(file, error);
    return error || size < 44 ? 0.0 : double(size - 44) / 16000.0;
}

struct Figures
{
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    std::string Text() const
    {
        if (values.empty()) {
            return "-";
        }
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        char text[64];
        std::snprintf(text, sizeof text, "median %.2f, max %.2f", sorted[sorted.size() / 2], sorted.back());
        return text;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <quillon program> [rounds = 5] [outage seconds = 5] [gone | read-only]\n",
                     argv[0]);
        return 2;
    }
    const stdfs::path built = stdfs::absolute(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const double outage = argc > 3 ? std::atof(argv[3]) : 5.0;
    const bool readOnly = argc > 4 && std::string(argv[4]) == "read-only";
    const char* const parentIs = readOnly ? "read-only" : "gone";
    const uint16_t port = test_ports::ProcessPort(test_ports::Protocol::Tcp);
    const stdfs::path folder =
        stdfs::temp_directory_path() / ("recording_outage_" + std::to_string(getpid()));
    stdfs::create_directories(folder);
    stdfs::copy_file(built, folder / "quillon");
    SeedProgram(folder, port);

    int failures = 0;
    {
        service_test::RunningProgram program(folder / "quillon", folder);
        if (!program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(port),
                             std::chrono::seconds(20)) ||
            !Subscribe(port)) {
            std::fprintf(stderr, "the program did not start recording:\n%s\n", program.Output().c_str());
            return 1;
        }
        const stdfs::path mine = folder / "recs" / "me";
        if (SecondsUntil(10, [&] { return HeldSeconds(NewFile(mine, {})) > 1.0; }) < 0) {
            std::fprintf(stderr, "nothing recorded\n");
            return 1;
        }
        Figures removedNewFile, removedLost, goneShown, backShown, backNewFile, backLost;
        int shownStoppedWhileRemoved = 0, shownRunningWhileGone = 0, putBackRefused = 0;
        for (int round = 1; round <= rounds; ++round) {
            // The subscriber's folder goes.
            stdfs::path old = NewFile(mine, {});
            const auto removed = Clock::now();
            stdfs::remove_all(mine);
            bool stopped = false;
            stdfs::path fresh;
            const double newFile = SecondsUntil(10, [&] {
                stopped = stopped || ShownRunning(port) != true;
                fresh = NewFile(mine, old);
                return !fresh.empty();
            });
            while (Since(removed) < 3.0) {
                stopped = stopped || ShownRunning(port) != true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const double lost = fresh.empty() ? -1 : Since(removed) - HeldSeconds(fresh);
            shownStoppedWhileRemoved += stopped;
            removedNewFile.Add(newFile);
            removedLost.Add(lost);

            // The folder above goes for a while.
            old = NewFile(mine, {});
            const auto gone = Clock::now();
            if (readOnly) {
                stdfs::remove_all(mine);
                stdfs::permissions(folder / "recs",
                                   stdfs::perms::owner_write | stdfs::perms::group_write |
                                       stdfs::perms::others_write,
                                   stdfs::perm_options::remove);
            } else {
                stdfs::remove_all(folder / "recs");
            }
            const double shownFalse = SecondsUntil(10, [&] { return ShownRunning(port) == false; });
            const std::string putBack = PutStateListBack(port);
            putBackRefused += putBack != "200";
            bool stayed = true;
            while (Since(gone) < outage) {
                const auto shown = ShownWithList(port);
                stayed = stayed && shown && !shown->first.running && shown->first.active;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            shownRunningWhileGone += !stayed;
            if (readOnly) {
                stdfs::permissions(folder / "recs", stdfs::perms::owner_write, stdfs::perm_options::add);
            } else {
                stdfs::create_directory(folder / "recs");
            }
            const auto back = Clock::now();
            double shownTrue = -1, backFile = -1;
            fresh.clear();
            SecondsUntil(10, [&] {
                if (shownTrue < 0 && ShownRunning(port) == true) {
                    shownTrue = Since(back);
                }
                if (backFile < 0 && !(fresh = NewFile(mine, old)).empty()) {
                    backFile = Since(back);
                }
                return shownTrue >= 0 && backFile >= 0;
            });
            while (Since(back) < 3.0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const double backMissing = fresh.empty() ? -1 : Since(back) - HeldSeconds(fresh);
            goneShown.Add(shownFalse);
            backShown.Add(shownTrue);
            backNewFile.Add(backFile);
            backLost.Add(backMissing);
            const bool ok = newFile >= 0 && shownFalse >= 0 && shownTrue >= 0 && backFile >= 0;
            failures += !ok;
            std::printf(
                "round %d: removed: new file after %.2f s, %.2f s of audio missing, shown %s; parent %s "
                "%.0f s: shown not running after %.2f s%s, its list PUT back: %s, running %.2f s and a new "
                "file %.2f s after it came back, %.2f s of audio missing\n",
                round, newFile, lost, stopped ? "NOT RUNNING at times" : "running throughout", parentIs,
                outage, shownFalse, stayed ? "" : " (not throughout, or not active)", putBack.c_str(),
                shownTrue, backFile, backMissing);
            std::fflush(stdout);
        }
        const int status = program.Stop();
        const std::string out = program.Output();
        size_t logged = 0;
        for (size_t at = out.find("cannot run: "); at != std::string::npos;
             at = out.find("cannot run: ", at + 1)) {
            ++logged;
        }
        const auto files = Recordings(mine);
        std::printf(
            "folder removed: new file %s s; audio missing %s s; shown not running in %d of %d rounds\n",
            removedNewFile.Text().c_str(), removedLost.Text().c_str(), shownStoppedWhileRemoved, rounds);
        std::printf(
            "parent %s %.0f s: shown not running after %s s (running or not active at times in %d rounds); "
            "its list PUT back refused in %d rounds; shown running %s s and new file %s s after it came "
            "back; audio missing %s s\n",
            parentIs, outage, goneShown.Text().c_str(), shownRunningWhileGone, putBackRefused,
            backShown.Text().c_str(), backNewFile.Text().c_str(), backLost.Text().c_str());
        std::printf(
            "failures logged: %zu for %d outages; program exit status %d; last file %s, sox reads %.2f s\n",
            logged, rounds, status, files.empty() ? "-" : files.back().filename().c_str(),
            files.empty() ? -1.0 : SoxSeconds(files.back()));
        failures += status != 0 || logged != size_t(rounds) || putBackRefused != 0;
    }
    stdfs::remove_all(folder);
    return failures == 0 ? 0 : 1;
}
