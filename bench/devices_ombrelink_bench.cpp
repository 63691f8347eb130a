// The network devices' control messages: reading a received "dev_info" or "state" datagram through the
// device factory beside the project's JSON parser alone on the same text (the UTF-8 to wide conversion
// included on both sides), and writing one beside the JSON writer alone on the message's prebuilt tree;
// ratio = ours / reference. Then the heap allocations of one audio cycle after Start, counted over the whole
// program: the device's own part (planes, callbacks, reception) and, with outputs, what the RTP manager's
// send adds.
#include "allocation_counter.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "devices/network/ombrelink_device.h"
#include "devices/network/ombrelink_messages.h"
#include "devices/network/ombrelink_rtp_session.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "rtp/legacy/rtp_audio_manager.h"
#include "rtp/legacy/rtp_manager.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBatch = 200;

const std::string kDevInfoText =
    R"({"msg":"dev_info","msg_id":3,"unit_id":"QM-000123","unit_type":"QM14","hardware":2,"firmware":3,)"
    R"("software":4,"audio_protocol":2,"control_protocol":2,"rtp_port":7000,"inputs":4,"outputs":4})";
const std::string kStateText =
    R"({"msg":"state","msg_id":9,"device_freq":48000,"inputs":[{"select":"aes","gain":"+4dBu","freq":48000},)"
    R"({"select":"analog","gain":"-10dBu","freq":48000},{"select":"aes","freq":44100},{"select":"analog"}]})";

std::unique_ptr<Network::Packet> PacketOf(const std::string& text)
{
    auto packet = std::make_unique<Network::Packet>(0);
    packet->Append(text.c_str(), text.size() + 1);
    return packet;
}

void Read(benchmark::State& state, const std::string& text)
{
    const auto packet = PacketOf(text);
    Network::IJsonMsgFactory* factory = Network::GetAsioDriverJsonMsgFactory();
    RunSideBySide(
        state, kBatch,
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                auto msg = Network::JsonMsg::Create(*packet, factory, nullptr);
                benchmark::DoNotOptimize(msg);
            }
        },
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                JSON::Value value;
                const std::wstring wide = text::UTF8_UTF16(text);
                benchmark::DoNotOptimize(JSON::Value::Parse(std::wstring_view(wide), value));
            }
        });
}

void Write(benchmark::State& state, const std::string& text)
{
    const auto source = PacketOf(text);
    const auto msg = Network::JsonMsg::Create(*source, Network::GetAsioDriverJsonMsgFactory(), nullptr);
    if (!msg) {
        state.SkipWithError("the message does not read");
        return;
    }
    JSON::Object tree;
    msg->Serialize(tree).Silent();
    Network::Packet packet(0);
    RunSideBySide(
        state, kBatch,
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(msg->ToPacket(packet, false, 0).IsOk());
            }
        },
        [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                const std::string utf8 = text::UTF16_UTF8(tree.GetString());
                benchmark::DoNotOptimize(utf8.data());
            }
        });
}

void BM_ReadDevInfo(benchmark::State& state)
{
    Read(state, kDevInfoText);
}
void BM_ReadState(benchmark::State& state)
{
    Read(state, kStateText);
}
void BM_WriteDevInfo(benchmark::State& state)
{
    Write(state, kDevInfoText);
}
void BM_WriteState(benchmark::State& state)
{
    Write(state, kStateText);
}

// One cycle of a started exchange with four inputs and state.range(0) outputs, on loopback ports that
// nothing sends to: every cycle receives nothing (zeros) and sends one packet per output.
void BM_CycleAllocations(benchmark::State& state)
{
    const auto outputs = static_cast<std::uint32_t>(state.range(0));
    Network::NetManager reactor(L"OmbrelinkBench", true, false);
    auto manager = Network::RtpFactory::CreateRtpAudioManager({L"OmbrelinkBench.Rtp"}, reactor);
    std::vector<float> sink(192);
    Ombrelink::DeviceStartSettings settings;
    settings.audio_callback = [&](const std::vector<float*>& capture, std::vector<float*>& playback,
                                  std::uint32_t n) {
        for (std::size_t p = 0; p < playback.size(); ++p) {
            std::copy(capture[p % capture.size()], capture[p % capture.size()] + n, playback[p]);
        }
    };
    auto session =
        std::make_shared<Ombrelink::RtpSession>(std::move(manager), settings, 192, 8, 2 * outputs, nullptr);
    Network::RtpManagerInfo record;
    record.SampleFreq = 48000;
    record.PacketSmplSize = 192;
    for (int i = 0; i < 4; ++i) {
        Network::RtpRecvChanInfo chan;
        chan.Init(L"127.0.0.1", std::wstring(), 0);
        record.RecvChans.push_back(chan);
    }
    for (std::uint32_t i = 0; i < outputs; ++i) {
        Network::RtpSendChanInfo chan;
        chan.Init(L"127.0.0.1", std::wstring(), 9);  // the discard port: nobody listens
        chan.payloadType = static_cast<Network::RtpPayloadType>(100);
        record.SendChans.push_back(chan);
    }
    if (!session->Manager().Init(record).IsOk() || !session->Manager().Start().IsOk()) {
        state.SkipWithError("the RTP manager does not start");
        return;
    }
    session->Activate();
    long position = 0;
    // The first cycles size what is kept between cycles.
    for (int i = 0; i < 3; ++i) {
        session->OnSync(nullptr, position++, 48000);
    }
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        session->OnSync(nullptr, position++, 48000);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs_per_cycle"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    session->Deactivate();
    session->Release();
}

}  // namespace

BENCHMARK(BM_ReadDevInfo);
BENCHMARK(BM_ReadState);
BENCHMARK(BM_WriteDevInfo);
BENCHMARK(BM_WriteState);
BENCHMARK(BM_CycleAllocations)->Arg(0)->Arg(2);

BENCHMARK_MAIN();
