// The read-ahead preloader over fake sources that count, end, stall or have nothing, in each of its
// three ways of running the refill (shared worker, the caller's worker, a thread of its own), and over
// WAVE files made by sox.
#include "mediafiles/buffer_preloader.h"

#include "common/file_fixtures.h"
#include "common/threads/thread.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"
#include "processors/chain_test_util.h"
#include "runtime/background_worker.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using media::BufferPreloaderInfo;
using media::IBufferPreloader;
using media::MediaBuffer;
using media::impl::InspectBufferPreloader;

// Compared by equality with a source's limit. A limit of 0 is different: such a source is empty
// from its first pull.
constexpr int64_t kUnlimited = -1;
constexpr int kFrames = 960;  // 20 ms at 48 kHz

// Makes pulls wait while it is closed, and tells when one is waiting.
class Gate
{
public:
    // Nobody needs waking here, because closing cannot make either wait condition true.
    void Close()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    // Wakes everyone, since the condition variable is shared by pulls waiting for the gate and
    // tests waiting for a pull.
    void Open()
    {
        {
            std::lock_guard lock(_mutex);
            _closed = false;
        }
        _changed.notify_all();
    }
    // With the gate open, the count goes up and down again under one hold of the lock, so no other
    // thread sees it above zero. It becomes visible only when wait releases the lock, that is,
    // when a pull is really stopped.
    void Pass()
    {
        std::unique_lock lock(_mutex);
        ++_waiting;
        _changed.notify_all();
        // The predicate is checked again after waking, so a pull that was waiting stays here if
        // the gate is closed again before it gets the lock.
        _changed.wait(lock, [this] { return !_closed; });
        --_waiting;
    }
    // Returns at once if a pull is already waiting, so it does not matter which side arrives
    // first.
    void WaitUntilSomeoneWaits()
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _waiting > 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _closed = false;
    int _waiting = 0;
};

// Hands out 20 ms audio buffers whose position counters are id * 1,000,000 plus their sequence number,
// up to a limit; then empty buffers. With video set, every second buffer is a 25 fps picture instead.
class CountingSource : public processors_test::FunctionSource
{
public:
    // The callback captures this and goes to the base class before the members are initialised, so
    // it may run only once construction is complete.
    explicit CountingSource(int64_t limit = kUnlimited, int64_t id = 0, bool video = false)
        : FunctionSource([this] { return Next(); }), _limit(limit), _id(id), _video(video)
    {}

    MediaBuffer Next()
    {
        // The gate comes before the number is taken: a stalled pull has not used up a buffer yet,
        // and it continues with the next number in line.
        gate.Pass();
        // Runs on the thread that pulls and after the gate, so a hook that closes the gate lets
        // its own pull finish and stops the next one.
        if (checkOnPull) {
            checkOnPull();
        }
        const int64_t n = _next;
        // The counter stays put once the limit is reached, so every later pull is empty as well.
        // With a limit of 300 the numbers 0 to 299 go out.
        if (_limit != kUnlimited && n >= _limit) {
            ++emptyPulls;
            return MediaBuffer();
        }
        ++_next;
        MediaBuffer b;
        // Even numbers are sound and odd ones pictures, so the first buffer is always sound.
        if (_video && n % 2 == 1) {
            b.videoBuffer = media::VideoBuffer::Allocate(mediafiles_test::VideoFormatOf(),
                                                         media::VideoBuffer::RasterWithData);
            b.videoBuffer->SetVideoPositionCounter(_id * 1'000'000 + n);
        } else {
            b.audioBuffer = processors_test::Block(media::AudioCodecType::PCM16Fixed, 1,
                                                   std::vector<double>(kFrames, 0.0), 48000);
            b.audioBuffer->SetAudioPositionCounter(_id * 1'000'000 + n);
        }
        return b;
    }

    Gate gate;
    std::atomic<int> emptyPulls{0};
    // Set this before connecting the source. The refill may call it from another thread, and no
    // lock guards it.
    std::function<void()> checkOnPull;

private:
    const int64_t _limit;
    const int64_t _id;
    const bool _video;
    // Not atomic: the sequence is right only while pulls on one source do not overlap.
    int64_t _next = 0;
};

// The buffer has to hold a sound or a picture. An empty one would lead to a null videoBuffer, so
// callers check first or expect a buffer at that point.
int64_t Seq(const MediaBuffer& b)
{
    return b.audioBuffer ? b.audioBuffer->GetAudioPositionCounter()
                         : b.videoBuffer->GetVideoPositionCounter();
}

enum class RefillBy
{
    SharedWorker,
    CallersWorker,
    OwnThread,
};

std::string Name(RefillBy by)
{
    switch (by) {
    case RefillBy::SharedWorker:
        return "SharedWorker";
    case RefillBy::CallersWorker:
        return "CallersWorker";
    case RefillBy::OwnThread:
        return "OwnThread";
    }
    return "?";
}

// The fixture keeps a share of each preloader it makes, so one can live on after the test's own
// pointer is gone and is destroyed in TearDown at the latest.
class PreloaderTest : public ::testing::TestWithParam<RefillBy>
{
protected:
    void SetUp() override { _worker.StartThreads(2); }
    void TearDown() override
    {
        // The preloaders go first, because those in the CallersWorker variant hold a plain pointer
        // to _worker and may still have a refill running on it.
        _preloaders.clear();
        _worker.StopThreads();
    }

