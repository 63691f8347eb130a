#pragma once

#include "common/err_info.h"
#include "rtp/packets/rtp_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Network {

class Packet;

// A compressed frame too long for one datagram travels in pieces. Each piece datagram has X set and an
// 8-byte block behind the fixed header: the bytes 00 01 00 00 (profile 1, length 0; not read), the piece
// index and the piece count (16-bit big-endian), then the piece's bytes. Every piece but the last holds
// RtpFragmentPieceSize bytes, the last the rest, so a frame whose length is a whole multiple of it ends
// with an empty piece. All pieces carry the frame's timestamp and consecutive sequence numbers.
inline constexpr size_t RtpFragmentBlockSize = 8;
inline constexpr size_t RtpFragmentDataOffset = RtpHeader::Size + RtpFragmentBlockSize;
inline constexpr size_t RtpFragmentPieceSize = 1452;
inline constexpr uint16_t RtpFragmentProfile = 0x0001;
inline constexpr uint32_t RtpFragmentMaxCount = 0xFFFF;
// The largest frame a joiner builds unless told otherwise.
inline constexpr size_t RtpJoinedFrameCapDefault = 64 * 1024;

// A frame goes in pieces when it and the fixed header do not fit one 1472-byte datagram.
constexpr bool RtpFrameNeedsCutting(size_t frameBytes)
{
    return frameBytes > RtpFragmentPieceSize + RtpFragmentBlockSize;
}

// Pieces of a frame: floor(n / 1452) + 1; 0 when the count field cannot hold that many.
constexpr uint32_t RtpFragmentCount(size_t frameBytes)
{
    const size_t count = frameBytes / RtpFragmentPieceSize + 1;
    return count > RtpFragmentMaxCount ? 0 : static_cast<uint32_t>(count);
}

// One piece as it lies in its datagram; piece points into the datagram.
struct RtpFragment
{
    uint32_t timestamp = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    const uint8_t* piece = nullptr;
    size_t pieceSize = 0;

    bool IsLast() const { return index + 1u == count; }
};

// The piece a datagram carries; empty when it has X clear (a whole frame) or is too short for the block.
std::optional<RtpFragment> ReadRtpFragment(const Packet& datagram);

// Why a piece is not joined. Every reader of pieces refuses the same ones.
enum class RtpFragmentCheck
{
    Ok = 0,
    NoHeader,            // shorter than the fixed header
    NoBlock,             // X set, too short for the block
    IndexNotBelowCount,  // index >= count (count 0 among them)
    CountChanged,        // another count than the frame's earlier pieces
    PieceSize,           // a piece but the last not 1452 bytes, or the last longer
    TooLarge,            // the frame would exceed the cap
    Stale,               // the timestamp of a frame older than the one being joined
};

// e.g. "piece index not below its count".
const wchar_t* RtpFragmentCheckText(RtpFragmentCheck check);

// The checks a single piece must pass: index below count, the count of the frame being joined
// (pendingCount, 0 when none), the piece sizes of the layout, and a frame no larger than capBytes.
RtpFragmentCheck CheckRtpFragment(const RtpFragment& fragment, uint16_t pendingCount, size_t capBytes);

// Cuts frameBytes bytes of a frame into piece datagrams appended to pieces: each the given header with X
// set and sequence number header.SeqNum() + index, then the block and the piece. The caller advances its
// sequence number by the count. A frame that needs more than 65535 pieces, or a missing frame, is an
// error and nothing is appended.
ErrInfo CutRtpFrame(const RtpHeader& header, const uint8_t* frame, size_t frameBytes,
                    std::vector<std::unique_ptr<Packet>>& pieces);

// Joins the pieces of one frame at a time, in index order whatever order they come in. Datagrams without X
// pass through as whole frames and leave a pending frame alone. The pieces of a newer timestamp drop an
// unfinished frame; pieces of an older one are refused. The joined frame is the fixed header of piece 0
// with X cleared, followed by the pieces. Memory per joiner is bounded by the cap. One thread at a time.
class RtpFragmentJoiner
{
public:
    struct Result
    {
        std::unique_ptr<Packet> frame;  // a whole frame, or null
        RtpFragmentCheck refusal = RtpFragmentCheck::Ok;
        bool droppedUnfinished = false;  // a frame missing pieces was given up
    };

    explicit RtpFragmentJoiner(size_t capBytes = RtpJoinedFrameCapDefault) : _cap(capBytes) {}

    // A null datagram is ignored.
    Result Push(std::unique_ptr<Packet> datagram);
    // Drops the pending frame.
    void Reset();
    bool IsPending() const { return _frame != nullptr; }

private:
    void _Start(const RtpFragment& fragment);

    size_t _cap;
    std::unique_ptr<Packet> _frame;  // header and pieces at their final offsets
    uint32_t _timestamp = 0;
    uint16_t _count = 0;
    uint16_t _received = 0;
    size_t _lastPieceSize = 0;
    std::vector<bool> _seen;
};

}  // namespace Network
