#include "rtpio/receive/rtp_fragmented_packet_renderer.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

const char* const kRtpFragmentedPacketRendererSource = "src/rtpio/receive/rtp_fragmented_packet_renderer.cpp";

}  // namespace

RtpFragmentedPacketRenderer::RtpFragmentedPacketRenderer(const RtpTransportContext& context, size_t capBytes)
    : _context(context), _cap(capBytes)
{}

RtpFragmentedPacketRenderer::~RtpFragmentedPacketRenderer() = default;

void RtpFragmentedPacketRenderer::Reset()
{
    _pending.reset();
    _frameTimestamp = 0;
    _indexSum = 0;
    _pendingCount = 0;
}

ErrInfo RtpFragmentedPacketRenderer::Init(Output callback)
{
    ErrInfo err = CheckPacketRendererInit(L"RtpFragmentedPacketRenderer", _context.format, callback);
    if (err) {
        _callback = std::move(callback);
    }
    return err;
}

ErrInfo RtpFragmentedPacketRenderer::Process(std::unique_ptr<Packet> packet)
{
    ErrInfo err("Process", kRtpFragmentedPacketRendererSource, __LINE__);
    if (!packet) {
        // A lost packet: the frame being joined can no longer be whole.
        _pending.reset();
        return err;
    }
    if (!_callback) {
        err.StrError(L"RtpPacketRenderer: Can't process packet - not initialized yet");
        return err;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header != nullptr && !header->HasExt()) {
        _callback(std::move(packet));  // the common case, without the joining step's hand-overs
    } else if (std::unique_ptr<Packet> out = AppendFragmentedData(std::move(packet))) {
        _callback(std::move(out));
    }
    return err;
}

std::unique_ptr<Packet> RtpFragmentedPacketRenderer::Refuse()
{
    ++_dropped;
    // The sum goes with the frame: otherwise the pieces it counted could complete a frame without them.
    _pending.reset();
    _indexSum = 0;
    return nullptr;
}

void RtpFragmentedPacketRenderer::CreateNewPacket(const RtpHeader& header, uint16_t count)
{
    _pending.reset();
    // The usual largest frame fits without growing; a configured block past the cap is not reserved.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(_context.GetMaxRtpBlockLengthBytes(), _cap));
    _pending = AllocateUdpPacket(room + RtpHeader::Size);
    _pending->Append(reinterpret_cast<const char*>(&header), RtpHeader::Size);
    GetRtpHeader(*_pending)->SetExt(false);
    _pendingCount = count;
}

std::unique_ptr<Packet> RtpFragmentedPacketRenderer::AppendFragmentedData(std::unique_ptr<Packet> packet)
{
    if (!packet) {
        return nullptr;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header == nullptr) {
        ++_dropped;
        return nullptr;
    }
    if (!header->HasExt()) {
        return packet;
    }
    const std::optional<RtpFragment> fragment = ReadRtpFragment(*packet);
    if (!fragment) {
        return Refuse();
    }

    // Unsigned on purpose: a timestamp that wrapped past the largest value joins the pending frame.
    const uint32_t timestamp = fragment->timestamp;
    const bool newer = timestamp > _frameTimestamp;
    const bool joins = !newer && _pending != nullptr;
    if (CheckRtpFragment(*fragment, joins ? _pendingCount : 0, _cap) != RtpFragmentCheck::Ok) {
        return Refuse();
    }
    // Repeated indexes append again; the cap bounds what a pending frame may hold.
    if (joins && _pending->GetDataSize() - RtpHeader::Size + fragment->pieceSize > _cap) {
        return Refuse();
    }

    if (newer) {
        Reset();
        CreateNewPacket(*header, fragment->count);
        _frameTimestamp = timestamp;
    } else if (!joins) {
        CreateNewPacket(*header, fragment->count);
        _frameTimestamp = timestamp;
    }

    if (fragment->pieceSize != 0) {
        _pending->Append(reinterpret_cast<const char*>(fragment->piece), fragment->pieceSize);
    }
    _indexSum += fragment->index + 1u;
    if (!fragment->IsLast()) {
        return nullptr;
    }

    const uint64_t count = fragment->count;
    if (_indexSum == count * (count + 1) / 2) {
        _indexSum = 0;
    } else {
        _pending->SetDataSize(RtpHeader::Size);
    }
    _pendingCount = 0;
    return std::move(_pending);
}

}  // namespace Network
