/*
 * Carries analyzer reports from the audio cycle to the brain over a ring with one producer and one
 * consumer. A post takes a free pooled event, fills it and lets _Push publish it by advancing
 * _tail. _Run pops it and fires it in a shared_ptr whose deleter clears the busy flag that Take
 * tests. _sleeping and _signal form the wake-up handshake between the two sides. Stop joins the
 * relay thread before it discards, because both pop from the same end.
 */
#include "engine/analyzer_report_relay.h"

#include <pthread.h>

#include <utility>

namespace quillon {

namespace {

size_t RoundUpToPowerOfTwo(size_t value)
{
    size_t result = 1;
    while (result < value) {
        result <<= 1;
    }
    return result;
}

}  // namespace

template <typename E>
LinkReports::Pool<E>::Pool(size_t size)
    : events(std::make_unique<E[]>(size)), busy(std::make_unique<std::atomic<bool>[]>(size)), size(size)
{
    for (size_t i = 0; i < size; ++i) {
        busy[i].store(false, std::memory_order_relaxed);
    }
}

// Scans at most one full round from next: with size 3 and next 2 it looks at 2, 0, 1. A load and a
// separate store are enough to claim a slot, as only the posting thread sets a flag.
template <typename E> size_t LinkReports::Pool<E>::Take()
{
    for (size_t tried = 0; tried < size; ++tried) {
        const size_t index = next;
        next = next + 1 == size ? 0 : next + 1;
        // Acquire: the brain's reads of the event happen before it is written again.
        if (!busy[index].load(std::memory_order_acquire)) {
            busy[index].store(true, std::memory_order_relaxed);
            return index;
        }
    }
    return size;
}

LinkReports::LinkReports(std::shared_ptr<AnalyzerReportRelay> relay, const std::wstring& driverId,
                         size_t eventsPerKind)
    : _relay(std::move(relay)), _levels(eventsPerKind), _silences(eventsPerKind)
{
    for (size_t i = 0; i < eventsPerKind; ++i) {
        _levels.events[i].DriverId = driverId;
        _silences.events[i].DriverId = driverId;
    }
}

template <typename E, typename Fill> bool LinkReports::_Post(Pool<E>& pool, Fill&& fill)
{
    const size_t index = pool.Take();
    if (index == pool.size) {
        _relay->_CountDrop();
        return false;
    }
    fill(pool.events[index]);
    // Filling comes first, since the relay thread may read the event as soon as _tail moves.
    // shared_from_this needs this object to be held by a shared_ptr.
    if (!_relay->_Push(shared_from_this(), &pool.events[index], &pool.busy[index])) {
        pool.busy[index].store(false, std::memory_order_relaxed);
        _relay->_CountDrop();
        return false;
    }
    return true;
}

bool LinkReports::PostLevel(uint64_t channel, float level)
{
    return _Post(_levels, [&](Sync::QuillonAudioLevelChangedEvent& event) {
        event.Channel = channel;
        event.Level = level;
    });
}

bool LinkReports::PostSilence(uint64_t channel, bool silent)
{
    return _Post(_silences, [&](Sync::QuillonAudioSilenceStateChangedEvent& event) {
        event.Channel = channel;
        event.Silent = silent;
    });
}

// _mask is declared after _ring, so the size is final when it is read: capacity 1000 gives 1024
// entries and mask 1023.
AnalyzerReportRelay::AnalyzerReportRelay(Sync::IEventSender& brain, size_t capacity)
    : _brain(brain), _ring(RoundUpToPowerOfTwo(capacity == 0 ? 1 : capacity)), _mask(_ring.size() - 1)
{}

AnalyzerReportRelay::~AnalyzerReportRelay()
{
    Stop();
}

void AnalyzerReportRelay::Start()
{
    std::lock_guard lock(_control);
    if (_thread.joinable()) {
        return;
    }
    _stop.store(false, std::memory_order_seq_cst);
    _thread = std::thread([this] { _Run(); });
    pthread_setname_np(_thread.native_handle(), "MixerReports");
}

void AnalyzerReportRelay::Stop()
{
    std::lock_guard lock(_control);
    if (_thread.joinable()) {
        _stop.store(true, std::memory_order_seq_cst);
        // wait returns only when the value differs from the one it was given, so a notify without
        // this increment would not end it.
        _signal.fetch_add(1, std::memory_order_seq_cst);
        _signal.notify_one();
        _thread.join();
    }
    // _Run empties the ring before it tests _stop, so this finds only entries pushed after its
    // last pop or while no thread ran.
    _Discard();
}

bool AnalyzerReportRelay::_Push(std::shared_ptr<LinkReports> owner, Sync::Event* event,
                                std::atomic<bool>* busy)
{
    const size_t tail = _tail.load(std::memory_order_relaxed);
    // The counters are masked only for indexing, so their difference is the fill level: with mask
    // 3, tail 6 and head 2 mean full.
    if (tail - _head.load(std::memory_order_acquire) > _mask) {
        return false;
    }
    Entry& entry = _ring[tail & _mask];
    entry.owner = std::move(owner);
    entry.event = event;
    entry.busy = busy;
    // This side stores _tail and then reads _sleeping, while _Run stores _sleeping and then reads
    // _tail. Sequential consistency lets at least one side see the other's write, so no entry
    // waits behind a sleeping relay.
    _tail.store(tail + 1, std::memory_order_seq_cst);
    // Only a sleeping relay is woken: a wake is a system call.
    if (_sleeping.load(std::memory_order_seq_cst) && _sleeping.exchange(false, std::memory_order_seq_cst)) {
        _signal.fetch_add(1, std::memory_order_seq_cst);
        _signal.notify_one();
    }
    return true;
}

bool AnalyzerReportRelay::_Pop(Entry& entry)
{
    const size_t head = _head.load(std::memory_order_relaxed);
    if (head == _tail.load(std::memory_order_seq_cst)) {
        return false;
    }
    Entry& slot = _ring[head & _mask];
    entry.owner = std::move(slot.owner);
    entry.event = slot.event;
    entry.busy = slot.busy;
    _head.store(head + 1, std::memory_order_release);
    return true;
}

void AnalyzerReportRelay::_Run()
{
    Entry entry;
    for (;;) {
        while (_Pop(entry)) {
            std::atomic<bool>* busy = entry.busy;
            // The event goes back to its pool when the brain lets it go; the owner keeps the pool alive.
            std::shared_ptr<Sync::Event> event(entry.event,
                                               [owner = std::move(entry.owner), busy](Sync::Event*) mutable {
                                                   // The flag lives in the owner's pool, so it is
                                                   // cleared before the owner, possibly the last
                                                   // reference, is released.
                                                   busy->store(false, std::memory_order_release);
                                                   owner.reset();
                                               });
            _brain.FireAsyncEvent(event);
        }
        if (_stop.load(std::memory_order_seq_cst)) {
            return;
        }
        // Read before _sleeping is set: if a push raises 7 to 8 before the wait begins, wait(7)
        // returns at once.
        const uint32_t seen = _signal.load(std::memory_order_seq_cst);
        _sleeping.store(true, std::memory_order_seq_cst);
        if (_head.load(std::memory_order_relaxed) != _tail.load(std::memory_order_seq_cst) ||
            _stop.load(std::memory_order_seq_cst)) {
            _sleeping.store(false, std::memory_order_seq_cst);
            continue;
        }
        _signal.wait(seen, std::memory_order_seq_cst);
        _sleeping.store(false, std::memory_order_seq_cst);
    }
}

void AnalyzerReportRelay::_Discard()
{
    Entry entry;
    while (_Pop(entry)) {
        entry.busy->store(false, std::memory_order_release);
        entry.owner.reset();
    }
}

}  // namespace quillon
