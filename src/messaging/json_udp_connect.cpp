// src/messaging/json_udp_connect.cpp
#include "messaging/json_udp_connect.h"

#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/threads/concurrent_queue.h"
#include "common/threads/win32_event.h"
#include "common/time/clock.h"
#include "messaging/json_msg_builtin.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Network {

// Gives JSON messages acknowledged, ordered delivery over UDP by sending one unit at a time and
// waiting for its ack. Send splits a large attachment into segments and queues them; the worker
// thread puts one unit in flight, repeats it on timeout, fails it after the allowed attempts, and
// also makes the delivery and message calls to the user. The reactor's thread acknowledges what
// arrives, matches acks against the unit in flight under _flightMutex and joins segments, passing
// results to the worker through queues and an event. Init sets the options, Start runs the worker,
// and Stop joins it before stopping the manager.
std::wstring ConnectionStatistic::ToString() const
{
    // Counters print as the signed numbers the log readers expect.
    return wstring_format(
        L"MsgSent=%d, MsgReceived=%d, RepeatMsgSent=%d, RepeatAckSent=%d, DupMsgReceived=%d, "
        L"DupAckReceived=%d, MaxAckMs=%d",
        static_cast<int>(MsgSent), static_cast<int>(MsgReceived), static_cast<int>(RepeatMsgSent),
        static_cast<int>(RepeatAckSent), static_cast<int>(DupMsgReceived), static_cast<int>(DupAckReceived),
        static_cast<int>(MaxAckMs));
}

// The overload for plain manager settings is refused by default; the connection below implements
// the one that takes JsonUdpConnectInfo.
ErrInfo IJsonUdpConnect::Init(const JsonUdpManagerInfo&)
{
    ErrInfo err("Init", __FILE__, __LINE__);
    return err.StrError(L"Method not available");
}

// One unit of the outgoing queue: the user's message itself or one of its segments.
struct OutgoingMsg
{
    // For an unsplit message, and for the first unit of a split one, leader and message are the
    // same object. For a segment the leader is the message the user sent, which is what gets
    // reported as delivered.
    std::shared_ptr<JsonMsg> leader;
    std::shared_ptr<JsonMsg> message;
    SockAddr destination;  // unset: the manager's default send address

    bool IsValid() const { return leader != nullptr && message != nullptr; }
    void Clear()
    {
        leader.reset();
        message.reset();
    }
    // Whether the ack of this unit completes the leader's transmission.
    bool IsLastInSequence() const
    {
        // Segment numbers start at 0, so of 3 segments it is number 2 that completes the message.
        if (const auto* segment = dynamic_cast<const JsonMsgAtt*>(message.get())) {
            return segment->GetSegNumber() + 1 == segment->GetSegCount();
        }
        // A leader unit is complete by itself when it has no attachment or still carries it. A
        // size above 0 with empty data means Enqueue moved the data into segments that follow.
        return leader->GetAttachmentSize() == 0 || !leader->GetAttachment().empty();
    }
};

// A received message for the user.
struct InternalMsg
{
    std::shared_ptr<JsonMsg> message;
    SockAddr from;
};

