// src/net/net_manager_tcp.cpp
// The reactor's makers of stream sockets.
#include "common/err_info.h"
#include "net/net_manager.h"

namespace Network {

namespace {

template <class Interface> std::shared_ptr<Interface> NotAvailable(const char* method)
{
    ErrInfo err(method, __FILE__, __LINE__);
    err.StrError(L"NetManager: TCP sockets are not available in this build");
    return nullptr;
}

}  // namespace

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock()
{
    return NotAvailable<ITcpSock>("CreateTcpSock");
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSecureSock()
{
    return NotAvailable<ITcpSock>("CreateTcpSecureSock");
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock()
{
    return NotAvailable<ITcpListenSock>("CreateTcpListenSock");
}

}  // namespace Network
