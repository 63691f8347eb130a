#pragma once

// Replays of datagram orders through a legacy RTP manager (no sockets), read as its owner hears them:
// shared by the manager's tests and the re-lock soak in bench/.

#include "net/net_manager.h"
#include "rtp/legacy/rtp_manager_impl.h"
#include "rtp/packets/rtp_header.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rtp_relock {

// What a block handed on, on one channel.
struct Block
{
    int seq = 0;  // 0 for none
    bool heard = false;
    int64_t audio = -1;  // the audio number of a replay's datagram, -1 for none
};

// One datagram handed to a receive channel. `audio` numbers the audio it carries: a copy carries its
// original's, so a block that hands it on again is a replay.
struct Arrival
{
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    int64_t audio = 0;
    size_t channel = 0;
    bool running = true;  // whether the owner runs cycles from the sync calls this one brings
    bool tick = true;     // an owner on its own clock runs one cycle after it (not after a copy)
};

// A sender's packets: count of them from seq and ts on (a 48-sample step), numbering their audio from
// audio on.
inline std::vector<Arrival> Stream(uint16_t seq, int count, uint32_t ts, uint32_t ssrc = 0, int64_t audio = 0,
                                   size_t channel = 0)
{
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i) {
        arrivals.push_back(
            {static_cast<uint16_t>(seq + i), ts + 48u * static_cast<uint32_t>(i), ssrc, audio + i, channel});
    }
    return arrivals;
}

// The stream with a second path that lags `lag` packets behind it, its copies coming in bursts: after
// every `every` packets of the stream, the copies due by then (those lag or more behind it). A stall
// followed by the reactor reading the second socket's queue in one go looks like this.
inline std::vector<Arrival> WithLaggingPath(const std::vector<Arrival>& stream, int lag, int every)
{
    std::vector<Arrival> arrivals;
    int copied = 0;
    for (int i = 0; i < static_cast<int>(stream.size()); ++i) {
        arrivals.push_back(stream[size_t(i)]);
        if ((i + 1) % every != 0) {
            continue;
        }
        for (; copied <= i - lag; ++copied) {
            arrivals.push_back(stream[size_t(copied)]);
            arrivals.back().tick = false;
        }
    }
    return arrivals;
}

// The stream with one burst of `burst` copies `lag` packets old after its packet `after`.
inline std::vector<Arrival> WithOneBurst(const std::vector<Arrival>& stream, int after, int lag, int burst)
{
    std::vector<Arrival> arrivals(stream.begin(), stream.begin() + after + 1);
    for (int i = after - lag - burst + 1; i <= after - lag; ++i) {
        arrivals.push_back(stream[size_t(i)]);
        arrivals.back().tick = false;
    }
    arrivals.insert(arrivals.end(), stream.begin() + after + 1, stream.end());
    return arrivals;
}

// The arrival's datagram: type 95, its audio number for the payload.
inline std::unique_ptr<Network::Packet> Datagram(const Arrival& a)
{
    uint8_t bytes[20] = {0x80, 95, static_cast<uint8_t>(a.seq >> 8), static_cast<uint8_t>(a.seq)};
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<uint8_t>(a.ts >> (24 - 8 * i));
        bytes[8 + i] = static_cast<uint8_t>(a.ssrc >> (24 - 8 * i));
    }
    std::memcpy(bytes + 12, &a.audio, sizeof a.audio);
    std::unique_ptr<Network::Packet> packet = Network::AllocateUdpPacket(sizeof bytes);
    std::memcpy(packet->GetDataPtr(), bytes, sizeof bytes);
    packet->SetWrittenSize(sizeof bytes);
    return packet;
}

inline Block BlockOf(const Network::Packet* packet)
{
    Block block;
    const Network::RtpHeader* header = packet ? Network::GetRtpHeader(*packet) : nullptr;
    if (header == nullptr) {
        return block;
    }
    block.seq = header->SeqNum();
    block.heard = true;
    if (packet->GetDataSize() == 20) {
        std::memcpy(&block.audio, packet->GetDataPtr() + 12, sizeof block.audio);
    }
    return block;
}

// Runs the owner's cycles from the sync calls as the network device's exchange does: none until it runs,
// then the cycles due. Keeps what each cycle handed on on each channel.
class Follower : public Network::ISyncTarget
{
public:
    Follower(Network::RtpManager& manager, size_t channels) : Follower(channels) { Attach(manager); }
    // A follower of a manager made later: it must be a target before the manager's sockets open.
    explicit Follower(size_t channels) : _blocks(channels) {}
    void Attach(Network::RtpManager& manager) { _manager = &manager; }

    void OnSync(Network::ISyncSource*, long position, int) override
    {
        if (position < 0) {
            ++locks;
            return;
        }
        if (running && !ownClock) {
            Cycles(_manager->CyclesDue());
        }
    }
    void Cycles(size_t count)
    {
        std::lock_guard lock(_mutex);
        for (size_t i = 0; i < count; ++i) {
            _manager->RecvPackets(_packets);
            for (size_t c = 0; c < _blocks.size(); ++c) {
                _blocks[c].push_back(BlockOf(_packets[c].get()));
            }
        }
    }

