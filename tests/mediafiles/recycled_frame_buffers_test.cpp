/*
 * Exercises a producer that lends out audio buffers from a fixed number of slots and takes them
 * back once nobody uses them. A frame is made in two steps: an acquire call returns a raw buffer
 * to fill, or one viewing memory owned elsewhere, and HandOut then turns it into a shared handle.
 * The tests drop, copy, share and alter these handles, also after the producer is gone and on
 * another thread. Fill bytes and memory addresses show whether a slot was reused too early, and
 * the reference count of viewed memory shows when slots let go of it.
 */
#include "mediafiles/recycled_frame_buffers.h"

#include "media/formats/audio_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::RecycledFrameBuffers;

// Makes a new format object on every call. Tests that compare format pointers therefore keep one
// and pass it throughout.
std::shared_ptr<media::AudioFormat> Mp3Format()
{
    return std::make_shared<media::AudioFormat>(media::AudioCodecType::MP3, 44100, 2, nullptr);
}

// One hand-out of `bytes` bytes, each set to `fill`.
AudioBufferPtr Next(RecycledFrameBuffers& buffers, const std::shared_ptr<media::AudioFormat>& format,
                    unsigned long bytes, unsigned char fill)
{
    // The pointer is for filling only; ownership passes to the caller with HandOut. A null or
    // wrongly sized buffer gives an empty handle, so asserting on the result of Next covers the
    // acquire step too.
    AudioBuffer* buffer = buffers.Acquire(format, bytes);
    if (buffer == nullptr || buffer->GetDataSize() != bytes) {
        return {};
    }
    std::memset(buffer->GetMemoryPtr(), fill, bytes);
    return buffers.HandOut();
}

// The size is compared first, so a shorter buffer gives false without being read past its end. The
// handle itself must not be empty.
bool Filled(const AudioBufferPtr& buffer, unsigned long bytes, unsigned char fill)
{
    const unsigned char* p = buffer->GetMemoryPtr();
    return buffer->GetDataSize() == bytes &&
           std::all_of(p, p + bytes, [fill](unsigned char c) { return c == fill; });
}

TEST(RecycledFrameBuffers, HeldBuffersAreNeverHandedOutAgain)
{
    const auto format = Mp3Format();
    RecycledFrameBuffers buffers;
    // More held at once than there are slots: the rest are plain buffers.
    std::vector<AudioBufferPtr> held;
    // The counter doubles as the fill byte, so 3 * SlotCount must not exceed 255: beyond that k
    // would wrap and the loop would not end.
    for (unsigned char k = 0; k < 3 * RecycledFrameBuffers::SlotCount; ++k) {
        held.push_back(Next(buffers, format, 417, k));
        ASSERT_TRUE(held.back());
    }
    std::set<const AudioBuffer*> objects;
    std::set<const unsigned char*> memory;
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_TRUE(Filled(held[k], 417, static_cast<unsigned char>(k))) << k;
        // The holder sees itself as the sole owner, so the producer's own bookkeeping must not
        // show up as a strong reference.
        EXPECT_EQ(held[k].use_count(), 1);
        objects.insert(held[k].get());
        memory.insert(held[k]->GetMemoryPtr());
    }
    EXPECT_EQ(objects.size(), held.size());
    EXPECT_EQ(memory.size(), held.size());

    // Dropped ones come back; the ones still held (a copy, a weak handle, shared memory) do not.
    std::vector<AudioBufferPtr> copies{held[1]};
    // Once held is cleared this handle has expired, yet the slot must still not be reused while
    // something observes it.
    std::weak_ptr<AudioBuffer> weak = held[2];
    // Allocating from a buffer shares its memory. The original object is dropped below, so only
    // the memory's own ownership can tell the producer that the slot is still in use.
    const AudioBufferPtr sharing = AudioBuffer::Allocate(*held[3]);
    ASSERT_TRUE(sharing);
    // Plain addresses, taken before held is cleared. They are compared later and not read through.
    const unsigned char* kept[] = {held[1]->GetMemoryPtr(), held[2]->GetMemoryPtr(), held[3]->GetMemoryPtr()};
    held.clear();
    for (int round = 0; round < 20; ++round) {
        // 300 bytes would fit into the 417 used before, so size gives a slot no reason to get new
        // memory. The frame is dropped at the end of each round, which lets the same slots come
        // round again.
        const auto frame = Next(buffers, format, 300, 0xEE);
        ASSERT_TRUE(frame);
        for (const unsigned char* p : kept) {
            EXPECT_NE(frame->GetMemoryPtr(), p) << round;
        }
        EXPECT_NE(frame.get(), copies[0].get());
    }
    // The expected bytes are the loop indices 1 and 3 that filled these buffers; an overwrite
    // would show 0xEE.
    EXPECT_TRUE(Filled(copies[0], 417, 1));
    EXPECT_TRUE(Filled(sharing, 417, 3));
}