namespace {

// Indexes into _counters; CounterCount must stay last, as it sizes the array.
enum Counter : size_t
{
    MsgSent,
    MsgReceived,
    RepeatMsgSent,
    RepeatAckSent,
    DupMsgReceived,
    DupAckReceived,
    MaxAckMs,
    PingSent,
    PingReceived,
    PingAcked,
    CounterCount
};

// Wall-clock time, used just for the ping period; ack timeouts use HRT_GetNs100 instead.
int64_t SystemMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class JsonUdpConnect;

// The connection's receiver for its manager. The manager reports from the worker and the reactor while
// the connection may be in its destructor, so it calls in here rather than the connection's own virtuals.
class ManagerEvents : public IJsonUdpReceiver
{
public:
    explicit ManagerEvents(JsonUdpConnect& owner) : _owner(owner) {}
    void OnMsgDelivered(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnMsgReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override;
    void OnError(IJsonUdpManager*, ErrInfo error) override;

private:
    JsonUdpConnect& _owner;
};

class JsonUdpConnect : public IJsonUdpConnect,
                       public IJsonUdpReceiver,
                       public std::enable_shared_from_this<JsonUdpConnect>
{
public:
    static std::shared_ptr<JsonUdpConnect> Create(const ComponentInfo& info, INetManager& reactor);
    ~JsonUdpConnect() override;
    JsonUdpConnect(const JsonUdpConnect&) = delete;
    JsonUdpConnect& operator=(const JsonUdpConnect&) = delete;

    // IJsonUdpConnect
    using IJsonUdpConnect::Init;
    ErrInfo Init(const JsonUdpConnectInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started.load(); }
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetHostAddr() const override { return _manager->GetHostAddr(); }
    SockAddr GetDefaultSendAddr() const override { return _manager->GetDefaultSendAddr(); }
    // Goes straight to the manager: no queue, no wait for an ack, no repeat and no splitting.
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;
    ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;
    ConnectionStatistic Statistics() const override;

    // IJsonUdpReceiver: the manager's reports.
    void OnMsgDelivered(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnMsgReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg,
                       const SockAddr& from) override;
    void OnError(IJsonUdpManager* manager, ErrInfo error) override;

    void ReceiveFromManager(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from);
    void SetError(ErrInfo& error);

protected:
    JsonUdpConnect(const ComponentInfo& info, INetManager& reactor);

private:
    void Process();
    // Takes the next unit, repeats the one in flight or fails it.
    void TransmitStep(uint32_t& transmissions);
    void DropSegmentsOf(uint32_t leaderId);
    void PingIfNeeded();
    void HandleIncomingMessage(std::shared_ptr<JsonMsg> msg, const SockAddr& from);
    void SetError(const std::exception& e);
    void Enqueue(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to);
    JsonUdpManagerInfo ManagerInfo(const JsonUdpManagerInfo& info);

    JsonUdpConnectInfo _Settings() const;
    void _Count(Counter counter) { _counters[counter].fetch_add(1, std::memory_order_relaxed); }
    void _Wake() { neosmart::SetEvent(_wake); }

    // Declared before _manager, so it exists before the manager is told of it and is destroyed
    // after the connection's hold on the manager is gone.
    ManagerEvents _managerEvents{*this};
    std::shared_ptr<IJsonUdpManager> _manager;

    mutable std::mutex _settingsMutex;
    JsonUdpConnectInfo _settings;

    // Each changed by one thread; read by Statistics without a lock.
    std::array<std::atomic<uint32_t>, CounterCount> _counters{};

    // Filled by Send and by pings, emptied by the worker. Units of one message stand next to each
    // other, which DropSegmentsOf relies on.
    ConcurrentQueue<OutgoingMsg> _outgoing;
    // Complete messages on their way from the reactor's thread to the worker, which calls the
    // user.
    ConcurrentQueue<InternalMsg> _received;
    // Leaders whose last unit has been acknowledged, waiting for the worker to report them.
    ConcurrentQueue<std::shared_ptr<JsonMsg>> _delivered;

    // The worker's timeout check and the reactor's ack matching meet here, so that an ack and a repeat or
    // failure of the same unit never interleave. No socket is called under it.
    std::mutex _flightMutex;
    // Valid while a unit awaits its ack, and the next one is not taken until then. Stop and Start
    // leave it in place, so an unacknowledged unit carries over.
    OutgoingMsg _inFlight;
    // One millisecond is 10000 of these units.
    int64_t _lastTransmission = 0;  // HRT_GetNs100 units
    // Time of the last message received or ping queued; ordinary sends do not move it.
    int64_t _lastActivityMs = 0;    // system clock

    // Receiving state: touched by the reactor thread only.
    std::shared_ptr<JsonMsg> _lastAccepted;
    SockAddr _lastAcceptedFrom;
    // A message whose attachment is still arriving. Its attachment buffer already has the full
    // size, while GetAttachmentSize counts the bytes filled so far.
    std::shared_ptr<JsonMsg> _openLeader;
    SockAddr _openLeaderFrom;
    // Number the next segment must have.
    uint32_t _nextSegment = 0;

    // Resets itself when a wait ends, and several sets before a wait count as one. That is why the
    // worker sets it again after handling one queued item.
    neosmart::neosmart_event_t _wake;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _started{false};
    std::thread _worker;
};

std::shared_ptr<JsonUdpConnect> JsonUdpConnect::Create(const ComponentInfo& info, INetManager& reactor)
{
    // The constructor is protected, so make_shared cannot reach it directly; the local derived
    // type can.
    struct make_shared_enabler : JsonUdpConnect
    {
        make_shared_enabler(const ComponentInfo& info, INetManager& reactor) : JsonUdpConnect(info, reactor)
        {}
    };
    return std::make_shared<make_shared_enabler>(info, reactor);
}

JsonUdpConnect::JsonUdpConnect(const ComponentInfo& info, INetManager& reactor)
    : _manager(JsonUdpFactory::CreateJsonUdpManager(info, reactor)),
      _wake(neosmart::CreateEvent(false, false))
{
    // The manager reports to the connection even before the first Init.
    _manager->Init(ManagerInfo(_settings));
}

JsonUdpManagerInfo JsonUdpConnect::ManagerInfo(const JsonUdpManagerInfo& info)
{
    JsonUdpManagerInfo managerInfo = info;
    // Whatever receiver the settings name is replaced, so the manager's reports pass through the
    // connection first. The user's own receiver stays in _settings.
    managerInfo.Receiver = &_managerEvents;
    return managerInfo;
}

JsonUdpConnect::~JsonUdpConnect()
{
    // The worker has to be joined before the event it waits on is destroyed.
    Stop();
    neosmart::DestroyEvent(_wake);
}

JsonUdpConnectInfo JsonUdpConnect::_Settings() const
{
    std::lock_guard lock(_settingsMutex);
    return _settings;
}

ErrInfo JsonUdpConnect::Init(const JsonUdpConnectInfo& info)
{
    ErrInfo err("Init", __FILE__, __LINE__);
    // Segments are counted by dividing by it.
    if (info.SegmentSize == 0) {
        // Refused before anything is changed, so a running connection goes on with its old
        // settings.
        return err.StrError(L"JsonUdpConnect: SegmentSize must be at least 1");
    }
    if (_started.load()) {
        // A running connection is stopped and not started again; the caller has to call Start
        // after Init.
        Stop();
    }
    {
        std::lock_guard lock(_settingsMutex);
        _settings = info;
    }
    return _manager->Init(ManagerInfo(info));
}

ErrInfo JsonUdpConnect::Start()
{
    if (_started.load()) {
        Stop();
    }
    // Statistics count from the latest start. The queues are not emptied, so messages queued
    // earlier are sent by the new run.
    for (auto& counter : _counters) {
        counter.store(0, std::memory_order_relaxed);
    }
    ErrInfo started = _manager->Start();
    if (!started.IsOk()) {
        // The worker does not exist yet at this point, so this only stops the manager.
        Stop();
        return started;
    }
    // Must be cleared before the thread is made: left over from the last Stop, it would end the
    // worker at once.
    _stop.store(false);
    _worker = std::thread([this] {
        pthread_setname_np(pthread_self(), "JsonUdpConnect");
        Process();
    });
    _started.store(true);
    return ErrInfo("Start", __FILE__, __LINE__);
}

// Must not be called on the worker, that is from OnMsgDelivered or OnMsgReceived, because a thread
// cannot join itself. Init and Start on a running connection come through here too.
void JsonUdpConnect::Stop()
{
    // The worker ends first, so that it does not report the stopped manager's "Bad socket".
    if (_started.load()) {
        _stop.store(true);
        // Without this the worker would notice the stop only when its wait runs out.
        _Wake();
        if (_worker.joinable()) {
            _worker.join();
        }
        _started.store(false);
    }
    _manager->Stop();
}

ErrInfo JsonUdpConnect::SetDefaultSendAddr(const SockAddr& addr)
{
    {
        std::lock_guard lock(_settingsMutex);
        // Kept here as well as in the manager: PingIfNeeded reads this copy to see whether there
        // is anyone to ping.
        _settings.DefaultSendAddr = addr;
    }
    return _manager->SetDefaultSendAddr(addr);
}

ErrInfo JsonUdpConnect::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to)
{
    return _manager->SendDirect(msg, to);
}

ConnectionStatistic JsonUdpConnect::Statistics() const
{
    const auto get = [this](Counter counter) { return _counters[counter].load(std::memory_order_relaxed); };
    ConnectionStatistic s;
    s.MsgSent = get(MsgSent);
    s.MsgReceived = get(MsgReceived);
    s.RepeatMsgSent = get(RepeatMsgSent);
    s.RepeatAckSent = get(RepeatAckSent);
    s.DupMsgReceived = get(DupMsgReceived);
    s.DupAckReceived = get(DupAckReceived);
    s.MaxAckMs = get(MaxAckMs);
    s.PingSent = get(PingSent);
    s.PingReceived = get(PingReceived);
    s.PingAcked = get(PingAcked);
    return s;
}

// Success means only that the message was accepted for sending. A missing ack is reported later
// through the receiver's OnError, and delivery through OnMsgDelivered.
ErrInfo JsonUdpConnect::Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to)
{
    Enqueue(msg, to);
    return ErrInfo("Send", __FILE__, __LINE__);
}

