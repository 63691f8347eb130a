#include "mediafiles/buffer_preloader.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"
#include "common/fs/file_system.h"
#include "common/text/string_format.h"
#include "common/threads/cpu_relax.h"
#include "common/threads/let_go.h"
#include "common/threads/thread.h"
#include "common/usage_counter.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"
#include "mediafiles/chain_element_support.h"
#include "runtime/background_worker.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace media {

static fs::FsPointer bufferPreloaderFs;

namespace {

// The shared worker of every preloader that is given neither a worker nor a thread of its own.
std::atomic<os::BackgroundWorker*> PreloadersBackgroundWorkerPtr{nullptr};

constexpr uint64_t kSharedThreads = 2;
constexpr int32_t kSharedPriorityOffset = -10;

// A consumer waiting for data checks this often that a refill can still run at all, so that a worker
// stopped under it cannot leave it waiting for ever.
constexpr auto kRefillRecheck = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

// How long a consumer that found the queue empty waits for the next buffer before it sleeps.
constexpr auto kAwaitData = std::chrono::microseconds(50);

// A refill pass on the processor its consumer last took a buffer on moves off it at most this often.
constexpr int64_t kMoveInterval = 1'000'000;  // ns

// Refill requests on a worker: a job is queued, a job runs, requests came while it ran.
constexpr int kRefillQueued = 1;
constexpr int kRefillRunning = 2;
constexpr int kRefillAgain = 4;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a lock that is held only for a few instructions at a time: a short spin before sleeping spares
// both sides a futex call, which on a virtual machine costs more than many such holds.
void LockBriefly(std::unique_lock<std::mutex>& lock)
{
    for (int spin = 0; spin < 100; ++spin) {
        if (lock.try_lock()) {
            return;
        }
        CpuRelax();
    }
    lock.lock();
}

enum State : int32_t
{
    kFlowing = 0,
    kIdle = 1,
    kEnded = 2,
};

// Seconds to microseconds; negative and NaN give 0, values beyond the range saturate.
uint64_t ToMicroseconds(double seconds)
{
    const double micros = seconds * 1'000'000.0;
    if (!(micros > 0.0)) {
        return 0;
    }
    if (micros >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(micros);
}

// Audio buffers a preloader hands out, taken back when their last holder drops them. The chain elements
// a pass pulls write into these in place of buffers of their own (see chain::AudioBufferLender), so the
// pass queues what it pulled as it is; a source that makes its buffers another way has each one copied
// into one of these, and its own buffer goes at once. Either way no buffer memory is allocated on the
// refill thread and freed on the consumer's, which costs a contended allocator lock and fresh pages per
// buffer; the handles' control blocks are kept for the same reason.
class AudioBufferRecycler final : public std::enable_shared_from_this<AudioBufferRecycler>,
                                  public chain::AudioBufferLender
{
public:
    // Room for every kept buffer and block up front: giving one back, in a deleter, must not throw.
    AudioBufferRecycler()
    {
        _free.reserve(kMaxFree);
        _blocks.reserve(kMaxFree);
    }
    AudioBufferRecycler(const AudioBufferRecycler&) = delete;
    AudioBufferRecycler& operator=(const AudioBufferRecycler&) = delete;
    ~AudioBufferRecycler()
    {
        for (AudioBuffer* buffer : _free) {
            delete buffer;
        }
        for (void* block : _blocks) {
            ::operator delete(block);
        }
    }

    // A copy of the source's format, samples or bytes and position in a recycled buffer; null when the
    // copy would not be exact, and the caller then hands out the source's buffer itself.
    AudioBufferPtr Copy(const AudioBuffer& source)
    {
        const AudioBuffer::FormatPtr& format = source.GetAudioFormatPtr();
        const std::shared_ptr<AlignedMemoryBuffer>& memory = source.GetBufferPtr();
        if (!format || !memory || source.GetAudioPosition().GetSampleRate() != format->GetSampleFrequency()) {
            return {};
        }
        try {
            AudioBufferPtr copy = _Take();
            if (!copy->SetupAudioBuffer(format) ||
                !copy->GetBufferPtr()->CopyDataFromAnotherBuffer(*memory)) {
                return {};
            }
            copy->SetAudioPositionCounter(source.GetAudioPositionCounter());
            return copy;
        } catch (const std::bad_alloc&) {
            return {};
        }
    }

    // The chain elements pulled by a pass write into these: their buffers then come back here once the
    // consumer drops them, and the pass queues them without a copy.
    AudioBufferPtr Lend(const AudioBuffer::FormatPtr& format, SampleCounter frames) override
    {
        if (!format || !format->IsValidAudioFormat() || !format->IsPcmAudioFormat() || frames < 0) {
            return {};
        }
        try {
            AudioBufferPtr buffer = _Take();
            // Old data is not kept: a planar buffer would otherwise move it about when resized.
            if (const std::shared_ptr<AlignedMemoryBuffer>& memory = buffer->GetBufferPtr()) {
                memory->SetDataSize(0);
            }
            if (!buffer->SetupAudioBuffer(format, frames)) {
                return {};
            }
            return buffer;
        } catch (const std::bad_alloc&) {
            return {};
        }
    }

    // Whether the buffer is one of ours.
    bool Owns(const AudioBufferPtr& buffer) const
    {
        const Return* const back = std::get_deleter<Return>(buffer);
        return back != nullptr && back->owner == this;
    }

    // Frees the kept buffers; buffers still out are freed when they come back.
    void Close()
    {
        std::vector<AudioBuffer*> doomed;
        std::vector<void*> blocks;
        {
            std::lock_guard lock(_lock);
            _closed = true;
            doomed.swap(_free);
            blocks.swap(_blocks);
        }
        for (AudioBuffer* buffer : doomed) {
            delete buffer;
        }
        for (void* block : blocks) {
            ::operator delete(block);
        }
    }

private:
    // Kept for reuse at most; a Reset that drops a long queue frees the rest.
    static constexpr std::size_t kMaxFree = 32;

    // The allocator of the control block keeps the recycler alive until the block is given back, which
    // comes after the deleter has run.
    struct Return
    {
        AudioBufferRecycler* owner;
        void operator()(AudioBuffer* buffer) const { owner->_Give(buffer); }
    };

    template <typename T> struct BlockAllocator
    {
        using value_type = T;
        explicit BlockAllocator(std::shared_ptr<AudioBufferRecycler> recycler) : owner(std::move(recycler)) {}
        template <typename U> BlockAllocator(const BlockAllocator<U>& other) : owner(other.owner) {}
        T* allocate(std::size_t n) { return static_cast<T*>(owner->_TakeBlock(n * sizeof(T))); }
        void deallocate(T* block, std::size_t n) noexcept { owner->_GiveBlock(block, n * sizeof(T)); }
        template <typename U> bool operator==(const BlockAllocator<U>& other) const
        {
            return owner == other.owner;
        }

        std::shared_ptr<AudioBufferRecycler> owner;
    };

    AudioBufferPtr _Take()
    {
        AudioBuffer* buffer = nullptr;
        {
            std::unique_lock lock(_lock, std::defer_lock);
            LockBriefly(lock);
            if (!_free.empty()) {
                buffer = _free.back();
                _free.pop_back();
            }
        }
        if (buffer == nullptr) {
            buffer = new AudioBuffer();
        }
        // Should making the handle fail, the buffer comes back through Return.
        return AudioBufferPtr(std::shared_ptr<AudioBuffer>(buffer, Return{this},
                                                           BlockAllocator<AudioBuffer>(shared_from_this())));
    }

    void* _TakeBlock(std::size_t size)
    {
        {
            std::unique_lock lock(_lock, std::defer_lock);
            LockBriefly(lock);
            if (_blockSize == 0) {
                _blockSize = size;
            }
            if (size == _blockSize && !_blocks.empty()) {
                void* block = _blocks.back();
                _blocks.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void _GiveBlock(void* block, std::size_t size) noexcept
    {
        {
            std::unique_lock lock(_lock, std::defer_lock);
            LockBriefly(lock);
            if (size == _blockSize && !_closed && _blocks.size() < kMaxFree) {
                _blocks.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

    // Runs on the thread that dropped the last handle.
    void _Give(AudioBuffer* buffer)
    {
        // Memory that another buffer still shares, or that a holder attached, is not ours to write.
        const std::shared_ptr<AlignedMemoryBuffer>& memory = buffer->GetBufferPtr();
        bool keep = !memory || (memory.use_count() == 1 && !memory->IsMemoryAttached());
        if (keep) {
            // The count read above is relaxed: order the last holder's use of the memory before ours.
            if (memory) {
                AcquireLetGo(memory);
            }
            std::unique_lock lock(_lock, std::defer_lock);
            LockBriefly(lock);
            keep = !_closed && _free.size() < kMaxFree;
            if (keep) {
                _free.push_back(buffer);
            }
        }
        if (!keep) {
            delete buffer;
        }
    }

    std::mutex _lock;
    std::vector<AudioBuffer*> _free;
    std::vector<void*> _blocks;
    std::size_t _blockSize = 0;
    bool _closed = false;
};

// A double-ended queue kept in one ring that doubles when full and never shrinks, so that a steady
// stream allocates nothing: a deque allocates a block on the refill thread and frees it on the consumer's
// every few items.
template <typename T> class ItemRing
{
public:
    bool empty() const { return _size == 0; }
    std::size_t size() const { return _size; }
    T& front() { return *_slots[_head]; }
    T& back() { return *_slots[(_head + _size - 1) & (_slots.size() - 1)]; }

    // The arguments may refer to an item of the ring: the new item is made before the ring grows.
    template <typename... Args> T& emplace_back(Args&&... args)
    {
        if (_size < _slots.size()) {
            return _slots[(_head + _size++) & (_slots.size() - 1)].emplace(std::forward<Args>(args)...);
        }
        std::vector<std::optional<T>> slots(std::max<std::size_t>(16, _slots.size() * 2));
        slots[_size].emplace(std::forward<Args>(args)...);
        for (std::size_t i = 0; i < _size; ++i) {
            slots[i].emplace(std::move(*_slots[(_head + i) & (_slots.size() - 1)]));
        }
        _slots.swap(slots);
        _head = 0;
        return *_slots[_size++];
    }

    void pop_front()
    {
        _slots[_head].reset();
        _head = (_head + 1) & (_slots.size() - 1);
        --_size;
    }

    void swap(ItemRing& other) noexcept
    {
        _slots.swap(other._slots);
        std::swap(_head, other._head);
        std::swap(_size, other._size);
    }

private:
    std::vector<std::optional<T>> _slots;
    std::size_t _head = 0;
    std::size_t _size = 0;
};

}  // namespace

namespace impl {

void init_module_buffer_preloader()
{
    if (PreloadersBackgroundWorkerPtr.load() == nullptr) {
        PreloadersBackgroundWorkerPtr.store(new os::BackgroundWorker(L"PreloadersStaticBackgroundWorker"));
    }
}

void term_module_buffer_preloader()
{
    os::BackgroundWorker* worker = PreloadersBackgroundWorkerPtr.exchange(nullptr);
    if (worker == nullptr) {
        return;
    }
    if (worker->Started()) {
        worker->StopThreads();
    }
    delete worker;
}

namespace {
const ModuleRegistration bufferPreloaderModule(ModuleSlot::BufferPreloader, init_module_buffer_preloader,
                                               term_module_buffer_preloader);
}  // namespace

}  // namespace impl

os::BackgroundWorker* GetPreloadersBackgroundWorkerPtr()
{
    os::BackgroundWorker* worker = PreloadersBackgroundWorkerPtr.load();
    if (worker != nullptr && !worker->Started()) {
        worker->StartRealtimeThreads(kSharedThreads, os::DispatchFIFO, kSharedPriorityOffset);
    }
    return worker;
}

void IBufferPreloader::StopBufferPreloaderCommonThreads()
{
    os::BackgroundWorker* worker = PreloadersBackgroundWorkerPtr.load();
    if (worker != nullptr && worker->Started()) {
        worker->StopThreads();
    }
}

class BufferPreloader final : private impl::LibraryInitTerm, public IBufferPreloader
{
public:
    struct QueueItem
    {
        QueueItem() = default;
        // Counted through a live item's counter: naming the counter looks up the registry under a
        // process-wide lock.
        QueueItem(MediaBuffer media, uint64_t micros, const cmn::UsageCounter<QueueItem>& counter)
            : buffer(std::move(media)), duration(micros), usageCounter(counter)
        {}

        MediaBuffer buffer;
        uint64_t duration = 0;
        cmn::UsageCounter<QueueItem> usageCounter{"QueueItem"};
    };

    explicit BufferPreloader(const BufferPreloaderInfo& info)
        : _log(Environment()->DebugLog()), _audioThreshold(ToMicroseconds(info.AudioQueueThreshold)),
          _videoThreshold(ToMicroseconds(info.VideoQueueThreshold)), _mode(info.PreloadMode),
          _refillLock(info.RefillLock), _ownThreadMode(info.OwnThread != 0)
    {
        if (_log) {
            _log->LogRecord(
                wstring_format(L"BufferPreloader: Audio Queue Threshold = %llu, Video Queue Threshold = %llu",
                               static_cast<unsigned long long>(_audioThreshold),
                               static_cast<unsigned long long>(_videoThreshold)));
        }
        if (_ownThreadMode) {
            _threadRunning = true;
            _ownThread =
                std::thread([this, realtime = info.RealtimeThread, offset = info.RealtimePriorityOffset] {
                    _ThreadWorker(realtime, offset);
                });
        } else {
            _worker = info.Worker != nullptr ? info.Worker : GetPreloadersBackgroundWorkerPtr();
        }
    }

    BufferPreloader(const BufferPreloader&) = delete;
    BufferPreloader& operator=(const BufferPreloader&) = delete;

    ~BufferPreloader() override
    {
        {
            // A running pass stops at its next buffer: one over a live source that always has data
            // would otherwise never end.
            std::lock_guard pass(_passMutex);
            ++_resetsPending;
        }
        if (_worker != nullptr) {
            _worker->ClearPending(_WorkflowId());
            _worker->Wait(_WorkflowId());
            // A worker that is stopping returns from Wait at once: the pass it may still run must end
            // before the members go.
            std::unique_lock pass(_passMutex);
            _closing = true;
            _passIdle.wait(pass, [this] { return !_passRunning; });
            _worker = nullptr;
        }
        if (_ownThread.joinable()) {
            {
                std::lock_guard lock(_threadLock);
                _threadRunning = false;
            }
            _threadWakeUp.notify_all();
            _ownThread.join();
        }
        // Queued buffers are freed with the queue, handed-out ones when their holders drop them.
        _recycler->Close();
    }

    MediaBuffer GetMediaData() override
    {
        std::unique_lock lock(_queueLock, std::defer_lock);
        LockBriefly(lock);
        if (!_connected.load(std::memory_order_acquire)) {
            return MediaBuffer();
        }
        if (_queue.empty()) {
            if (_state.load(std::memory_order_acquire) == kEnded) {
                return MediaBuffer();
            }
            if (!_CanRefill()) {
                _LogNoRefill();
                return MediaBuffer();
            }
            // Read under the lock: a buffer queued once it is released changes it.
            const uint64_t queued = _queuedCount.load(std::memory_order_relaxed);
            lock.unlock();
            _AddRefillJob();
            _AwaitDataBriefly(queued);
            LockBriefly(lock);
            while (_queue.empty() && _state.load(std::memory_order_acquire) == kFlowing &&
                   _connected.load(std::memory_order_acquire)) {
                if (_Sleep(lock, Clock::now() + kRefillRecheck)) {
                    if (!_CanRefill()) {
                        _LogNoRefill();
                        return MediaBuffer();
                    }
                    // A request the worker dropped while it was stopping would otherwise stay marked.
                    _refill.fetch_and(~kRefillQueued, std::memory_order_acq_rel);
                }
                // A request made while a Reset ran was skipped: ask again.
                if (_queue.empty() && _state.load(std::memory_order_acquire) == kFlowing) {
                    _AddRefillJob();
                }
            }
            if (_queue.empty() || !_connected.load(std::memory_order_acquire)) {
                return MediaBuffer();
            }
        }
        _Uncount(_queue.front());
        MediaBuffer buffer = std::move(_queue.front().buffer);
        _queue.pop_front();
        lock.unlock();
        if (const int cpu = sched_getcpu(); cpu != _takeCpu.load(std::memory_order_relaxed)) {
            _takeCpu.store(cpu, std::memory_order_relaxed);
        }
        // Outside the queue lock: a woken refill thread does not find it taken.
        _AddRefillJob();
        return buffer;
    }

    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        const std::shared_ptr<IMediaSource> source = _SourceForQueries();
        return passthrough::SuggestAudioFormat(source.get(), type, std::move(stream));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override
    {
        const std::shared_ptr<IMediaSource> source = _SourceForQueries();
        return passthrough::SuggestVideoFormat(source.get(), type, std::move(stream));
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        const std::shared_ptr<IMediaSource> source = _SourceForQueries();
        return passthrough::SuggestAudioBufferSampleSize(source.get(), frames, std::move(stream));
    }

    void Reset() override
    {
        if (_worker != nullptr) {
            _worker->ClearPending(_WorkflowId());
            // A request made meanwhile may go unqueued: it asked for the source this Reset disconnects.
            _refill.fetch_and(~kRefillQueued, std::memory_order_acq_rel);
        }
        // The running pass stops at its next buffer; waiting for it before the queue lock, which it takes.
        {
            std::unique_lock pass(_passMutex);
            ++_resetsPending;
            _passIdle.wait(pass, [this] { return !_passRunning; });
        }
        ItemRing<QueueItem> dropped;
        std::shared_ptr<IMediaSource> oldSource;
        {
            std::lock_guard queue(_queueLock);
            dropped.swap(_queue);
            _queuedAudio = 0;
            _queuedVideo = 0;
            {
                std::lock_guard source(_sourceLock);
                oldSource = std::move(_source);
                _source.reset();
                _SourceChanged();
                _state.store(kFlowing, std::memory_order_release);
            }
            {
                std::lock_guard pass(_passMutex);
                --_resetsPending;
            }
            // Consumers waiting for data find no source and leave.
            _WakeSleepers();
        }
        // Buffers and the source go outside the locks: their release may be slow.
    }

    void ClearProcessingState() override {}

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override
    {
        std::shared_ptr<IMediaSource> oldSource;
        {
            std::lock_guard lock(_sourceLock);
            oldSource = std::exchange(_source, std::move(source));
            _SourceChanged();
            _state.store(kFlowing, std::memory_order_release);
        }
        // The pass finds out about a disconnection and wakes the consumers.
        _AddRefillJob();
    }

    std::shared_ptr<IMediaSource> QueryMediaSource() const override
    {
        std::lock_guard lock(_sourceLock);
        return _source;
    }

    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

    impl::BufferPreloaderSnapshot Inspect()
    {
        _WaitIdle();
        impl::BufferPreloaderSnapshot snapshot;
        std::lock_guard queue(_queueLock);
        snapshot.items = _queue.size();
        snapshot.queuedAudio = _queuedAudio;
        snapshot.queuedVideo = _queuedVideo;
        snapshot.audioThreshold = _audioThreshold;
        snapshot.videoThreshold = _videoThreshold;
        std::lock_guard source(_sourceLock);
        snapshot.state = _state.load(std::memory_order_acquire);
        snapshot.connected = _source != nullptr;
        return snapshot;
    }

private:
    // Marks a pass as running for as long as it lives.
    class PassScope
    {
    public:
        explicit PassScope(BufferPreloader& owner) : _owner(owner)
        {
            std::lock_guard lock(_owner._passMutex);
            _entered = _owner._resetsPending == 0 && !_owner._closing;
            _owner._passRunning = _entered;
        }
        ~PassScope()
        {
            if (!_entered) {
                return;
            }
            {
                std::lock_guard lock(_owner._passMutex);
                _owner._passRunning = false;
            }
            _owner._passIdle.notify_all();
        }
        PassScope(const PassScope&) = delete;
        PassScope& operator=(const PassScope&) = delete;

        bool Entered() const { return _entered; }

    private:
        BufferPreloader& _owner;
        bool _entered = false;
    };

    uint64_t _WorkflowId() const { return reinterpret_cast<uintptr_t>(this); }

    bool _CanRefill() const { return _ownThreadMode || (_worker != nullptr && _worker->Started()); }

    void _LogNoRefill()
    {
        if (_noRefillLogged.exchange(true)) {
            return;
        }
        if (_log) {
            _log->LogRecord(std::wstring_view(L"BufferPreloader: no started worker or thread refills the "
                                              L"queue: empty buffers are returned"));
        }
    }

    std::shared_ptr<IMediaSource> _SourceForQueries() const
    {
        std::lock_guard lock(_querySourceLock);
        return _querySource;
    }

    // Under the source lock, after the source changed.
    void _SourceChanged()
    {
        _connected.store(_source != nullptr, std::memory_order_release);
        _generation.fetch_add(1, std::memory_order_acq_rel);
        std::lock_guard lock(_querySourceLock);
        _querySource = _source;
    }

    // Under the queue lock.
    void _Uncount(const QueueItem& item)
    {
        if (item.buffer.audioBuffer) {
            _queuedAudio -= std::min(_queuedAudio, item.duration);
        }
        if (item.buffer.videoBuffer) {
            _queuedVideo -= std::min(_queuedVideo, item.duration);
        }
    }

    void _AddRefillJob()
    {
        if (_worker != nullptr) {
            // One queued job serves every request made before it starts; a running job runs another pass
            // for the requests made while it ran, so the worker is only called when no job is there.
            int state = _refill.load(std::memory_order_acquire);
            for (;;) {
                if ((state & kRefillQueued) != 0 || (state & kRefillAgain) != 0) {
                    return;
                }
                const int next = state | ((state & kRefillRunning) != 0 ? kRefillAgain : kRefillQueued);
                if (_refill.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
                    break;
                }
            }
            if ((state & kRefillRunning) == 0) {
                _worker->AddJob(_WorkflowId(), [this] { _RefillJob(); });
                if (!_worker->Started()) {
                    _refill.fetch_and(~kRefillQueued, std::memory_order_acq_rel);
                }
            }
            return;
        }
        if (_ownThreadMode) {
            {
                std::lock_guard lock(_threadLock);
                if (_refillPending) {
                    return;
                }
                _refillPending = true;
            }
            _threadWakeUp.notify_one();
        }
    }

    void _WakeAllConsumers()
    {
        std::lock_guard queue(_queueLock);
        _WakeSleepers();
    }

    // A consumer that found the queue empty, with queued buffers counted so far, waits a little for the
    // next buffer before it sleeps: from a source that keeps up, it comes within microseconds, and a sleep
    // would cost both sides a system call.
    void _AwaitDataBriefly(uint64_t queued) const
    {
        const Clock::time_point deadline = Clock::now() + kAwaitData;
        for (;;) {
            for (int spin = 0; spin < 32; ++spin) {
                if (_queuedCount.load(std::memory_order_relaxed) != queued ||
                    _state.load(std::memory_order_relaxed) != kFlowing ||
                    !_connected.load(std::memory_order_relaxed)) {
                    return;
                }
                CpuRelax();
            }
            if (Clock::now() >= deadline) {
                return;
            }
        }
    }

    // Under the queue lock. Waits until woken or the deadline; true on a time-out.
    bool _Sleep(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
    {
        ++_sleepers;
        const uint64_t round = _wakeRound;
        const bool timedOut = _queueSignal.wait_until(lock, deadline) == std::cv_status::timeout;
        if (_wakeRound == round) {
            // Not reached by a wake-up (time-out or spurious): it leaves the count itself.
            --_sleepers;
        }
        return timedOut;
    }

    // Under the queue lock.
    void _WakeSleepers()
    {
        _TakeSleepers();
        _queueSignal.notify_all();
    }

    // Under the queue lock: counts the sleepers as woken; the caller signals them once it has released
    // the lock, so that they do not wake only to wait for it.
    bool _TakeSleepers()
    {
        if (_sleepers == 0) {
            return false;
        }
        _sleepers = 0;
        ++_wakeRound;
        return true;
    }

    // A job on the worker: passes until no request is left.
    void _RefillJob()
    {
        int state = _refill.load(std::memory_order_acquire);
        while (!_refill.compare_exchange_weak(
            state, (state | kRefillRunning) & ~(kRefillQueued | kRefillAgain), std::memory_order_acq_rel)) {
        }
        for (;;) {
            try {
                _RefillPass();
            } catch (...) {
                // A source that throws must not leave the job marked running: requests would never
                // reach the worker again.
                _refill.fetch_and(~(kRefillRunning | kRefillAgain), std::memory_order_acq_rel);
                throw;
            }
            state = _refill.load(std::memory_order_acquire);
            for (;;) {
                // Also after a pass that could not start: a request may have come from a source
                // connected since.
                const bool again = (state & kRefillAgain) != 0;
                const int next = again ? state & ~kRefillAgain : state & ~(kRefillRunning | kRefillAgain);
                if (_refill.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
                    if (!again) {
                        return;
                    }
                    break;
                }
            }
        }
    }

    // A realtime refill thread woken on the processor its consumer runs on preempts the consumer for the
    // whole pass, and the system keeps waking it there: the pass moves to another processor it may use.
    void _MoveOffTheConsumersProcessor()
    {
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE || cpu != _takeCpu.load(std::memory_order_relaxed)) {
            return;
        }
        const int64_t now = NowNs();
        if (now - _lastMoveNs < kMoveInterval) {
            return;
        }
        _lastMoveNs = now;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0 ||
            !CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) {
            return;
        }
        cpu_set_t elsewhere = allowed;
        CPU_CLR(cpu, &elsewhere);
        // The thread leaves at once; given its whole set back, it stays where it went.
        if (pthread_setaffinity_np(pthread_self(), sizeof(elsewhere), &elsewhere) == 0) {
            pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
        }
    }

    // One refill pass.
    void _RefillPass()
    {
        if (_state.load(std::memory_order_acquire) == kEnded) {
            return;
        }
        const PassScope scope(*this);
        if (!scope.Entered()) {
            return;
        }
        std::unique_lock<std::mutex> refill;
        if (_refillLock != nullptr) {
            refill = std::unique_lock(*_refillLock);
        }
        // Set when sleepers were counted as woken and still need the signal; it is sent once the queue
        // lock is released, at the latest when the pass returns (the guard outlives the lock).
        bool wake = false;
        struct SignalOnReturn
        {
            std::condition_variable& signal;
            const bool& pending;
            ~SignalOnReturn()
            {
                if (pending) {
                    signal.notify_all();
                }
            }
        } const signalOnReturn{_queueSignal, wake};
        std::unique_lock queue(_queueLock, std::defer_lock);
        LockBriefly(queue);
        for (;;) {
            if (_resetsPending.load(std::memory_order_acquire) != 0) {
                return;
            }
            // A pass queues at least one buffer, so that zero thresholds cannot leave a consumer waiting.
            if (_mode != 1 && !_queue.empty() && _queuedAudio >= _audioThreshold &&
                _queuedVideo >= _videoThreshold) {
                wake = _TakeSleepers() || wake;
                return;
            }
            queue.unlock();
            if (std::exchange(wake, false)) {
                _queueSignal.notify_all();
            }
            _MoveOffTheConsumersProcessor();
            MediaBuffer buffer;
            uint64_t generation = 0;
            {
                std::unique_lock source(_sourceLock);
                if (_state.load(std::memory_order_acquire) == kEnded || !_source) {
                    source.unlock();
                    _WakeAllConsumers();
                    return;
                }
                {
                    const chain::LendingScope lending(*_recycler);
                    buffer = _source->GetMediaData();
                }
                generation = _generation.load(std::memory_order_acquire);
                if (buffer.IsEmpty()) {
                    // Stored before the consumers are woken under the queue lock, so none of them can
                    // test the old state and then miss the wake-up.
                    _state.store(_mode == 0 ? kEnded : kIdle, std::memory_order_release);
                    source.unlock();
                    _WakeAllConsumers();
                    return;
                }
                // Written only when it changes: consumers about to sleep watch it.
                if (_state.load(std::memory_order_relaxed) != kFlowing) {
                    _state.store(kFlowing, std::memory_order_release);
                }
            }
            if (buffer.audioBuffer && !_recycler->Owns(buffer.audioBuffer)) {
                if (AudioBufferPtr copy = _recycler->Copy(*buffer.audioBuffer)) {
                    buffer.audioBuffer = std::move(copy);
                }
            }
            const int64_t signedDuration = buffer.GetDurationMicrosecs();
            const uint64_t duration = signedDuration > 0 ? static_cast<uint64_t>(signedDuration) : 0;
            const bool audio = buffer.audioBuffer != nullptr;
            const bool video = buffer.videoBuffer != nullptr;
            LockBriefly(queue);
            // A buffer of a source that has been replaced or disconnected meanwhile is not queued.
            if (generation == _generation.load(std::memory_order_acquire)) {
                const bool drop =
                    _mode == 1 && (_queuedAudio > _audioThreshold || _queuedVideo > _videoThreshold);
                if (!drop) {
                    if (_queue.empty()) {
                        QueueItem& item = _queue.emplace_back();
                        item.buffer = std::move(buffer);
                        item.duration = duration;
                    } else {
                        _queue.emplace_back(std::move(buffer), duration, _queue.back().usageCounter);
                    }
                    if (audio) {
                        _queuedAudio += duration;
                    }
                    if (video) {
                        _queuedVideo += duration;
                    }
                    _queuedCount.store(_queuedCount.load(std::memory_order_relaxed) + 1,
                                       std::memory_order_relaxed);
                }
            }
            wake = _TakeSleepers() || wake;
        }
    }

    void _ThreadWorker(bool realtime, int priorityOffset)
    {
        pthread_setname_np(pthread_self(), "BufPreloader");
        if (realtime) {
            const int64_t code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, priorityOffset);
            if (code != 0) {
                // Logs itself when dropped; the thread goes on at its current priority.
                ErrInfo error("_ThreadWorker", __FILE__, __LINE__);
                error.ApiError(static_cast<uint32_t>(code),
                               L"BufferPreloader. Can not set realtime priority");
            }
        }
        std::unique_lock lock(_threadLock);
        while (_threadRunning) {
            // A request made while a pass ran is remembered by the flag, not by the signal.
            if (!_refillPending) {
                _threadWakeUp.wait(lock);
                continue;
            }
            _refillPending = false;
            _threadBusy = true;
            lock.unlock();
            _RefillPass();
            lock.lock();
            _threadBusy = false;
            _threadIdle.notify_all();
        }
    }

    void _WaitIdle()
    {
        if (_worker != nullptr) {
            _worker->Wait(_WorkflowId());
        }
        if (_ownThreadMode) {
            std::unique_lock lock(_threadLock);
            _threadIdle.wait(lock, [this] { return !_refillPending && !_threadBusy; });
        }
        std::unique_lock pass(_passMutex);
        _passIdle.wait(pass, [this] { return !_passRunning; });
    }

    const std::shared_ptr<IDebugLog> _log;
    os::BackgroundWorker* _worker = nullptr;
    std::thread _ownThread;
    std::mutex _threadLock;
    std::condition_variable _threadWakeUp;
    std::condition_variable _threadIdle;
    bool _threadRunning = false;
    bool _refillPending = false;
    bool _threadBusy = false;
    const uint64_t _audioThreshold;
    const uint64_t _videoThreshold;
    const int32_t _mode;
    std::mutex* const _refillLock;
    const bool _ownThreadMode;

    ItemRing<QueueItem> _queue;
    uint64_t _queuedAudio = 0;
    uint64_t _queuedVideo = 0;
    std::mutex _queueLock;
    std::condition_variable _queueSignal;
    // Consumers waiting on the queue signal that no wake-up has reached yet, and wake-ups so far; both
    // under the queue lock.
    unsigned _sleepers = 0;
    uint64_t _wakeRound = 0;
    // Buffers queued so far, changed under the queue lock; watched without it by a consumer about to sleep,
    // so it has a cache line of its own, as have the state and the source lock: a watching consumer would
    // otherwise slow down every lock round of the pass.
    alignas(64) std::atomic<uint64_t> _queuedCount{0};

    // Changed with the source, under the source lock; read without it by the consumers.
    alignas(64) std::atomic<int32_t> _state{kFlowing};
    std::atomic<bool> _connected{false};
    std::atomic<uint64_t> _generation{0};
    alignas(64) mutable std::mutex _sourceLock;
    std::shared_ptr<IMediaSource> _source;
    // A copy of the source for the suggestions, which must not wait for a running pull.
    std::shared_ptr<IMediaSource> _querySource;
    mutable std::mutex _querySourceLock;

    // Running pass and Resets waiting for it; a leaf lock: nothing else is taken while it is held.
    std::mutex _passMutex;
    std::condition_variable _passIdle;
    bool _passRunning = false;
    std::atomic<int> _resetsPending{0};
    bool _closing = false;

    const std::shared_ptr<AudioBufferRecycler> _recycler = std::make_shared<AudioBufferRecycler>();

    std::atomic<bool> _noRefillLogged{false};
    // kRefill* bits of the worker's refill job.
    std::atomic<int> _refill{0};
    // The processor the last buffer was taken on, and when a pass last moved off it (passes only).
    std::atomic<int> _takeCpu{-1};
    int64_t _lastMoveNs = INT64_MIN / 2;
};

std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info)
{
    return std::make_shared<BufferPreloader>(info);
}

namespace impl {

BufferPreloaderSnapshot InspectBufferPreloader(IBufferPreloader& preloader)
{
    return dynamic_cast<BufferPreloader&>(preloader).Inspect();
}

}  // namespace impl

}  // namespace media
