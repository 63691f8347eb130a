// src/messaging/json_tcp_connect.cpp
// The JSON side of a connection: the receive state machine, replies, Post and Send, socket events.
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_connect_impl.h"
#include "messaging/json_tcp_manager_impl.h"
#include "net/net_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace Network {

namespace {

// Turns one socket's byte stream into JSON messages and binary frames, and sends messages one-way
// or as requests that wait for a reply. A state machine keeps its position between received
// chunks; a completed message goes to the Send waiting for its ack id, or else to the manager's
// receiver. Sender and receiving thread meet in the request map, under its mutex. The manager is
// held weakly and locked for each use, since it may be gone before the connection. Close events,
// socket errors and unreadable streams end in TryDisconnect, which acts once.
bool IsIdle(const JsonMsg& msg)
{
    return msg.GetName() == JsonMsgIdle::NameString;
}

}  // namespace

std::wstring IJsonTcpConnect::GetRemoteAddr() const
{
    const std::shared_ptr<ITcpSock> sock = GetTcpSocket();
    return sock ? sock->GetTcpSockInfo().remoteAddr.ToString() : std::wstring();
}

JsonTcpConnect::JsonTcpConnect(std::weak_ptr<JsonTcpManager> manager, std::shared_ptr<ITcpSock> sock,
                               INetworkEncoder* encoder, bool outgoing, const SockAddr& remote)
    : _sock(std::move(sock)), _remote(remote), _outgoing(outgoing), _manager(std::move(manager)),
      _parser(encoder), _encoder(encoder)
{
    // With the manager already gone the member defaults stay: no log, both keep-alive times off, a
    // 10000 ms reply timeout and the clock _Now falls back to.
    if (auto owner = _manager.lock()) {
        _log = owner->GetDebugLog();
        _logOn = owner->IsLogOn();
        _keepAlive = owner->GetKeepAlive();
        _clock = owner->GetClock();
        _replyTimeoutMs = owner->GetReplyTimeoutMs();
        _logPrefix = _sock ? wstring_format(L"%ls(addr=%ls): ", owner->GetLogPrefix(), _remote.ToString())
                           : owner->GetLogPrefix() + L": ";
    }
    // Has to follow the copy of _clock, or the first stamps would come from a different clock than
    // the later ones.
    ResetTimeStamps();
}

JsonTcpConnect::~JsonTcpConnect()
{
    // Leaving the pipes first waits for a producer that is delivering to this connection right now.
    ClearSendBinPipe();
    ClearRecvBinPipe();
    // Does nothing when the connection has ended before. This path must not call shared_from_this,
    // which throws once the last owner is gone.
    Disconnect();
}

uint64_t JsonTcpConnect::_Now() const
{
    return _clock ? _clock() : hrt::GetClock();
}

void JsonTcpConnect::_Log(const std::wstring& text, int level) const
{
    if (_LogOn()) {
        _log->LogRecord(std::wstring_view(_logPrefix + text), level);
    }
}

void JsonTcpConnect::_LogTraffic(const wchar_t* direction, const JsonMsg& msg) const
{
    // The level is tested before ToString, so a message is turned into text only when it will be
    // logged. Idle messages are left out at every level.
    if (!IsIdle(msg) && _LogLevelAbove(3)) {
        _log->LogRecord(_logPrefix + direction + msg.ToString(), 4);
    }
}

void JsonTcpConnect::SetId(const std::wstring& id)
{
    {
        std::lock_guard lock(_idMutex);
        _id = id;
    }
    _errorState.SetInfoStr(id);
}

std::wstring JsonTcpConnect::GetId() const
{
    std::lock_guard lock(_idMutex);
    return _id;
}

uint64_t JsonTcpConnect::GetIndex() const
{
    auto manager = _manager.lock();
    return manager ? manager->GetIndex() : 0;
}

ITcpSock::ConnectState JsonTcpConnect::GetConnectState() const
{
    return _sock ? _sock->GetConnectState() : ITcpSock::Disconnected;
}

void JsonTcpConnect::SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings)
{
    std::lock_guard lock(_keepAliveMutex);
    // A peer silent for 50 s that is given a 30 s limit would otherwise count as timed out at
    // once; with fresh stamps both times start at zero.
    ResetTimeStamps();
    _keepAlive = settings;
}