// Leaves the producer with handles in three states: two held, one dropped just before the producer
// goes, and one that only a weak pointer still observes.
TEST(RecycledFrameBuffers, HandlesOutliveTheirProducer)
{
    const auto format = Mp3Format();
    std::vector<AudioBufferPtr> held;
    std::weak_ptr<AudioBuffer> weak;
    {
        RecycledFrameBuffers buffers;
        held.push_back(Next(buffers, format, 500, 0x11));
        auto dropped = Next(buffers, format, 500, 0x22);
        weak = Next(buffers, format, 500, 0x33);
        held.push_back(Next(buffers, format, 500, 0x44));
        ASSERT_TRUE(held[0] && held[1] && dropped);
    }
    // Another producer's turn must not free or reuse the retired slots still held.
    {
        RecycledFrameBuffers other;
        for (int k = 0; k < 8; ++k) {
            ASSERT_TRUE(Next(other, format, 500, 0x55));
        }
    }
    EXPECT_TRUE(Filled(held[0], 500, 0x11));
    EXPECT_TRUE(Filled(held[1], 500, 0x44));
    // Clearing held must not give the slot back while this second strong handle to the same buffer
    // exists.
    auto copy = held[1];
    held.clear();
    EXPECT_TRUE(Filled(copy, 500, 0x44));
    copy.reset();
    // All back: the next producer frees the retired slots (the sanitizers see any leak or double free).
    RecycledFrameBuffers last;
    EXPECT_TRUE(Next(last, format, 10, 0));
}

TEST(RecycledFrameBuffers, FormatChangesAndFailedFillsAreHandled)
{
    RecycledFrameBuffers buffers;
    EXPECT_EQ(buffers.Acquire(nullptr, 10), nullptr);
    // A refused acquire leaves nothing pending, so there is nothing to hand out.
    EXPECT_FALSE(buffers.HandOut());
    const auto mp3 = Mp3Format();
    const auto mp2 = std::make_shared<media::AudioFormat>(media::AudioCodecType::MP2, 48000, 2, nullptr);
    ASSERT_NE(buffers.Acquire(mp3, 100), nullptr);  // filled but never handed out: the slot stays free
    for (int k = 0; k < 10; ++k) {
        const auto& format = k % 2 ? mp2 : mp3;
        const auto frame = Next(buffers, format, 100 + k, 7);
        ASSERT_TRUE(frame);
        // Compares pointers. The formats alternate while the frames are dropped each round, so a
        // reused slot that kept its previous format would be caught.
        EXPECT_EQ(frame->GetAudioFormatPtr(), format);
        EXPECT_TRUE(Filled(frame, 100 + k, 7));
    }
    EXPECT_FALSE(buffers.HandOut()) << "one hand-out per acquire";
}

// A view of `bytes` bytes at offset `at` of the owner's memory.
AudioBufferPtr View(RecycledFrameBuffers& buffers, const std::shared_ptr<media::AudioFormat>& format,
                    const std::shared_ptr<std::vector<unsigned char>>& memory, std::size_t at,
                    unsigned long bytes)
{
    // This extra owner reference ends with the call. Afterwards only what the slot keeps holds the
    // memory, which the reference counts in the tests below rely on.
    std::shared_ptr<const void> owner = memory;
    AudioBuffer* buffer = buffers.AcquireView(format, owner, memory->data() + at, bytes);
    // The address must be the owner's own; a copy with equal content would not count as a view.
    if (buffer == nullptr || buffer->GetMemoryPtr() != memory->data() + at ||
        buffer->GetDataSize() != bytes) {
        return {};
    }
    return buffers.HandOut();
}

