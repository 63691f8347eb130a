// Soak of the reliable JSON over UDP exchange: two connections (SendAttempts 0, AckTimeoutMs 5) send each
// other numbered messages with attachments of up to four segments at once, through a relay that drops 20%
// of the datagrams both ways and doubles 5%. Every message must arrive once, whole and in order.
// `make bench` runs a short form; by hand: messaging_udp_soak_bench --messages=50000
// The reference is the relay's own forwarding count: "datagrams_per_msg" is what the losses cost.
#include "../tests/messaging/json_udp_lossy_exchange.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint32_t g_messages = 1000;

void BM_LossyExchange(benchmark::State& state)
{
    jsonudp_lossy::ExchangeResult r;
    for (auto _ : state) {
        r = jsonudp_lossy::RunLossyExchange(g_messages, 0.2, 0.05, 7, std::chrono::seconds(3600));
    }
    if (!r.problem.empty() || !r.complete) {
        state.SkipWithError(("exchange failed: " + r.problem).c_str());
    }
    state.counters["messages_each_way"] = g_messages;
    state.counters["seconds"] = r.seconds;
    state.counters["msgs_per_s"] = r.seconds > 0 ? 2.0 * g_messages / r.seconds : 0;
    state.counters["repeats"] = r.stats[0].RepeatMsgSent + r.stats[1].RepeatMsgSent;
    state.counters["dup_received"] = r.stats[0].DupMsgReceived + r.stats[1].DupMsgReceived;
    state.counters["datagrams_per_msg"] =
        static_cast<double>(r.forwarded + r.dropped) / (2.0 * static_cast<double>(g_messages));
    state.counters["max_ack_ms"] = std::max(r.stats[0].MaxAckMs, r.stats[1].MaxAckMs);
}
BENCHMARK(BM_LossyExchange)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Our own flag first: the benchmark library refuses flags it does not know.
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--messages=", 11) == 0) {
            g_messages = static_cast<uint32_t>(std::strtoul(argv[i] + 11, nullptr, 10));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
