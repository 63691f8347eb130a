/*
 * Splits a long frame into RTP datagrams and puts such pieces together again. CutRtpFrame copies
 * the frame's header and a slice into each new packet; on the other side Push parses a datagram
 * with ReadRtpFragment, judges it with CheckRtpFragment and copies its bytes to their final place
 * in one preallocated packet. Because an index alone fixes that place, pieces may arrive in any
 * order, and the frame is released once every index has been seen. The joiner changes its pending
 * state only after a piece has passed the checks.
 */
#include "rtp/packets/rtp_fragment.h"

#include "common/text/string_format.h"
#include "net/packet.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Network {

namespace {

const char* const kRtpFragmentSource = "src/rtp/packets/rtp_fragment.cpp";

uint16_t Read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void Write16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Frame bytes before the piece of the given index.
size_t PieceOffset(uint32_t index)
{
    return size_t{index} * RtpFragmentPieceSize;
}

}  // namespace

// The size test comes before the block is read. A datagram that ends right behind its block is
// accepted and gives a piece of 0 bytes. The result points into the datagram and must not outlive
// it.
std::optional<RtpFragment> ReadRtpFragment(const Packet& datagram)
{
    const RtpHeader* header = GetRtpHeader(datagram);
    if (header == nullptr || !header->HasExt() || datagram.GetDataSize() < RtpFragmentDataOffset) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.GetDataPtr());
    RtpFragment fragment;
    fragment.timestamp = header->Timestamp();
    fragment.index = Read16(bytes + RtpHeader::Size + 4);
    fragment.count = Read16(bytes + RtpHeader::Size + 6);
    fragment.piece = bytes + RtpFragmentDataOffset;
    fragment.pieceSize = datagram.GetDataSize() - RtpFragmentDataOffset;
    return fragment;
}

const wchar_t* RtpFragmentCheckText(RtpFragmentCheck check)
{
    switch (check) {
    case RtpFragmentCheck::Ok:
        return L"ok";
    case RtpFragmentCheck::NoHeader:
        return L"datagram shorter than the RTP header";
    case RtpFragmentCheck::NoBlock:
        return L"piece datagram shorter than its block";
    case RtpFragmentCheck::IndexNotBelowCount:
        return L"piece index not below its count";
    case RtpFragmentCheck::CountChanged:
        return L"piece count changed within one frame";
    case RtpFragmentCheck::PieceSize:
        return L"piece size does not fit its place";
    case RtpFragmentCheck::TooLarge:
        return L"frame larger than the join limit";
    case RtpFragmentCheck::Stale:
        return L"piece of an older frame";
    }
    return L"unknown";
}

RtpFragmentCheck CheckRtpFragment(const RtpFragment& fragment, uint16_t pendingCount, size_t capBytes)
{
    // Has to come first: it rules out count 0, so count - 1u below cannot wrap, and 0 stays free
    // to mean that no frame is pending.
    if (fragment.index >= fragment.count) {
        return RtpFragmentCheck::IndexNotBelowCount;
    }
    if (pendingCount != 0 && fragment.count != pendingCount) {
        return RtpFragmentCheck::CountChanged;
    }
    if (fragment.IsLast() ? fragment.pieceSize > RtpFragmentPieceSize
                          : fragment.pieceSize != RtpFragmentPieceSize) {
        return RtpFragmentCheck::PieceSize;
    }
    // The frame holds count - 1 full pieces before its last.
    const size_t before = PieceOffset(fragment.count - 1u);
    // A piece that is not the last shows only the minimum frame length; the exact one is known
    // with the last piece. Under a 65536-byte cap, 46 pieces put 65340 bytes before the last,
    // which may then hold up to 196, while 47 pieces are refused at once.
    if (before > capBytes || (fragment.IsLast() && before + fragment.pieceSize > capBytes)) {
        return RtpFragmentCheck::TooLarge;
    }
    return RtpFragmentCheck::Ok;
}

