// Two stretch transceivers back to back on 127.0.0.1, each on its own audio clock and reactor: A sends
// its noise to B and B its own to A, through a relay that loses 1% of the packets of each direction and
// swaps another 1%.
#include "rtp_peer_test_support.h"
#include "rtp_receiver_test_support.h"
#include "rtp_transceiver_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Network;
using namespace peer_test;
using namespace std::chrono_literals;

constexpr double kPairSeconds = 3.0;

// Forwards what arrives at one port to the other side: of every 100 packets of a direction (by RTP
// sequence number) it drops the 50th and swaps the 75th with the 76th. It notes the source ports it saw.
class LossyRelay
{
public:
    LossyRelay(uint16_t toA, uint16_t toB)
    {
        _sides[0].to = toB;  // what A sends goes to B
        _sides[1].to = toA;
        for (Side& side : _sides) {
            side.fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(side.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            const int room = 1 << 20;
            setsockopt(side.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            socklen_t length = sizeof addr;
            getsockname(side.fd, reinterpret_cast<sockaddr*>(&addr), &length);
            side.port = ntohs(addr.sin_port);
        }
        _thread = std::thread([this] { Run(); });
    }
    ~LossyRelay()
    {
        Stop();
        for (Side& side : _sides) {
            close(side.fd);
        }
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // The port A sends to, and the one B sends to.
    uint16_t PortForA() const { return _sides[0].port; }
    uint16_t PortForB() const { return _sides[1].port; }

    void Stop()
    {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // These two after Stop.
    std::vector<uint16_t> SourcePorts(unsigned side) const { return _sides[side].sources; }
    size_t Forwarded(unsigned side) const { return _sides[side].arrived; }

private:
    struct Side
    {
        int fd = -1;
        uint16_t port = 0;
        uint16_t to = 0;
        size_t arrived = 0;
        std::optional<uint16_t> first;
        std::vector<char> held;
        std::vector<uint16_t> sources;  // every distinct one, in order of appearance
    };

    void Forward(const Side& side, const std::vector<char>& datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(side.to);
        sendto(side.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void Run()
    {
        // The relay stands in for a network, which does not stall: realtime like the transceivers' threads
        // where the system allows it, else a loaded machine holds the datagrams beyond the receive delay.
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        std::vector<char> buffer(2048);
        while (!_stop) {
            pollfd fds[2] = {{_sides[0].fd, POLLIN, 0}, {_sides[1].fd, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) {
                continue;
            }
            for (unsigned s = 0; s < 2; ++s) {
                if ((fds[s].revents & POLLIN) == 0) {
                    continue;
                }
                Side& side = _sides[s];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(side.fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 12) {
                    continue;
                }
                ++side.arrived;
                const uint16_t source = ntohs(from.sin_port);
                if (std::find(side.sources.begin(), side.sources.end(), source) == side.sources.end()) {
                    side.sources.push_back(source);
                }
                const std::vector<char> datagram(buffer.begin(), buffer.begin() + n);
                // Counted by sequence number, not by arrival: a datagram a loaded machine drops before the
                // relay must not move the losses onto other packets.
                const auto seq = static_cast<uint16_t>(static_cast<uint8_t>(buffer[2]) << 8 |
                                                       static_cast<uint8_t>(buffer[3]));
                if (!side.first) {
                    side.first = seq;
                }
                const size_t i = static_cast<uint16_t>(seq - *side.first) % 100;
                if (i == 49) {
                    continue;
                }
                if (i == 74) {
                    side.held = datagram;
                    continue;
                }
                Forward(side, datagram);
                if (!side.held.empty()) {
                    Forward(side, side.held);
                    side.held.clear();
                }
            }
        }
    }

    Side _sides[2];
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Every block of the source whole and in order but those a loss took (a lost packet becomes silence
// of its length in place, so at most the two blocks it touches are missing). Empty when so, else why not.
std::string Played(const char* direction, const std::vector<float>& out, const std::vector<float>& src)
{
    const auto where = LocateBlocks(out, src, 32768.0);
    const size_t found = std::count_if(where.begin(), where.end(), [](long o) { return o >= 0; });
    const size_t shifts = CountShifts(where);
    std::printf("%s: %zu of %zu blocks found, %zu shifts\n", direction, found, where.size(), shifts);
    std::string why;
    if (found < where.size() * 95 / 100) {
        why += std::string(direction) + ": under 95% of the blocks found; ";
    }
    if (found >= where.size()) {
        why += std::string(direction) + ": no packet was lost; ";
    }
    if (shifts > 3) {
        why += std::string(direction) + ": more than 3 shifts; ";
    }
    return why;
}

}  // namespace

TEST(StretchTransceiverPair, BothDirectionsPlayThroughLossAndReordering)
{
    const size_t frames = size_t(kPairSeconds * kRate);
    // 16-bit values, so that what comes back is comparable step for step.
    auto quantise = [](std::vector<float> samples) {
        for (float& v : samples) {
            v = static_cast<float>(std::lround(double(v) * 32768.0) / 32768.0);
        }
        return samples;
    };
    const std::vector<float> sourceA = quantise(Noise(2, frames));
    std::vector<float> sourceB = sourceA;
    std::reverse(sourceB.begin(), sourceB.end());

    // Both sides run on the real clock: a loaded machine that starves a side for longer than its
    // delay glitches, as it must, so such a run is repeated once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint16_t portA = recv_test::FreeUdpPort();
        const uint16_t portB = recv_test::FreeUdpPort();
        LossyRelay relay(portA, portB);
        xcvr_test::ClockedTransceiver a(L"SideA", sourceA);
        xcvr_test::ClockedTransceiver b(L"SideB", sourceB);
        RtpIoInfo infoA = xcvr_test::UdpInfo(portA, relay.PortForA());
        RtpIoInfo infoB = xcvr_test::UdpInfo(portB, relay.PortForB());
        for (RtpIoInfo* info : {&infoA, &infoB}) {
            info->receiveTransport.delay = 100;
            info->receiveTransport.delayMax = 200;
        }
        a.Init(infoA);
        b.Init(infoB);
        a.Start();
        b.Start();
        for (int i = 0; i < 1000 && !(a.SourceSent() && b.SourceSent()); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // The last blocks leave the buffers.
        std::this_thread::sleep_for(300ms);
        a.Stop();
        b.Stop();
        relay.Stop();

        const std::string why = Played("A to B", b.Output(), sourceA) + Played("B to A", a.Output(), sourceB);
        if (!why.empty() && attempt == 0) {
            std::printf("attempt 1 glitched (%s), repeating\n", why.c_str());
            continue;
        }
        EXPECT_EQ(why, "");
        // Each side's packets left from its receive port.
        EXPECT_EQ(relay.SourcePorts(0), std::vector<uint16_t>{portA});
        EXPECT_EQ(relay.SourcePorts(1), std::vector<uint16_t>{portB});
        EXPECT_GE(relay.Forwarded(0), size_t(kPairSeconds * 1000));
        EXPECT_GE(relay.Forwarded(1), size_t(kPairSeconds * 1000));
        break;
    }
}