    std::vector<std::vector<Block>> Blocks()
    {
        std::lock_guard lock(_mutex);
        return _blocks;
    }
    size_t BlockCount()
    {
        std::lock_guard lock(_mutex);
        return _blocks.empty() ? 0 : _blocks[0].size();
    }

    std::atomic<bool> running{false};
    // Runs one cycle for each tick of its own clock (Cycles(1)) in place of the cycles due.
    bool ownClock = false;
    std::atomic<int> locks{0};  // the -1 calls: the first lock and every re-lock

private:
    Network::RtpManager* _manager = nullptr;
    // The cycles run on the reactor's thread when the packets come through sockets.
    std::mutex _mutex;
    std::vector<std::vector<Block>> _blocks;
    std::vector<std::shared_ptr<Network::Packet>> _packets;
};

struct Replayed
{
    std::vector<std::vector<Block>> blocks;  // per channel
    std::vector<size_t> arrivalOf;           // the arrival after which each block ran
    int relocks = 0;
    uint64_t late = 0;

    // The sequence numbers a channel's blocks handed on (0 for none).
    std::vector<int> Pulled(size_t channel) const
    {
        std::vector<int> pulled;
        for (const Block& b : blocks[channel]) {
            pulled.push_back(b.seq);
        }
        return pulled;
    }
    // Whether each block of a channel held a packet: tells 0 from none.
    std::vector<bool> Heard(size_t channel) const
    {
        std::vector<bool> heard;
        for (const Block& b : blocks[channel]) {
            heard.push_back(b.heard);
        }
        return heard;
    }
    // The arrival, counted from 1 after the first `skip`, after which the block handing on that audio ran;
    // 0 when none did.
    int ArrivalHandingOn(int64_t audio, size_t skip, size_t channel = 0) const
    {
        for (size_t b = 0; b < blocks[channel].size(); ++b) {
            if (blocks[channel][b].heard && blocks[channel][b].audio == audio) {
                return static_cast<int>(arrivalOf[b] - skip) + 1;
            }
        }
        return 0;
    }
};

enum class Owner
{
    SyncCalls,  // runs the cycles due from the manager's sync calls
    OwnClock,   // runs one cycle after each arrival that ticks (the sender's packet rate)
};

// Hands the arrivals straight to a manager with a ring of size and that delay, a follower its target.
inline Replayed Replay(uint32_t size, uint32_t delay, size_t channels, const std::vector<Arrival>& arrivals,
                       Owner owner = Owner::SyncCalls)
{
    Network::NetManager reactor{L"RtpReplay", false, false};
    Network::RtpManager manager({L"Replay"}, reactor);
    Follower reader(manager, channels);
    reader.ownClock = owner == Owner::OwnClock;
    manager.AddTarget(&reader);
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvQueueSize = size;
    info.RecvQueueDelay = delay;
    info.RecvChans.resize(channels);  // no address: the replay hands the packets over itself
    Replayed r;
    if (!manager.Init(info).IsOk()) {
        return r;
    }
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        reader.running = a.running;
        manager.OnRtpPacketReceived(*manager.GetRecvChan(a.channel), Datagram(a), Network::SockAddr());
        if (reader.ownClock && a.running && a.tick) {
            reader.Cycles(1);
        }
        r.arrivalOf.resize(reader.BlockCount(), i);
    }
    r.blocks = reader.Blocks();
    r.relocks = reader.locks - 1;
    r.late = manager.LatePacketsCount();
    return r;
}

// How a channel's audio came through, counted from its first block with a packet.
struct Figures
{
    int blocks = 0;
    int silent = 0;    // blocks without a packet
    int replayed = 0;  // blocks handing on audio no newer than audio handed on before them
    int lost = 0;      // audio of the arrivals, from `from` up to the newest handed on, never handed on
    int handedOn = 0;  // audio from `from` on handed on
};

inline Figures Measure(const Replayed& r, const std::vector<Arrival>& arrivals, size_t channel = 0,
                       int64_t from = 0)
{
    Figures f;
    const std::vector<Block>& blocks = r.blocks[channel];
    const auto first = std::find_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.heard; });
    int64_t newest = -1;
    std::set<int64_t> handedOn;
    for (auto b = first; b != blocks.end(); ++b) {
        ++f.blocks;
        if (!b->heard) {
            ++f.silent;
            continue;
        }
        f.replayed += b->audio <= newest;
        newest = std::max(newest, b->audio);
        handedOn.insert(b->audio);
    }
    std::set<int64_t> sent;
    for (const Arrival& a : arrivals) {
        if (a.channel == channel && a.running && a.audio >= from && a.audio <= newest) {
            sent.insert(a.audio);
        }
    }
    for (const int64_t audio : sent) {
        f.lost += handedOn.count(audio) == 0;
    }
    f.handedOn = static_cast<int>(std::distance(handedOn.lower_bound(from), handedOn.end()));
    return f;
}

}  // namespace rtp_relock
