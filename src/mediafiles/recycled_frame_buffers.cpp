#include "mediafiles/recycled_frame_buffers.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace media {

namespace {

using Slot = RecycledFrameBuffers::Slot;

// Neither held nor, for a view, sharing its memory with a buffer made from it: the viewed memory must stay
// alive while anyone can reach it.
bool IsBack(const std::unique_ptr<Slot>& slot)
{
    if (slot->held.load(std::memory_order_acquire)) {
        return false;
    }
    return !slot->viewOwner || !slot->buffer || !slot->buffer->GetBufferPtr() ||
           RecycledFrameBuffers::IsUnshared(slot->buffer->GetBufferPtr());
}

// Slots given up while held, kept until their holders have dropped them.
class RetiredSlots
{
public:
    ~RetiredSlots()
    {
        // Slots still held at exit are left to their holders.
        const std::lock_guard lock(_mutex);
        for (auto& slot : _list) {
            if (!IsBack(slot)) {
                static_cast<void>(slot.release());
            }
        }
    }

    void Add(std::unique_ptr<Slot> slot)
    {
        const std::lock_guard lock(_mutex);
        _list.push_back(std::move(slot));
        // Swept when the list has doubled: a holder that keeps many frames costs little per frame.
        if (_list.size() >= _sweepAt) {
            _SweepLocked();
        }
    }

    void Sweep()
    {
        const std::lock_guard lock(_mutex);
        _SweepLocked();
    }

private:
    void _SweepLocked()
    {
        std::erase_if(_list, IsBack);
        _sweepAt = std::max<std::size_t>(16, 2 * _list.size());
    }

    std::mutex _mutex;
    std::vector<std::unique_ptr<Slot>> _list;
    std::size_t _sweepAt = 16;
};

RetiredSlots& Retired()
{
    static RetiredSlots retired;
    return retired;
}

}  // namespace

RecycledFrameBuffers::RecycledFrameBuffers()
{
    Retired().Sweep();
    for (auto& slot : _slots) {
        slot = std::make_unique<Slot>();
    }
}

RecycledFrameBuffers::~RecycledFrameBuffers()
{
    for (auto& slot : _slots) {
        if (!IsBack(slot)) {
            Retired().Add(std::move(slot));
        }
    }
    Retired().Sweep();
}

RecycledFrameBuffers::Slot* RecycledFrameBuffers::_NextFreeSlot(const std::shared_ptr<AudioFormat>& format)
{
    std::size_t tried = 0;
    while (tried < SlotCount && !IsBack(_slots[_next])) {
        _next = (_next + 1) % SlotCount;
        ++tried;
    }
    if (tried == SlotCount) {
        // All held: the next one goes to its holders and a new slot takes its place.
        auto fresh = std::make_unique<Slot>();
        Retired().Add(std::exchange(_slots[_next], std::move(fresh)));
    }
    Slot& s = *_slots[_next];
    _next = (_next + 1) % SlotCount;
    // A buffer whose memory someone still shares is left to them (a view's slot is not back until then).
    if (!s.buffer || (s.buffer->GetBufferPtr() && !IsUnshared(s.buffer->GetBufferPtr()))) {
        s.buffer.emplace();
    }
    s.bytesFormat = nullptr;
    if (s.buffer->GetAudioFormatPtr() != format && !s.buffer->SetupAudioBuffer(format)) {
        s.buffer.reset();
        s.viewOwner.reset();
        return nullptr;
    }
    return &s;
}

AudioBuffer* RecycledFrameBuffers::_AcquireSlow(const std::shared_ptr<AudioFormat>& format,
                                                unsigned long bytes)
{
    _current = nullptr;
    if (!format) {
        return nullptr;
    }
    try {
        Slot* s = _NextFreeSlot(format);
        if (s == nullptr) {
            return nullptr;
        }
        // Memory of its own again: the slot lets go of the memory it viewed.
        if (const auto& memory = s->buffer->GetBufferPtr(); memory && memory->IsMemoryAttached()) {
            memory->DetachMemoryFromBuffer();
        }
        s->viewOwner.reset();
        if (!s->buffer->SetDataBufferSize(bytes, false)) {
            s->buffer.reset();
            return nullptr;
        }
        s->bytesFormat = format->IsPcmPlanarAudioFormat() ? nullptr : format.get();
        _current = s;
        return &*s->buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AudioBuffer* RecycledFrameBuffers::_AcquireViewSlow(const std::shared_ptr<AudioFormat>& format,
                                                    const std::shared_ptr<const void>& owner,
                                                    unsigned char* data, unsigned long bytes)
{
    _current = nullptr;
    if (!format || !owner) {
        return nullptr;
    }
    try {
        Slot* s = _NextFreeSlot(format);
        if (s == nullptr) {
            return nullptr;
        }
        if (!s->buffer->GetBufferPtr() && !s->buffer->SetDataBufferSize(0, false)) {
            s->buffer.reset();
            s->viewOwner.reset();
            return nullptr;
        }
        const auto& memory = s->buffer->GetBufferPtr();
        s->viewOwner = owner;
        if (!memory->AttachMemoryToBuffer(data, bytes, bytes)) {
            s->viewOwner.reset();
            return nullptr;
        }
        s->bytesFormat = format.get();
        _current = s;
        return &*s->buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t RecycledFrameBuffers::BackViewsOf(const void* owner) const
{
    std::size_t count = 0;
    if (owner == nullptr) {
        return count;
    }
    for (const auto& slot : _slots) {
        if (slot->viewOwner.get() == owner && IsBack(slot)) {
            ++count;
        }
    }
    return count;
}

}  // namespace media