    // Thresholds are in seconds. Mode 0 treats an empty pull as the end of the source, and mode 1
    // is the live mode, where the source may have data again later.
    std::shared_ptr<IBufferPreloader> Make(double audio, double video, int32_t mode = 0)
    {
        BufferPreloaderInfo info;
        info.AudioQueueThreshold = audio;
        info.VideoQueueThreshold = video;
        info.PreloadMode = mode;
        // The shared worker is what remains when no worker is given and no own thread is asked
        // for.
        info.Worker = GetParam() == RefillBy::CallersWorker ? &_worker : nullptr;
        info.OwnThread = GetParam() == RefillBy::OwnThread;
        auto preloader = media::CreateBufferPreloader(info);
        _preloaders.push_back(preloader);
        return preloader;
    }
    // For tests that need a preloader gone before TearDown. They have to reset their own pointer
    // as well, or the object stays alive.
    void DropPreloaders() { _preloaders.clear(); }

private:
    os::BackgroundWorker _worker{L"PreloaderTest"};
    std::vector<std::shared_ptr<IBufferPreloader>> _preloaders;
};

INSTANTIATE_TEST_SUITE_P(Refill, PreloaderTest,
                         ::testing::Values(RefillBy::SharedWorker, RefillBy::CallersWorker,
                                           RefillBy::OwnThread),
                         [](const auto& info) { return Name(info.param); });

// 2.0 s divided by 20 ms is 100 buffers. The video threshold of 0 is met from the start, so only
// the audio sum decides when the pass stops.
TEST_P(PreloaderTest, ConnectingFillsToTheThresholdsAndEachTakenBufferIsToppedUp)
{
    auto preloader = Make(2.0, 0.0);
    auto source = std::make_shared<CountingSource>();
    preloader->ConnectMediaSource(source);

    // Exact numbers right after connecting depend on the inspection returning only when the refill
    // under way has finished.
    auto s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 100u);
    EXPECT_EQ(s.queuedAudio, 2'000'000u);
    EXPECT_EQ(s.queuedVideo, 0u);
    EXPECT_EQ(source->pulls, 100);
    EXPECT_EQ(preloader->QueryMediaSource(), source);

    for (int i = 0; i < 3; ++i) {
        const MediaBuffer b = preloader->GetMediaData();
        ASSERT_TRUE(b.audioBuffer);
        EXPECT_EQ(Seq(b), i);
        s = InspectBufferPreloader(*preloader);
        EXPECT_EQ(s.items, 100u);
        // One pull for one buffer taken: after the first the count is 101, and the queue is back
        // at 100.
        EXPECT_EQ(source->pulls, 101 + i);
    }
}

TEST_P(PreloaderTest, KeepsAudioAndVideoSumsApart)
{
    // Alternating 20 ms sounds and 40 ms pictures: 100 ms of audio and 200 ms of video take ten buffers.
    auto preloader = Make(0.1, 0.2);
    auto source = std::make_shared<CountingSource>(kUnlimited, 0, true);
    preloader->ConnectMediaSource(source);
    auto s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 10u);
    EXPECT_EQ(s.queuedAudio, 100'000u);
    EXPECT_EQ(s.queuedVideo, 200'000u);

    // Taking one sound and one picture lowers the sums by 20,000 and 40,000 microseconds. Numbers
    // 10 and 11, again a sound and a picture, bring both back to their thresholds.
    ASSERT_TRUE(preloader->GetMediaData().audioBuffer);
    ASSERT_TRUE(preloader->GetMediaData().videoBuffer);
    s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 10u);
    EXPECT_EQ(s.queuedAudio, 100'000u);
    EXPECT_EQ(s.queuedVideo, 200'000u);
}

// The source has no pictures, so the video sum stays at 0 and never reaches 0.5 s. The pass
// therefore goes on past the 2 s of audio and queues all 300 buffers, which is 6 s.
TEST_P(PreloaderTest, AThresholdNoBufferCanReachPullsToTheEndThenServesTheRestAndEmptyBuffers)
{
    auto preloader = Make(2.0, 0.5);
    auto source = std::make_shared<CountingSource>(300);
    preloader->ConnectMediaSource(source);
    const auto s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 300u);
    // State 2 means that the source has ended. One empty pull is enough to set it.
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(source->emptyPulls, 1);

    for (int i = 0; i < 300; ++i) {
        const MediaBuffer b = preloader->GetMediaData();
        ASSERT_TRUE(b.audioBuffer) << i;
        ASSERT_EQ(Seq(b), i);
    }
    // Ended: no pass runs again, so a stalled source cannot hold these up.
    source->gate.Close();
    for (int i = 0; i < 3; ++i) {
        const MediaBuffer b = preloader->GetMediaData();
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_TRUE(b.streamId.IsCleared());
    }
    source->gate.Open();
    EXPECT_EQ(InspectBufferPreloader(*preloader).items, 0u);
    // 300 buffers and the one empty pull: the requests after the end added none.
    EXPECT_EQ(source->pulls, 301);
}

// With a limit of 0 the source is dry from the start. In live mode that gives state 1, not the
// final state 2, so later requests make the preloader try again.
TEST_P(PreloaderTest, LiveModeWaitsForTheFirstEmptyPullOnlyThenAnswersAtOnce)
{
    auto preloader = Make(2.0, 0.0, 1);
    auto source = std::make_shared<CountingSource>(0);
    preloader->ConnectMediaSource(source);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    EXPECT_EQ(InspectBufferPreloader(*preloader).state, 1);

    // The next request's pull stalls; the consumer does not wait for it.
    source->gate.Close();
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    // Makes sure that the refill is really stuck in the source before the next request. Otherwise
    // that request could be answered before the stall began and would prove nothing.
    source->gate.WaitUntilSomeoneWaits();
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    source->gate.Open();
    EXPECT_EQ(InspectBufferPreloader(*preloader).state, 1);
}

// In live mode the pass does not stop at the threshold but pulls until the source is dry, so that
// the source does not fall behind.
TEST_P(PreloaderTest, LiveModeDropsWhatArrivesAboveTheThreshold)
{
    auto preloader = Make(0.1, 0.0, 1);
    auto source = std::make_shared<CountingSource>(20);
    preloader->ConnectMediaSource(source);
    const auto s = InspectBufferPreloader(*preloader);
    // Queued while at most 100 ms were queued: 0, 20, 40, 60, 80 and 100 ms.
    EXPECT_EQ(s.items, 6u);
    EXPECT_EQ(s.queuedAudio, 120'000u);
    EXPECT_EQ(s.state, 1);
    // The 20 buffers and the empty pull. Six were queued and the other 14 dropped, so the consumer
    // gets numbers 0 to 5 and then nothing.
    EXPECT_EQ(source->pulls, 21);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Seq(preloader->GetMediaData()), i);
    }
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
}