JsonTcpKeepAliveSettings JsonTcpConnect::GetKeepAliveSettings() const
{
    std::lock_guard lock(_keepAliveMutex);
    return _keepAlive;
}

void JsonTcpConnect::ResetTimeStamps()
{
    ResetTimeStamps(_Now());
}

void JsonTcpConnect::ResetTimeStamps(uint64_t now)
{
    _lastRecv.store(now);
    _lastSend.store(now);
}

void JsonTcpConnect::SetPreprocessingFilter(PreprocessingFilter filter)
{
    auto shared = std::make_shared<const PreprocessingFilter>(std::move(filter));
    std::lock_guard lock(_filterMutex);
    _filter = std::move(shared);
}

void JsonTcpConnect::RemovePreprocessingFilter()
{
    // Declared before the lock, so it is destroyed after the unlock: whatever the filter captured
    // is released outside _filterMutex.
    std::shared_ptr<const PreprocessingFilter> old;
    std::lock_guard lock(_filterMutex);
    old.swap(_filter);
}

bool JsonTcpConnect::DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg)
{
    // The copy keeps the filter alive while it runs, and the call happens outside the mutex, so a
    // filter may remove or replace itself. No filter, or an empty function, counts as "not
    // consumed".
    std::shared_ptr<const PreprocessingFilter> filter;
    {
        std::lock_guard lock(_filterMutex);
        filter = _filter;
    }
    return filter && *filter && (*filter)(msg);
}

// ---- receiving ----

void JsonTcpConnect::OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet)
{
    if (sock != _sock.get() || !packet) {
        return;
    }
    // Noted before any message is delivered, so that a Send made from within the receiver's
    // callback is recognized and refused.
    _dataThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Any received bytes count as a sign of life, even a part of a frame.
    _lastRecv.store(_Now());
    const auto* data = reinterpret_cast<const uint8_t*>(packet->GetDataPtr());
    size_t left = data != nullptr ? packet->GetDataSize() : 0;
    // Each pass handles one step of a frame. A chunk may hold several frames or end within one;
    // _rxState and the pending members carry the rest over to the next call.
    while (left > 0) {
        switch (_rxState) {
        case FrameStart:
            // The byte 0xFF does not occur in UTF-8, so it can mark a binary frame. Any other byte
            // is left unconsumed here, because it is already the first byte of the text.
            if (*data == 0xFF) {
                ++data;
                --left;
                _rxState = BinType;
            } else {
                _rxState = JsonText;
            }
            break;
        case JsonText: {
            bool completed = false;
            bool lost = false;
            const size_t consumed =
                _OnMsgPartReceived(reinterpret_cast<const char*>(data), left, completed, lost);
            if (lost) {
                // The disconnect is done; what is left of the chunk belongs to a stream we can not read.
                _rxState = FrameStart;
                return;
            }
            // Zero would repeat this loop forever with the same bytes, and more than left would
            // wrap the unsigned count below.
            if (consumed == 0 || consumed > left) {
                // Never reported by the parser; the rest of the chunk can not be placed.
                _rxState = FrameStart;
                return;
            }
            data += consumed;
            left -= consumed;
            // An unfinished message has to stay in JsonText: its attachment may continue in the
            // next chunk with a 0xFF byte, which FrameStart would take for a binary frame.
            _rxState = completed ? FrameStart : JsonText;
            break;
        }
        case BinType:
            _binType = *data++;
            --left;
            _rxState = BinLenLow;
            break;
        case BinLenLow:
            _binLength = *data++;
            --left;
            _rxState = BinLenHigh;
            break;
        case BinLenHigh:
            // The low byte came first: 0x34 then 0x12 gives 52 + 18 * 256 = 4660. The largest pair
            // gives 65535, which still fits the 16-bit field.
            _binLength = static_cast<uint16_t>(_binLength + *data++ * 256);
            --left;
            // A frame of length 0 ends here; nothing is allocated and no packet reaches the pipe.
            if (_binLength != 0) {
                _pendingBinPacket = AllocateUdpPacket(_binLength);
                _rxState = BinPayload;
            } else {
                _rxState = FrameStart;
            }
            break;
        case BinPayload: {
            Packet& pending = *_pendingBinPacket;
            // Takes no more than the frame still lacks. With 600 of 1000 bytes collected and 700
            // at hand, 400 are taken and the other 300 start the next frame.
            const size_t take = std::min(left, pending.GetBufSize() - pending.GetDataSize());
            pending.Append(reinterpret_cast<const char*>(data), take);
            data += take;
            left -= take;
            if (pending.GetDataSize() == pending.GetBufSize()) {
                _OnBinPacketReceived();
                _rxState = FrameStart;
            }
            break;
        }
        default:
            _rxState = FrameStart;
            ++data;
            --left;
            break;
        }
    }
}

