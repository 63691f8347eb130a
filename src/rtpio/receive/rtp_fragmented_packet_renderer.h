#pragma once

#include "rtp/packets/rtp_fragment.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_transport.h"
#include "rtpio/receive/rtp_audio_packet_renderer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Network {

// Joins the fragment packets of encoded frames too large for one datagram (X set, see rtp_fragment.h)
// back into one packet: the fixed header of the fragment that started the frame, X cleared, then the
// pieces in arrival order (the queue has put them in sequence order). Fragments are grouped by
// timestamp; a newer timestamp drops an unfinished frame. A frame is complete at its last fragment when
// every index was seen once (their index + 1 add up to count x (count + 1) / 2); a frame that lost a
// fragment before its last comes out as the header alone, one that lost its last does not come out.
// Packets without X pass through unchanged.
//
// Fragments the shared piece checks refuse (index not below count, a count or piece size that does not
// fit, a frame past the join cap) and fragments too short for their block are dropped and counted, and
// so is the frame being joined, so memory stays bounded by the cap whatever arrives.
class RtpFragmentedPacketRenderer final : public IRtpAudioPacketRenderer
{
public:
    explicit RtpFragmentedPacketRenderer(const RtpTransportContext& context,
                                         size_t capBytes = RtpJoinedFrameCapDefault);
    ~RtpFragmentedPacketRenderer() override;

    void Reset() override;
    ErrInfo Init(Output callback) override;
    ErrInfo Process(std::unique_ptr<Packet> packet) override;

    // The joining step: the packet that comes out, or none.
    std::unique_ptr<Packet> AppendFragmentedData(std::unique_ptr<Packet> packet);
    // Fragments refused and unfinished frames dropped with them.
    uint64_t GetDroppedCount() const { return _dropped; }
    bool IsPending() const { return _pending != nullptr; }

private:
    // Starts a new pending frame from a fragment's header.
    void CreateNewPacket(const RtpHeader& header, uint16_t count);
    std::unique_ptr<Packet> Refuse();

    RtpTransportContext _context;
    size_t _cap;
    std::unique_ptr<Packet> _pending;
    uint32_t _frameTimestamp = 0;
    uint32_t _indexSum = 0;
    uint16_t _pendingCount = 0;
    Output _callback;
    uint64_t _dropped = 0;
};

}  // namespace Network
