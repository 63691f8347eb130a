// A "setup" of 256 channels with every per-channel key set, beside the common JSON code on the same text:
// - writing: the message into its JSON text (filling the tree and writing it), beside the JSON code
//   making the same tree (a deep copy of it, which allocates every key and value alike) and writing it;
// - reading: the text parsed and read into a message through the peer factory, beside parsing it alone.
// "ratio" is our time over the reference's: at most 2 means at least half the reference's speed.
#include "common/json/json_value.h"
#include "messaging/json_msg.h"
#include "peer/peer_messages.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace Network::Velorum::Core;

const JsonMsgBasicSetup& FullSetup()
{
    static JsonMsgBasicSetup s;
    static const bool filled = [] {
        const size_t n = kMaxPeerChannels;
        s.samplingRate = 48000;
        s.deviceName = L"Studio 4";
        s.gainIn.assign(n, 0.5f);
        s.gainOut.assign(n, -6.0f);
        s.muteIn.assign(n, false);
        s.muteOut.assign(n, true);
        s.testMode.assign(n, ::Velorum::Core::ETestMode::Off);
        s.chanEnabled.assign(n, true);
        for (size_t i = 0; i < n; ++i) {
            s.chanId.push_back(L"id" + std::to_wstring(i));
            s.chanName.push_back(L"Channel " + std::to_wstring(i));
        }
        return true;
    }();
    (void)filled;
    return s;
}

std::wstring Text(const Network::JsonMsg& msg)
{
    JSON::Value value;
    value.SetTypeObject();
    msg.Serialize(value);
    return value.GetString();
}

void BM_WriteSetup256(benchmark::State& state)
{
    const JsonMsgBasicSetup& setup = FullSetup();
    JSON::Value built;
    built.SetTypeObject();
    setup.Serialize(built);
    std::wstring ours;
    std::wstring reference;
    RunSideBySideMedians(
        state,
        [&] {
            JSON::Value value;
            value.SetTypeObject();
            setup.Serialize(value);
            ours.clear();
            value.GetString(ours);
            benchmark::DoNotOptimize(ours.data());
        },
        [&] {
            const JSON::Value value = built;
            reference.clear();
            value.GetString(reference);
            benchmark::DoNotOptimize(reference.data());
        });
    state.counters["bytes"] = static_cast<double>(ours.size());
}

void BM_ReadSetup256(benchmark::State& state)
{
    const std::wstring text = Text(FullSetup());
    RunSideBySideMedians(
        state,
        [&] {
            JSON::Value value;
            JSON::Value::Parse(text, value);
            std::unique_ptr<Network::JsonMsg> msg =
                Network::JsonMsg::Create(value, &_velorumCoreJsonMsgFactory, nullptr);
            benchmark::DoNotOptimize(msg.get());
        },
        [&] {
            JSON::Value value;
            JSON::Value::Parse(text, value);
            benchmark::DoNotOptimize(&value);
        });
}

}  // namespace

BENCHMARK(BM_WriteSetup256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSetup256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
