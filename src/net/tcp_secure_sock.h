#pragma once

#include "net/openssl_session.h"
#include "net/tcp_sock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Network {

class ISSLSession
{
public:
    virtual bool HandshakeStart(const std::wstring& peer) = 0;
    virtual void Cleanup() = 0;

protected:
    ~ISSLSession() = default;
};

// A TCP socket that carries TLS through its OpenSSL session. Outgoing sockets are TLS clients, accepted
// ones TLS servers. The owner hears of the connection only once the handshake has completed (3 s at
// most). Owner threads only queue plaintext in a ring; the reactor thread encrypts, writes and decrypts.
class TcpSecureSock : public TcpSock, public ISSLSession
{
public:
    static constexpr size_t kRingSize = 1000;
    static constexpr unsigned kHandshakeTimeoutMs = 3000;

    // Handshake step results of DoHandshake.
    static constexpr int kHandshakeDone = 0;
    static constexpr int kHandshakeGoesOn = 1;
    static constexpr int kHandshakeFailed = 2;

    // Accepted connection, server role.
    TcpSecureSock(INetManagerImpl& reactor, int handle, const TcpSockInfo& info);
    // Outgoing connection, client role.
    explicit TcpSecureSock(INetManagerImpl& reactor);
    ~TcpSecureSock() override;

    bool IsServer() const;
    unsigned GetType() const override;

    void Close() override;
    ErrInfo Send(const void* data, size_t size) override;
    ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    ConnectState GetConnectState() const override;
    size_t GetQueueSize() const override;
    bool IsReadyToSend() const override;
    void OnTimerEvent() override;

    ErrInfo OnTcpConnectCompleted() override;
    ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet) override;
    ErrInfo PreprocessOutboundData() override;
    bool OnAcceptEvent() override;

    bool HandshakeStart(const std::wstring& peer) override;
    void Cleanup() override;

    ErrInfo ProcessInboundData(char* data, size_t size);
    bool IsReadyToProtect() const;
    int DoHandshake();
    bool OnHandshakeComplete();
    bool DoProtectAndWrite(char* data, size_t size, size_t& written);

    // A host name the server's certificate must carry (client role); without it the certificate must
    // carry the IP address connected to. Set before Open.
    void SetExpectedPeerName(const std::wstring& name);
    const OpenSSLSessionImpl& Session() const { return _session; }

private:
    void Construct();
    // Moves what OpenSSL wrote into the BioOut buffer onto the TCP send queue. False when a send failed;
    // retry tells whether the buffer ended empty (its retry flag set).
    bool FlushBioOut(bool& retry, ErrInfo* failure);
    // Reports a fatal TLS failure to the owner and closes: a gap in the stream would corrupt it.
    void FailAndClose(const std::wstring& text);
    // Waits for free ring slots; false when the socket closed meanwhile.
    bool WaitForRoom(std::unique_lock<std::mutex>& lock, size_t wanted, uint64_t closeCount);

    // Holds the send group of the socket for one send.
    class SendGroup
    {
    public:
        explicit SendGroup(TcpSecureSock& sock);
        ~SendGroup();
        SendGroup(const SendGroup&) = delete;
        SendGroup& operator=(const SendGroup&) = delete;

    private:
        TcpSecureSock& _sock;
        bool _locked = false;
    };
    ErrInfo CheckSendable() const;

    std::vector<std::shared_ptr<Packet>> _decrypted;
    std::vector<std::shared_ptr<Packet>> _ring;
    size_t _ringHead = 0;
    size_t _ringCount = 0;
    // Counts closes, so that a waiting sender sees a close even when the socket is opened again.
    uint64_t _closeCount = 0;
    mutable std::mutex _ringMutex;
    // Held by a send for all of its group of packets, so that no other sender's packets land in between.
    std::mutex _sendGroupMutex;
    std::atomic<std::thread::id> _sendGroupHolder{};
    std::condition_variable _ringRoom;
    // OpenSSL's reason for the last failed handshake (the certificate check's, when that refused).
    std::wstring _handshakeFailure;
    OpenSSLSessionImpl _session;
};

}  // namespace Network
