// The legacy RTP manager's re-lock figures, run by hand: datagram orders replayed straight into a manager,
// and what its owner hands on counted per case. The owner runs the cycles due from the manager's sync
// calls (as the network device's exchange does) or, for a lagging path, one cycle per packet of the main
// stream on a clock of its own.
// - A second path that lags, its copies in bursts (as the reactor reads a stalled socket's queue in one
//   go): silent and replayed blocks, main-stream packets lost, copies counted late and re-locks, over a
//   stream of 400 packets and over a long stream across the 65535 wrap.
// - Senders that start again (under a new SSRC, a new timestamp base, both, or neither; behind, ahead or
//   over the wrap of the old numbers; rings of 1 to 32 slots; two channels read in batches): re-locks,
//   the new stream's packets handed on and lost, the arrival of the new stream whose sync call hands on
//   its first packet, and the silent blocks.
//   rtp_legacy_relock_soak [long stream packets = 60000]
// The tests run the short forms. The exit status is 1 when a lagging path cost a silent or replayed block
// or a re-lock, or a sender that started again under a new SSRC or timestamp base lost a packet.
#include "../tests/rtp/rtp_manager_relock_support.h"

#include "common/debug_log.h"
#include "common/environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace rtp_relock;

struct Ring
{
    uint32_t size, delay;
};

// The sender's main stream from seq, its timestamps tied to its numbers.
std::vector<Arrival> Main(uint16_t seq, int count)
{
    return Stream(seq, count, 48u * seq);
}

int LaggingPath(int longCount)
{
    int faults = 0;
    std::printf("Second path that lags: owner, ring/delay, pattern -> blocks, silent, replayed, lost, late, "
                "re-locks\n");
    const Ring rings[] = {{9, 5}, {32, 5}, {32, 16}};
    struct Pattern
    {
        std::string name;
        std::vector<Arrival> arrivals;
    };
    for (const Ring& ring : rings) {
        std::vector<Pattern> patterns;
        patterns.push_back({"clean, 400", Main(1000, 400)});
        patterns.push_back(
            {"one burst of 4, lag 40, after 60 of 100", WithOneBurst(Main(1000, 100), 60, 40, 4)});
        patterns.push_back(
            {"one burst of 8, lag 40, after 60 of 100", WithOneBurst(Main(1000, 100), 60, 40, 8)});
        for (const int lag : {20, 40}) {
            for (const int burst : {1, 4, 8}) {
                const std::string what =
                    "bursts of " + std::to_string(burst) + ", lag " + std::to_string(lag);
                patterns.push_back({what + ", 400", WithLaggingPath(Main(1000, 400), lag, burst)});
                patterns.push_back({what + ", " + std::to_string(longCount) + " over the wrap",
                                    WithLaggingPath(Main(65000, longCount), lag, burst)});
            }
        }
        for (const Owner owner : {Owner::SyncCalls, Owner::OwnClock}) {
            for (const Pattern& p : patterns) {
                const Replayed r = Replay(ring.size, ring.delay, 1, p.arrivals, owner);
                const Figures f = Measure(r, p.arrivals);
                std::printf("  %-5s %2u/%-2u %-44s %6d %6d %6d %6d %6llu %5d\n",
                            owner == Owner::SyncCalls ? "sync" : "clock", ring.size, ring.delay,
                            p.name.c_str(), f.blocks, f.silent, f.replayed, f.lost,
                            static_cast<unsigned long long>(r.late), r.relocks);
                faults += f.silent != 0 || f.replayed != 0 || r.relocks != 0;
            }
        }
    }
    return faults;
}