// A live pass ends by itself only on an empty pull, and this source has none. Reset and
// destruction therefore have to interrupt it, or they would wait forever.
TEST_P(PreloaderTest, APassOverALiveSourceThatNeverRunsDryStopsForResetAndDestruction)
{
    // The second one is still pulling when the fixture destroys it.
    for (const bool reset : {true, false}) {
        auto preloader = Make(0.1, 0.0, 1);
        auto source = std::make_shared<CountingSource>();
        // Owned by the source: the pass may outlive this scope.
        auto pulls = std::make_shared<std::atomic<int>>(0);
        auto tenPulls = std::make_shared<Gate>();
        tenPulls->Close();
        // The hook captures shared pointers by value and not the locals by reference, because it
        // can still run after this loop body has ended.
        source->checkOnPull = [pulls, tenPulls] {
            if (++*pulls == 10) {
                tenPulls->Open();
            }
        };
        preloader->ConnectMediaSource(source);
        EXPECT_EQ(Seq(preloader->GetMediaData()), 0);
        // The gate serves as a signal here: it opens on the tenth pull, so the pass is known to be
        // in full swing when the reset or the end of the scope comes.
        tenPulls->Pass();
        if (reset) {
            preloader->Reset();
            const auto s = InspectBufferPreloader(*preloader);
            EXPECT_EQ(s.items, 0u);
            EXPECT_FALSE(s.connected);
        }
    }
}

TEST_P(PreloaderTest, WithoutASourceAnswersEmptyAtOnceWhateverIsQueued)
{
    auto preloader = Make(2.0, 0.0);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    preloader->ConnectMediaSource(std::make_shared<CountingSource>());
    ASSERT_EQ(InspectBufferPreloader(*preloader).items, 100u);

    // Connecting null cuts the source off but does not clear the queue: the 100 buffers stay
    // there, yet requests get empty ones.
    preloader->ConnectMediaSource(nullptr);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    const auto s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 100u);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(preloader->QueryMediaSource(), nullptr);
}

// The first source has 50 buffers, fewer than the 100 that 2 s need, so the pass runs into its end
// and state 2 is reached before the reset.
TEST_P(PreloaderTest, ResetReturnsToTheInitialStateAndANewSourceStartsAfresh)
{
    auto preloader = Make(2.0, 0.0);
    preloader->ConnectMediaSource(std::make_shared<CountingSource>(50));
    ASSERT_EQ(Seq(preloader->GetMediaData()), 0);
    ASSERT_EQ(InspectBufferPreloader(*preloader).state, 2);

    preloader->Reset();
    auto s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 0u);
    EXPECT_EQ(s.queuedAudio, 0u);
    EXPECT_EQ(s.queuedVideo, 0u);
    EXPECT_EQ(s.state, 0);
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());

    preloader->ConnectMediaSource(std::make_shared<CountingSource>(kUnlimited, 7));
    // Source 7 numbers its buffers from 7 * 1,000,000, so this value shows that nothing of the old
    // source is left and that the new one starts at its first buffer.
    EXPECT_EQ(Seq(preloader->GetMediaData()), 7'000'000);
    s = InspectBufferPreloader(*preloader);
    EXPECT_EQ(s.items, 100u);
    EXPECT_EQ(s.state, 0);
}

// 0.1 s is five buffers. Taking buffer 0 starts a refill that stalls at the gate, and buffers 1 to
// 4 have to come out all the same, so the pull must not hold the lock that consumers need.
TEST_P(PreloaderTest, ConsumersTakeQueuedBuffersWhileAPullStalls)
{
    auto preloader = Make(0.1, 0.0);
    auto source = std::make_shared<CountingSource>();
    preloader->ConnectMediaSource(source);
    ASSERT_EQ(InspectBufferPreloader(*preloader).items, 5u);

    source->gate.Close();
    EXPECT_EQ(Seq(preloader->GetMediaData()), 0);
    source->gate.WaitUntilSomeoneWaits();
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(Seq(preloader->GetMediaData()), i);
    }
    source->gate.Open();
    // The queue is empty now, so this request has to wait for the pull that was just released, and
    // it gets number 5.
    EXPECT_EQ(Seq(preloader->GetMediaData()), 5);
}

// The consumer may already be waiting when the gate opens or may ask only afterwards, and it has
// to return in both cases. A missed wake-up would show as a join that does not return.
TEST_P(PreloaderTest, AWaitingConsumerLearnsThatTheSourceEnded)
{
    auto preloader = Make(2.0, 0.0);
    auto source = std::make_shared<CountingSource>(0);
    source->gate.Close();
    preloader->ConnectMediaSource(source);
    source->gate.WaitUntilSomeoneWaits();
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
        returned = true;
    });
    source->gate.Open();
    consumer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(InspectBufferPreloader(*preloader).state, 2);
}