void JsonUdpConnect::Enqueue(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to)
{
    if (!msg) {
        return;
    }
    JsonMsg::Attachment& attachment = msg->GetAttachment();
    const size_t length = attachment.size();
    // The full length is recorded before the data may be taken away, so the leader still announces
    // how much will follow.
    msg->SetAttachmentSize(length);
    const size_t segmentSize = _Settings().SegmentSize;
    if (length <= segmentSize) {
        // An attachment of exactly SegmentSize bytes still travels inside its message.
        _outgoing.PushBack(OutgoingMsg{msg, msg, to});
    } else {
        // Rounds up: 2500 bytes at 1000 per segment give 3499 / 1000 = 3 segments, so 4 units with
        // the leader.
        const auto count = static_cast<uint32_t>((length + segmentSize - 1) / segmentSize);
        std::vector<OutgoingMsg> units;
        units.reserve(count + 1);
        units.push_back(OutgoingMsg{msg, msg, to});
        size_t offset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            auto segment = std::make_shared<JsonMsgAtt>();
            segment->SetLeaderId(msg->GetMsgId());
            segment->SetSegCount(count);
            segment->SetSegNumber(i);
            // In the example above the offsets are 0, 1000 and 2000, and the last piece is
            // min(1000, 500) = 500 bytes.
            const size_t piece = std::min(segmentSize, length - offset);
            segment->SetAttachment(
                JsonMsg::Attachment(attachment.begin() + static_cast<ptrdiff_t>(offset),
                                    attachment.begin() + static_cast<ptrdiff_t>(offset + piece)));
            offset += piece;
            units.push_back(OutgoingMsg{msg, std::move(segment), to});
        }
        // Swapping with an empty buffer also frees the memory, which clear() need not do. It
        // happens before the units are queued, since the worker may send the leader at once and
        // IsLastInSequence reads the empty attachment as "segments follow". The caller's message
        // loses its data here.
        JsonMsg::Attachment().swap(attachment);
        // Under one hold of the queue's lock, so that no other unit comes between the pieces.
        _outgoing.PushBack(units.begin(), units.end());
    }
    _Wake();
}