TEST(RecycledFrameBuffers, ViewsKeepTheirMemoryWhileHeldOrShared)
{
    const auto format = Mp3Format();
    auto memory = std::make_shared<std::vector<unsigned char>>(4000, 0x5A);
    const std::weak_ptr<std::vector<unsigned char>> alive = memory;
    // Serves only as an identity for BackViewsOf, so it stays usable after the local reference is
    // given up.
    const void* owner = memory.get();
    AudioBufferPtr held;
    AudioBufferPtr sharing;
    {
        RecycledFrameBuffers buffers;
        // Dropped views are back but keep the memory until their slots view other memory.
        for (std::size_t k = 0; k < 3 * RecycledFrameBuffers::SlotCount; ++k) {
            // Going round three times leaves every slot with a view of this memory. The views stay
            // inside the 4000 bytes as long as 3 * SlotCount is at most 40.
            ASSERT_TRUE(View(buffers, format, memory, 100 * k, 100));
        }
        held = View(buffers, format, memory, 2000, 300);
        auto shared = View(buffers, format, memory, 2500, 200);
        ASSERT_TRUE(held && shared);
        sharing = AudioBuffer::Allocate(*shared);
        ASSERT_TRUE(sharing);
        // The buffer object is dropped but its memory is still shared, so the slot must not count
        // as back.
        shared.reset();
        memory.reset();
        EXPECT_EQ(buffers.BackViewsOf(owner), RecycledFrameBuffers::SlotCount - 2)
            << "neither the held view nor the one whose memory is shared is back";
        ASSERT_FALSE(alive.expired()) << "a held view and a buffer sharing one keep the memory";
        EXPECT_EQ(held->GetMemoryPtr(), alive.lock()->data() + 2000);
        EXPECT_TRUE(Filled(sharing, 200, 0x5A));
        // The producer goes while the views are held.
    }
    EXPECT_TRUE(Filled(held, 300, 0x5A));
    held.reset();
    RecycledFrameBuffers{};  // a sweep of the slots given up
    EXPECT_FALSE(alive.expired()) << "still shared";
    EXPECT_TRUE(Filled(sharing, 200, 0x5A));
    // The last user is gone, but the retired slot still keeps the memory until the next sweep,
    // which the temporary producer below sets off.
    sharing.reset();
    RecycledFrameBuffers{};
    EXPECT_TRUE(alive.expired());
}

// A holder may change the buffer it was handed before dropping it; the slot's next view is whole again.
TEST(RecycledFrameBuffers, ViewsAHolderChangedAreMadeAgain)
{
    const auto format = Mp3Format();
    const auto mp2 = std::make_shared<media::AudioFormat>(media::AudioCodecType::MP2, 48000, 2, nullptr);
    auto memory = std::make_shared<std::vector<unsigned char>>(4000, 0x5A);
    // Ways in which a holder can spoil a buffer: detaching its memory, cleaning it up, giving it
    // another format, or resetting it.
    const std::vector<std::function<void(AudioBuffer&)>> changes = {
        [](AudioBuffer& b) { b.GetBufferPtr()->DetachMemoryFromBuffer(); },
        [](AudioBuffer& b) { b.CleanupAudioBuffer(); },
        [&](AudioBuffer& b) { b.SetupAudioBuffer(mp2); },
        [](AudioBuffer& b) { b.ResetAudioBuffer(); },
    };
    RecycledFrameBuffers buffers;
    std::size_t at = 0;
    for (const auto& change : changes) {
        // One more than the slot count, so each change meets reused slots. The offset runs from 0
        // to 3800 and wraps, which keeps every 100-byte view inside the memory.
        for (std::size_t k = 0; k < RecycledFrameBuffers::SlotCount + 1; ++k, at = (at + 100) % 3900) {
            const auto view = View(buffers, format, memory, at, 100);
            ASSERT_TRUE(view);
            EXPECT_EQ(view->GetAudioFormatPtr(), format);
            // Comes after the checks and before the drop at the end of the pass, so the slot goes
            // back altered and a later pass sees whether it was restored.
            change(*view);
        }
    }
    const auto view = View(buffers, format, memory, 0, 100);
    EXPECT_TRUE(view && Filled(view, 100, 0x5A));
    // The sum is the local pointer, the slots that are back, and the view still held here. With
    // three slots back, for example, the count would be 5.
    EXPECT_EQ(static_cast<std::size_t>(memory.use_count()), 1 + buffers.BackViewsOf(memory.get()) + 1)
        << "every slot that keeps the memory without viewing it for anyone is back";
}