// Feeds the parser once and, when that completes a message, builds and delivers it before
// returning. completed tells the caller that a new frame may start, lost that the connection has
// been ended.
size_t JsonTcpConnect::_OnMsgPartReceived(const char* data, size_t size, bool& completed, bool& lost)
{
    completed = false;
    lost = false;
    ErrInfo parseErr("OnMsgPartReceived", kJsonTcpSourceFile, __LINE__);
    // Silenced because the error is reported by a second ErrInfo that adds the connection's id.
    parseErr.Silent();
    const JSON::Value* value = nullptr;
    JsonMsg::Attachment attachment;
    const size_t consumed = _parser.ConsumeUtf8Stream(data, size, parseErr, value, attachment);
    if (!parseErr.IsOk()) {
        ErrInfo err("OnMsgPartReceived", kJsonTcpSourceFile, __LINE__);
        err.StrError(GetId() + L": JSON parse error: " + parseErr.GetErrorText());
        if (_parser.IsStreamLost()) {
            lost = true;
            _OnStreamLost(std::move(err));
            return consumed;
        }
        // Logged when dropped here; the next bytes start a new text.
    }
    auto manager = _manager.lock();
    // No value means that the text or its attachment is still incomplete, or that a text was
    // refused. Without the manager there is no factory to build the message with.
    if (value == nullptr || !manager) {
        return consumed;
    }
    // Set before the message is created: even if creation fails, the frame has been consumed whole
    // and the next byte begins another one.
    completed = true;
    // value points into the parser and lasts until the next text ends, so the message is built
    // from it right away.
    std::unique_ptr<JsonMsg> msg = JsonMsg::Create(*value, manager->GetMsgFactory(), &_remote);
    if (!msg) {
        ErrInfo err("OnMsgPartReceived", kJsonTcpSourceFile, __LINE__);
        err.StrError(GetId() + L": Can not create JsonMsg");
        return consumed;
    }
    if (!attachment.empty()) {
        msg->GetAttachment() = std::move(attachment);
    }
    _OnJsonMsg(manager, std::move(msg));
    return consumed;
}

void JsonTcpConnect::_OnJsonMsg(const std::shared_ptr<JsonTcpManager>& manager, std::unique_ptr<JsonMsg> msg)
{
    std::shared_ptr<JsonMsg> shared(std::move(msg));
    const uint32_t ackId = shared->GetAckMsgId();
    // An ack id that matches a waiting request hands the message to that Send, and the receiver
    // does not see it. An id without an entry, such as a reply after the timeout, falls through
    // and is treated as an ordinary message.
    if (ackId != 0) {
        LockGuard lock(_requestsMutex);
        const auto found = _requests.find(ackId);
        if (found != _requests.end()) {
            found->second->reply = std::move(shared);
            found->second->answered.notify_all();
            return;
        }
    }
    IJsonTcpReceiver* receiver = manager->GetReceiver();
    if (receiver == nullptr || IsIdle(*shared)) {
        return;
    }
    _LogTraffic(L"<== recv: ", *shared);
    receiver->OnMsgReceived(shared_from_this(), shared);
}

// The receiver is told while the connection is still registered with the manager, and only if the
// manager is started; the disconnect happens either way.
void JsonTcpConnect::_OnStreamLost(ErrInfo error)
{
    if (_LogLevelAbove(1)) {
        _Log(L"Disconnect peer. Received stream can not be read on: " + error.GetErrorTextShort(), 2);
    }
    auto manager = _manager.lock();
    if (manager && manager->IsStarted()) {
        if (IJsonTcpReceiver* receiver = manager->GetReceiver()) {
            // The receiver's copy takes over logging the error.
            receiver->OnError(shared_from_this(), error);
        }
    }
    Disconnect();
}

// ---- sending ----

