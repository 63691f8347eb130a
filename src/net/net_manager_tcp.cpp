// src/net/net_manager_tcp.cpp
// The reactor's makers of stream sockets.
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/tcp_secure_sock.h"
#include "net/tcp_sock.h"

namespace Network {

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock()
{
    return _CreateSock<TcpSock, ITcpSock>("CreateTcpSock", L"%ls: Create TCP socket (%08X)");
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSecureSock()
{
    return _CreateSock<TcpSecureSock, ITcpSock>("CreateTcpSecureSock",
                                                L"%ls: Create Secure TCP socket (%08X)");
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock()
{
    return _CreateSock<TcpListenSock, ITcpListenSock>("CreateTcpListenSock",
                                                      L"%ls: Create server socket (%08X)");
}

}  // namespace Network