// Negative and NaN thresholds count as 0. If a threshold of 0 meant that nothing is queued, a
// consumer would wait forever, so one buffer is kept ready.
TEST_P(PreloaderTest, ZeroThresholdsStillQueueOneBufferForAConsumer)
{
    for (const double threshold : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(threshold);
        auto preloader = Make(threshold, threshold);
        preloader->ConnectMediaSource(std::make_shared<CountingSource>());
        auto s = InspectBufferPreloader(*preloader);
        EXPECT_EQ(s.audioThreshold, 0u);
        EXPECT_EQ(s.items, 1u);
        EXPECT_EQ(Seq(preloader->GetMediaData()), 0);
        EXPECT_EQ(Seq(preloader->GetMediaData()), 1);
    }
}

TEST_P(PreloaderTest, ForwardsSuggestionsToTheSource)
{
    auto preloader = Make(0.1, 0.0);
    // Without a source there is nobody to ask, so the answers are Undefined and 0.
    EXPECT_EQ(preloader->SuggestAudioFormat(media::AudioCodecType::PCM32Float, {}),
              media::AudioCodecType::Undefined);
    EXPECT_EQ(preloader->SuggestAudioBufferSampleSize(480, {}), 0);
    preloader->ConnectMediaSource(std::make_shared<CountingSource>());
    EXPECT_EQ(preloader->SuggestAudioFormat(media::AudioCodecType::PCM32Float, {}),
              media::AudioCodecType::PCM32Float);
    EXPECT_EQ(preloader->SuggestAudioBufferSampleSize(480, {}), 480);
    EXPECT_EQ(preloader->SuggestVideoFormat(media::VideoCodecType::YUV420P, {}),
              media::VideoCodecType::Undefined);
}

TEST_P(PreloaderTest, AConsumerWaitingOnAnEmptyQueueGetsTheBufferQueuedBeforeAStalledPull)
{
    // Far from a full queue: the pass goes on pulling, and its second pull stalls.
    auto preloader = Make(2.0, 0.0);
    auto source = std::make_shared<CountingSource>();
    source->gate.Close();
    // Closes the gate behind the first pull only; owned by the source, which a pass may still use later.
    auto closes = std::make_shared<std::atomic<int>>(1);
    // The gate is captured as a plain pointer, because a shared pointer to the source inside its
    // own hook would keep the source alive forever.
    source->checkOnPull = [closes, gate = &source->gate] {
        // The exchange lets just the first pull close the gate. Later pulls find 0 and leave it
        // alone.
        if (closes->exchange(0) == 1) {
            gate->Close();
        }
    };
    preloader->ConnectMediaSource(source);
    // The first pull is held here, so the queue is known to be empty when the consumer starts.
    source->gate.WaitUntilSomeoneWaits();
    int64_t got = -1;
    std::thread consumer([&] { got = Seq(preloader->GetMediaData()); });
    source->gate.Open();
    consumer.join();
    EXPECT_EQ(got, 0);
    // Lets the second pull go, or the refill would still be stuck when the fixture tears down.
    // This cannot come too early: buffer 0 reached the consumer after its pull had closed the
    // gate.
    source->gate.Open();
}

// Hands out audio of one kind the way the file chain does: it writes the next buffer into the one it
// delivered last when nobody holds that any more, else into a new one. Each buffer's bytes and position
// follow from its number.
class ReusingSource : public processors_test::FunctionSource
{
public:
    ReusingSource(std::shared_ptr<media::AudioFormat> format, int64_t limit, bool withoutRate = false)
        : FunctionSource([this] { return Next(); }), _format(std::move(format)), _limit(limit),
          _withoutRate(withoutRate)
    {}

    // 10 ms at 48 kHz. Inside this class it hides the kFrames of 960 used by CountingSource.
    static constexpr int64_t kFrames = 480;

    // The pattern wraps at 256: buffer 0 starts with 0, 13, 26 and buffer 1 with 7, 20, 33.
    // Buffers whose numbers are 256 apart have the same bytes, and only the position tells them
    // apart.
    static unsigned char ByteOf(int64_t n, std::size_t i)
    {
        return static_cast<unsigned char>(n * 7 + i * 13);
    }

    MediaBuffer Next()
    {
        if (_next >= _limit) {
            return MediaBuffer();
        }
        const int64_t n = _next++;
        const bool pcm = _format->IsPcmAudioFormat();
        // Two counts are needed: the first says that nobody else holds the buffer object, the
        // second that no view shares its memory. With the object's count alone, the memory under a
        // view would be overwritten.
        const bool reuse =
            _last && _last.use_count() == 1 && _last->GetBufferPtr().use_count() == 1 &&
            (pcm ? _last->SetPcmSampleSize(kFrames, false) : _last->SetDataBufferSize(417, false));
        if (!reuse) {
            _last = pcm ? media::AudioBuffer::Allocate(_format, kFrames)
                        : media::AudioBuffer::Allocate(_format, 417ul);
            ++allocations;
        }
        media::AudioBuffer* b = _last.get();
        for (std::size_t i = 0; i < b->GetDataSize(); ++i) {
            b->GetMemoryPtr()[i] = ByteOf(n, i);
        }
        if (_withoutRate) {
            // Refused: the position loses its rate; the format and the data stay.
            b->SetupAudioBuffer(nullptr);
            b->SetPcmSampleSize(kFrames, false);
        }
        b->SetAudioPositionCounter(n * kFrames);
        MediaBuffer out;
        // The buffer shares _last, so it cannot be reused until the receiver has let go of it.
        out.audioBuffer = _last;
        return out;
    }