ErrInfo JsonTcpConnect::_Encode(Packet& packet)
{
    ErrInfo err("Encode", kJsonTcpSourceFile, __LINE__);
    if (_encoder == nullptr) {
        return err;
    }
    const char* data = packet.GetDataPtr();
    const size_t size = packet.GetDataSize();
    // Only the JSON text is encoded; the 0 byte and the attachment behind it stay as they are. For
    // 20 text bytes, the 0 byte and 5 attachment bytes, textSize is 20 and the tail has 6. Without
    // a 0 byte the whole packet is text.
    const auto* zero = static_cast<const char*>(data != nullptr ? std::memchr(data, 0, size) : nullptr);
    const size_t textSize = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    std::string encoded;
    ErrInfo transformed = _encoder->Transform(std::string_view(data, textSize), encoded);
    if (!transformed.IsOk()) {
        return transformed;
    }
    // Copied out first, because the packet's own buffer is rewritten below.
    const std::string tail(data + textSize, size - textSize);
    packet.SetDataSize(0);
    packet.Append(encoded.data(), encoded.size());
    packet.Append(tail.data(), tail.size());
    return err;
}

ErrInfo JsonTcpConnect::Post(const JsonMsg& msg)
{
    _LogTraffic(L"==> post: ", msg);
    ErrInfo err("Post", kJsonTcpSourceFile, __LINE__);
    auto packet = std::make_shared<Packet>(0);
    ErrInfo written = msg.ToPacket(*packet, false, 0);
    if (!written.IsOk()) {
        return written;
    }
    ErrInfo encoded = _Encode(*packet);
    if (!encoded.IsOk()) {
        return encoded;
    }
    if (_sock) {
        err = _sock->Send(std::move(packet));
    } else {
        err.StrError(L"Can not send to closed socket");
    }
    // A failed send leaves the stamp alone, so it does not put off the idle message.
    if (err.IsOk()) {
        _lastSend.store(_Now());
    } else if (_LogOn()) {
        _log->LogRecord(_logPrefix + L"==> post error: " + err.GetErrorText(), 0);
    }
    return err;
}

bool JsonTcpConnect::_IsReaderThread() const
{
    // Relaxed order is enough: a match means that this same thread stored the id, and a thread
    // sees its own writes. The initial empty ids match no running thread.
    const std::thread::id me = std::this_thread::get_id();
    if (me == _eventThread.load(std::memory_order_relaxed) ||
        me == _dataThread.load(std::memory_order_relaxed)) {
        return true;
    }
    // The thread of the socket's reactor, also before any callback of this connection came from it.
    const auto* reactor = _sock ? dynamic_cast<const NetManager*>(_sock->GetNetManager()) : nullptr;
    return reactor != nullptr && reactor->IsMyThread();
}

ErrInfo JsonTcpConnect::Send(const JsonMsg& request, std::shared_ptr<JsonMsg>& reply)
{
    ErrInfo err("Send", kJsonTcpSourceFile, __LINE__);
    if (_IsReaderThread()) {
        // Waiting here would hold up the very thread that has to read the reply.
        return err.StrError(L"JsonTcpConnect::Send: Can not wait for a reply on the thread that receives it");
    }
    _LogTraffic(L"==> send: ", request);
    auto packet = std::make_shared<Packet>(0);
    ErrInfo written = request.ToPacket(*packet, true, 0);
    if (!written.IsOk()) {
        return written;
    }
    ErrInfo encoded = _Encode(*packet);
    if (!encoded.IsOk()) {
        return encoded;
    }
    const uint32_t id = request.GetMsgId();
    // Shared with the map, so the condition variable outlives the wait even if the entry is
    // removed or replaced meanwhile.
    auto pending = std::make_shared<JsonTcpRequest>(id);
    {
        // Stored before sending, so that a fast reply finds it.
        LockGuard lock(_requestsMutex);
        _requests[id] = pending;
    }
    if (_sock) {
        err = _sock->Send(std::move(packet));
    } else {
        err.StrError(L"JsonTcpConnect::Send: Can not send to closed socket");
    }
    if (!err.IsOk()) {
        if (_LogOn()) {
            _log->LogRecord(_logPrefix + L"==> send error: " + err.GetErrorText(), 0);
        }
        // No reply can be expected, and an entry left behind would stay in the map.
        RemoveRequest(id);
        return err;
    }
    _lastSend.store(_Now());
    // Counted from after the send, on a steady clock, so changes of the system time do not shorten
    // or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_replyTimeoutMs);
    std::shared_ptr<JsonMsg> answer;
    {
        std::unique_lock lock(_requestsMutex.NativeMutex());
        // The condition covers a reply stored before the wait began as well as wake-ups without a
        // reply. The mutex is free while waiting, which lets _OnJsonMsg store the reply.
        pending->answered.wait_until(lock, deadline, [&] { return pending->reply != nullptr; });
        answer = pending->reply;
        // Only this request's entry: a later Send of the same id may have replaced it.
        const auto found = _requests.find(id);
        if (found != _requests.end() && found->second == pending) {
            _requests.erase(found);
        }
    }
    if (!answer) {
        return err.StrError(L"Reply timeout");
    }
    // Set before the error check, so the caller also gets an "error" reply. On a timeout reply is
    // left untouched.
    reply = answer;
    if (answer->GetName() == JsonMsgError::NameString) {
        const auto* error = dynamic_cast<const JsonMsgError*>(answer.get());
        return err.StrError(error != nullptr ? error->GetText() : std::wstring(L"Undefined error"));
    }
    return err;
}

