/*
 * Sorts every pushed packet by its signed distance from _expected: distance 0 is delivered, small
 * positive distances wait in _slots, and the others are dropped or end in a jump through ResetAll.
 * Slot i stands for the number _expected + 1 + i, so when _expected moves while packets are held
 * the slots have to shift with it, which FlushFront does. Packets, markers and events leave
 * synchronously, in the order the consumer has to see them. Init must size the slots before the
 * first push.
 */
#include "rtpio/receive/rtp_in_queue.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "rtp/packets/rtp_header.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

// The Environment lives only for this call; the returned shared pointer is what the queue holds on
// to.
std::shared_ptr<IDebugLog> ProcessLog()
{
    Environment environment;
    return environment->DebugLog();
}

}  // namespace

RtpInQueue::RtpInQueue(const ComponentInfo& component) : RtpInQueue(component, MinuteSource{}) {}

RtpInQueue::RtpInQueue(const ComponentInfo& component, MinuteSource newMinute)
    : _name(component.name), _log(ProcessLog()), _newMinute(std::move(newMinute))
{
    if (!_newMinute) {
        // An empty source falls back to the wall-clock detector. Capturing this is sound because
        // the queue can be neither copied nor moved.
        _newMinute = [this] { return _minute.CheckMinue(); };
    }
}

RtpInQueue::~RtpInQueue() = default;

void RtpInQueue::Init(const RtpInQueueInfo& info)
{
    _info = info;
    _slots.resize(info.QueueLength);
    _fresh = true;
}

void RtpInQueue::Deinit()
{
    _slots.clear();
    _slots.shrink_to_fit();
}

void RtpInQueue::SetPopPacketCallback(const PopCallback& callback)
{
    _pop = callback;
}

void RtpInQueue::SubscribeEvents(const EventCallback& callback)
{
    _subscribers.push_back(callback);
}

void RtpInQueue::ResetQueue()
{
    if (_held == 0) {
        return;
    }
    for (auto& slot : _slots) {
        slot.reset();
    }
    _held = 0;
}

void RtpInQueue::FireEvent(RtpInQueueEvent event)
{
    if (event == RtpInQueueEvent::PacketLost) {
        ++_zeroPackets;
    }
    for (const auto& subscriber : _subscribers) {
        subscriber(event);
    }
}

void RtpInQueue::DeliverMarker()
{
    // The marker goes out before the event, so the consumer has already dealt with the gap when
    // the subscribers hear of the loss.
    PopPacket(nullptr);
    FireEvent(RtpInQueueEvent::PacketLost);
}

void RtpInQueue::PushPacket(std::unique_ptr<Packet> packet)
{
    if (!packet) {
        return;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header == nullptr) {
        ++_shortPackets;
        return;
    }
    const uint16_t seqNum = header->SeqNum();
    if (_fresh) {
        // Senders start at a number of their choosing: the first one is the start, not a jump.
        _fresh = false;
        _expected = seqNum;
    }
    // Subtracting in 16 bits and reading the result as signed makes the wrap invisible: with
    // _expected at 65534, packet 1 gives distance 3, and with _expected at 65536 (number 0),
    // packet 65535 gives -1.
    const int64_t distance =
        static_cast<int16_t>(static_cast<uint16_t>(seqNum - static_cast<uint16_t>(_expected)));
    int64_t extended = _expected + distance;
    const int64_t length = _info.QueueLength;

    if (distance == 0) {
        PopPacket(std::move(packet));
        ++_expected;
        if (_held != 0) {
            FlushFront();
        }
    } else if (distance == -1) {
        // A second copy of the packet just delivered.
    } else if (distance < 0 && distance >= -int64_t{_info.MaxLateDistance}) {
        FireEvent(RtpInQueueEvent::LatePacket);
    } else if (distance < 0) {
        FireEvent(RtpInQueueEvent::ResetFarBehind);
        ResetAll(true, extended, seqNum, std::move(packet));
    } else if (distance <= length) {
        // A distance of 1 to QueueLength maps to index 0 to QueueLength - 1. A second copy of a
        // held packet replaces the first and must not raise _held.
        auto& slot = _slots[static_cast<size_t>(distance - 1)];
        if (!slot) {
            ++_held;
        }
        slot = std::move(packet);
    } else if (distance <= 2 * length) {
        FireEvent(RtpInQueueEvent::Overflow);
        // Everything before the new packet goes out in order, numbers never received as markers.
        // With 4 slots, _expected 10, 11 and 13 held and 16 arriving (distance 6): marker for 10,
        // 11, marker for 12, 13, marker for 14, marker for 15, then 16 through ResetAll.
        DeliverMarker();
        for (auto& slot : _slots) {
            if (slot) {
                PopPacket(std::move(slot));
            } else {
                DeliverMarker();
            }
        }
        for (int64_t k = length + 1; k < distance; ++k) {
            DeliverMarker();
        }
        ResetQueue();
        _held = 0;
        ResetAll(false, extended, seqNum, std::move(packet));
    } else {
        FireEvent(RtpInQueueEvent::ResetFarAhead);
        ResetAll(true, extended, seqNum, std::move(packet));
    }
    if (_zeroPackets != 0) {
        CheckZeroPacketRecord();
    }
}

void RtpInQueue::CheckZeroPacketRecord()
{
    // The minute source is asked only when there is something to report. The count is cleared even
    // without a log.
    if (_zeroPackets == 0 || !_newMinute()) {
        return;
    }
    if (_log) {
        _log->LogRecord(
            wstring_format(L"%ls: RTP stream zero packets count: %u", _name.c_str(), _zeroPackets), 0);
    }
    _zeroPackets = 0;
}

void RtpInQueue::FlushFront()
{
    if (_held == 0 || _slots.empty()) {
        return;
    }
    size_t delivered = 0;
    while (delivered < _slots.size() && _slots[delivered]) {
        PopPacket(std::move(_slots[delivered]));
        --_held;
        ++_expected;
        ++delivered;
    }
    if (delivered != 0) {
        FireEvent(RtpInQueueEvent::QueueFlushed);
    }
    // One more than was delivered, because the number now awaited has no slot. With 11, 12 and 14
    // held and 10 just delivered, 11 and 12 go out, _expected becomes 13, and a shift of 3 brings
    // 14 from slot 3 to slot 0.
    const size_t shift = std::min(delivered + 1, _slots.size());
    std::move(_slots.begin() + static_cast<std::ptrdiff_t>(shift), _slots.end(), _slots.begin());
    for (size_t k = _slots.size() - shift; k < _slots.size(); ++k) {
        _slots[k].reset();
    }
}

void RtpInQueue::ResetAll(bool log, int64_t& extended, uint16_t seqNum, std::unique_ptr<Packet> packet)
{
    const uint32_t held = _held;
    if (log) {
        _resetLog.Log(_log.get(), 0, [&] {
            return wstring_format(L"%ls: RTP stream sync RESET: ExpectedSeqNum=%lld, seq_num=%lld, "
                                  L"seq_num_hdr=%d, PacketQueueNonEmptyCount=%d",
                                  _name.c_str(), static_cast<long long>(_expected),
                                  static_cast<long long>(extended), int{seqNum}, static_cast<int>(held));
        });
    }
    // ResetAll after an overflow finds nothing held, so QueueCleared is fired only when packets
    // are really destroyed.
    if (_held != 0) {
        ResetQueue();
        FireEvent(RtpInQueueEvent::QueueCleared);
    }
    _expected = seqNum;
    extended = seqNum;
    PopPacket(std::move(packet));
    ++_expected;
}

}  // namespace Network