    // A plain int, so read it once the source has been drained and no pull changes it any more.
    int allocations = 0;

private:
    const std::shared_ptr<media::AudioFormat> _format;
    const int64_t _limit;
    const bool _withoutRate;
    int64_t _next = 0;
    media::AudioBufferPtr _last;
};

// Whether a buffer holds what ReusingSource wrote as its buffer n.
::testing::AssertionResult HoldsBuffer(const media::AudioBuffer& b, int64_t n, std::size_t bytes)
{
    // Size and position are compared first: the size keeps the loop below inside the buffer, and
    // the position separates buffers with the same byte pattern.
    if (b.GetDataSize() != bytes || b.GetAudioPositionCounter() != n * ReusingSource::kFrames) {
        return ::testing::AssertionFailure() << "size " << b.GetDataSize() << ", position "
                                             << b.GetAudioPositionCounter() << " for buffer " << n;
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        if (b.GetMemoryPtr()[i] != ReusingSource::ByteOf(n, i)) {
            return ::testing::AssertionFailure() << "byte " << i << " of buffer " << n;
        }
    }
    return ::testing::AssertionSuccess();
}

// The sizes follow from 480 frames of two channels: 4 bytes a frame for 16-bit make 1920, and 8
// bytes for float make 3840.
TEST_P(PreloaderTest, HandsOutExactCopiesWhileTheSourceReusesItsOwnBuffer)
{
    const struct
    {
        const char* name;
        media::AudioCodecType type;
        std::size_t bytes;
    } cases[] = {
        {"interleaved 16-bit", media::AudioCodecType::PCM16Fixed, ReusingSource::kFrames * 4},
        {"planar float", media::AudioCodecType::PCM32FloatP, ReusingSource::kFrames * 8},
        {"MP3 bytes", media::AudioCodecType::MP3, 417},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto format = mediafiles_test::AudioFormatOf(c.type, 48000, 2);
        auto source = std::make_shared<ReusingSource>(format, 40);
        auto preloader = Make(0.1, 0.0);
        preloader->ConnectMediaSource(source);
        for (int64_t n = 0; n < 40; ++n) {
            const MediaBuffer b = preloader->GetMediaData();
            ASSERT_TRUE(b.audioBuffer) << n;
            EXPECT_EQ(b.audioBuffer->GetAudioFormatPtr(), format);
            EXPECT_EQ(b.audioBuffer->GetAudioPosition().GetSampleRate(), 48000u);
            ASSERT_TRUE(HoldsBuffer(*b.audioBuffer, n, c.bytes));
        }
        EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
        // A low count shows that the preloader copies and then releases the source's buffer. If it
        // queued that buffer itself, the source would have to allocate for nearly every one of the
        // 40.
        EXPECT_LE(source->allocations, 2);
    }

    // A position without the format's rate cannot be copied as it is: the source's own buffer goes out,
    // and the source has to make a new one each time.
    auto source = std::make_shared<ReusingSource>(
        mediafiles_test::AudioFormatOf(media::AudioCodecType::PCM16Fixed, 48000, 2), 10, true);
    auto preloader = Make(2.0, 0.0);
    preloader->ConnectMediaSource(source);
    // Held, so that the source could not reuse a buffer even if it came back at once.
    std::vector<MediaBuffer> taken;
    for (int64_t n = 0; n < 10; ++n) {
        const MediaBuffer& b = taken.emplace_back(preloader->GetMediaData());
        ASSERT_TRUE(b.audioBuffer) << n;
        EXPECT_EQ(b.audioBuffer->GetAudioPosition().GetSampleRate(), 0u);
        EXPECT_EQ(b.audioBuffer->GetAudioPositionCounter(), n * ReusingSource::kFrames);
    }
    // Ten different objects mean that no buffer was written again while the vector held it.
    std::set<const media::AudioBuffer*> objects;
    for (int64_t n = 0; n < 10; ++n) {
        const media::AudioBufferPtr& b = taken[static_cast<std::size_t>(n)].audioBuffer;
        objects.insert(b.get());
        EXPECT_TRUE(HoldsBuffer(*b, n, ReusingSource::kFrames * 4));
    }
    EXPECT_EQ(objects.size(), 10u);
}

// Copies may go back into use once a consumer drops them, so the test holds 30 of them, keeps a
// view on one more and then cycles through hundreds to provoke a wrong reuse.
TEST_P(PreloaderTest, ABufferStillHeldIsNeverHandedOutAgainAndOutlivesThePreloader)
{
    constexpr std::size_t kBytes = ReusingSource::kFrames * 4;
    auto preloader = Make(0.1, 0.0);
    preloader->ConnectMediaSource(std::make_shared<ReusingSource>(
        mediafiles_test::AudioFormatOf(media::AudioCodecType::PCM16Fixed, 48000, 2), 400));
    std::vector<media::AudioBufferPtr> held;
    std::set<const void*> memory;
    for (int64_t n = 0; n < 30; ++n) {
        held.push_back(preloader->GetMediaData().audioBuffer);
        ASSERT_TRUE(held.back());
        memory.insert(held.back()->GetMemoryPtr());
    }
    EXPECT_EQ(memory.size(), held.size());
    // A view sharing the memory of buffer 30, whose own handle goes: its memory must stay as it is.
    const media::AudioBufferPtr view = media::AudioBuffer::Allocate(*preloader->GetMediaData().audioBuffer);
    // Taken and dropped at once: these are the ones to reuse.
    for (int64_t n = 31; n < 300; ++n) {
        const MediaBuffer b = preloader->GetMediaData();
        ASSERT_TRUE(b.audioBuffer);
        ASSERT_TRUE(HoldsBuffer(*b.audioBuffer, n, kBytes));
        // Checks against the memory of the 30 held buffers, and the next line against the view's.
        // A match would mean that a buffer in use was lent out again.
        ASSERT_EQ(memory.count(b.audioBuffer->GetMemoryPtr()), 0u) << n;
        ASSERT_NE(b.audioBuffer->GetMemoryPtr(), view->GetMemoryPtr()) << n;
    }
    // Both shares have to go, the local one and the fixture's, before the preloader is destroyed.
    // The held buffers are compared only after that.
    preloader.reset();
    DropPreloaders();
    for (int64_t n = 0; n < 30; ++n) {
        EXPECT_TRUE(HoldsBuffer(*held[static_cast<std::size_t>(n)], n, kBytes));
    }
    EXPECT_TRUE(HoldsBuffer(*view, 30, kBytes));
}

