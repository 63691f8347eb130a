// src/messaging/json_tcp_connect.h
#pragma once

#include "common/err_info.h"
#include "messaging/json_msg.h"
#include "net/itcp_sock.h"
#include "net/packet.h"
#include "net/packet_pipe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Network {

// The two keep-alive times of a connection, in milliseconds; 0 switches each off.
struct JsonTcpKeepAliveSettings
{
    // A connected peer from which nothing arrived for longer than this is disconnected by the idle pass.
    uint64_t inMsgTimeoutMs = 0;
    // A connected peer to which no message went for longer than this gets an "idle" message.
    uint64_t outMsgTimeoutMs = 0;

    bool operator==(const JsonTcpKeepAliveSettings&) const = default;
};

// What one client link to a server is made from.
struct JsonTcpConnectParams
{
    std::wstring localHost;  // empty: no bind
    std::wstring remoteHost;
    uint32_t remotePort = 0;
    bool secure = false;
    std::wstring recvPipeName;  // gets the link's received binary frames; empty: none
    std::wstring sendPipeName;  // its packets go out as binary frames; empty: none
};

// One end of a TCP or TLS stream carrying JSON frames (one message each: its packet form) and binary
// frames (0xFF, a type byte, a little-endian 16-bit length, the payload) in both directions. Made only
// by a JSON TCP manager. Post and Send may be called from any thread; Send waits for the reply, which
// is read on the thread that reads the socket, so it fails at once when called there.
class IJsonTcpConnect
{
public:
    using PreprocessingFilter = std::function<bool(const std::shared_ptr<JsonMsg>&)>;

    virtual ~IJsonTcpConnect() = default;

    virtual void SetId(const std::wstring& id) = 0;
    virtual std::wstring GetId() const = 0;
    // The manager's index; 0 once the manager is gone.
    virtual uint64_t GetIndex() const = 0;
    // Kept for the owner; the connection never reads it.
    virtual void SetUserVal(uint32_t value) = 0;
    virtual uint32_t GetUserVal() const = 0;
    virtual std::shared_ptr<ITcpSock> GetTcpSocket() const = 0;
    // True for a client connection, false for an accepted one.
    virtual bool IsOutgoingConnection() const = 0;
    virtual ITcpSock::ConnectState GetConnectState() const = 0;
    // Also restarts both keep-alive times.
    virtual void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) = 0;
    virtual JsonTcpKeepAliveSettings GetKeepAliveSettings() const = 0;
    // Monotonic clock readings (nanoseconds) of the last received bytes and the last message sent.
    virtual uint64_t GetLastRecvTimeStamp() const = 0;
    virtual uint64_t GetLastSendTimeStamp() const = 0;

    // One binary frame. The unique form takes the packet (the pointer is then empty) only when it sends
    // it; with the send switch off it returns OK and leaves the packet to the pipe's next receiver.
    virtual ErrInfo Post(std::unique_ptr<Packet>& packet) = 0;
    virtual ErrInfo Post(const std::shared_ptr<Packet>& packet) = 0;
    // One message, one-way.
    virtual ErrInfo Post(const JsonMsg& msg) = 0;
    // A request: waits for the message whose "ack_msg_id" is the request's "msg_id" (10 s by default).
    // An "error" reply fails with its text; reply holds the reply whenever one came.
    virtual ErrInfo Send(const JsonMsg& request, std::shared_ptr<JsonMsg>& reply) = 0;
    // Acts once: leaves the manager and closes the socket. Tells the receiver nothing.
    virtual void Disconnect() = 0;

    // A filter the owner's message path asks for every received message; true consumes the message.
    virtual void SetPreprocessingFilter(PreprocessingFilter filter) = 0;
    virtual void RemovePreprocessingFilter() = 0;
    virtual bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>&) { return false; }

    // Whether packets offered by the send pipe are taken and whether received binary frames go into the
    // receive pipe.
    virtual void SetBinPipesEnabled(bool send, bool receive) = 0;
    virtual void SetBinPipes(PacketPipeManager& pipes, const std::wstring& sendName,
                             const std::wstring& recvName)
    {
        SetSendBinPipe(pipes, sendName);
        SetRecvBinPipe(pipes, recvName);
    }
    // An empty name only unbinds.
    virtual void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
    virtual void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
    virtual void ClearBinPipes() = 0;

    // The socket's remote address as "a.b.c.d:port"; empty without a socket.
    std::wstring GetRemoteAddr() const;
};

}  // namespace Network
