// The stretch receiver with its threads: datagrams arrive on the reactor thread while another thread
// pulls as the audio cycle does and a third asks for the stream state and statistics, as the driver's
// set-up thread would. Run under ThreadSanitizer.
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_receiver_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace recv_test;
using namespace std::chrono_literals;

}  // namespace

TEST(StretchReceiverThreads, ReactorPushesWhilePullsAndStateQueriesRun)
{
    for (auto type : {StretchBufferType::Soxr, StretchBufferType::Bypass}) {
        ReceiverHarness h(true);
        auto info = PcmInfo(type, 20, 40);
        info.useTcp = false;
        const uint16_t port = FreeUdpPort();
        info.addr1 = Network::SockAddr(L"127.0.0.1", port);
        info.addr2 = Network::SockAddr(L"127.0.0.1", FreeUdpPort());
        std::atomic<int> events{0};
        h.receiver->SetEventCallback([&](Network::RtpStretchReceiverEvent) { ++events; });
        ASSERT_TRUE(h.receiver->Init(info).IsOk());
        h.receiver->SetStreamTimeout(5'000'000);  // 5 ms: the pull thread finds gaps and reports them

        std::atomic<bool> stop{false};
        std::thread puller([&] {
            std::vector<float> left(480), right(480);
            while (!stop) {
                h.receiver->RecvAudio(std::vector<float*>{left.data(), right.data()}, 480);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::thread watcher([&] {
            while (!stop) {
                h.receiver->IsStreamOk();
                h.receiver->GetIoRatio();
                std::wostringstream out;
                h.receiver->CollectStatistics(out);
                std::this_thread::sleep_for(2ms);
            }
        });
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (uint16_t seq = 0; seq < 1500; ++seq) {
            const auto packet = RampPacket(seq, 48);
            sendto(fd, packet->GetDataPtr(), packet->GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
            if (seq % 100 == 99) {
                std::this_thread::sleep_for(10ms);  // a pause the timeout notices
            } else if (seq % 10 == 9) {
                std::this_thread::sleep_for(1ms);
            }
        }
        close(fd);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (h.receiver->GetPosition() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        stop = true;
        puller.join();
        watcher.join();
        h.receiver->Deinit();
        EXPECT_GT(h.receiver->GetPosition(), 0);
        EXPECT_GE(events.load(), 1);
    }
}
