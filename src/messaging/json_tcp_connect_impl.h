// src/messaging/json_tcp_connect_impl.h
// Internal to the JSON TCP manager and its connections.
#pragma once

#include "common/debug_log.h"
#include "common/threads/lock_guard.h"
#include "messaging/json_msg_stream_parser.h"
#include "messaging/json_tcp_manager.h"
#include "runtime/statistics/error_state.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Network {

class JsonTcpManager;

// The source file the errors of the JSON TCP manager and its connections name.
inline constexpr const char* kJsonTcpSourceFile = "subm_common/src/json/JsonTcpManager";

// One request waiting for its reply; shared by the waiting Send and the connection's request map.
struct JsonTcpRequest
{
    explicit JsonTcpRequest(uint32_t id) : msgId(id) {}

    const uint32_t msgId;
    std::condition_variable answered;
    std::shared_ptr<JsonMsg> reply;  // set once, under the requests mutex
};

class JsonTcpConnect : public IJsonTcpConnect,
                       public ITcpSockManager,
                       public IPacketPipeReceiver,
                       public IPacketPipeSubscriber,
                       public std::enable_shared_from_this<JsonTcpConnect>
{
public:
    // Receive states of the byte stream.
    enum RxState : uint32_t
    {
        FrameStart = 0,
        JsonText = 1,
        BinPayload = 2,
        BinType = 3,
        BinLenLow = 4,
        BinLenHigh = 5,
    };

    static constexpr size_t kMaxBinPayload = 65535;
    // Queued socket packets above which binary frames are dropped until the queue is down to the end mark.
    static constexpr size_t kDrainStartQueue = 1000;
    static constexpr size_t kDrainEndQueue = 10;

    JsonTcpConnect(std::weak_ptr<JsonTcpManager> manager, std::shared_ptr<ITcpSock> sock,
                   INetworkEncoder* encoder, bool outgoing, const SockAddr& remote);
    ~JsonTcpConnect() override;
    JsonTcpConnect(const JsonTcpConnect&) = delete;
    JsonTcpConnect& operator=(const JsonTcpConnect&) = delete;

    // IJsonTcpConnect
    void SetId(const std::wstring& id) override;
    std::wstring GetId() const override;
    uint64_t GetIndex() const override;
    void SetUserVal(uint32_t value) override { _userVal.store(value); }
    uint32_t GetUserVal() const override { return _userVal.load(); }
    std::shared_ptr<ITcpSock> GetTcpSocket() const override { return _sock; }
    bool IsOutgoingConnection() const override { return _outgoing; }
    ITcpSock::ConnectState GetConnectState() const override;
    void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) override;
    JsonTcpKeepAliveSettings GetKeepAliveSettings() const override;
    uint64_t GetLastRecvTimeStamp() const override { return _lastRecv.load(); }
    uint64_t GetLastSendTimeStamp() const override { return _lastSend.load(); }
    ErrInfo Post(std::unique_ptr<Packet>& packet) override;
    ErrInfo Post(const std::shared_ptr<Packet>& packet) override;
    ErrInfo Post(const JsonMsg& msg) override;
    ErrInfo Send(const JsonMsg& request, std::shared_ptr<JsonMsg>& reply) override;
    void Disconnect() override;
    void SetPreprocessingFilter(PreprocessingFilter filter) override;
    void RemovePreprocessingFilter() override;
    bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg) override;
    void SetBinPipesEnabled(bool send, bool receive) override;
    void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
    void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
    void ClearBinPipes() override;

    void ClearSendBinPipe();
    void ClearRecvBinPipe();

    // The pipe callbacks: packets of the send pipe go out as binary frames.
    void OnDataReceived(std::unique_ptr<Packet>& packet) override;
    void OnDataReceived(const std::shared_ptr<Packet>& packet) override;

    // The socket callbacks.
    void OnConnect(ITcpSock* sock) override;
    void OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet) override;
    void OnError(ITcpSock* sock, const ErrInfo& error) override;
    void OnClose(ITcpSock* sock, const ErrInfo& error) override;

    // Disconnect that tells whether this call ended the connection.
    bool TryDisconnect();
    void ResetTimeStamps();
    void ResetTimeStamps(uint64_t now);
    void RemoveRequest(uint32_t id);
    // Set while the manager opens the socket of a client connection: the idle pass leaves it alone.
    void SetOpening(bool opening) { _opening.store(opening); }
    bool IsOpening() const { return _opening.load(); }

