// libFuzzer target: arbitrary datagrams through the RTP header accessors, RtpPacket, the payload-type
// lookups and the fragment joiner. The input is a sequence of datagrams, each a 2-byte big-endian length
// (taken modulo 1600) followed by that many bytes. Every datagram is read as a packet of exactly its size,
// so a read past it is a read past the allocation. A frame the joiner completes is cut again and must
// join back to the same bytes.
#include "net/packet.h"
#include "packet_copy.h"
#include "rtp/packets/rtp_fragment.h"
#include "rtp/packets/rtp_packet.h"
#include "rtp/rtp_io.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Small, so that inputs reach it.
constexpr size_t kCap = 8192;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void ReadFields(const Network::RtpPacket& packet)
{
    const size_t size = packet.GetPacket()->GetDataSize();
    if (!packet.HasHeader()) {
        Check(size < Network::RtpHeader::Size);
        Check(packet.PayloadPtr() == nullptr && packet.PayloadSize() == 0 &&
              packet.AudioPayloadSmplSize() == 0);
        return;
    }
    const Network::RtpHeader& h = packet.GetHeader();
    const unsigned pt = h.PayloadType();
    volatile uint32_t sink = h.Version() + h.MarkerBit() + h.HasExt() + h.SeqNum() + h.Timestamp() + h.SSrc();
    sink = sink + h.IsAudioPayload() + h.AudioPayloadChannels() + h.AudioPayloadBytePerSample() +
           h.IsOpusPayload() + Network::RtpHeader::AudioSampleRateFromPayloadType(pt) +
           Network::RtpHeader::IsStandardPayloadType(pt) + Network::RtpHeader::ConvertToLegacy(pt) +
           Network::RtpHeader::ConvertToStandard(pt);
    (void)sink;
    Check(packet.PayloadSize() + Network::RtpHeader::Size == size);
    const size_t frameBytes = size_t{h.AudioPayloadChannels()} * h.AudioPayloadBytePerSample();
    Check(packet.AudioPayloadSmplSize() * frameBytes <= packet.PayloadSize());
    if (size != 0) {
        // The payload's last byte is inside the packet.
        volatile uint8_t last = packet.PayloadSize() ? packet.PayloadPtr()[packet.PayloadSize() - 1] : 0;
        (void)last;
    }
    Check(Network::IRtpIo::PayloadTypeToAudioFormat(pt) != nullptr);
}

void CheckRoundTrip(const Network::Packet& frame)
{
    Check(frame.GetDataSize() >= Network::RtpHeader::Size);
    Check(frame.GetDataSize() <= Network::RtpHeader::Size + kCap);
    const Network::RtpHeader* header = Network::GetRtpHeader(frame);
    Check(header != nullptr && !header->HasExt());

    std::vector<std::unique_ptr<Network::Packet>> pieces;
    const auto* payload = reinterpret_cast<const uint8_t*>(frame.GetDataPtr()) + Network::RtpHeader::Size;
    const size_t payloadSize = frame.GetDataSize() - Network::RtpHeader::Size;
    ErrInfo err = Network::CutRtpFrame(*header, payload, payloadSize, pieces);
    Check(err.IsOk());
    Network::RtpFragmentJoiner joiner(kCap);
    std::unique_ptr<Network::Packet> joined;
    for (auto& piece : pieces) {
        Check(piece->GetDataSize() <= Network::RtpPacket::MaxDatagramSize);
        auto result = joiner.Push(std::move(piece));
        Check(result.refusal == Network::RtpFragmentCheck::Ok);
        if (result.frame) {
            joined = std::move(result.frame);
        }
    }
    Check(joined && joined->GetDataSize() == frame.GetDataSize());
    Check(std::memcmp(joined->GetDataPtr(), frame.GetDataPtr(), frame.GetDataSize()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Network::RtpFragmentJoiner joiner(kCap);
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(((data[at] << 8) | data[at + 1]) % 1600, size - at - 2);
        at += 2;
        std::shared_ptr<Network::Packet> datagram = CopyToPacket(data + at, length);
        at += length;

        ReadFields(Network::RtpPacket(datagram));
        if (const auto fragment = Network::ReadRtpFragment(*datagram)) {
            Check(fragment->piece + fragment->pieceSize ==
                  reinterpret_cast<const uint8_t*>(datagram->GetDataPtr()) + datagram->GetDataSize());
            (void)Network::CheckRtpFragment(*fragment, 0, kCap);
        }

        auto result = joiner.Push(CopyToPacket(data + at - length, length));
        if (result.frame && Network::GetRtpHeader(*result.frame) &&
            !Network::GetRtpHeader(*result.frame)->HasExt()) {
            CheckRoundTrip(*result.frame);
        }
    }
    return 0;
}
