// JSON messages beside the plain JSON code they are built on, in the same run:
// - a mixed stream cut by the stream parser and turned into messages (and only cut), beside parsing its
//   texts alone;
// - writing a message of about 1 KB into a packet, beside filling and writing the same JSON tree with the
//   JSON code and copying the bytes (and beside writing an already built tree);
// - a duplicate-filter check (first and second copy), beside one std::unordered_set insert and erase.
// "ratio" is our time over the reference's (below 1.25: at least 0.8 of the reference's speed).
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "messaging/json_message_filter.h"
#include "messaging/json_msg.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_msg_stream_parser.h"
#include "net/packet.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// A protocol message of the kind the servers send: a few numbers, texts and a small sub-object.
class SetupMsg : public Network::JsonMsg
{
public:
    SetupMsg() : JsonMsg(L"setup") {}

    ErrInfo Serialize(JSON::Value& value) const override
    {
        ErrInfo err = JsonMsg::Serialize(value);
        if (err.IsOk()) {
            value[L"name"] = name;
            value[L"sampling-rate"] = rate;
            value[L"max-chans"] = channels;
            value[L"codec"][L"type"] = L"opus";
            value[L"codec"][L"bitrate"] = 64000;
            value[L"comment"] = comment;
        }
        return err;
    }
    ErrInfo Deserialize(const JSON::Value& value) override
    {
        ErrInfo err = JsonMsg::Deserialize(value);
        if (err.IsOk()) {
            name = static_cast<const std::wstring&>(value[L"name"]);
            rate = static_cast<unsigned>(value[L"sampling-rate"]);
            channels = static_cast<int>(value[L"max-chans"]);
            comment = static_cast<const std::wstring&>(value[L"comment"]);
        }
        return err;
    }

    std::wstring name = L"Studio 4 main output";
    unsigned rate = 48000;
    int channels = 8;
    std::wstring comment;
};

class Factory : public Network::IJsonMsgFactory
{
public:
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        return name == L"setup" ? std::make_unique<SetupMsg>() : nullptr;
    }
};