TEST(BufferPreloader, ConvertsAndLogsItsThresholds)
{
    // Seconds become whole microseconds, so 0.5 gives 500,000. Negative values and NaN become 0,
    // and values too large for 64 bits stop at the maximum instead of wrapping.
    const struct
    {
        double audio, video;
        uint64_t audioMicros, videoMicros;
    } cases[] = {
        {2.0, 0.5, 2'000'000, 500'000},
        {-3.0, std::nan(""), 0, 0},
        {1e300, std::numeric_limits<double>::infinity(), UINT64_MAX, UINT64_MAX},
    };
    quillon_test::LogCapture log;
    for (const auto& c : cases) {
        BufferPreloaderInfo info;
        info.AudioQueueThreshold = c.audio;
        info.VideoQueueThreshold = c.video;
        auto preloader = media::CreateBufferPreloader(info);
        const auto s = InspectBufferPreloader(*preloader);
        EXPECT_EQ(s.audioThreshold, c.audioMicros);
        EXPECT_EQ(s.videoThreshold, c.videoMicros);
    }
    EXPECT_FALSE(
        log.WaitFor(L"BufferPreloader: Audio Queue Threshold = 2000000, Video Queue Threshold = 500000")
            .empty());
}

TEST(BufferPreloader, AWorkerThatDoesNotRunNeverHangsAConsumer)
{
    quillon_test::LogCapture log;
    {
        // No threads are started on this worker, so a refill handed to it would never run. The
        // consumer has to get an empty buffer instead of waiting for it.
        os::BackgroundWorker idle(L"Idle");
        BufferPreloaderInfo info;
        info.AudioQueueThreshold = 1.0;
        info.Worker = &idle;
        auto preloader = media::CreateBufferPreloader(info);
        preloader->ConnectMediaSource(std::make_shared<CountingSource>());
        EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
        EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
        log.Settle();
        // Two requests but one message: the complaint is not repeated for each request.
        EXPECT_EQ(log.Count(L"no started worker or thread refills the queue"), 1u);
    }

    // The shared worker stopped under a preloader, then started again.
    BufferPreloaderInfo info;
    info.AudioQueueThreshold = 1.0;
    auto preloader = media::CreateBufferPreloader(info);
    // The worker is stopped after the preloader was made, so the preloader has to notice the stop
    // when it is asked for data, not just when it is created.
    IBufferPreloader::StopBufferPreloaderCommonThreads();
    auto source = std::make_shared<CountingSource>();
    preloader->ConnectMediaSource(source);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    // Asking for the shared worker starts it again, and the same preloader then delivers from the
    // first buffer without being connected anew.
    EXPECT_TRUE(media::GetPreloadersBackgroundWorkerPtr()->Started());
    EXPECT_EQ(Seq(preloader->GetMediaData()), 0);
}

// Whether this process may switch a thread to FIFO realtime scheduling.
bool RealtimeAllowed()
{
    std::int64_t code = -1;
    // The attempt is made on a thread of its own, so the test thread keeps its normal scheduling
    // whatever the result.
    std::thread probe([&] { code = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, -10); });
    probe.join();
    return code == 0;
}

// The calling thread's policy and priority.
std::pair<int, int> Scheduling()
{
    sched_param param{};
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &param);
    // On Linux, 0 stands for the calling thread here, so this has to run on the thread whose
    // scheduling is in question.
    return {sched_getscheduler(0), param.sched_priority};
}

TEST(BufferPreloader, SharedWorkerThreadsRunAtFifoTenBelowTheTop)
{
    if (!RealtimeAllowed()) {
        GTEST_SKIP() << "this system refuses realtime scheduling";
    }
    // Threads started before by another test keep the class they switched to then.
    IBufferPreloader::StopBufferPreloaderCommonThreads();
    // Fetching the worker starts new threads after the stop above, and these pick up their
    // scheduling class afresh.
    os::BackgroundWorker* worker = media::GetPreloadersBackgroundWorkerPtr();
    ASSERT_NE(worker, nullptr);
    std::pair<int, int> seen{};
    worker->AddJob(1, [&] { seen = Scheduling(); });
    // The result is written on the worker's thread, so the job has to be finished before it is
    // read.
    worker->Wait(1);
    EXPECT_EQ(seen.first, SCHED_FIFO);
    // On Linux the highest FIFO priority is 99, which makes 89 here.
    EXPECT_EQ(seen.second, sched_get_priority_max(SCHED_FIFO) - 10);
}

