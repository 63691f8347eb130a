// A PtpOff_QM4XX stream whose sender clock drifts from ours, looped through a stretch transceiver on
// simulated clocks: packets arrive through a packet pipe at the sender's pace, and each 10-ms cycle of
// the local clock pulls one block and sends it back. Shared by the drift tests and the soak program in
// bench/.
#pragma once

#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_stretch_transceiver.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "runtime/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace xcvr_drift {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr unsigned kPacketFrames = 48;  // 1-ms packets both ways
constexpr unsigned kCycleFrames = 480;  // 10-ms cycles
constexpr double kInitialIoRatio = 0.99981399375;

struct Case
{
    double ppm = 100.0;  // how much faster the far end's clock runs
    double seconds = 300.0;
    double settleSeconds = 120.0;

    std::string Name() const
    {
        return std::string(ppm < 0 ? "Minus" : "Plus") + std::to_string(int(std::fabs(ppm))) + "ppm";
    }
};

struct Result
{
    double firstSendRatio = 0.0;
    double finalIoRatio = 0.0;  // the receiver's
    double expectedIoRatio = 0.0;
    // The sent stream's frame rate in local time against the incoming stream's, after settling (the
    // slope of the sent frames over local time, fitted by least squares).
    double sentRateErrorPpm = 0.0;
    // How far the sent stream ran ahead of or behind the incoming one after settling, from the least to
    // the most (a peer's buffer must take up this much).
    double sentLeadSpanMs = 0.0;
    std::uint64_t underflows = 0;  // pulls that found less than a block, after settling
    std::uint64_t overflows = 0;   // pushes that left the ring full, after settling
    double minFillMs = std::numeric_limits<double>::max();  // after each pull, after settling
    double maxFillMs = 0.0;
    std::uint64_t sentPackets = 0;
};

// The stretch sender, noting the first ratio it is given.
class NotingStretchSender final : public Network::RtpSoxrStretchSender
{
public:
    NotingStretchSender(metrics::Registry& registry, const metrics::Labels& labels, const ComponentInfo& info,
                        Network::INetManager& net, double& first)
        : RtpSoxrStretchSender(registry, labels, info, net), _first(first)
    {}
    void SetIoRatio(double ratio, unsigned int transitionFrames) override
    {
        if (_first == 0.0) {
            _first = ratio;
        }
        RtpSoxrStretchSender::SetIoRatio(ratio, transitionFrames);
    }

private:
    double& _first;
};

class NotingTransceiver final : public Network::RtpStretchTransceiver
{
public:
    NotingTransceiver(metrics::Registry& registry, Network::INetManager& net, double& first)
        : RtpStretchTransceiver(registry, net, L"Drift"), _registry(registry), _net(net), _first(first)
    {}

protected:
    std::unique_ptr<Network::IRtpAudioSender> _createSender(const metrics::Labels& labels,
                                                            const Network::RtpIoInfo&) override
    {
        return std::make_unique<NotingStretchSender>(_registry, labels, ComponentInfo{GetName()}, _net,
                                                     _first);
    }

private:
    metrics::Registry& _registry;
    Network::INetManager& _net;
    double& _first;
};

// Counts the frames of the 16-bit stereo packets the transceiver sends.
struct SentFrames final : Network::IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        frames += (packet->GetDataSize() - Network::RtpHeader::Size) / (2 * kChannels);
        ++packets;
        packet.reset();
    }
    std::uint64_t frames = 0;
    std::uint64_t packets = 0;
};

