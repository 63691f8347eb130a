// libFuzzer target: any bytes as the received stream of a JSON/TCP connection, through its frame splitter
// (JSON frames and binary frames of FF, type, length low, length high, payload). The stream is fed in one
// chunk, byte by byte and in chunks the input chooses; the three must give the same messages, the same
// binary packets (each exactly as long as its frame announced) and the same decision to drop the link.
// A dropped link reads nothing more, so feeding stops there.
#include "common/text/text_convert.h"
#include "fuzz_environment.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_connect_impl.h"
#include "messaging/json_tcp_manager_impl.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A function, not fuzz_support.h's macro: the reactor headers have a member of that name.
void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// What one connection handed on: "M<name>#<id>|<attachment size>" per message, "B<bytes>" per binary
// packet, "E" per link error, in order.
struct Trace
{
    std::mutex mutex;
    std::vector<std::string> events;
    bool dropped = false;
    void Add(std::string event)
    {
        std::lock_guard lock(mutex);
        dropped = dropped || event == "E";
        events.push_back(std::move(event));
    }
    bool Dropped()
    {
        std::lock_guard lock(mutex);
        return dropped;
    }
};

class Receiver : public Network::IJsonTcpReceiver
{
public:
    void OnAccept(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnConnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnMsgReceived(const std::shared_ptr<Network::IJsonTcpConnect>& connect,
                       const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        trace(*connect).Add("M" + text::UTF16_UTF8(msg->GetName()) + "#" + std::to_string(msg->GetMsgId()) +
                            "|" + std::to_string(msg->GetAttachment().size()));
    }
    void OnError(const std::shared_ptr<Network::IJsonTcpConnect>& connect, ErrInfo error) override
    {
        error.Silent();
        trace(*connect).Add("E");
    }

    // The trace of a connection is found by its user value.
    std::vector<Trace*> traces;

private:
    Trace& trace(const Network::IJsonTcpConnect& connect) { return *traces.at(connect.GetUserVal()); }
};

class BinarySink : public Network::IPacketPipeReceiver
{
public:
    explicit BinarySink(Trace& trace) : _trace(trace) {}
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        _trace.Add("B" + std::string(packet->GetDataPtr(), packet->GetDataSize()));
        packet.reset();
    }

private:
    Trace& _trace;
};

struct Rig
{
    Rig()
        : reactor(Network::NetFactory::CreateNetManager(L"TcpFramesFuzz", false, 0, false)),
          manager(Network::JsonTcpManager::Create({L"TcpFramesFuzz"}, 1, *reactor, nullptr, {}))
    {
        Network::JsonTcpManagerInfo info;
        info.receiver = &receiver;
        Check(manager->Init(info).IsOk());
        Check(manager->Start().IsOk());
    }

    std::unique_ptr<Network::INetManager> reactor;
    Receiver receiver;
    std::shared_ptr<Network::JsonTcpManager> manager;
    Network::PacketPipeManager pipes;
};

constexpr uint64_t kSinkUser = 0x5151;

// Feeds the stream in chunks of the given size (0: all at once) to a new connection; returns its trace.
std::vector<std::string> Feed(Rig& rig, unsigned slot, const uint8_t* data, size_t size, size_t chunk)
{
    Trace trace;
    rig.receiver.traces.at(slot) = &trace;
    const std::wstring pipeName = L"in" + std::to_wstring(slot);
    BinarySink sink(trace);
    std::shared_ptr<Network::PacketPipe> pipe = rig.pipes.GetPipe(pipeName, kSinkUser);
    pipe->AddReceiver(kSinkUser, &sink);
    {
        std::shared_ptr<Network::ITcpSock> sock = rig.reactor->CreateTcpSock();
        auto connect = std::make_shared<Network::JsonTcpConnect>(rig.manager, sock, nullptr, false,
                                                                 Network::SockAddr(L"127.0.0.1", 9));
        connect->SetUserVal(slot);
        connect->SetRecvBinPipe(rig.pipes, pipeName);
        for (size_t pos = 0; pos < size && !trace.Dropped();) {
            const size_t piece = chunk == 0 || chunk > size - pos ? size - pos : chunk;
            auto packet = std::make_shared<Network::Packet>(0);
            packet->Append(reinterpret_cast<const char*>(data + pos), piece);
            connect->OnDataReceived(sock.get(), packet);
            pos += piece;
        }
        connect->ClearBinPipes();
        connect->Disconnect();
    }
    pipe->Release(kSinkUser);
    rig.receiver.traces.at(slot) = nullptr;
    std::lock_guard lock(trace.mutex);
    return trace.events;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = [] {
        auto* made = new Rig();
        made->receiver.traces.resize(3, nullptr);
        return made;
    }();
    const std::vector<std::string> whole = Feed(*rig, 0, data, size, 0);
    for (const std::string& event : whole) {
        // A binary packet is never empty and never longer than a 16-bit length.
        Check(event[0] != 'B' || (event.size() > 1 && event.size() - 1 <= 65535));
    }
    Check(Feed(*rig, 1, data, size, 1) == whole);
    const size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 23;
    Check(Feed(*rig, 2, data, size, chunk) == whole);
    return 0;
}