void JsonUdpConnect::Process()
{
    {
        std::lock_guard lock(_flightMutex);
        // The ping period counts from the start of the run, not from activity before it.
        _lastActivityMs = SystemMs();
    }
    // Transmissions of the unit in flight during this run.
    uint32_t transmissions = 0;
    while (!_stop.load()) {
        const JsonUdpConnectInfo settings = _Settings();
        bool awaitingAck;
        {
            std::lock_guard lock(_flightMutex);
            awaitingAck = settings.AckTimeoutMs > 0 && _inFlight.IsValid();
        }
        // An ack timeout is noticed by polling, so the wait is 1 ms while one can expire.
        // Otherwise 100 ms is enough, as new work sets the event and only pings depend on the
        // clock.
        neosmart::WaitForEvent(_wake, awaitingAck ? 1 : 100);
        if (_stop.load()) {
            break;
        }
        // Catches both the failure thrown by TransmitStep and exceptions from the user's
        // callbacks. The rest of that round is skipped, but the worker lives on and the queues
        // keep their items.
        try {
            TransmitStep(transmissions);

            std::shared_ptr<JsonMsg> leader;
            // One item is taken per round, so that a long queue of reports does not delay sending;
            // the wake below brings the next round without a wait.
            if (_delivered.TryPopFront(leader)) {
                if (settings.Receiver != nullptr) {
                    settings.Receiver->OnMsgDelivered(this, leader);
                }
                _Wake();
            }
            InternalMsg received;
            if (_received.TryPopFront(received)) {
                if (settings.Receiver != nullptr) {
                    settings.Receiver->OnMsgReceived(this, received.message, received.from);
                }
                _Wake();
            }
            PingIfNeeded();
        } catch (const std::exception& e) {
            SetError(e);
        }
    }
}