TEST(BufferPreloader, OwnRealtimeThreadSwitchesOrLogsTheRefusalAndWorksOn)
{
    const bool allowed = RealtimeAllowed();
    quillon_test::LogCapture log;
    BufferPreloaderInfo info;
    info.AudioQueueThreshold = 0.1;
    info.OwnThread = 1;
    info.RealtimeThread = true;
    info.RealtimePriorityOffset = -5;
    auto preloader = media::CreateBufferPreloader(info);
    auto source = std::make_shared<CountingSource>();
    std::pair<int, int> seen{};
    source->checkOnPull = [&] { seen = Scheduling(); };
    preloader->ConnectMediaSource(source);
    // Data has to flow in both cases: a refused priority is logged and does not stop the refill.
    EXPECT_EQ(Seq(preloader->GetMediaData()), 0);
    // Lets the running pass finish, so that the hook no longer writes seen while it is compared
    // below.
    InspectBufferPreloader(*preloader);
    if (allowed) {
        EXPECT_EQ(seen.first, SCHED_FIFO);
        EXPECT_EQ(seen.second, sched_get_priority_max(SCHED_FIFO) - 5);
    } else {
        EXPECT_EQ(seen.first, SCHED_OTHER);
        EXPECT_FALSE(log.WaitFor(L"BufferPreloader. Can not set realtime priority").empty());
    }
}

// Four consumers against a fifth thread that resets and connects new sources: every call returns, and
// of each source the consumers get, between them, a gapless run from its first buffer, each buffer once.
class PreloaderStressTest : public ::testing::TestWithParam<RefillBy>
{};

INSTANTIATE_TEST_SUITE_P(Refill, PreloaderStressTest,
                         ::testing::Values(RefillBy::SharedWorker, RefillBy::OwnThread),
                         [](const auto& info) { return Name(info.param); });

TEST_P(PreloaderStressTest, ConsumersResetsAndReconnectionsLoseAndRepeatNothing)
{
    constexpr int kConsumers = 4;
    constexpr int kSources = 150;
    BufferPreloaderInfo info;
    info.AudioQueueThreshold = 0.1;
    info.OwnThread = GetParam() == RefillBy::OwnThread;
    auto preloader = media::CreateBufferPreloader(info);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> delivered{0};
    // Source ids start at 1, so one more slot is needed and slot 0 stays unused.
    std::vector<std::atomic<bool>> seen(kSources + 1);
    // Each consumer writes to its own list, so the lists need no lock. They are read after the
    // threads have been joined.
    std::vector<std::vector<int64_t>> got(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (!stop.load()) {
                const MediaBuffer b = preloader->GetMediaData();
                if (b.audioBuffer) {
                    got[c].push_back(Seq(b));
                    // The id and the number are packed into the position: 7,000,012 is buffer 12
                    // of source 7.
                    seen[Seq(b) / 1'000'000] = true;
                    ++delivered;
                }
            }
        });
    }
    for (int id = 1; id <= kSources; ++id) {
        // Even ids are connected after a reset, odd ones directly over the source before them, so
        // both ways of changing sources are exercised.
        if (id % 2 == 0) {
            preloader->Reset();
        }
        // Every third source ends after 30 buffers; the others never end.
        const int64_t limit = id % 3 == 0 ? 30 : kUnlimited;
        const int64_t mark = delivered.load();
        preloader->ConnectMediaSource(std::make_shared<CountingSource>(limit, id));
        // Goes on only when a buffer of the new source has arrived and at least ten more buffers
        // have been delivered in all. This way each source leaves a trace in the result, as the
        // count at the end requires.
        while (!seen[id].load() || delivered.load() < mark + 10) {
            std::this_thread::yield();
        }
    }
    // Reset comes before the join, because without a source requests return at once. A consumer
    // still waiting for data is released and can see the stop flag.
    preloader->Reset();
    stop = true;
    for (auto& t : consumers) {
        t.join();
    }

    std::map<int64_t, std::vector<int64_t>> bySource;
    for (const auto& list : got) {
        for (const int64_t position : list) {
            bySource[position / 1'000'000].push_back(position % 1'000'000);
        }
    }
    EXPECT_EQ(bySource.size(), size_t(kSources));
    for (auto& [id, seqs] : bySource) {
        // The consumers' lists were joined one after another, so the numbers have to be sorted
        // before they can be compared with 0, 1, 2 and so on. A repeat such as 0, 1, 1 fails at
        // index 2, a gap such as 0, 2 at index 1. Buffers dropped by a reset were at the end of
        // the run and do not count as a gap.
        std::sort(seqs.begin(), seqs.end());
        for (size_t i = 0; i < seqs.size(); ++i) {
            ASSERT_EQ(seqs[i], int64_t(i)) << "source " << id << ": a buffer was repeated or lost";
        }
    }
}

// Files played through their chains with and without a preloader in front: PCM made by sox, MP3
// frames inside a WAVE file made by ffmpeg, and a bare MP3 stream made by lame.
class PreloadedFileTest : public ::testing::TestWithParam<RefillBy>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(wave_test::HasTool("sox") && wave_test::HasTool("ffmpeg") && wave_test::HasTool("lame"))
            << "sox, ffmpeg and lame are needed: run scripts/install-deps";
        media::impl::SetMediaMetadataCreator(mediafiles_test::CreateEmptyMetadata);
        // The order matters: lame encodes the pcm.wav that sox writes here.
        Make("sox -q -r 44100 -c 2 -b 16 -e signed-integer -n '" + Path("pcm.wav") +
             "' synth 3 whitenoise vol 0.8");
        Make("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 "
             "-c:a libmp3lame -b:a 128k -f wav '" +
             Path("mp3.wav") + "'");
        Make("lame -t --quiet -b 128 '" + Path("pcm.wav") + "' '" + Path("lame.mp3") + "'");
    }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    std::string Path(const std::string& name) const { return (_folder / name).string(); }

    // May return null after a recorded failure, so callers have to check. The stream is set up for
    // 32-bit float, and Play and the comparison of held buffers read the samples as such.
    std::shared_ptr<media::IMediaFile> Open(const std::string& name)
    {
        auto file = media::OpenMediaFile(text::UTF8_UTF16(Path(name)));
        EXPECT_NE(file, nullptr);
        if (file) {
            EXPECT_TRUE(file->SetupAudioStreaming(
                0, mediafiles_test::AudioFormatOf(media::AudioCodecType::PCM32Float, 44100, 2), L"s"));
        }
        return file;
    }

