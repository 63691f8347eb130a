#pragma once

#include "common/threads/let_go.h"
#include "media/buffers/audio_buffer.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>

namespace media {

// The frame buffers of one producer, handed out as shared handles that cost no locked operation in the
// steady state: each buffer and the control block of its handle live together in a slot, a handle is made
// fresh for every hand-out (a new control block takes no atomic increment) and, dropped by its only
// holder, ends with a plain store that marks the slot free again. A slot is never handed out while a
// handle or weak handle of its last hand-out exists, nor while anyone shares the buffer's memory.
//
// A buffer may instead be a view of the producer's own memory (AcquireView): the slot then keeps that
// memory's owner until it views other memory, is made a buffer of its own or goes; the memory is viewed by
// nobody once its only other references are slots that are back (BackViewsOf).
//
// A held slot the producer gives up (all its slots held, or the producer gone) is retired, not freed: it
// stays with its holders and is freed once it is back, found by a sweep of the retired slots whenever a
// producer is made or goes, when the retired slots have doubled since the last sweep, and at exit.
// Acquire and HandOut belong to one thread at a time; handles may be dropped on any thread.
class RecycledFrameBuffers
{
public:
    RecycledFrameBuffers();
    ~RecycledFrameBuffers();
    RecycledFrameBuffers(const RecycledFrameBuffers&) = delete;
    RecycledFrameBuffers& operator=(const RecycledFrameBuffers&) = delete;

    static constexpr std::size_t SlotCount = 4;
    // Room for a handle's control block (its table pointer, two counts, the deleter and the allocator).
    static constexpr std::size_t ControlBytes = 64;

    struct Slot
    {
        std::atomic<bool> held{false};
        // Keeps the memory a view points into; set only while the buffer is (or was last) a view.
        std::shared_ptr<const void> viewOwner;
        // In the slot itself: the steady state reaches the buffer's memory without one more pointer.
        std::optional<AudioBuffer> buffer;
        // The buffer's format when its data is sized by bytes alone (not planar), so the steady state need
        // not ask the format again.
        const AudioFormat* bytesFormat = nullptr;
        alignas(std::max_align_t) unsigned char control[ControlBytes];
    };

    // A buffer of the format holding `bytes` bytes (left as they were) that nobody holds; it stays the
    // producer's until HandOut. Null when none can be made.
    AudioBuffer* Acquire(const std::shared_ptr<AudioFormat>& format, unsigned long bytes)
    {
        // The steady state: the next slot is back, of the format, and its memory is large enough.
        Slot& s = *_slots[_next];
        if (!s.held.load(std::memory_order_acquire) && s.buffer && format && s.bytesFormat == format.get() &&
            s.buffer->GetAudioFormatPtr() == format) {
            const auto& memory = s.buffer->GetBufferPtr();
            if (IsUnshared(memory) && !memory->IsMemoryAttached() && bytes <= memory->GetMemorySize() &&
                memory->GetMemoryPtr() != nullptr && memory->SetDataSize(bytes)) {
                _next = (_next + 1) % SlotCount;
                _current = &s;
                return &*s.buffer;
            }
        }
        return _AcquireSlow(format, bytes);
    }

    // A buffer of the format whose data are the `bytes` bytes at `data`, not copied: its holders see that
    // memory, which `owner` keeps alive for as long as the slot needs it. Null when none can be made.
    AudioBuffer* AcquireView(const std::shared_ptr<AudioFormat>& format,
                             const std::shared_ptr<const void>& owner, unsigned char* data,
                             unsigned long bytes)
    {
        AudioBuffer* buffer = TryAcquireView(format, owner, data, bytes);
        return buffer != nullptr ? buffer : _AcquireViewSlow(format, owner, data, bytes);
    }

    // AcquireView's steady state alone: null when it needs more (AcquireView then does it). The slot of the
    // last view (or the one after it, while the consumer still holds that) is back and already a view of
    // this owner's memory, in the format: a consumer that drops each frame before asking for the next gets
    // the same slot, still in the cache, every time.
    [[gnu::always_inline]] AudioBuffer* TryAcquireView(const std::shared_ptr<AudioFormat>& format,
                                                       const std::shared_ptr<const void>& owner,
                                                       unsigned char* data, unsigned long bytes)
    {
        Slot* slot = owner && format ? ReadyViewSlot(format.get(), owner.get()) : nullptr;
        return slot != nullptr ? View(*slot, data, bytes) : nullptr;
    }