// Decides under _flightMutex what to do and acts after releasing it. The count of transmissions
// belongs to the worker alone, so it needs no lock.
void JsonUdpConnect::TransmitStep(uint32_t& transmissions)
{
    const JsonUdpConnectInfo settings = _Settings();
    std::shared_ptr<JsonMsg> toSend;
    SockAddr destination;
    OutgoingMsg failed;
    {
        std::lock_guard lock(_flightMutex);
        if (_inFlight.IsValid()) {
            // With no ack timeout nothing is repeated or failed: the unit stays in flight until
            // its ack comes, and the units behind it wait.
            if (settings.AckTimeoutMs <= 0) {
                return;
            }
            const int64_t now = HRT_GetNs100();
            // A timeout of 200 ms is 2,000,000 units, and the repeat goes out once more than that
            // has passed since the latest transmission.
            if (now - _lastTransmission <= settings.AckTimeoutMs * 10000) {
                return;
            }
            // A unit still in flight after a restart counts from 0 again; 0 attempts never fail.
            if (settings.SendAttempts != 0 && transmissions >= settings.SendAttempts) {
                // With SendAttempts at 3 the first sending counts as 1 and two timeouts repeat it,
                // making 3; the third timeout ends up here.
                failed = _inFlight;
                _inFlight.Clear();
            } else {
                ++transmissions;
                _lastTransmission = now;
                _Count(RepeatMsgSent);
                toSend = _inFlight.message;
                destination = _inFlight.destination;
            }
        } else {
            OutgoingMsg unit;
            if (!_outgoing.TryPopFront(unit) || !unit.IsValid()) {
                return;
            }
            // Marked as in flight, with its time set, before it is sent: the ack can arrive while
            // SendDirect is still running and must find the unit here.
            _inFlight = unit;
            _lastTransmission = HRT_GetNs100();
            transmissions = 1;
            toSend = unit.message;
            destination = unit.destination;
        }
    }
    if (failed.IsValid()) {
        const auto* segment = dynamic_cast<const JsonMsgAtt*>(failed.message.get());
        // The rest of the message is useless to the peer once one unit is lost. A failed leader is
        // named by its own id, a failed segment by its leader's.
        DropSegmentsOf(segment != nullptr ? segment->GetLeaderId() : failed.message->GetMsgId());
        // Caught in Process, which passes the text to the receiver's OnError.
        throw ErrException(std::string("Protocol error. No ack received"));
    }
    // Outside the lock: the reactor holds the socket's lock while it matches acks under ours.
    ErrInfo sent = _manager->SendDirect(toSend, destination);
    // A send error is reported but does not end the attempt: the unit stays in flight and the ack
    // timeout decides on a repeat.
    if (!sent.IsOk()) {
        SetError(sent);
    }
}

