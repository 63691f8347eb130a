// libFuzzer target: arbitrary datagrams into the receive channels of the legacy RTP manager, with the
// owner's cycles in between. The input starts with the ring length and the lock delay, then holds
// operations: 0 is a cycle; any other byte is a datagram for channel (byte % 3) of the length of the next
// byte (mod 64), its bytes following. Every datagram carries its channel in the SSRC field when it is long
// enough, so a cycle must hand each channel only its own packets; a ring written outside is a heap error.
#include "net/net_manager.h"
#include "rtp/legacy/rtp_manager_impl.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Last: its Check macro would rename members of the headers above.
#include "fuzz_support.h"

namespace {

constexpr size_t kChannels = 3;

Network::NetManager& Reactor()
{
    static Network::NetManager reactor(L"Fuzz", false, false);
    return reactor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    Network::RtpManager manager({L"Fuzz"}, Reactor());
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvQueueSize = 1 + data[0] % 16;
    info.RecvQueueDelay = data[1] % info.RecvQueueSize;
    info.RecvChans.resize(kChannels);  // no addresses: no sockets, the test delivers
    if (!manager.Init(info).IsOk()) {
        std::abort();
    }
    std::vector<std::shared_ptr<Network::RtpRecvChan>> chans;
    for (size_t i = 0; i < kChannels; ++i) {
        chans.push_back(manager.GetRecvChan(i));
    }
    std::vector<std::shared_ptr<Network::Packet>> out;
    size_t at = 2;
    while (at < size) {
        const uint8_t op = data[at++];
        if (op == 0) {
            manager.RecvPackets(out);
            Check(out.size() == kChannels);
            for (size_t c = 0; c < kChannels; ++c) {
                if (out[c]) {
                    const Network::RtpHeader* header = Network::GetRtpHeader(*out[c]);
                    Check(header != nullptr);
                    Check(header->SSrc() == c);
                }
            }
            continue;
        }
        if (at >= size) {
            break;
        }
        const size_t channel = op % kChannels;
        size_t length = data[at++] % 64;
        length = length < size - at ? length : size - at;
        auto packet = std::make_unique<Network::Packet>(length);
        packet->Append(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (length >= Network::RtpHeader::Size) {
            Network::GetRtpHeader(*packet)->SetSSrc(static_cast<uint32_t>(channel));
        }
        chans[channel]->OnDatagramReceived(nullptr, std::move(packet), Network::SockAddr());
    }
    return 0;
}