    // TryAcquireView in two steps, for a producer that keeps the format and the owner itself (neither may be
    // null) and finds the bytes once a slot is ready: the slot, or null...
    [[gnu::always_inline]] Slot* ReadyViewSlot(const AudioFormat* format, const void* owner)
    {
        Slot* slot = _slots[_next].get();
        if (slot->held.load(std::memory_order_acquire)) {
            _next = (_next + 1) % SlotCount;
            slot = _slots[_next].get();
            if (slot->held.load(std::memory_order_acquire)) {
                return nullptr;
            }
        }
        // A slot that keeps an owner has a buffer: both are set and given up together.
        if (slot->viewOwner.get() == owner && slot->buffer->GetAudioFormatPtr().get() == format) {
            const auto& memory = slot->buffer->GetBufferPtr();
            if (IsUnshared(memory) && memory->IsMemoryAttached()) {
                return slot;
            }
        }
        return nullptr;
    }

    // ...then the buffer of the slot it answered made to view the `bytes` bytes at `data`, ready for HandOut.
    [[gnu::always_inline]] AudioBuffer* View(Slot& s, unsigned char* data, unsigned long bytes)
    {
        // Checked here, the attach's own checks fall away.
        if (data == nullptr || !s.buffer->GetBufferPtr()->AttachMemoryToBuffer(data, bytes, bytes)) {
            return nullptr;
        }
        _current = &s;
        return &*s.buffer;
    }

    // The slots that are back and still keep `owner`: their buffers point into its memory, unseen by anyone,
    // until they are acquired again. With the producer's own reference, these are all the references a
    // memory nobody views has.
    std::size_t BackViewsOf(const void* owner) const;

    // The one handle of the buffer Acquire or AcquireView answered last; empty when there is none or it was
    // handed out.
    AudioBufferPtr HandOut()
    {
        if (_current == nullptr) {
            return {};
        }
        Slot& s = *_current;
        _current = nullptr;
        // Marked before the handle exists: its control block is given back (and the mark cleared) only
        // after it. Making the handle cannot fail: the allocator hands out the slot's own room.
        s.held.store(true, std::memory_order_relaxed);
        return AudioBufferPtr(
            std::shared_ptr<AudioBuffer>(&*s.buffer, KeepInSlot{}, SlotAllocator<AudioBuffer>(&s)));
    }

    // Whether nobody but the slot's buffer holds the memory. A sharer that let go on another thread did so
    // with a releasing decrement: the fence orders its last use of the memory before our writes.
    static bool IsUnshared(const std::shared_ptr<AlignedMemoryBuffer>& memory)
    {
        if (memory.use_count() != 1) {
            return false;
        }
        AcquireLetGo(memory);
        return true;
    }

private:
    // The handle's deleter: the buffer stays in its slot.
    struct KeepInSlot
    {
        void operator()(AudioBuffer*) const noexcept {}
    };

    // Places the handle's control block in the slot; giving the block back is the last touch of the slot
    // by its holders and frees the slot.
    template <typename T> struct SlotAllocator
    {
        using value_type = T;

        explicit SlotAllocator(Slot* s) noexcept : slot(s) {}
        template <typename U> SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}

        T* allocate(std::size_t n)
        {
            static_assert(sizeof(T) <= ControlBytes && alignof(T) <= alignof(std::max_align_t),
                          "the control block does not fit its slot");
            if (n != 1) {
                throw std::bad_alloc();
            }
            return reinterpret_cast<T*>(slot->control);
        }
        void deallocate(T*, std::size_t) noexcept { slot->held.store(false, std::memory_order_release); }

        template <typename U> bool operator==(const SlotAllocator<U>& other) const noexcept
        {
            return slot == other.slot;
        }

        Slot* slot;
    };

    AudioBuffer* _AcquireSlow(const std::shared_ptr<AudioFormat>& format, unsigned long bytes);
    AudioBuffer* _AcquireViewSlow(const std::shared_ptr<AudioFormat>& format,
                                  const std::shared_ptr<const void>& owner, unsigned char* data,
                                  unsigned long bytes);
    // The next slot that is back, with a buffer of the format whose memory nobody else shares; a slot given
    // up for a new one is retired. Null when none can be made.
    Slot* _NextFreeSlot(const std::shared_ptr<AudioFormat>& format);

    std::array<std::unique_ptr<Slot>, SlotCount> _slots;
    Slot* _current = nullptr;
    std::size_t _next = 0;
};

}  // namespace media