// Removes units from the front up to the first one of another message. If message 7 fails with two
// segments left and message 8 behind them, both segments go and 8 is put back.
void JsonUdpConnect::DropSegmentsOf(uint32_t leaderId)
{
    // Only this thread takes units, so what it puts back stays at the front.
    OutgoingMsg unit;
    while (_outgoing.TryPopFront(unit)) {
        const auto* segment = dynamic_cast<const JsonMsgAtt*>(unit.message.get());
        if (segment == nullptr || segment->GetLeaderId() != leaderId) {
            _outgoing.PushFront(std::move(unit));
            return;
        }
    }
}

void JsonUdpConnect::PingIfNeeded()
{
    const JsonUdpConnectInfo settings = _Settings();
    // Pings go only to the default address, so without one there is nothing to do.
    if (!settings.PingEnabled || !settings.DefaultSendAddr.IsSet()) {
        return;
    }
    {
        std::lock_guard lock(_flightMutex);
        const int64_t now = SystemMs();
        if (now - _lastActivityMs < static_cast<int64_t>(settings.PingPeriodMs)) {
            return;
        }
        // Set before an answer is known, so an unanswered ping is followed by the next one a full
        // period later rather than in the next round.
        _lastActivityMs = now;
    }
    // A ping is queued like a user's message, so it is acknowledged, repeated and failed by the
    // same rules; a peer that is gone thus shows up as an error. The unset address selects the
    // manager's default.
    Enqueue(std::make_shared<JsonMsgPing>(), SockAddr());
    _Count(PingSent);
}

void JsonUdpConnect::OnMsgReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg,
                                   const SockAddr& from)
{
    ReceiveFromManager(msg, from);
}

void ManagerEvents::OnMsgReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from)
{
    _owner.ReceiveFromManager(msg, from);
}

void ManagerEvents::OnError(IJsonUdpManager*, ErrInfo error)
{
    _owner.SetError(error);
}

// Order matters here: acks are consumed first and never acknowledged themselves, or two peers
// would answer each other without end. Everything else is acknowledged, then checked for being a
// repeat, then handled.
void JsonUdpConnect::ReceiveFromManager(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from)
{
    if (!msg) {
        return;
    }
    {
        std::lock_guard lock(_flightMutex);
        _lastActivityMs = SystemMs();
    }
    if (const auto* ack = dynamic_cast<const JsonMsgAck*>(msg.get())) {
        // Any address may acknowledge: a device can answer from another address of its own.
        bool matched = false;
        {
            std::lock_guard lock(_flightMutex);
            // Compares with the unit in flight, so each segment needs an ack of its own. A second
            // ack for a unit already cleared matches nothing and is counted as a duplicate.
            if (_inFlight.IsValid() && ack->GetAckMsgId() == _inFlight.message->GetMsgId()) {
                matched = true;
                // Counted before the worker can report the delivery.
                _Count(MsgSent);
                if (_inFlight.IsLastInSequence()) {
                    // Only the ack of the last unit reports the message, so the user hears of a
                    // split message once.
                    _delivered.PushBack(_inFlight.leader);
                }
                if (dynamic_cast<const JsonMsgPing*>(_inFlight.leader.get()) != nullptr) {
                    _Count(PingAcked);
                }
                _inFlight.Clear();
                // Measured from the latest transmission, so for a repeated unit the time spent on
                // earlier attempts is not included.
                const auto ms = static_cast<uint64_t>(HRT_GetNs100() - _lastTransmission) / 10000;
                auto& max = _counters[MaxAckMs];
                if (ms > max.load(std::memory_order_relaxed)) {
                    max.store(static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)),
                              std::memory_order_relaxed);
                }
            }
        }
        if (!matched) {
            _Count(DupAckReceived);
        }
        // Lets the worker send the next unit now instead of at the end of its wait.
        _Wake();
        return;
    }
    // The ack goes first, so that the peer's wait depends on nothing else.
    ErrInfo acked = _manager->SendDirect(std::make_shared<JsonMsgAck>(msg->GetMsgId()), from);
    if (!acked.IsOk()) {
        SetError(acked);
    }
    // Both id and address must match, since different peers may use the same id.
    if (_lastAccepted != nullptr && _lastAccepted->GetMsgId() == msg->GetMsgId() &&
        _lastAcceptedFrom == from) {
        _Count(DupMsgReceived);
        _Count(RepeatAckSent);
    } else {
        _lastAccepted = msg;
        _lastAcceptedFrom = from;
        _Count(MsgReceived);
        HandleIncomingMessage(msg, from);
    }
    if (dynamic_cast<const JsonMsgPing*>(msg.get()) != nullptr) {
        _Count(PingReceived);
    }
    _Wake();
}

