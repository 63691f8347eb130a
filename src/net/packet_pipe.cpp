/*
 * Passes packets between parts of the process through named pipes and keeps the registry of those
 * pipes. A user joins through the manager, which creates the pipe on first use, and then adds
 * receivers or subscribers. Send offers a packet until one receiver takes it, while Broadcast
 * shows it to each subscriber. Leaving removes the user's entries and unregisters the pipe once no
 * user is left. The manager's lock is taken before a pipe's lock; calling the manager from a
 * delivery would reverse that order and risk deadlock.
 */
#include "net/packet_pipe.h"

#include "net/packet.h"

#include <algorithm>

namespace Network {

namespace {

constexpr size_t kReservedEntries = 10;

template <typename List> void EraseUser(List& list, uint64_t userId)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == userId; }),
               list.end());
}

}  // namespace

PacketPipe::PacketPipe(PacketPipeManager& manager, std::wstring id, uint64_t userId)
    : _manager(manager), _id(std::move(id)), _users{userId}
{
    _receivers.reserve(kReservedEntries);
    _subscribers.reserve(kReservedEntries);
}

PacketPipe::~PacketPipe() = default;

void PacketPipe::Send(std::unique_ptr<Packet> packet)
{
    std::lock_guard lock(_mutex);
    // The size is read again after every call: a receiver may be added by another user meanwhile.
    for (size_t i = 0; i < _receivers.size() && packet; ++i)
        _receivers[i].second->OnDataReceived(packet);
}

void PacketPipe::Broadcast(const std::shared_ptr<Packet>& packet)
{
    std::lock_guard lock(_mutex);
    for (size_t i = 0; i < _subscribers.size(); ++i)
        _subscribers[i].second->OnDataReceived(packet);
}

void PacketPipe::AddUser(uint64_t userId)
{
    std::lock_guard lock(_mutex);
    // Users form a set, so joining twice under one id still takes a single DelUser to leave.
    _users.insert(userId);
}

void PacketPipe::DelUser(uint64_t userId)
{
    // Waits for a running delivery to finish; afterwards the user's receivers are no longer called
    // and may be destroyed.
    std::lock_guard lock(_mutex);
    if (_users.erase(userId) == 0)
        return;
    EraseUser(_receivers, userId);
    EraseUser(_subscribers, userId);
}

void PacketPipe::AddReceiver(uint64_t userId, IPacketPipeReceiver* receiver)
{
    std::lock_guard lock(_mutex);
    // An id that has not joined, or has already left, is ignored silently.
    if (_users.count(userId) != 0)
        _receivers.emplace_back(userId, receiver);
}

void PacketPipe::AddSubscriber(uint64_t userId, IPacketPipeSubscriber* subscriber)
{
    std::lock_guard lock(_mutex);
    if (_users.count(userId) != 0)
        _subscribers.emplace_back(userId, subscriber);
}

bool PacketPipe::InUse() const
{
    std::lock_guard lock(_mutex);
    return !_users.empty();
}

void PacketPipe::Release(uint64_t userId)
{
    _manager.ReleasePipe(*this, userId);
}

PacketPipeManager::~PacketPipeManager() = default;

std::shared_ptr<PacketPipe> PacketPipeManager::GetPipe(const std::wstring& id, uint64_t userId)
{
    std::lock_guard lock(_mutex);
    auto& pipe = _pipes[id];
    if (!pipe)
        pipe = std::make_shared<PacketPipe>(*this, id, userId);
    else
        pipe->AddUser(userId);
    return pipe;
}

void PacketPipeManager::ReleasePipe(PacketPipe& pipe, uint64_t userId)
{
    // Held across the removal and the check, so GetPipe cannot add a user to a pipe that is about
    // to be unregistered.
    std::lock_guard lock(_mutex);
    pipe.DelUser(userId);
    if (pipe.InUse())
        return;
    // Only the registered pipe of that name is dropped, never a newer one that took over the name.
    auto it = _pipes.find(pipe.GetId());
    if (it != _pipes.end() && it->second.get() == &pipe)
        _pipes.erase(it);
}

}  // namespace Network
