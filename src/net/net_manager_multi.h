// src/net/net_manager_multi.h
#pragma once

#include "net/net_manager_interfaces.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class IDebugLog;

namespace Network {

// A reactor made of several reactors, each with its own thread; every new socket goes to the member
// with the least load and is served by it.
class INetManagerMulti : public INetManager
{
public:
    // The pool keeps ownership; null when no member can be chosen.
    virtual INetManager* GetLeastLoadedNetManager() = 0;
    // n sockets of one kind, all on the member that was least loaded when the call began.
    virtual std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t count) = 0;
};

class NetManagerMulti : public INetManagerMulti
{
public:
    // At least two members, named name + ":" + index.
    NetManagerMulti(const wchar_t* name, bool start, unsigned threads, bool asyncPostProcessing);
    ~NetManagerMulti() override;
    NetManagerMulti(const NetManagerMulti&) = delete;
    NetManagerMulti& operator=(const NetManagerMulti&) = delete;

    bool Start() override;
    void Stop() override;
    bool IsStarted() override { return _started; }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogOn() const override { return _logOn; }
    size_t GetNumSockets() override;
    uint64_t GetLoadFactor() override;

    INetManager* GetLeastLoadedNetManager() override;
    std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t count) override;

    // The members in index order.
    const std::vector<std::shared_ptr<INetManagerImpl>>& GetMembers() const { return _members; }

private:
    void _Setup(bool start, unsigned threads, bool asyncPostProcessing);
    void _Cleanup();
    std::shared_ptr<INetManagerImpl> _SelectSlave();

    std::shared_ptr<IDebugLog> _log;
    bool _logOn = false;
    std::wstring _name;
    std::vector<std::shared_ptr<INetManagerImpl>> _members;
    bool _started = false;
};

namespace NetFactory {
INetManagerMulti* CreateNetManagerMulti(const wchar_t* name, bool start, unsigned threads,
                                        bool asyncPostProcessing);
}  // namespace NetFactory

}  // namespace Network