// Joins a leader and its segments into one message, or passes a whole message on. Runs after the
// ack has been sent, so what is dropped here is not asked for again.
void JsonUdpConnect::HandleIncomingMessage(std::shared_ptr<JsonMsg> msg, const SockAddr& from)
{
    auto* segment = dynamic_cast<JsonMsgAtt*>(msg.get());
    if (_openLeader != nullptr) {
        if (segment == nullptr) {
            // The partial message is lost; the new one is read as if nothing were open.
            _openLeader.reset();
        } else {
            // A segment of another message, or from another peer, is not ours to join.
            if (segment->GetLeaderId() != _openLeader->GetMsgId() || from != _openLeaderFrom) {
                // The open message stays open and can still be completed by its own segments.
                return;
            }
            const JsonMsg::Attachment& piece = segment->GetAttachment();
            JsonMsg::Attachment& whole = _openLeader->GetAttachment();
            const uint64_t filled = _openLeader->GetAttachmentSize();
            // Segments must come in order, with the size they state, and fit in what is left: with
            // 2000 of 2500 bytes filled, a piece of 600 discards the whole message. The
            // subtraction cannot wrap, because the filled count never passes the buffer size.
            if (segment->GetSegNumber() != _nextSegment || segment->GetAttachmentSize() != piece.size() ||
                whole.size() - filled < piece.size()) {
                _openLeader.reset();
                return;
            }
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for 0 bytes.
            if (!piece.empty()) {
                std::memcpy(whole.data() + filled, piece.data(), piece.size());
            }
            _openLeader->SetAttachmentSize(filled + piece.size());
            ++_nextSegment;
            if (_nextSegment < segment->GetSegCount()) {
                return;
            }
            // After the last segment the message goes to the user only if every byte was filled; a
            // shorter one is discarded by the reset below.
            if (_openLeader->GetAttachmentSize() == whole.size()) {
                _received.PushBack(InternalMsg{std::move(_openLeader), _openLeaderFrom});
            }
            _openLeader.reset();
            return;
        }
    }
    // A segment with no open leader has nothing to be joined to.
    if (segment != nullptr) {
        return;
    }
    // A buffer larger than its filled count marks a leader whose segments are still to come.
    if (!msg->GetAttachment().empty() && msg->GetAttachmentSize() < msg->GetAttachment().size()) {
        _openLeader = std::move(msg);
        _openLeaderFrom = from;
        _nextSegment = 0;
        return;
    }
    _received.PushBack(InternalMsg{std::move(msg), from});
}

void JsonUdpConnect::OnError(IJsonUdpManager*, ErrInfo error)
{
    SetError(error);
}

// Runs on whichever thread met the error, the worker or the manager's, so the user's OnError has
// to cope with both. The settings lock is released before the call, and without a receiver the
// error is dropped.
void JsonUdpConnect::SetError(ErrInfo& error)
{
    IJsonUdpReceiver* receiver = _Settings().Receiver;
    if (receiver != nullptr) {
        receiver->OnError(this, error);
    }
}

// Turns an exception caught by the worker into the error form the receiver takes.
void JsonUdpConnect::SetError(const std::exception& e)
{
    ErrInfo err("SetError", __FILE__, __LINE__);
    // Invalid UTF-8 converts byte by byte.
    err.StrError(text::UTF8_UTF16(e.what()));
    SetError(err);
}

}  // namespace

std::shared_ptr<IJsonUdpConnect> JsonUdpFactory::CreateJsonUdpConnect(const ComponentInfo& info,
                                                                      INetManager& reactor)
{
    return JsonUdpConnect::Create(info, reactor);
}

}  // namespace Network