void JsonTcpConnect::RemoveRequest(uint32_t id)
{
    // Outlives the lock, so a request whose last reference this is gets destroyed after the
    // unlock.
    std::shared_ptr<JsonTcpRequest> removed;
    LockGuard lock(_requestsMutex);
    const auto found = _requests.find(id);
    if (found != _requests.end()) {
        removed = std::move(found->second);
        _requests.erase(found);
    }
}

// ---- socket events ----

void JsonTcpConnect::OnConnect(ITcpSock* sock)
{
    if (sock != _sock.get()) {
        return;
    }
    _NoteEventThread();
    if (_LogLevelAbove(1)) {
        _Log(L"Connect peer. TCP notification OnConnect", 2);
    }
    auto manager = _manager.lock();
    if (!manager) {
        return;
    }
    if (IJsonTcpReceiver* receiver = manager->GetReceiver()) {
        receiver->OnConnect(shared_from_this());
    }
}

void JsonTcpConnect::OnClose(ITcpSock* sock, const ErrInfo&)
{
    if (sock != _sock.get()) {
        return;
    }
    _NoteEventThread();
    if (_LogLevelAbove(1)) {
        _Log(L"Disconnect peer. TCP notification OnClose", 2);
    }
    // Disconnect takes the connection out of the manager, which may drop the last other reference;
    // self keeps the object alive until this method returns.
    auto self = shared_from_this();
    if (auto manager = _manager.lock()) {
        if (IJsonTcpReceiver* receiver = manager->GetReceiver()) {
            receiver->OnDisconnect(self);
        }
    }
    Disconnect();
}

void JsonTcpConnect::OnError(ITcpSock* sock, const ErrInfo& error)
{
    // An error arriving after the connection has ended is ignored, so the receiver does not hear
    // of it.
    if (sock != _sock.get() || !_alive.load()) {
        return;
    }
    _NoteEventThread();
    if (_LogLevelAbove(1)) {
        _Log(L"Disconnect peer. TCP notification OnError" + error.GetErrorTextShort(), 2);
    }
    auto self = shared_from_this();
    auto manager = _manager.lock();
    if (manager && manager->IsStarted()) {
        if (IJsonTcpReceiver* receiver = manager->GetReceiver()) {
            receiver->OnError(self, error);
        }
    }
    Disconnect();
}

void JsonTcpConnect::Disconnect()
{
    TryDisconnect();
}

bool JsonTcpConnect::TryDisconnect()
{
    // The exchange lets exactly one of several concurrent callers go on; the others get false.
    if (!_alive.exchange(false)) {
        return false;
    }
    // Holds the reference taken from the manager until the end, so the object is not destroyed
    // while the log and the socket below are still used.
    std::shared_ptr<JsonTcpConnect> keep;
    if (auto manager = _manager.lock()) {
        keep = manager->EraseConnect(_sock.get());
    }
    if (_LogLevelAbove(1)) {
        _Log(L"Peer disconnected.", 2);
    }
    if (_sock) {
        _sock->Close();
    }
    return true;
}

}  // namespace Network