inline Result Run(const Case& c)
{
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Drift", false, 1, false));
    Network::PacketPipeManager pipes;
    Result result;
    result.expectedIoRatio = 1.0 + c.ppm * 1e-6;
    SentFrames sent;
    {
        auto io = std::make_shared<NotingTransceiver>(registry, *reactor, result.firstSendRatio);
        Network::RtpIoInfo info;
        info.name = L"Drift";
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, kRate, kChannels, nullptr);
        info.frameLengthMs = 1;
        info.syncScheme = Network::RtpSyncScheme::PtpOff_QM4XX;
        info.serverSide = true;
        info.receiveTransport.Init(&pipes, L"in");
        info.receiveTransport.delay = 20;
        info.receiveTransport.delayMax = 40;
        info.sendTransport.Init(&pipes, L"out");
        if (!io->Init(info).IsOk() || !io->Start().IsOk()) {
            return result;
        }
        auto out = pipes.GetPipe(L"out", 1);
        out->AddReceiver(1, &sent);
        auto in = pipes.GetPipe(L"in", 2);
        auto* buffer = dynamic_cast<Media::SoxrStretchBuffer*>(io->GetReceiver()->GetStretchBuffer().get());
        if (buffer == nullptr) {
            return result;
        }
        const double ringFrames = double(buffer->GetRingSize()) / kChannels;

        const double packetPeriod = 0.001 / (1.0 + c.ppm * 1e-6);  // local seconds per far-end millisecond
        const double cyclePeriod = double(kCycleFrames) / kRate;
        const double framesPerMs = double(kRate) / 1000.0;
        std::vector<std::uint8_t> payload(kPacketFrames * kChannels * 2);
        std::vector<float> left(kCycleFrames), right(kCycleFrames);
        const std::vector<float*> channels{left.data(), right.data()};
        std::uint64_t pushes = 0;
        std::uint64_t cycles = 0;
        // Least squares of sent frames over local time, and the lead over the incoming stream.
        double n = 0, st = 0, sf = 0, stt = 0, stf = 0;
        double leadMin = std::numeric_limits<double>::max(), leadMax = std::numeric_limits<double>::lowest();
        for (;;) {
            const double pushAt = double(pushes) * packetPeriod;
            const double cycleAt = double(cycles + 1) * cyclePeriod;
            if (std::min(pushAt, cycleAt) > c.seconds) {
                break;
            }
            if (pushAt <= cycleAt) {
                auto packet = Network::AllocateUdpPacket(Network::RtpHeader::Size + payload.size());
                packet->SetDataSize(Network::RtpHeader::Size + payload.size());
                Network::RtpHeader* header = Network::GetRtpHeader(*packet);
                header->Clear(2);
                header->SetPayloadType(95);
                header->SetSeqNum(static_cast<std::uint16_t>(pushes));
                header->SetTimestamp(static_cast<std::uint32_t>(pushes * kPacketFrames));
                std::memcpy(packet->GetDataPtr() + Network::RtpHeader::Size, payload.data(), payload.size());
                in->Send(std::move(packet));
                ++pushes;
                if (pushAt >= c.settleSeconds && double(buffer->GetNumElems()) >= ringFrames) {
                    ++result.overflows;
                }
                continue;
            }
            const bool settled = cycleAt >= c.settleSeconds;
            if (settled && buffer->GetNumElems() < kCycleFrames) {
                ++result.underflows;
            }
            io->RecvAudio(channels, kCycleFrames);
            io->SendAudio(channels, kCycleFrames);
            ++cycles;
            if (settled) {
                const double fillMs = double(buffer->GetNumElems()) / framesPerMs;
                result.minFillMs = std::min(result.minFillMs, fillMs);
                result.maxFillMs = std::max(result.maxFillMs, fillMs);
                const double t = cycleAt - c.settleSeconds;
                const double f = double(sent.frames);
                n += 1, st += t, sf += f, stt += t * t, stf += t * f;
                const double lead = f - cycleAt * kRate * result.expectedIoRatio;
                leadMin = std::min(leadMin, lead);
                leadMax = std::max(leadMax, lead);
            }
        }
        in->Release(2);
        result.finalIoRatio = io->GetReceiver()->GetIoRatio();
        const double slope = (n * stf - st * sf) / (n * stt - st * st);
        result.sentRateErrorPpm = (slope / (kRate * result.expectedIoRatio) - 1.0) * 1e6;
        result.sentLeadSpanMs = (leadMax - leadMin) / framesPerMs;
        io.reset();
        out->Release(1);
    }
    result.sentPackets = sent.packets;
    reactor->Stop();
    return result;
}

}  // namespace xcvr_drift