private:
    // One JSON step: feeds the parser and handles a completed frame. Returns the bytes consumed.
    size_t _OnMsgPartReceived(const char* data, size_t size, bool& completed, bool& lost);
    void _OnJsonMsg(const std::shared_ptr<JsonTcpManager>& manager, std::unique_ptr<JsonMsg> msg);
    void _OnBinPacketReceived();
    // Joins the named pipe (as receiver and subscriber when it takes packets) and keeps it in the slot.
    void _BindPipe(std::shared_ptr<PacketPipe>& slot, PacketPipeManager& pipes, const std::wstring& name,
                   bool takePackets);
    ErrInfo _CheckCanTakeBinPacket(const Packet& packet);
    ErrInfo _DoSendBinPacket(std::shared_ptr<Packet> packet, ITcpSock& sock);
    // The stream can not be read on: tell the receiver as for a socket error and disconnect.
    void _OnStreamLost(ErrInfo error);
    ErrInfo _Encode(Packet& packet);
    // True on a thread that reads this connection's socket or delivers its data: a reply can not come
    // while such a thread waits.
    bool _IsReaderThread() const;
    void _NoteEventThread() { _eventThread.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    uint64_t _Now() const;

    bool _LogOn() const { return _logOn && _log != nullptr; }
    bool _LogLevelAbove(int level) const { return _LogOn() && _log->GetLogLevel() > level; }
    void _Log(const std::wstring& text, int level) const;
    void _LogTraffic(const wchar_t* direction, const JsonMsg& msg) const;

    // Read and written only by the thread that delivers the socket's data.
    RxState _rxState = FrameStart;
    uint8_t _binType = 0;
    uint16_t _binLength = 0;
    std::unique_ptr<Packet> _pendingBinPacket;

    const std::shared_ptr<ITcpSock> _sock;
    const SockAddr _remote;
    mutable std::mutex _idMutex;
    std::wstring _id;
    std::atomic<uint32_t> _userVal{0};
    ErrorState _errorState{L""};
    const bool _outgoing;
    std::atomic<bool> _alive{true};
    std::atomic<bool> _opening{false};
    const std::weak_ptr<JsonTcpManager> _manager;

    DebugMutex<std::mutex> _requestsMutex{L"JsonTcpConnect::RequestsMutex"};
    std::map<uint32_t, std::shared_ptr<JsonTcpRequest>> _requests;

    JsonMsgStreamParser _parser;
    INetworkEncoder* const _encoder;

    mutable std::mutex _keepAliveMutex;
    JsonTcpKeepAliveSettings _keepAlive;
    std::atomic<uint64_t> _lastRecv{0};
    std::atomic<uint64_t> _lastSend{0};

    mutable std::mutex _filterMutex;
    std::shared_ptr<const PreprocessingFilter> _filter;

    std::atomic<bool> _sendBinEnabled{true};
    std::atomic<bool> _recvBinEnabled{true};
    std::atomic<bool> _drainMode{false};
    // Guards the two pipe references only; pipes are called outside it.
    mutable std::mutex _pipesMutex;
    std::shared_ptr<PacketPipe> _sendPipe;
    std::shared_ptr<PacketPipe> _recvPipe;

    // The threads seen in socket callbacks: the reactor's, and the one that delivers data when that
    // differs (post-processing).
    std::atomic<std::thread::id> _eventThread{};
    std::atomic<std::thread::id> _dataThread{};

    // Copied from the manager at creation.
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _logOn = false;
    JsonTcpClock _clock;
    uint64_t _replyTimeoutMs = 10000;
};

}  // namespace Network