TEST(RecycledFrameBuffers, BuffersOfTheirOwnNeverWriteIntoViewedMemory)
{
    const auto format = Mp3Format();
    auto memory = std::make_shared<std::vector<unsigned char>>(4000, 0x5A);
    RecycledFrameBuffers buffers;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < 2 * RecycledFrameBuffers::SlotCount; ++k) {
            // The last view ends at 800 * SlotCount, so the 4000 bytes allow at most five slots.
            ASSERT_TRUE(View(buffers, format, memory, 400 * k, 400));
        }
        // Smaller than the views before them in the same slots.
        for (std::size_t k = 0; k < 2 * RecycledFrameBuffers::SlotCount; ++k) {
            // A slot that took the 400 viewed bytes for spare capacity of its own would write 0xEE
            // into the owner's memory here.
            const auto own = Next(buffers, format, 100, 0xEE);
            ASSERT_TRUE(own);
            EXPECT_FALSE(own->GetMemoryPtr() >= memory->data() &&
                         own->GetMemoryPtr() < memory->data() + 4000);
        }
    }
    EXPECT_TRUE(std::all_of(memory->begin(), memory->end(), [](unsigned char c) { return c == 0x5A; }));
    // Back to the local reference alone: once the slots have memory of their own, none may keep
    // the viewed one.
    EXPECT_EQ(memory.use_count(), 1);
}

// A consumer thread holds a few frames at a time and checks each is untouched until it drops it.
TEST(RecycledFrameBuffers, FramesDroppedOnAnotherThreadComeBackIntact)
{
    const auto format = Mp3Format();
    RecycledFrameBuffers buffers;
    constexpr int kFrames = 20000;
    // A ring shared by both threads without a lock. The two counters decide whose turn an entry
    // is, so an entry is touched by one side at a time.
    std::vector<AudioBufferPtr> queue(64);
    std::atomic<int> produced{0}, consumed{0}, damaged{0};
    std::thread consumer([&] {
        std::vector<std::pair<AudioBufferPtr, unsigned char>> window;
        for (int k = 0; k < kFrames; ++k) {
            // Entry k is ready once produced is at least k + 1. The acquire load pairs with the
            // producer's release store, which makes the handle and the bytes behind it visible
            // here.
            while (produced.load(std::memory_order_acquire) <= k) {
                std::this_thread::yield();
            }
            auto frame = std::move(queue[k % queue.size()]);
            window.emplace_back(std::move(frame), static_cast<unsigned char>(k));
            // Must follow the move out of the entry, since this store allows the producer to write
            // to it again.
            consumed.store(k + 1, std::memory_order_release);
            // At four frames all are checked and the two oldest dropped, so two stay held while
            // the producer goes on reusing slots. The drop happens on this thread, which is the
            // case under test.
            if (window.size() > 3) {
                for (const auto& [held, fill] : window) {
                    damaged += !Filled(held, 64, fill);
                }
                window.erase(window.begin(), window.begin() + 2);
            }
        }
    });
    for (int k = 0; k < kFrames; ++k) {
        // Waits while the ring is full: frame 64 shares its entry with frame 0 and has to wait
        // until consumed is at least 1.
        while (k - consumed.load(std::memory_order_acquire) >= static_cast<int>(queue.size())) {
            std::this_thread::yield();
        }
        queue[k % queue.size()] = Next(buffers, format, 64, static_cast<unsigned char>(k));
        ASSERT_TRUE(queue[k % queue.size()]);
        produced.store(k + 1, std::memory_order_release);
    }
    // All checks are in, and the consumer has dropped its last frames, only after the join.
    consumer.join();
    EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
