/*
 * Checks that the library's user count follows the number of live media buffers, not the number of
 * smart pointers to them. Each test notes the count first and compares against that, so users
 * already present do not matter. One test walks through copies, moves, swaps and resets on a
 * single thread; the other does the same from four threads at once and checks the total after they
 * have joined.
 */
#include "media/buffers/audio_buffer.h"
#include "media/buffers/video_buffer.h"
#include "media/library_init.h"

#include "media/audio_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::SampleCounter;
using namespace media_test;

namespace {

// Reads the process-wide count, so a buffer alive anywhere in the process is included.
std::int64_t LibraryUsers()
{
    return media::impl::singlecall_proxy.Users();
}

}  // namespace

TEST(BufferLibraryReferences, EachBufferHoldsOneAndItsHandlesNone)
{
    const auto format = Format(kS16, 2);
    const auto before = LibraryUsers();
    {
        AudioBufferPtr empty;
        AudioBufferPtr nothing = nullptr;
        EXPECT_EQ(LibraryUsers(), before);

        AudioBufferPtr a = AudioBuffer::Allocate(format, SampleCounter(10));
        ASSERT_TRUE(a);
        EXPECT_EQ(LibraryUsers(), before + 1);

        AudioBufferPtr copy = a;
        AudioBufferPtr moved = std::move(copy);
        AudioBufferPtr assigned;
        assigned = moved;
        // After the swap "empty" owns the first buffer, and the next line moves it back. The
        // buffer then has three handles: a, moved and assigned.
        swap(assigned, empty);
        assigned = std::move(empty);
        AudioBufferPtr shared = AudioBuffer::Allocate(*a);  // a second buffer over the same memory
        EXPECT_EQ(LibraryUsers(), before + 2);

        auto video = media::VideoBuffer::Allocate();
        ASSERT_TRUE(video);
        media::VideoBufferPtr videoCopy = video;
        EXPECT_EQ(LibraryUsers(), before + 3);

        // The reference goes with the last handle of its buffer, not with the first.
        a.reset();
        moved = nullptr;
        EXPECT_EQ(LibraryUsers(), before + 3);
        assigned.reset();
        EXPECT_EQ(LibraryUsers(), before + 2);
        video.reset();
        videoCopy.reset();
        EXPECT_EQ(LibraryUsers(), before + 1);
    }
    EXPECT_EQ(LibraryUsers(), before);
}

TEST(BufferLibraryReferences, HandlesCopiedAcrossThreadsLeaveTheCountAsItWas)
{
    const auto format = Format(kS16, 2);
    const auto before = LibraryUsers();
    {
        std::vector<AudioBufferPtr> shared;
        for (int i = 0; i < 4; ++i) {
            shared.push_back(AudioBuffer::Allocate(format, SampleCounter(4)));
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&shared, &format, t] {
                for (int round = 0; round < 2000; ++round) {
                    // Threads start at different indices and keep crossing, so handles to the same
                    // buffer are copied and released concurrently.
                    AudioBufferPtr copy = shared[static_cast<std::size_t>((t + round) % 4)];
                    AudioBufferPtr own = AudioBuffer::Allocate(format, SampleCounter(1));
                    AudioBufferPtr moved = std::move(copy);
                    swap(moved, own);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Counted after joining, when the local handles are gone and the four buffers in the
        // vector remain.
        EXPECT_EQ(LibraryUsers(), before + 4);
    }
    EXPECT_EQ(LibraryUsers(), before);
}
