// src/net/net_manager_multi.cpp
#include "net/net_manager_multi.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "net/net_manager.h"

#include <limits>

namespace Network {

// Spreads sockets over a pool of NetManager reactors, each with its own service thread, behind one
// object that starts, stops and totals them together. Construction builds the members stopped,
// links each to the pool and then starts them if asked. A request for a socket passes through
// _SelectSlave, which compares the members' load factors, and the chosen member makes and serves
// the socket from then on. Requests for several sockets choose once, so the whole batch lives on
// one reactor. The factory returns a plain pointer from new, which the caller must delete.
INetManagerMulti* NetFactory::CreateNetManagerMulti(const wchar_t* name, bool start, unsigned threads,
                                                    bool asyncPostProcessing)
{
    return new NetManagerMulti(name, start, threads, asyncPostProcessing);
}

NetManagerMulti::NetManagerMulti(const wchar_t* name, bool start, unsigned threads, bool asyncPostProcessing)
    : _log(Environment()->DebugLog()), _name(name ? name : L"")
{
    // Without a log the && chain ends at the null check, so _logOn is false and the log is not
    // touched.
    _logOn = _log && _log->GetLogLevel() > 3 && _log->IsLogEnabled(L"NetManager");
    if (_log) {
        _log->LogRecord(wstring_format(L"NetManagerMulti \"%ls\" created; logging is %ls", _name,
                                       _logOn ? L"ON" : L"OFF"),
                        0);
    }
    _Setup(start, threads, asyncPostProcessing);
}

NetManagerMulti::~NetManagerMulti()
{
    // _Cleanup calls Stop as well; that second call returns at once because _started is already
    // false.
    Stop();
    _Cleanup();
    if (_log) {
        _log->LogRecord(wstring_format(L"NetManagerMulti \"%ls\" destroyed", _name), 0);
    }
}

void NetManagerMulti::_Setup(bool start, unsigned threads, bool asyncPostProcessing)
{
    // A pool has at least two members: threads of 0 or 1 gives 2, while 4 stays 4.
    const unsigned count = threads < 2 ? 2 : threads;
    for (unsigned i = 0; i < count; ++i) {
        const std::wstring memberName = _name + L":" + std::to_wstring(i);
        // Members are made with start false because the parent pointer set next is a plain field;
        // setting it before any reactor thread exists keeps that thread from racing with the
        // write.
        auto member = std::make_shared<NetManager>(memberName.c_str(), false, asyncPostProcessing);
        member->SetParentMultiManager(this);
        _members.push_back(std::move(member));
    }
    if (start) {
        Start();
    }
}

void NetManagerMulti::_Cleanup()
{
    Stop();
    _members.clear();
}

bool NetManagerMulti::Start()
{
    if (_started) {
        return true;
    }
    for (const auto& member : _members) {
        member->Start();
    }
    _started = true;
    return true;
}

void NetManagerMulti::Stop()
{
    // Makes repeated calls harmless. As each member's Stop joins its threads, this must not be
    // called from a thread of any member, such as a socket callback.
    if (!_started) {
        return;
    }
    for (const auto& member : _members) {
        member->Stop();
    }
    _started = false;
}

size_t NetManagerMulti::GetNumSockets()
{
    size_t sum = 0;
    for (const auto& member : _members) {
        sum += member->GetNumSockets();
    }
    return sum;
}

uint64_t NetManagerMulti::GetLoadFactor()
{
    // Members are asked one after another while they may be running, so the sum is an
    // approximation and not a snapshot of one moment.
    uint64_t sum = 0;
    for (const auto& member : _members) {
        sum += member->GetLoadFactor();
    }
    return sum;
}

std::shared_ptr<INetManagerImpl> NetManagerMulti::_SelectSlave()
{
    std::shared_ptr<INetManagerImpl> choice;
    // Starting from the largest value lets any smaller load win the first comparison. The strict <
    // keeps the earliest member on a tie: loads 7, 3, 3 choose index 1. An empty pool gives null.
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (const auto& member : _members) {
        if (!member) {
            continue;
        }
        const uint64_t load = member->GetLoadFactor();
        if (load < best) {
            best = load;
            choice = member;
        }
    }
    return choice;
}

INetManager* NetManagerMulti::GetLeastLoadedNetManager()
{
    // The raw pointer carries no ownership: it stays valid only while _members holds the reactor,
    // so it must not outlive the pool.
    return _SelectSlave().get();
}

std::shared_ptr<IUdpSock> NetManagerMulti::CreateUdpSock()
{
    const auto member = _SelectSlave();
    return member ? member->CreateUdpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSock()
{
    const auto member = _SelectSlave();
    return member ? member->CreateTcpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSecureSock()
{
    const auto member = _SelectSlave();
    return member ? member->CreateTcpSecureSock() : nullptr;
}

std::shared_ptr<ITcpListenSock> NetManagerMulti::CreateTcpListenSock()
{
    const auto member = _SelectSlave();
    return member ? member->CreateTcpListenSock() : nullptr;
}

namespace {

// The first socket through the pool picks the member; the rest go to the same member.
template <class Sock>
std::vector<std::shared_ptr<Sock>> CreateSeveral(size_t count, const std::shared_ptr<INetManagerImpl>& member,
                                                 std::shared_ptr<Sock> (INetManager::*create)())
{
    std::vector<std::shared_ptr<Sock>> list;
    if (count == 0) {
        return list;
    }
    if (!member) {
        // A missing member yields a list of one null pointer, so callers must check the elements
        // and not just the size; only a count of 0 gives an empty list.
        list.emplace_back();
        return list;
    }
    list.push_back((member.get()->*create)());
    // A failed first creation ends the batch with that single null entry. Later results are added
    // unchecked.
    if (!list.front()) {
        return list;
    }
    for (size_t i = 1; i < count; ++i) {
        list.push_back((member.get()->*create)());
    }
    return list;
}

}  // namespace

std::vector<std::shared_ptr<IUdpSock>> NetManagerMulti::CreateUdpSocks(size_t count)
{
    // The choice is skipped for a count of 0, which saves querying every member's load. The
    // pointer to the INetManager method still dispatches virtually, so the member's own override
    // runs.
    return CreateSeveral<IUdpSock>(count, count ? _SelectSlave() : nullptr, &INetManager::CreateUdpSock);
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSocks(size_t count)
{
    return CreateSeveral<ITcpSock>(count, count ? _SelectSlave() : nullptr, &INetManager::CreateTcpSock);
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSecureSocks(size_t count)
{
    return CreateSeveral<ITcpSock>(count, count ? _SelectSlave() : nullptr,
                                   &INetManager::CreateTcpSecureSock);
}

std::vector<std::shared_ptr<ITcpListenSock>> NetManagerMulti::CreateTcpListenSocks(size_t count)
{
    return CreateSeveral<ITcpListenSock>(count, count ? _SelectSlave() : nullptr,
                                         &INetManager::CreateTcpListenSock);
}

}  // namespace Network
