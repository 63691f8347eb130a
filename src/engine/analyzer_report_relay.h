#pragma once

#include "core/event.h"
#include "engine/audio_level_events.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon {

class AnalyzerReportRelay;

// The level and silence events of one link's analyzer, made before the link runs. The audio cycle
// takes a free event, fills it in and queues it for the relay; the event is free again once the brain
// has dispatched and released it. Reports that find no free event or a full queue are dropped and
// counted. Reports come from one thread at a time (the mixer's cycle lock).
class LinkReports : public std::enable_shared_from_this<LinkReports>
{
public:
    LinkReports(std::shared_ptr<AnalyzerReportRelay> relay, const std::wstring& driverId,
                size_t eventsPerKind);
    LinkReports(const LinkReports&) = delete;
    LinkReports& operator=(const LinkReports&) = delete;

    // Audio thread; false when the report was dropped.
    bool PostLevel(uint64_t channel, float level);
    bool PostSilence(uint64_t channel, bool silent);

private:
    template <typename E> struct Pool
    {
        explicit Pool(size_t size);

        // The index of a free event, marked busy; size when none is free.
        size_t Take();

        std::unique_ptr<E[]> events;
        std::unique_ptr<std::atomic<bool>[]> busy;
        size_t size;
        size_t next = 0;
    };

    template <typename E, typename Fill> bool _Post(Pool<E>& pool, Fill&& fill);

    std::shared_ptr<AnalyzerReportRelay> _relay;
    Pool<Sync::QuillonAudioLevelChangedEvent> _levels;
    Pool<Sync::QuillonAudioSilenceStateChangedEvent> _silences;
};

// Hands the analyzers' pooled events from the audio cycle to the brain: a fixed queue that the cycle
// fills without locking or allocating, emptied by a thread of its own ("MixerReports") that posts each
// event with FireAsyncEvent.
class AnalyzerReportRelay : public std::enable_shared_from_this<AnalyzerReportRelay>
{
public:
    // capacity is rounded up to a power of two.
    explicit AnalyzerReportRelay(Sync::IEventSender& brain, size_t capacity = 4096);
    AnalyzerReportRelay(const AnalyzerReportRelay&) = delete;
    AnalyzerReportRelay& operator=(const AnalyzerReportRelay&) = delete;
    ~AnalyzerReportRelay();

    // Both from the control thread; Stop frees what is still queued.
    void Start();
    void Stop();

    // Reports dropped so far (no free event, full queue).
    uint64_t GetDroppedReports() const { return _dropped.load(std::memory_order_relaxed); }

private:
    friend class LinkReports;

    struct Entry
    {
        std::shared_ptr<LinkReports> owner;
        Sync::Event* event = nullptr;
        std::atomic<bool>* busy = nullptr;
    };

    // Audio thread.
    bool _Push(std::shared_ptr<LinkReports> owner, Sync::Event* event, std::atomic<bool>* busy);
    void _CountDrop() { _dropped.fetch_add(1, std::memory_order_relaxed); }
    bool _Pop(Entry& entry);
    void _Run();
    void _Discard();

    Sync::IEventSender& _brain;
    std::vector<Entry> _ring;
    const size_t _mask;
    std::atomic<size_t> _head{0};  // next to take; the relay thread's
    std::atomic<size_t> _tail{0};  // next to fill; the audio cycle's
    std::atomic<bool> _sleeping{false};
    std::atomic<uint32_t> _signal{0};
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _dropped{0};
    std::mutex _control;
    std::thread _thread;
};

}  // namespace quillon
