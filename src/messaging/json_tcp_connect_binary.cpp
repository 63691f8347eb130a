// src/messaging/json_tcp_connect_binary.cpp
// Binary frames of a connection and its two packet pipes.
#include "messaging/json_tcp_connect_impl.h"

#include <cstdint>
#include <utility>

namespace Network {

namespace {

// Sends packets as binary frames, passes received frames on to a pipe, and binds the connection to
// its send and receive pipes. Packets of the send pipe arrive through the OnDataReceived callbacks
// and run through Post, the checks and the drain logic to the socket; received payloads go from
// the pending packet into the receive pipe. The connection's address serves as its user id in both
// pipes. _pipesMutex covers just the two references, and pipes are called after it is released.
uint64_t PipeUserId(const JsonTcpConnect* connect)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(connect));
}

// Leaves the pipe outside any lock of the connection: Release waits for a delivery in progress.
void LeavePipe(std::shared_ptr<PacketPipe> pipe, uint64_t userId)
{
    if (pipe) {
        pipe->Release(userId);
    }
}

}  // namespace

void JsonTcpConnect::SetBinPipesEnabled(bool send, bool receive)
{
    _sendBinEnabled.store(send);
    _recvBinEnabled.store(receive);
}

// The slot is emptied under the mutex and the pipe left afterwards, so other threads find no pipe
// here while Release may still be waiting.
void JsonTcpConnect::ClearSendBinPipe()
{
    std::shared_ptr<PacketPipe> old;
    {
        std::lock_guard lock(_pipesMutex);
        old.swap(_sendPipe);
    }
    LeavePipe(std::move(old), PipeUserId(this));
}

void JsonTcpConnect::ClearRecvBinPipe()
{
    std::shared_ptr<PacketPipe> old;
    {
        std::lock_guard lock(_pipesMutex);
        old.swap(_recvPipe);
    }
    LeavePipe(std::move(old), PipeUserId(this));
}

void JsonTcpConnect::ClearBinPipes()
{
    ClearSendBinPipe();
    ClearRecvBinPipe();
}

void JsonTcpConnect::SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name)
{
    // Leaving comes before joining: Release goes by user id, which is the same for the old and the
    // new binding, so with an unchanged name the reverse order would undo the new one.
    ClearSendBinPipe();
    _BindPipe(_sendPipe, pipes, name, true);
}

void JsonTcpConnect::SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name)
{
    ClearRecvBinPipe();
    _BindPipe(_recvPipe, pipes, name, false);
}

void JsonTcpConnect::_BindPipe(std::shared_ptr<PacketPipe>& slot, PacketPipeManager& pipes,
                               const std::wstring& name, bool takePackets)
{
    if (name.empty()) {
        return;
    }
    const uint64_t userId = PipeUserId(this);
    std::shared_ptr<PacketPipe> pipe = pipes.GetPipe(name, userId);
    // Without a pipe the slot stays empty, as the caller has already cleared it.
    if (!pipe) {
        return;
    }
    // A receive pipe needs no registration for packets, since the connection just feeds it. A send
    // pipe may deliver as soon as it is joined, even before the slot is set; the callbacks do not
    // read the slot.
    if (takePackets) {
        pipe->AddReceiver(userId, this);
        pipe->AddSubscriber(userId, this);
    }
    std::shared_ptr<PacketPipe> replaced;
    {
        std::lock_guard lock(_pipesMutex);
        // Holds a pipe only if another thread filled the slot since the caller cleared it.
        replaced = std::exchange(slot, std::move(pipe));
    }
    LeavePipe(std::move(replaced), userId);
}

// The results are dropped: the error state leaves the first error of a series and its end to the log.
void JsonTcpConnect::OnDataReceived(std::unique_ptr<Packet>& packet)
{
    Post(packet);
}

void JsonTcpConnect::OnDataReceived(const std::shared_ptr<Packet>& packet)
{
    Post(packet);
}

