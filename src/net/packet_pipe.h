#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Network {

class Packet;
class PacketPipeManager;

// Takes packets handed over by PacketPipe::Send: move the packet out of the reference to take it, or
// leave it for the next receiver.
class IPacketPipeReceiver
{
public:
    virtual void OnDataReceived(std::unique_ptr<Packet>& packet) = 0;

protected:
    ~IPacketPipeReceiver() = default;
};

// Gets every packet of PacketPipe::Broadcast; may keep the shared reference.
class IPacketPipeSubscriber
{
public:
    virtual void OnDataReceived(const std::shared_ptr<Packet>& packet) = 0;

protected:
    ~IPacketPipeSubscriber() = default;
};

// A named in-process channel of packets. Users join with PacketPipeManager::GetPipe and leave with
// Release before they go away. Deliveries run on the producer's thread under the pipe's lock: a
// receiver must not join, leave or send on the same pipe from inside OnDataReceived.
class PacketPipe
{
public:
    PacketPipe(PacketPipeManager& manager, std::wstring id, uint64_t userId);
    virtual ~PacketPipe();
    PacketPipe(const PacketPipe&) = delete;
    PacketPipe& operator=(const PacketPipe&) = delete;

    const std::wstring& GetId() const { return _id; }

    // Offers the packet to the receivers in joining order until one takes it; an untaken packet is freed.
    void Send(std::unique_ptr<Packet> packet);
    void Broadcast(const std::shared_ptr<Packet>& packet);

    void AddUser(uint64_t userId);
    // Removes the user and every receiver and subscriber it added.
    void DelUser(uint64_t userId);
    // Only a user of the pipe can add; the same object may be added twice.
    void AddReceiver(uint64_t userId, IPacketPipeReceiver* receiver);
    void AddSubscriber(uint64_t userId, IPacketPipeSubscriber* subscriber);

    bool InUse() const;
    void Release(uint64_t userId);

private:
    friend class PacketPipeManager;

    PacketPipeManager& _manager;
    mutable std::mutex _mutex;
    std::wstring _id;
    std::set<uint64_t> _users;
    std::vector<std::pair<uint64_t, IPacketPipeReceiver*>> _receivers;
    std::vector<std::pair<uint64_t, IPacketPipeSubscriber*>> _subscribers;
};

// The registry of the process's packet pipes, by name. A pipe stays registered while it has users.
class PacketPipeManager
{
public:
    PacketPipeManager() = default;
    virtual ~PacketPipeManager();
    PacketPipeManager(const PacketPipeManager&) = delete;
    PacketPipeManager& operator=(const PacketPipeManager&) = delete;

    std::shared_ptr<PacketPipe> GetPipe(const std::wstring& id, uint64_t userId);
    void ReleasePipe(PacketPipe& pipe, uint64_t userId);

private:
    std::mutex _mutex;
    std::map<std::wstring, std::shared_ptr<PacketPipe>> _pipes;
};

}  // namespace Network
