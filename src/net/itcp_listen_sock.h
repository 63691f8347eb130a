#pragma once

#include "common/err_info.h"
#include "net/itcp_sock.h"

#include <memory>

namespace Network {

class INetManager;
class ITcpListenSock;

// The owner of a listening socket: it is offered every accepted connection (a TLS one after its
// handshake) and answers with the object that is to receive the connection's callbacks; an empty answer
// refuses the connection.
class ITcpListenSockManager
{
public:
    virtual ~ITcpListenSockManager() = default;

    virtual std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener,
                                                    const std::shared_ptr<ITcpSock>& sock) = 0;
    virtual void OnError(ITcpListenSock* listener, const ErrInfo& error) = 0;
};

// The parameters of every accepted socket, followed by the listener's owner.
struct TcpListenSockInfo : TcpSockInfo
{
    std::weak_ptr<ITcpListenSockManager> owner;
};

class ITcpListenSock
{
public:
    virtual ~ITcpListenSock() = default;

    virtual INetManager* GetNetManager() const = 0;
    virtual ErrInfo Open(const TcpListenSockInfo& info) = 0;
    virtual void Close() = 0;
};

}  // namespace Network