ErrInfo JsonTcpConnect::_CheckCanTakeBinPacket(const Packet& packet)
{
    ErrInfo err("CheckCanTakeBinPacket", kJsonTcpSourceFile, __LINE__);
    if (!_alive.load()) {
        err.StrError(L"Not connected");
    } else if (packet.GetDataSize() > kMaxBinPayload) {
        err.StrError(L"Binary packet is too big");
    } else {
        // Only the send's own result may end an error series: a passed check would log every dropped
        // packet of a drain as a recovery.
        return err;
    }
    return _errorState.SetState(err);
}

ErrInfo JsonTcpConnect::Post(std::unique_ptr<Packet>& packet)
{
    ErrInfo err("Post", kJsonTcpSourceFile, __LINE__);
    // Returns OK with the packet still in the caller's pointer, which shows that it was not taken.
    if (!_sendBinEnabled.load()) {
        return err;
    }
    if (!packet) {
        return err.StrError(L"No packet to send");
    }
    ErrInfo checked = _CheckCanTakeBinPacket(*packet);
    if (!checked.IsOk()) {
        return checked;
    }
    if (!_sock) {
        err.StrError(L"Can not send to closed socket");
        return _errorState.SetState(err);
    }
    return _DoSendBinPacket(std::shared_ptr<Packet>(std::move(packet)), *_sock);
}

ErrInfo JsonTcpConnect::Post(const std::shared_ptr<Packet>& packet)
{
    ErrInfo err("Post", kJsonTcpSourceFile, __LINE__);
    if (!packet) {
        return err.StrError(L"No packet to send");
    }
    ErrInfo checked = _CheckCanTakeBinPacket(*packet);
    if (!checked.IsOk()) {
        return checked;
    }
    if (!_sock) {
        err.StrError(L"Can not send to closed socket");
        return _errorState.SetState(err);
    }
    return _DoSendBinPacket(packet, *_sock);
}

ErrInfo JsonTcpConnect::_DoSendBinPacket(std::shared_ptr<Packet> packet, ITcpSock& sock)
{
    ErrInfo err("DoSendBinPacket", kJsonTcpSourceFile, __LINE__);
    const size_t queued = sock.GetQueueSize();
    // Two marks keep the state from flipping with each packet. At 1000 queued packets frames still
    // go out; 1001 starts the drain and refuses this one; 500 is refused too; at 10 the drain ends
    // and this packet is sent.
    if (_drainMode.load()) {
        if (queued > kDrainEndQueue) {
            err.StrError(L"Can not send: queue draining in progress");
            return _errorState.SetState(err);
        }
        _drainMode.store(false);
    } else if (queued > kDrainStartQueue) {
        _drainMode.store(true);
        err.StrError(L"Can not send: queue size is too big, starting to drain");
        return _errorState.SetState(err);
    }
    // The cast loses nothing, because both Post forms have checked the size against
    // kMaxBinPayload.
    const auto size = static_cast<uint16_t>(packet->GetDataSize());
    auto header = std::make_shared<Packet>(4);
    // Marker, type 0, then the length with its low byte first: a payload of 300 bytes (0x012C)
    // gives FF 00 2C 01, the order the receive states read.
    const char bytes[4] = {static_cast<char>(0xFF), 0, static_cast<char>(size & 0xFF),
                           static_cast<char>(size >> 8)};
    header->Append(bytes, sizeof(bytes));
    // Header and payload in one call, so that no other frame comes between them.
    std::shared_ptr<Packet> frame[2] = {std::move(header), std::move(packet)};
    err = sock.Send(frame, 2);
    return _errorState.SetState(err);
}

void JsonTcpConnect::_OnBinPacketReceived()
{
    // Moved out before the checks, so the member is empty for the next frame even when this one is
    // dropped. With receiving switched off or no pipe bound the payload is discarded, but its
    // bytes have been consumed and the stream stays in step.
    std::unique_ptr<Packet> packet = std::move(_pendingBinPacket);
    if (!_recvBinEnabled.load()) {
        return;
    }
    std::shared_ptr<PacketPipe> pipe;
    {
        std::lock_guard lock(_pipesMutex);
        // The copy keeps the pipe alive during Send, even if the slot is cleared meanwhile.
        pipe = _recvPipe;
    }
    if (pipe) {
        pipe->Send(std::move(packet));
    }
}

}  // namespace Network