int Restarts()
{
    int faults = 0;
    std::printf("Sender that starts again: ring/delay, old stream, new first -> per identity (new SSRC, new "
                "timestamp base, both, neither): re-locks/new packets handed on (of 100)/new lost/arrival "
                "handing on the "
                "first/silent\n");
    struct Old
    {
        uint16_t first;
        int count;
    };
    const Old olds[] = {{1000, 30}, {0, 100}, {65500, 66}, {40000, 50}};
    struct Identity
    {
        uint32_t ssrc;
        bool newBase;
    };
    const Identity identities[] = {{0x5eed, false}, {0, true}, {0x5eed, true}, {0, false}};
    const Ring rings[] = {{9, 5}, {32, 16}, {4, 2}, {3, 1}, {2, 1}, {1, 0}};
    for (const Ring& ring : rings) {
        for (const Old& old : olds) {
            const std::vector<Arrival> before = Main(old.first, old.count);
            const uint16_t end = static_cast<uint16_t>(old.first + old.count);
            const uint16_t firsts[] = {0, 500, 40000, 65000, static_cast<uint16_t>(end + 1000)};
            for (const uint16_t first : firsts) {
                std::printf("  %2u/%-2u %5u x%-3d %5u ", ring.size, ring.delay, old.first, old.count, first);
                for (const Identity& id : identities) {
                    // The old stream numbered its audio from 0; the new one goes on from 100000.
                    const uint32_t ts = id.newBase ? 0x7a3c0000u + 48u * first : 48u * first;
                    std::vector<Arrival> arrivals = before;
                    const std::vector<Arrival> after = Stream(first, 100, ts, id.ssrc, 100000);
                    arrivals.insert(arrivals.end(), after.begin(), after.end());
                    const Replayed r = Replay(ring.size, ring.delay, 1, arrivals);
                    const Figures f = Measure(r, arrivals, 0, 100000);
                    int handedOn = 0;
                    for (size_t b = 0; b < r.blocks[0].size() && handedOn == 0; ++b) {
                        if (r.blocks[0][b].audio == 100000) {
                            handedOn = static_cast<int>(r.arrivalOf[b] - before.size()) + 1;
                        }
                    }
                    std::printf(" | %d/%3d/%2d/%2d/%2d", r.relocks, f.handedOn, f.lost, handedOn, f.silent);
                    // The packets still in the ring at the end are the delay's.
                    faults += (id.ssrc != 0 || id.newBase) &&
                              (f.lost != 0 || f.handedOn < 100 - static_cast<int>(ring.delay) - 1);
                }
                std::printf("\n");
            }
        }
    }
    std::printf(
        "Sender that starts again under a new SSRC while its second path, 40 behind, still delivers the "
        "old stream's last copies in bursts: new first, burst -> re-locks, new packets handed on (of 100), "
        "new lost, arrival handing on the first, silent, replayed, late\n");
    for (const uint16_t restart : {uint16_t{500}, uint16_t{3000}}) {
        for (const int burst : {1, 4, 8}) {
            std::vector<Arrival> arrivals = WithLaggingPath(Main(1000, 100), 40, 1);
            const size_t before = arrivals.size();
            const std::vector<Arrival> old = Main(1000, 100);
            const std::vector<Arrival> after = Stream(restart, 100, 0, 0x5eed, 100000);
            for (int i = 0; i < static_cast<int>(after.size()); ++i) {
                arrivals.push_back(after[size_t(i)]);
                for (int k = i - burst + 1; i < 40 && (i + 1) % burst == 0 && k <= i; ++k) {
                    arrivals.push_back(old[size_t(60 + k)]);
                    arrivals.back().tick = false;
                }
            }
            const Replayed r = Replay(9, 5, 1, arrivals);
            const Figures f = Measure(r, arrivals, 0, 100000);
            const Figures all = Measure(r, arrivals);
            std::printf("  %5u %2d %4d %4d %4d %4d %4d %4d %6llu\n", restart, burst, r.relocks, f.handedOn,
                        f.lost, r.ArrivalHandingOn(100000, before), all.silent, all.replayed,
                        static_cast<unsigned long long>(r.late));
            faults += f.lost != 0 || r.relocks != 1;
        }
    }
    std::printf("Every channel starts again, the reactor reading each socket's queue in batches: batch -> "
                "re-locks, new lost on channels 0 and 1, late\n");
    for (const int batch : {1, 2, 3, 6}) {
        std::vector<Arrival> arrivals;
        for (int i = 0; i < 30; ++i) {
            for (size_t channel = 0; channel < 2; ++channel) {
                arrivals.push_back({static_cast<uint16_t>(1000 + i), 48u * (1000 + i), 0, i, channel});
            }
        }
        for (int first = 0; first < 60; first += batch) {
            for (size_t channel = 0; channel < 2; ++channel) {
                for (int i = first; i < first + batch; ++i) {
                    arrivals.push_back(
                        {static_cast<uint16_t>(500 + i), 0x7a3c0000u + 48u * i, 0x5eed, 100000 + i, channel});
                }
            }
        }
        const Replayed r = Replay(9, 5, 2, arrivals);
        const Figures f0 = Measure(r, arrivals, 0, 100000);
        const Figures f1 = Measure(r, arrivals, 1, 100000);
        std::printf("  %2d %4d %4d %4d %6llu\n", batch, r.relocks, f0.lost, f1.lost,
                    static_cast<unsigned long long>(r.late));
        faults += f0.lost != 0 || f1.lost != 0;
    }
    return faults;
}

}  // namespace

int main(int argc, char** argv)
{
    // The managers' life and lock records would only fill the log.
    Environment()->DebugLog()->SetLogLevel(-1);
    const int longCount = argc > 1 ? std::atoi(argv[1]) : 60000;
    const int faults = LaggingPath(longCount) + Restarts();
    std::printf("%d cases with a fault\n", faults);
    return faults != 0 ? 1 : 0;
}