std::string PacketBytes(const Network::JsonMsg& msg)
{
    Network::Packet packet(0);
    msg.ToPacket(packet, false, 0);
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

struct MixedStream
{
    std::string bytes;
    // The JSON texts alone, for the reference.
    std::vector<std::string> texts;
    size_t messages = 0;
};

// What a server link delivers: replies, keep-alives, protocol messages, requests and attachments.
MixedStream MakeStream()
{
    MixedStream stream;
    auto add = [&](const Network::JsonMsg& msg) {
        const std::string bytes = PacketBytes(msg);
        stream.bytes += bytes;
        stream.texts.emplace_back(bytes.c_str());
        ++stream.messages;
    };
    for (int i = 0; stream.bytes.size() < 256 * 1024; ++i) {
        add(Network::JsonMsgAck(static_cast<uint32_t>(i)));
        add(Network::JsonMsgIdle());
        Network::JsonMsgError error;
        error.SetCode(404);
        error.SetText(L"Driver \u00e9 " + std::to_wstring(i) + L" is not configured on this service");
        add(error);
        SetupMsg setup;
        setup.comment = L"line\none \"quoted\" " + std::to_wstring(i);
        add(setup);
        add(Network::JsonMsgGetMetrics());
        Network::JsonMsgOk withAttachment;
        withAttachment.SetAttachment(Network::JsonMsg::Attachment(256, static_cast<uint8_t>(i)));
        add(withAttachment);
    }
    return stream;
}

// With create false only the stream parser runs: the share of the message objects shows apart.
void StreamParse(benchmark::State& state, bool create)
{
    static const MixedStream stream = MakeStream();
    Factory factory;
    Network::JsonMsgStreamParser parser(nullptr);
    const Network::SockAddr from(L"127.0.0.1", 5000);
    size_t created = 0;
    RunSideBySide(
        state, stream.messages,
        [&] {
            const char* data = stream.bytes.data();
            size_t left = stream.bytes.size();
            while (left > 0) {
                ErrInfo err(__func__, __FILE__, __LINE__);
                const JSON::Value* value = nullptr;
                Network::JsonMsg::Attachment attachment;
                const size_t used = parser.ConsumeUtf8Stream(data, left, err, value, attachment);
                data += used;
                left -= used;
                if (value != nullptr && !create) {
                    ++created;
                } else if (value != nullptr) {
                    auto msg = Network::JsonMsg::Create(*value, &factory, &from);
                    if (msg != nullptr && !attachment.empty()) {
                        msg->GetAttachment() = std::move(attachment);
                    }
                    created += msg != nullptr;
                }
            }
        },
        [&] {
            for (const std::string& text : stream.texts) {
                JSON::Value value;
                benchmark::DoNotOptimize(JSON::Value::Parse(std::string_view(text), value));
            }
        });
    if (created != stream.messages * state.iterations()) {
        state.SkipWithError("a message was not created");
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(stream.bytes.size()) *
                                                    static_cast<double>(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_StreamParseAndCreate(benchmark::State& state)
{
    StreamParse(state, true);
}

void BM_StreamParseOnly(benchmark::State& state)
{
    StreamParse(state, false);
}

// The same members as SetupMsg writes, put into a tree directly with the JSON code.
void FillByHand(JSON::Value& tree, const SetupMsg& msg)
{
    tree[L"msg"] = L"setup";
    tree[L"msg_id"] = msg.GetMsgId();
    tree[L"name"] = msg.name;
    tree[L"sampling-rate"] = msg.rate;
    tree[L"max-chans"] = msg.channels;
    tree[L"codec"][L"type"] = L"opus";
    tree[L"codec"][L"bitrate"] = 64000;
    tree[L"comment"] = msg.comment;
}

// With prebuilt false the reference fills a tree with the message's members and writes it, as code
// using the JSON library by hand would; with true it only writes a tree built beforehand, so the ratio
// then also carries the message's own tree building.
void ToPacket1K(benchmark::State& state, bool prebuilt)
{
    SetupMsg msg;
    msg.comment = std::wstring(900, L'c');
    JSON::Object tree;
    FillByHand(tree, msg);
    Network::Packet packet(0);
    msg.ToPacket(packet, false, 0);
    if (packet.GetDataSize() < 1000 || packet.GetDataSize() > 1100 ||
        text::UTF16_UTF8(tree.GetString()) != std::string(packet.GetDataPtr())) {
        state.SkipWithError("the message is not the 1 KB text of the reference");
        return;
    }
    std::vector<char> copy(2048);
    RunSideBySide(
        state, 1, [&] { benchmark::DoNotOptimize(msg.ToPacket(packet, false, 0).IsOk()); },
        [&] {
            std::string text;
            if (prebuilt) {
                text = text::UTF16_UTF8(tree.GetString());
            } else {
                JSON::Object fresh;
                FillByHand(fresh, msg);
                text = text::UTF16_UTF8(fresh.GetString());
            }
            std::memcpy(copy.data(), text.c_str(), text.size() + 1);
            benchmark::DoNotOptimize(copy.data());
        });
}

void BM_ToPacket1K(benchmark::State& state)
{
    ToPacket1K(state, false);
}

void BM_ToPacket1KPrebuiltTree(benchmark::State& state)
{
    ToPacket1K(state, true);
}

void BM_FilterCheck(benchmark::State& state)
{
    auto filter = Network::CreateJsonMessageFilter(1000, 10);
    std::unordered_set<uint32_t> set;
    uint32_t id = 1;
    uint32_t refId = 1;
    constexpr size_t kBatch = 1000;
    RunSideBySide(
        state, kBatch,
        [&] {
            for (size_t i = 0; i < kBatch; ++i, ++id) {
                benchmark::DoNotOptimize(filter->CheckMessageId(id));
                benchmark::DoNotOptimize(filter->CheckMessageId(id));
            }
        },
        [&] {
            for (size_t i = 0; i < kBatch; ++i, ++refId) {
                benchmark::DoNotOptimize(set.insert(refId).second);
                benchmark::DoNotOptimize(set.erase(refId));
            }
        });
}

}  // namespace

BENCHMARK(BM_StreamParseAndCreate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToPacket1K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToPacket1KPrebuiltTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterCheck)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