ErrInfo CutRtpFrame(const RtpHeader& header, const uint8_t* frame, size_t frameBytes,
                    std::vector<std::unique_ptr<Packet>>& pieces)
{
    ErrInfo err("CutRtpFrame", kRtpFragmentSource, __LINE__);
    // 3000 bytes give 3 pieces of 1452, 1452 and 96 bytes; 2904 bytes also give 3, the last one
    // empty.
    const uint32_t count = RtpFragmentCount(frameBytes);
    if (count == 0) {
        return err.StrError(wstring_format(L"RtpFragment: a frame of %zu bytes needs more than %u pieces",
                                           frameBytes, RtpFragmentMaxCount));
    }
    if (frame == nullptr && frameBytes != 0) {
        return err.StrError(L"RtpFragment: no frame to cut");
    }
    pieces.reserve(pieces.size() + count);
    for (uint32_t index = 0; index < count; ++index) {
        const size_t offset = PieceOffset(index);
        // The count is floor(n / 1452) + 1, so offset never exceeds frameBytes and the subtraction
        // cannot wrap.
        const size_t pieceSize = std::min(RtpFragmentPieceSize, frameBytes - offset);
        std::unique_ptr<Packet> packet = AllocateUdpPacket(RtpFragmentDataOffset + pieceSize);
        packet->SetDataSize(RtpFragmentDataOffset + pieceSize);
        auto* bytes = reinterpret_cast<uint8_t*>(packet->GetDataPtr());
        std::memcpy(bytes, &header, RtpHeader::Size);
        // The fields are changed after the copy, which would otherwise overwrite them. The
        // timestamp stays the frame's own, and the sequence number wraps at 16 bits, from 65535 to
        // 0.
        RtpHeader* pieceHeader = GetRtpHeader(*packet);
        pieceHeader->SetExt(true);
        pieceHeader->SetSeqNum(static_cast<uint16_t>(header.SeqNum() + index));
        uint8_t* block = bytes + RtpHeader::Size;
        Write16(block, RtpFragmentProfile);
        Write16(block + 2, 0);
        Write16(block + 4, index);
        Write16(block + 6, count);
        // An empty frame may come with a null pointer, which must not reach memcpy even for 0
        // bytes.
        if (pieceSize != 0) {
            std::memcpy(bytes + RtpFragmentDataOffset, frame + offset, pieceSize);
        }
        pieces.push_back(std::move(packet));
    }
    return err;
}

// The timestamp can stay, because it is compared only while a frame is pending.
void RtpFragmentJoiner::Reset()
{
    _frame.reset();
    _count = 0;
    _received = 0;
    _lastPieceSize = 0;
    _seen.clear();
}

void RtpFragmentJoiner::_Start(const RtpFragment& fragment)
{
    Reset();
    // Room for every piece at its place; the checks bound count x 1452 by the cap plus one piece.
    const size_t room = RtpHeader::Size + PieceOffset(fragment.count);
    _frame = AllocateUdpPacket(room);
    _frame->SetDataSize(room);
    _timestamp = fragment.timestamp;
    _count = fragment.count;
    _seen.assign(fragment.count, false);
}

// Takes ownership of the datagram. A piece is copied out, so its datagram is freed on return;
// header and fragment point into it and are used only until then.
RtpFragmentJoiner::Result RtpFragmentJoiner::Push(std::unique_ptr<Packet> datagram)
{
    Result result;
    if (!datagram) {
        return result;
    }
    const RtpHeader* header = GetRtpHeader(*datagram);
    if (header == nullptr) {
        result.refusal = RtpFragmentCheck::NoHeader;
        return result;
    }
    if (!header->HasExt()) {
        result.frame = std::move(datagram);
        return result;
    }
    const std::optional<RtpFragment> fragment = ReadRtpFragment(*datagram);
    if (!fragment) {
        result.refusal = RtpFragmentCheck::NoBlock;
        return result;
    }

    bool starts = !IsPending();
    if (IsPending() && fragment->timestamp != _timestamp) {
        // Serial-number order: a timestamp up to half the range ahead is newer.
        if (static_cast<int32_t>(fragment->timestamp - _timestamp) < 0) {
            result.refusal = RtpFragmentCheck::Stale;
            return result;
        }
        starts = true;
    }
    // A piece that starts a frame is checked against no earlier count, since a new frame may have
    // another. Checking before _Start keeps a refused piece from discarding the pending frame.
    result.refusal = CheckRtpFragment(*fragment, starts ? 0 : _count, _cap);
    if (result.refusal != RtpFragmentCheck::Ok) {
        return result;
    }
    if (starts) {
        // Must be read before _Start, which replaces the pending frame.
        result.droppedUnfinished = IsPending();
        _Start(*fragment);
    }
    // The check against the frame's count keeps the index inside _seen. Leaving here also keeps
    // repeats out of _received, which would otherwise complete a frame with gaps.
    if (_seen[fragment->index]) {
        return result;  // a repeat adds nothing
    }

    auto* bytes = reinterpret_cast<uint8_t*>(_frame->GetDataPtr());
    if (fragment->index == 0) {
        std::memcpy(bytes, header, RtpHeader::Size);
        GetRtpHeader(*_frame)->SetExt(false);
    }
    if (fragment->pieceSize != 0) {
        std::memcpy(bytes + RtpHeader::Size + PieceOffset(fragment->index), fragment->piece,
                    fragment->pieceSize);
    }
    if (fragment->IsLast()) {
        // The last piece may arrive before others, so its size is kept until the frame is
        // complete.
        _lastPieceSize = fragment->pieceSize;
    }
    _seen[fragment->index] = true;
    if (++_received < _count) {
        return result;
    }

    // Cuts off the unused part of the last slot: 3 pieces ending in 96 bytes leave 2904 + 96 =
    // 3000 bytes behind the header.
    _frame->SetDataSize(RtpHeader::Size + PieceOffset(_count - 1u) + _lastPieceSize);
    result.frame = std::move(_frame);
    Reset();
    return result;
}

}  // namespace Network
