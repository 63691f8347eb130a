// libFuzzer target: arbitrary datagrams into the receiving side of a reliable UDP connection, from two
// senders. The input is a list of datagrams, each either raw bytes or a message built from fields the input
// chooses (plain messages, leaders of segmented attachments, segments, acks, pings, with small ids so
// that repeats and matching leader ids are common). A closing message from a third address flushes the
// worker. Nothing may crash, and the user must get each datagram's message at most once, in order, never
// a repeat of the message just before it from the same sender, and always whole.
#include "messaging/json_msg.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_udp_connect.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

int BoundSocket(int receiveBuffer)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

class Recorder : public Network::IJsonUdpReceiver
{
public:
    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>&) override {}
    void OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr&) override
    {
        std::lock_guard lock(_mutex);
        _got.push_back(msg.get());
        _changed.notify_all();
    }
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override { error.Silent(); }

    // Everything received up to and including `last`.
    std::vector<const Network::JsonMsg*> TakeUntil(const Network::JsonMsg* last)
    {
        std::unique_lock lock(_mutex);
        const bool seen = _changed.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return !_got.empty() && _got.back() == last; });
        if (!seen) {
            std::abort();
        }
        std::vector<const Network::JsonMsg*> got;
        got.swap(_got);
        return got;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<const Network::JsonMsg*> _got;
};

struct Harness
{
    Harness()
    {
        connect = Network::JsonUdpFactory::CreateJsonUdpConnect({L"Fuzz"}, reactor);
        Network::JsonUdpConnectInfo info;
        info.Receiver = &recorder;
        for (int attempt = 0; attempt < 5 && !connect->IsStarted(); ++attempt) {
            const int probe = BoundSocket(0);
            info.HostAddr = Network::SockAddr(L"127.0.0.1", PortOf(probe));
            close(probe);
            connect->Init(info);
            ErrInfo started = connect->Start();
            started.Silent();
        }
        if (!connect->IsStarted()) {
            std::abort();
        }
        // Left open for the life of the process: the connection's acks go there and are dropped.
        for (auto& sender : senders) {
            sender = Network::SockAddr(L"127.0.0.1", PortOf(BoundSocket(1)));
        }
    }

    Network::NetManager reactor{L"UdpFuzz", true, false};
    Recorder recorder;
    std::shared_ptr<Network::IJsonUdpConnect> connect;
    Network::SockAddr senders[3];
};

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool Empty() const { return _pos >= _size; }
    uint32_t Byte() { return _pos < _size ? _data[_pos++] : 0; }
    uint32_t Small() { return Byte() % 8; }
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min(n, _size - std::min(_pos, _size));
        std::vector<uint8_t> out(_data + _pos, _data + _pos + n);
        _pos += n;
        return out;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

// The packet form of a message whose "att" announces `announced` bytes and that carries `carried`.
std::unique_ptr<Network::Packet> Packet(Network::JsonMsg& msg, uint64_t announced,
                                        std::vector<uint8_t> carried)
{
    msg.SetAttachment(std::move(carried));
    msg.SetAttachmentSize(announced);
    auto packet = std::make_unique<Network::Packet>(0);
    ErrInfo written = msg.ToPacket(*packet, false, 0);
    written.Silent();
    return packet;
}

std::unique_ptr<Network::Packet> NextDatagram(Reader& in)
{
    const uint32_t kind = in.Byte() % 7;
    const uint32_t id = in.Small() + 1;
    switch (kind) {
    case 0: {  // raw bytes
        auto packet = std::make_unique<Network::Packet>(0);
        const auto bytes = in.Bytes(in.Byte() * 4);
        packet->Append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return packet;
    }
    case 1:
    case 2: {  // a plain message or a leader: "att" and the bytes carried chosen apart
        Network::JsonMsgOk msg;
        msg.SetMsgId(id);
        const uint64_t announced = in.Byte() * 8;
        return Packet(msg, announced, in.Bytes(kind == 1 ? announced : in.Byte() * 4));
    }
    case 3:
    case 4: {  // a segment
        Network::JsonMsgAtt msg;
        msg.SetMsgId(id + 8);
        msg.SetLeaderId(in.Small() + 1);
        msg.SetSegCount(in.Small());
        msg.SetSegNumber(in.Small());
        const uint64_t announced = in.Byte() * 4;
        return Packet(msg, announced, in.Bytes(kind == 3 ? announced : in.Byte() * 4));
    }
    case 5: {
        Network::JsonMsgAck msg(in.Small());
        msg.SetMsgId(id + 16);
        return Packet(msg, 0, {});
    }
    default: {
        Network::JsonMsgPing msg;
        msg.SetMsgId(id);
        return Packet(msg, 0, {});
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    auto* side = dynamic_cast<Network::IJsonUdpReceiver*>(harness.connect.get());
    if (side == nullptr) {
        std::abort();
    }
    struct Fed
    {
        std::shared_ptr<Network::JsonMsg> msg;
        bool repeatOfPrevious = false;
    };
    std::vector<Fed> fed;
    std::map<const Network::JsonMsg*, size_t> indexOf;
    const Network::JsonMsg* previous = nullptr;
    Network::SockAddr previousFrom;
    Reader in(data, size);
    for (int count = 0; !in.Empty() && count < 64; ++count) {
        const Network::SockAddr from = harness.senders[in.Byte() % 2];
        std::unique_ptr<Network::Packet> packet = NextDatagram(in);
        std::shared_ptr<Network::JsonMsg> msg = Network::JsonMsg::Create(*packet, nullptr, &from);
        if (!msg) {
            continue;
        }
        Fed f{msg};
        if (dynamic_cast<const Network::JsonMsgAck*>(msg.get()) == nullptr) {
            f.repeatOfPrevious =
                previous != nullptr && previous->GetMsgId() == msg->GetMsgId() && previousFrom == from;
            previous = msg.get();
            previousFrom = from;
        }
        indexOf[msg.get()] = fed.size();
        fed.push_back(f);
        side->OnMsgReceived(harness.connect.get(), msg, from);
    }
    auto closing = std::make_shared<Network::JsonMsgOk>();
    side->OnMsgReceived(harness.connect.get(), closing, harness.senders[2]);

    const auto got = harness.recorder.TakeUntil(closing.get());
    size_t next = 0;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        const auto it = indexOf.find(got[i]);
        // Only what was fed, each once and in order, never a repeat, always whole.
        if (it == indexOf.end() || it->second < next || fed[it->second].repeatOfPrevious ||
            got[i]->GetAttachmentSize() != got[i]->GetAttachment().size()) {
            std::abort();
        }
        next = it->second + 1;
    }
    return 0;
}