private:
    void Make(const std::string& command)
    {
        int status = 0;
        // Error output is folded into the captured text, which is dropped. Only the exit status
        // counts, and it is -1 when the command could not be run.
        wave_test::RunCommand(command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << command;
    }

    file_fixtures::TempFolder _folder;
};

INSTANTIATE_TEST_SUITE_P(Refill, PreloadedFileTest,
                         ::testing::Values(RefillBy::SharedWorker, RefillBy::OwnThread),
                         [](const auto& info) { return Name(info.param); });

// Each buffer as its position followed by its samples; up to count buffers, or to the end with 0.
using Played = std::vector<std::vector<float>>;
// Appends to out, so two calls around a seek build one continuous list.
void Play(media::IMediaSource& source, Played& out, size_t count = 0)
{
    for (size_t n = 0; count == 0 || n < count; ++n) {
        const MediaBuffer b = source.GetMediaData();
        if (!b.audioBuffer) {
            EXPECT_TRUE(b.IsEmpty());
            return;
        }
        const auto& audio = *b.audioBuffer;
        const auto* samples = reinterpret_cast<const float*>(audio.GetMemoryPtr());
        // The position is stored as a float, which is exact up to 2^24. Three seconds at 44.1 kHz
        // end near 132,300.
        std::vector<float> entry{float(audio.GetAudioPositionCounter())};
        entry.insert(entry.end(), samples, samples + audio.GetNumPcmSamples() * audio.GetNumChannels());
        out.push_back(std::move(entry));
    }
}

TEST_P(PreloadedFileTest, GivesTheSameSamplesAndPositionsAsTheChainAloneAcrossResetAndSeek)
{
    for (const char* name : {"pcm.wav", "mp3.wav", "lame.mp3"}) {
        SCOPED_TRACE(name);
        auto direct = Open(name);
        auto viaPreloader = Open(name);
        ASSERT_TRUE(direct && viaPreloader);
        BufferPreloaderInfo info;
        info.AudioQueueThreshold = 0.5;
        info.OwnThread = GetParam() == RefillBy::OwnThread;
        auto preloader = media::CreateBufferPreloader(info);

        Played expected;
        Play(*direct, expected, 10);
        ASSERT_TRUE(direct->SetMediaPosition(1.5));
        Play(*direct, expected);

        Played played;
        preloader->ConnectMediaSource(viaPreloader);
        Play(*preloader, played, 10);
        // The preloader has read up to half a second beyond the ten buffers played. Reset drops
        // that surplus and stops the pulls, so the seek does not run alongside a pull and no
        // buffer from before it is served. It also disconnects the source, which is why it is
        // connected again below.
        preloader->Reset();
        ASSERT_TRUE(viaPreloader->SetMediaPosition(1.5));
        preloader->ConnectMediaSource(viaPreloader);
        Play(*preloader, played);

        // More than 20 buffers prove that playback went on well beyond the first ten, so equal
        // lists cannot come from two short or empty runs.
        ASSERT_GT(expected.size(), 20u);
        EXPECT_EQ(expected.front()[0], 0.0f);
        ASSERT_EQ(played.size(), expected.size());
        for (size_t i = 0; i < played.size(); ++i) {
            ASSERT_EQ(played[i], expected[i]) << "buffer " << i;
        }
    }
}

// The chain writes the buffers the preloader lends it: every buffer a consumer still holds, past the
// preloader's end too, keeps what it was handed out with.
TEST_P(PreloadedFileTest, BuffersHeldByTheConsumerKeepTheirSamples)
{
    for (const char* name : {"pcm.wav", "lame.mp3"}) {
        SCOPED_TRACE(name);
        auto direct = Open(name);
        ASSERT_TRUE(direct);
        Played expected;
        Play(*direct, expected);

        BufferPreloaderInfo info;
        info.AudioQueueThreshold = 0.2;
        info.OwnThread = GetParam() == RefillBy::OwnThread;
        auto preloader = media::CreateBufferPreloader(info);
        preloader->ConnectMediaSource(Open(name));
        // Of three buffers, one is held, one is dropped for a view that shares its memory, and one is
        // dropped, so that lent buffers come back while others are held.
        std::vector<media::AudioBufferPtr> held;
        for (size_t n = 0;; ++n) {
            const MediaBuffer b = preloader->GetMediaData();
            if (!b.audioBuffer) {
                break;
            }
            // A null entry is stored for every third buffer, so that index i in held still matches
            // index i in expected.
            held.push_back(n % 3 == 0   ? b.audioBuffer
                           : n % 3 == 1 ? media::AudioBuffer::Allocate(*b.audioBuffer)
                                        : nullptr);
        }
        // The preloader is destroyed before the comparison, so the samples checked below have to
        // survive without it.
        preloader.reset();

        ASSERT_EQ(held.size(), expected.size());
        for (size_t i = 0; i < held.size(); ++i) {
            if (!held[i]) {
                continue;
            }
            const auto& audio = *held[i];
            const auto* samples = reinterpret_cast<const float*>(audio.GetMemoryPtr());
            std::vector<float> entry{float(audio.GetAudioPositionCounter())};
            entry.insert(entry.end(), samples, samples + audio.GetNumPcmSamples() * audio.GetNumChannels());
            ASSERT_EQ(entry, expected[i]) << "buffer " << i;
        }
    }
}

}  // namespace
