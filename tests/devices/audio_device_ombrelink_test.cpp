/*
 * Drives the real capture and playback sides of a network audio device against a fake model, so
 * that ports, channel masks, conversions and lifetimes are checked without a network. A test puts
 * devices into the fake discovery, initialises and starts a side, then calls the probe's Cycle in
 * place of the model's RTP thread and looks at what the client callbacks and the output lists
 * received. The probe is shared by the test and the models, so its counters and last settings can
 * still be read after a model is destroyed. Both sides of one name share one device and one model:
 * the first Init and Start reach the model, the last Stop and Deinit release it. Weak pointers to
 * the shared device and its reactors then show whether references were given back.
 */
#include "devices/device_test_text.h"
#include "devices/network/audio_capture_device_ombrelink.h"
#include "devices/network/audio_device_ombrelink.h"
#include "devices/network/audio_playback_device_ombrelink.h"
#include "fake_backends.h"
#include "rtp/sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace devices_test;
using media::AudioCodecType;
using media::AudioDeviceState;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

namespace {

// What the fake model saw and what it answers; shared by the test and the model object.
struct ModelProbe
{
    // Held while the model stores its settings or flips running, and while Cycle copies the
    // callback out. The counters are atomics because they are raised outside it.
    std::mutex mutex;
    std::wstring id = L"QM-1";
    // Not the number of channel lists in a cycle: with 4 here the tests pass eight lists, select
    // channel 5 and see a request for nine channels refused.
    std::uint32_t inputs = 4;
    std::uint32_t outputs = 4;
    std::uint32_t freq = 48000;
    // Returned by the model's Init as it stands. The default value counts as success, so a test
    // sets it only to make Init fail and must reset it before the next good Init.
    ErrInfo initError;
    std::atomic<int> created{0}, inits{0}, deinits{0}, starts{0}, stops{0}, destroyed{0};
    Ombrelink::DeviceInitSettings lastInit;
    Ombrelink::DeviceStartSettings lastStart;
    // Gates Cycle. Stop clears this flag but leaves lastStart in place, so a test can still read
    // the start settings afterwards.
    bool running = false;

    // One audio cycle as the model's RTP thread runs it: the callbacks are kept while one is inside.
    bool Cycle(const std::vector<float*>& capture, std::vector<float*>& playback, std::uint32_t n)
    {
        // The callback is copied under the lock and called without it. Stop takes the same mutex,
        // so holding it across the call would make a stopping thread wait for the client callback,
        // and would deadlock if that callback needed a lock the stopping thread holds. The price
        // is that a cycle may still be inside the callback when the model's Stop returns.
        std::function<void(const std::vector<float*>&, std::vector<float*>&, std::uint32_t)> callback;
        {
            std::lock_guard lock(mutex);
            // False means that no callback was called. Tests assert on the result to prove that a
            // cycle really reached the device and did not pass for want of a running model.
            if (!running || !lastStart.audio_callback) {
                return false;
            }
            callback = lastStart.audio_callback;
        }
        callback(capture, playback, n);
        return true;
    }
};

// Keeps no state of its own that a test reads; what it sees goes to the probe. Created against
// destroyed therefore shows a leaked model even when nobody holds a pointer to it.
class FakeModel final : public Ombrelink::IDevice
{
public:
    explicit FakeModel(std::shared_ptr<ModelProbe> probe) : _probe(std::move(probe)) { ++_probe->created; }
    ~FakeModel() override { ++_probe->destroyed; }

    ErrInfo Init(const Ombrelink::DeviceInitSettings& settings) override
    {
        ++_probe->inits;
        std::lock_guard lock(_probe->mutex);
        _probe->lastInit = settings;
        // Still under the lock, and after the settings were stored, so a failing Init leaves its
        // settings in lastInit too.
        return _probe->initError;
    }
    void Deinit() override { ++_probe->deinits; }
    ErrInfo Start(const Ombrelink::DeviceStartSettings& settings) override
    {
        ++_probe->starts;
        std::lock_guard lock(_probe->mutex);
        _probe->lastStart = settings;
        // Set in the same locked section as lastStart, so a concurrent Cycle cannot see the model
        // running with the settings of an earlier start.
        _probe->running = true;
        return {};
    }
    void Stop() override
    {
        ++_probe->stops;
        std::lock_guard lock(_probe->mutex);
        _probe->running = false;
    }
    Ombrelink::DeviceType GetDeviceType() const override { return Ombrelink::DeviceType::QM2; }
    Ombrelink::DeviceConnectState GetDeviceConnectState() const override
    {
        return Ombrelink::DeviceConnectState::Connected;
    }
    const std::wstring& GetDeviceId() const override { return _probe->id; }
    const Ombrelink::DeviceInfo& GetDeviceInfo() const override { return _info; }
    std::uint32_t GetNumRecordChannels() const override { return _probe->inputs; }
    std::uint32_t GetNumPlaybackChannels() const override { return _probe->outputs; }
    // The frame count a cycle must have. Positions in the tests advance by it, and a cycle of 191
    // frames is dropped. At 48000 Hz it stands for 4 ms of audio.
    std::uint32_t GetNumCycleSamples() const override { return 192; }
    std::uint32_t GetSampleFreq() const override { return _probe->freq; }

private:
    std::shared_ptr<ModelProbe> _probe;
    Ombrelink::DeviceInfo _info;
};

// Replaces only the creation of the model; the sharing, masking and cycle handling under test
// remain those of the base class.
class ProbedSharedDevice final : public media::AudioDeviceOmbrelink
{
public:
    ProbedSharedDevice(std::shared_ptr<Network::INetManager> json, std::shared_ptr<Network::INetManager> rtp,
                       std::shared_ptr<ModelProbe> probe)
        : AudioDeviceOmbrelink(std::move(json), std::move(rtp)), _probe(std::move(probe))
    {}

protected:
    std::unique_ptr<Ombrelink::IDevice> CreateModel(Ombrelink::DeviceType) override
    {
        // Successive models get the same probe, so counters add up over a test while lastInit and
        // lastStart show the latest model's settings.
        return std::make_unique<FakeModel>(_probe);
    }

private:
    std::shared_ptr<ModelProbe> _probe;
};

// Discovery answers what the test puts in; the shared devices drive fake models.
class ProbedOmbrelink final : public FakeOmbrelink
{
public:
    std::shared_ptr<media::AudioDeviceOmbrelink>
    CreateSharedDevice(std::shared_ptr<Network::INetManager> json,
                       std::shared_ptr<Network::INetManager> rtp) override
    {
        ++devicesCreated;
        // Both reactors must be noted before the next statements move them into the device, since
        // a moved-from shared_ptr is empty and would look expired from the start.
        lastJson = json;
        lastRtp = rtp;
        auto device = std::make_shared<ProbedSharedDevice>(std::move(json), std::move(rtp), probe);
        // Kept weak so that the test does not prolong the device's life: expired() turns true as
        // soon as the last real owner lets go.
        lastDevice = device;
        return device;
    }
    std::unique_ptr<media::IAudioCaptureDevice>
    CreateCaptureDevice(media::IAudioSystemInternal& system) override
    {
        // The sides are the real classes, so a device created through the system behaves like one
        // the tests build directly.
        return std::make_unique<media::AudioCaptureDeviceOmbrelink>(system);
    }
    std::unique_ptr<media::IAudioPlaybackDevice>
    CreatePlaybackDevice(media::IAudioSystemInternal& system) override
    {
        return std::make_unique<media::AudioPlaybackDeviceOmbrelink>(system);
    }

    std::shared_ptr<ModelProbe> probe = std::make_shared<ModelProbe>();
    std::weak_ptr<media::AudioDeviceOmbrelink> lastDevice;
};

class OmbrelinkSidesTest : public ::testing::Test
{
protected:
    // The members have their initialisers, so net and probe exist before this body hands net to
    // the backends. Discovery runs once here because Init looks the device up by name and refuses
    // one it has no info for.
    OmbrelinkSidesTest()
    {
        media::AudioSystemBackends backends;
        backends.platform = std::make_shared<FakePlatform>();
        backends.routing = std::make_shared<FakeRouting>();
        backends.ombrelink = net;
        // A clock that stands still at 5 seconds, so no result in these tests can depend on
        // elapsed time read from it.
        backends.monotonicNs = [] { return std::int64_t{5000000000}; };
        system = std::make_unique<media::AudioSystem>(std::move(backends));
        // The second device has no channels in either direction and serves the refusals "cannot
        // record" and "cannot play".
        Discover({Device(L"QM-1", 4, 4), Device(L"QM-MUTE", 0, 0)});
    }

    // Completes the basic fake entry with what Init passes on: the two addresses end up in the
    // model's init settings, while the control port comes from the type (8000 for QM2) and not
    // from the 15001 given here.
    static Ombrelink::DeviceInfoEx Device(const wchar_t* name, std::uint32_t inputs, std::uint32_t outputs)
    {
        Ombrelink::DeviceInfoEx info = FakeOmbrelink::Device(name, inputs, outputs);
        info.type = Ombrelink::DeviceType::QM2;
        info.sample_freq = 48000;
        info.host_addr = Network::SockAddr(L"127.0.0.1", 15001);
        info.device_addr = Network::SockAddr(L"127.0.0.2", 15001);
        return info;
    }
    void Discover(std::vector<Ombrelink::DeviceInfoEx> devices)
    {
        {
            // Held for the assignment only, so the enumeration below does not run with the
            // discovery's mutex locked by this thread.
            std::lock_guard lock(net->mutex);
            net->answer = std::move(devices);
        }
        // The list itself is thrown away; the call is made for the device info the system keeps
        // for later Init calls.
        std::vector<media::AudioDeviceRef> refs;
        system->EnumerateCaptureAudioDevices(refs, {media::AudioDriverType::Ombrelink}, true);
    }
    // Defaults describe a stereo 16-bit stream at the model's own rate with no ranges, which
    // selects the first channels. The fixed JsonPort of 31000 makes the RTP port predictable as
    // 31002; tests set it to 0 to have a port chosen.
    static media::AudioDeviceInitSettingsOmbrelink Settings(AudioCodecType codec = AudioCodecType::PCM16Fixed,
                                                            std::uint32_t channels = 2,
                                                            std::uint32_t rate = 48000, Ranges ranges = {})
    {
        media::AudioDeviceInitSettingsOmbrelink s;
        s.Name = L"QM-1";
        s.Format = media::AudioFormat(codec, rate, channels);
        s.JsonPort = 31000;
        s.ChannelRanges = std::move(ranges);
        return s;
    }
    std::unique_ptr<media::AudioCaptureDeviceOmbrelink> MakeCapture()
    {
        return std::make_unique<media::AudioCaptureDeviceOmbrelink>(*system);
    }
    std::unique_ptr<media::AudioPlaybackDeviceOmbrelink> MakePlayback()
    {
        return std::make_unique<media::AudioPlaybackDeviceOmbrelink>(*system);
    }

    // Eight device channels of 192 frames; channel c, frame k holds c + k / 1000.
    struct Planes
    {
        explicit Planes(unsigned channels, unsigned frames = 192) : data(channels, std::vector<float>(frames))
        {
            for (unsigned c = 0; c < channels; ++c) {
                for (unsigned k = 0; k < frames; ++k) {
                    // Channel 5, frame 100 holds 5/16 + 100/4096 = 0.3369140625. Channels lie
                    // 256/4096 apart and frames reach only 191/4096, so no two samples of a
                    // 192-frame plane set are equal and a wrong channel or offset shows. The
                    // values are exact in float and in 16-bit steps, and with eight channels stay
                    // below 0.5.
                    data[c][k] = static_cast<float>(c) / 16 + static_cast<float>(k) / 4096;
                }
                // Points into vectors that were sized in the initialiser list and are not resized
                // later; resizing one would leave its pointer dangling.
                pointers.push_back(data[c].data());
            }
        }
        std::vector<std::vector<float>> data;
        std::vector<float*> pointers;
    };

    sync_test::ProcessLog log;
    std::shared_ptr<ProbedOmbrelink> net = std::make_shared<ProbedOmbrelink>();
    // Must stay declared after net, because members are initialised in declaration order and this
    // reference is taken through it.
    ModelProbe& probe = *net->probe;
    // Declared last and so destroyed first, while the log, the network fake and the probe are
    // still alive.
    std::unique_ptr<media::AudioSystem> system;
};

}  // namespace

// Ranges include both ends: {4, 5} and {0, 1} set bits 4, 5, 0 and 1, which is 0x30 | 0x03 = 0x33,
// and the four distinct bits match the four channels asked for. With no ranges the lowest channels
// are taken, 4 giving 0x0F. A range past the device is refused and not cut short: {6, 8} on eight
// channels would otherwise leave 6 and 7 and match the count of 2. The last row does the same at
// the mask's width, where only bit 31 would be left.
TEST(OmbrelinkChannelMask, BuildsTheMaskFromRanges)
{
    const struct
    {
        std::uint32_t channels;
        std::uint32_t deviceChannels;
        Ranges ranges;
        bool ok;
        std::uint32_t mask;
    } cases[] = {
        {4, 8, {}, true, 0x0F},
        {4, 8, {{4, 5}, {0, 1}}, true, 0x33},
        {3, 8, {{0, 1}, {1, 2}}, true, 0x07},  // channel 1 counted once
        {3, 8, {{0, 3}}, false, 0},
        {2, 8, {{6, 8}}, false, 0},
        {9, 8, {}, false, 0},
        {0, 8, {}, false, 0},
        {32, 32, {}, true, 0xFFFFFFFF},
        {2, 8, {{3, 2}, {0, 1}}, true, 0x03},  // a reversed range selects nothing
        {1, 64, {{31, 0xFFFFFFFF}}, false, 0},
    };
    for (const auto& c : cases) {
        media::AudioDeviceOmbrelinkStartInfo info;
        info.numChannels = c.channels;
        EXPECT_EQ(info.MakeMaskCheckNumChans(c.deviceChannels, c.ranges), c.ok) << c.channels;
        // The mask is compared only on success; what a refused request leaves in it is not part of
        // the contract checked here.
        if (c.ok) {
            EXPECT_EQ(info.channelMask, c.mask) << c.channels;
        }
    }
}

TEST_F(OmbrelinkSidesTest, FollowsTheLifeTableOfBothSides)
{
    auto capture = MakeCapture();
    auto playback = MakePlayback();
    std::weak_ptr<media::AudioDeviceOmbrelink> shared;
    {
        ASSERT_TRUE(capture->Init(Settings()).IsOk());
        // Taken while capture is the sole user, so it names the device that playback must join
        // below.
        shared = net->lastDevice;
        EXPECT_EQ(probe.inits.load(), 1);
        // The second side is only compared by name: its ports do not count.
        auto other = Settings();
        other.JsonPort = 0;
        other.RtpPort = 999;
        ASSERT_TRUE(playback->Init(other).IsOk());
        EXPECT_EQ(probe.created.load(), 1);
        EXPECT_EQ(probe.lastInit.host_port, 31000);
        ASSERT_TRUE(capture->Start().IsOk());
        // The RTP port is the control port plus 2, here 31000 + 2.
        EXPECT_EQ(probe.lastStart.host_rtp_port, 31002);
        ASSERT_TRUE(playback->Start().IsOk());
        // The second Start joins the running model, so one start and one audio callback serve both
        // sides.
        EXPECT_EQ(probe.starts.load(), 1);
        capture->Stop();
        // Playback still runs, so stopping capture must not stop the model; only the Stop of the
        // last running side does, as the count of 1 below shows.
        EXPECT_EQ(probe.stops.load(), 0);
        EXPECT_TRUE(playback->Started());
        playback->Stop();
        EXPECT_EQ(probe.stops.load(), 1);
        capture->Deinit();
        // The same rule one level up: the model is deinitialised and destroyed only when the last
        // initialised side leaves.
        EXPECT_EQ(probe.deinits.load(), 0);
        EXPECT_FALSE(shared.expired());
        playback->Deinit();
        EXPECT_EQ(probe.deinits.load(), 1);
        EXPECT_EQ(probe.destroyed.load(), 1);
    }
    // Every acquisition was given back: the table let go of the shared device and of both reactors.
    EXPECT_TRUE(shared.expired());
    EXPECT_TRUE(net->lastJson.expired());
    EXPECT_TRUE(net->lastRtp.expired());
    EXPECT_EQ(capture->GetState(), AudioDeviceState::Created);
    EXPECT_EQ(capture->GetSampleFrequency(), 0u);
}

TEST_F(OmbrelinkSidesTest, ComputesPortsAndCycles)
{
    // Sizes in samples become cycles of 192: 960 / 192 = 5 and 4800 / 192 = 25. Small or zero
    // sizes are raised: 192 and 384 would give 1 and 2 cycles but yield 2 and 4.
    const struct
    {
        std::uint32_t period, buffer, delayCycles, bufferCycles;
    } cases[] = {{0, 0, 2, 4}, {960, 4800, 5, 25}, {192, 384, 2, 4}};
    for (const auto& c : cases) {
        auto capture = MakeCapture();
        auto s = Settings();
        s.JsonPort = 0;
        s.PeriodReqSizeSamples = c.period;
        s.BufferSizeSamples = c.buffer;
        ASSERT_TRUE(capture->Init(s).IsOk());
        ASSERT_TRUE(capture->Start().IsOk());
        EXPECT_EQ(probe.lastStart.delay_cycles, c.delayCycles) << c.period;
        EXPECT_EQ(probe.lastStart.buffer_cycles, c.bufferCycles) << c.period;
        EXPECT_FALSE(probe.lastStart.own_playback_buffers);
        // With JsonPort 0 the port is chosen from this range. Its top of 37998 keeps the RTP port,
        // two higher, at or below 38000.
        EXPECT_GE(probe.lastInit.host_port, 30000);
        EXPECT_LE(probe.lastInit.host_port, 37998);
        EXPECT_EQ(probe.lastStart.host_rtp_port, probe.lastInit.host_port + 2);
        EXPECT_EQ(probe.lastInit.device_port, 8000);  // QM2
        EXPECT_EQ(probe.lastInit.device_address, L"127.0.0.2");
        EXPECT_EQ(probe.lastInit.host_address, L"127.0.0.1");
        // Ends the last use of the model, so the next case creates a new one; a side joining a
        // live model would not bring its own ports and cycle counts to it.
        capture->Deinit();
    }
}

TEST_F(OmbrelinkSidesTest, RefusesWithTheFixedTextsAndGivesAcquisitionsBack)
{
    std::weak_ptr<media::AudioDeviceOmbrelink> shared;
    {
        auto capture = MakeCapture();
        // Settings of another driver: the type is checked before anything is read from them.
        media::AudioDeviceInitSettingsEmulation wrong;
        EXPECT_EQ(ErrorText(capture->Init(wrong)),
                  "Invalid init settings struct, must be AudioDeviceInitSettingsOmbrelink");
        auto unknown = Settings();
        unknown.Name = L"QM-9";
        EXPECT_EQ(ErrorText(capture->Init(unknown)),
                  "Invalid Ombrelink device Name: QM-9 (cannot find device info)");
        auto mute = Settings();
        mute.Name = L"QM-MUTE";
        EXPECT_EQ(ErrorText(capture->Init(mute)), "This Ombrelink device cannot record");
        // The temporary side lives only to the end of this statement and is destroyed after a
        // failed Init, which must be harmless.
        EXPECT_EQ(ErrorText(MakePlayback()->Init(mute)), "This Ombrelink device cannot play");

        probe.initError = ErrInfo("Init", __FILE__, __LINE__).StrError(L"Cannot connect");
        EXPECT_EQ(ErrorText(capture->Init(Settings())), "Cannot connect");
        EXPECT_EQ(probe.destroyed.load(), 1);  // no model left behind
        // The same capture object is used again below: a refused Init leaves the side free for
        // another attempt.
        probe.initError = ErrInfo();

        ASSERT_TRUE(capture->Init(Settings()).IsOk());
        shared = net->lastDevice;
        // The refusal must leave the running initialisation alone, which the state check after
        // Stop confirms.
        EXPECT_EQ(ErrorText(capture->Init(Settings())), "Ombrelink device already initialized");
        log.Skip();
        capture->Stop();  // never started: logged only
        EXPECT_EQ(log.TakeContaining(L"Ombrelink device not started").size(), 1u);
        EXPECT_EQ(capture->GetState(), AudioDeviceState::Initialized);
        capture->Deinit();
    }
    // A reference still held by the refused second Init would keep the device and its reactor
    // alive past the Deinit.
    EXPECT_TRUE(shared.expired());
    EXPECT_TRUE(net->lastJson.expired());
}

TEST_F(OmbrelinkSidesTest, SecondSideUnderAnotherNameOfTheSameModelIsRefused)
{
    auto capture = MakeCapture();
    auto playback = MakePlayback();
    ASSERT_TRUE(capture->Init(Settings()).IsOk());
    // Both sides give the name QM-1, so the mismatch is made from the other end: the fake returns
    // this string by reference and the live model's id changes at once.
    probe.id = L"QM-OTHER";  // the model reports another id than the name the second side gives
    EXPECT_EQ(ErrorText(playback->Init(Settings())),
              "Init parameters playback/capture mismatch for Ombrelink device");
    EXPECT_EQ(playback->GetState(), AudioDeviceState::Created);
    probe.id = L"QM-1";
    capture->Deinit();
    // The refused playback side holds no share in the model, so the Deinit of capture alone is
    // enough to end it.
    EXPECT_EQ(probe.deinits.load(), 1);
}

// Init accepts these settings; rate, channel count and codec are checked in Start. In the second
// case the range {0, 1} gives two channels where three were asked for, in the third nine exceed
// the eight available.
TEST_F(OmbrelinkSidesTest, StartRefusesRateMaskAndFormat)
{
    const struct
    {
        AudioCodecType codec;
        std::uint32_t channels, rate;
        Ranges ranges;
        const char* text;
    } cases[] = {
        {AudioCodecType::PCM16Fixed,
         2,
         44100,
         {},
         "Ombrelink device does not support requested sample frequency"},
        {AudioCodecType::PCM16Fixed,
         3,
         48000,
         {{0, 1}},
         "Number of channels mismatch for capture on Ombrelink device"},
        {AudioCodecType::PCM16Fixed,
         9,
         48000,
         {},
         "Number of channels mismatch for capture on Ombrelink device"},
        {AudioCodecType::MP3, 2, 48000, {}, "Cannot start: wrong audio format"},
    };
    for (const auto& c : cases) {
        auto capture = MakeCapture();
        ASSERT_TRUE(capture->Init(Settings(c.codec, c.channels, c.rate, c.ranges)).IsOk()) << c.text;
        EXPECT_EQ(ErrorText(capture->Start()), c.text);
        EXPECT_EQ(capture->GetState(), AudioDeviceState::Initialized);
        capture->Deinit();
    }
    auto playback = MakePlayback();
    ASSERT_TRUE(playback->Init(Settings(AudioCodecType::PCM16Fixed, 9)).IsOk());
    EXPECT_EQ(ErrorText(playback->Start()), "Number of channels mismatch for playback on Ombrelink device");
    playback->Deinit();
    // The checks come before the model is touched, so no refused Start has to be undone there.
    EXPECT_EQ(probe.starts.load(), 0);
}

TEST_F(OmbrelinkSidesTest, CaptureDeliversTheMaskedChannelsInDeviceOrder)
{
    for (auto codec : {AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed}) {
        auto capture = MakeCapture();
        std::vector<std::vector<float>> got;
        std::vector<std::int64_t> positions;
        capture->SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) {
            positions.push_back(buffer->GetAudioPositionCounter());
            std::vector<float> samples(buffer->GetNumPcmSamples() * 4);
            buffer->CopyAudioFromBufferToMemory(samples.data(), 4, false);
            got.push_back(std::move(samples));
        });
        // The ranges are given high pair first on purpose. Delivery follows the bits of the mask
        // from the lowest up, so the client gets device channels 0, 1, 4, 5.
        ASSERT_TRUE(capture->Init(Settings(codec, 4, 48000, {{4, 5}, {0, 1}})).IsOk());
        ASSERT_TRUE(capture->Start().IsOk());
        Planes in(8);
        std::vector<float*> out(8);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
        }
        std::vector<float*> shortOut(7);
        // Dropped whole: it brings no buffer and does not move the position, so the next delivery
        // continues at 576 without a gap. That makes 3 + 0 + 1 = 4 deliveries and a record
        // position of 4 * 192 = 768.
        probe.Cycle(in.pointers, out, 191);       // not the cycle length
        probe.Cycle(in.pointers, shortOut, 192);  // wrong playback list: capture is still served
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 192, 384, 576}));
        EXPECT_EQ(capture->GetRecordPosition(), 768);
        // One 16-bit step is allowed for the integer codec; float samples must come through
        // unchanged.
        const float tolerance = codec == AudioCodecType::PCM16Fixed ? 1.0f / 32768 : 0.0f;
        const unsigned deviceChannel[] = {0, 1, 4, 5};
        for (unsigned k = 0; k < 192; k += 37) {
            for (unsigned c = 0; c < 4; ++c) {
                EXPECT_NEAR(got[0][k * 4 + c], in.data[deviceChannel[c]][k], tolerance) << k << " " << c;
            }
        }
        capture->Deinit();
    }
}

TEST_F(OmbrelinkSidesTest, PlaybackFillsTheMaskedOutputsAndCompletesOnAShortPeriod)
{
    auto playback = MakePlayback();
    int calls = 0;
    playback->SetPlaybackDataCallback([&](unsigned char* data, unsigned long bytes) -> unsigned long {
        ++calls;
        auto* samples = reinterpret_cast<std::int16_t*>(data);
        for (unsigned long i = 0; i < bytes / 2; ++i) {
            // Left gets 1000 and right 1001, enough to tell the two outputs apart after
            // conversion.
            samples[i] = static_cast<std::int16_t>(1000 + i % 2);
        }
        // A full period is 192 frames * 2 channels * 2 bytes = 768 bytes. Returning 384 on the
        // second call means 96 valid frames and tells the device that the stream ends.
        return calls == 1 ? bytes : bytes / 2;
    });
    ASSERT_TRUE(playback->Init(Settings(AudioCodecType::PCM16Fixed, 2, 48000, {{2, 3}})).IsOk());
    ASSERT_TRUE(playback->Start().IsOk());
    Planes in(8);
    // Null entries make it visible which outputs the device set: only channels 2 and 3 of the mask
    // may become non-null.
    std::vector<float*> out(8, nullptr);
    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    ASSERT_NE(out[2], nullptr);
    ASSERT_NE(out[3], nullptr);
    EXPECT_EQ(out[4], nullptr);
    EXPECT_FLOAT_EQ(out[2][0], 1000.0f / 32768);
    EXPECT_FLOAT_EQ(out[3][191], 1001.0f / 32768);

    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));  // half a period: zero-padded
    EXPECT_FLOAT_EQ(out[2][95], 1000.0f / 32768);
    // The callback wrote the whole buffer, so these zeros come from the device, which overwrites
    // what lies beyond the returned byte count.
    EXPECT_EQ(out[2][96], 0.0f);
    EXPECT_EQ(out[3][191], 0.0f);
    // Counts the frames the client declared valid, 192 + 96 = 288, without the padding.
    EXPECT_EQ(playback->GetPlaybackPosition(), 192 + 96);
    EXPECT_EQ(playback->GetState(), AudioDeviceState::Completing);
    EXPECT_FALSE(playback->Started());

    // Completing: the output list stays as the model prepared it.
    std::vector<float*> model(8, in.pointers[7]);
    ASSERT_TRUE(probe.Cycle(in.pointers, model, 192));
    EXPECT_EQ(model, std::vector<float*>(8, in.pointers[7]));
    EXPECT_EQ(calls, 2);
    // Completing alone does not stop the model; the client still has to call Stop, which brings
    // the side back to Initialized.
    playback->Stop();
    EXPECT_EQ(probe.stops.load(), 1);
    EXPECT_EQ(playback->GetState(), AudioDeviceState::Initialized);
    playback->Deinit();
}

// A buffer callback may give its buffer another format or size: the next cycles follow the buffer as it
// is then, on both sides.
TEST_F(OmbrelinkSidesTest, CyclesFollowABufferTheClientReshaped)
{
    const auto floats = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    Planes in(8);
    std::vector<float*> out(8, nullptr);

    auto capture = MakeCapture();
    std::vector<std::vector<float>> got;
    capture->SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) {
        std::vector<float> samples(buffer->GetNumPcmSamples() * 2);
        buffer->CopyAudioFromBufferToMemory(samples.data(), 2, false);
        got.push_back(std::move(samples));
        // int frames become float ones of the same size, then the buffer shrinks
        if (got.size() == 1) {
            // Takes effect from the next cycle: the samples of this one were already copied out
            // above.
            buffer->SetupAudioBuffer(floats, media::SampleCounter{192});
        } else {
            // After this second delivery the buffer holds 10 frames, yet the third must again
            // bring 192, so the device restores the size while keeping the new format.
            buffer->SetPcmSampleSize(10, true);
        }
    });
    ASSERT_TRUE(capture->Init(Settings(AudioCodecType::PCM32Fixed, 2, 48000, {{2, 3}})).IsOk());
    ASSERT_TRUE(capture->Start().IsOk());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    }
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(got[cycle].size(), 384u) << cycle;
        for (unsigned k = 0; k < 192; k += 19) {
            // Exact comparison works because the plane values are multiples of 1/4096, which
            // 32-bit integers and floats both hold without rounding.
            EXPECT_EQ(got[cycle][k * 2], in.data[2][k]) << cycle << " " << k;
            EXPECT_EQ(got[cycle][k * 2 + 1], in.data[3][k]) << cycle << " " << k;
        }
    }
    capture->Deinit();

    auto playback = MakePlayback();
    int calls = 0;
    playback->SetPlaybackBufferCallback([&](media::AudioBufferPtr buffer) {
        // int frames become float ones of the same size, then 16-bit ones
        if (++calls == 2) {
            // The format changes before the samples are written, so the device must read the
            // buffer in the format it has after the callback, in this same cycle.
            buffer->SetupAudioBuffer(floats, media::SampleCounter{192});
        } else if (calls == 3) {
            buffer->SetupAudioBuffer(
                std::make_shared<const media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2),
                media::SampleCounter{192});
        }
        std::vector<float> samples(384);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Cycle 3 gives 3/8 = 0.375 left and 0.625 right. Multiples of 1/8 survive all three
            // formats exactly, so the checks below need no tolerance.
            samples[i] = static_cast<float>(calls) / 8 + static_cast<float>(i % 2) / 4;
        }
        buffer->PutAudioSamplesToBufferInterleaved(samples.data(), 0, 192);
    });
    ASSERT_TRUE(playback->Init(Settings(AudioCodecType::PCM32Fixed, 2, 48000, {{2, 3}})).IsOk());
    ASSERT_TRUE(playback->Start().IsOk());
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
        ASSERT_NE(out[2], nullptr);
        ASSERT_NE(out[3], nullptr);
        EXPECT_EQ(out[2][0], static_cast<float>(cycle) / 8) << cycle;
        EXPECT_EQ(out[3][191], static_cast<float>(cycle) / 8 + 0.25f) << cycle;
    }
    playback->Deinit();
}

TEST_F(OmbrelinkSidesTest, PlanarFloatPlaybackFillsTheSentPlanesDirectly)
{
    auto playback = MakePlayback();
    std::vector<media::AudioBuffer*> seen;
    playback->SetPlaybackBufferCallback([&](media::AudioBufferPtr buffer) {
        seen.push_back(buffer.get());
        EXPECT_EQ(buffer->GetAudioCodecType(), AudioCodecType::PCM32FloatP);
        auto* planes = reinterpret_cast<float*>(buffer->GetMemoryPtr());
        // The two planes lie one after the other: floats 0 to 191 are left, 192 to 383 right.
        for (unsigned i = 0; i < 2 * 192; ++i) {
            planes[i] = i < 192 ? 0.25f : -0.5f;
        }
    });
    ASSERT_TRUE(playback->Init(Settings(AudioCodecType::PCM32FloatP, 2)).IsOk());
    ASSERT_TRUE(playback->Start().IsOk());
    Planes in(8);
    std::vector<float*> out(8);
    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    ASSERT_EQ(seen.size(), 2u);
    // The same buffer is offered in both cycles, so a client must not expect an earlier period to
    // stay intact.
    EXPECT_EQ(seen[0], seen[1]);
    // The output list points into the client's buffer itself, so planar float is sent without a
    // copy. This must be checked before Deinit, while the raw pointers in seen are still valid.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(out[0]), seen[0]->GetMemoryPtr());
    EXPECT_EQ(out[1], out[0] + 192);
    EXPECT_EQ(out[1][0], -0.5f);
    EXPECT_EQ(out[2], nullptr);
    EXPECT_EQ(playback->GetPlaybackPosition(), 384);
    playback->Deinit();
}

TEST_F(OmbrelinkSidesTest, DestroyingAnInitialisedSideUnregistersIt)
{
    auto capture = MakeCapture();
    int delivered = 0;
    capture->SetCapturedDataCallback([&](unsigned char*, unsigned long) { ++delivered; });
    ASSERT_TRUE(capture->Init(Settings()).IsOk());
    ASSERT_TRUE(capture->Start().IsOk());
    auto playback = MakePlayback();
    ASSERT_TRUE(playback->Init(Settings()).IsOk());
    ASSERT_TRUE(playback->Start().IsOk());
    Planes in(8);
    std::vector<float*> out(8);
    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    capture.reset();  // started and never deinitialised
    // Playback keeps the model running, so the cycle still enters the shared device; the delivered
    // count staying at 1 shows that the destroyed side is no longer called.
    ASSERT_TRUE(probe.Cycle(in.pointers, out, 192));
    EXPECT_EQ(delivered, 1);
    playback.reset();
    // Destroying the last side does the work of Stop and Deinit, including the release of the
    // model.
    EXPECT_EQ(probe.deinits.load(), 1);
    EXPECT_TRUE(net->lastDevice.expired());
}

// Both sides of one device cycled from two threads while the model's thread runs cycles: nothing may
// deadlock, and no cycle may reach a side that is being deinitialised.
TEST_F(OmbrelinkSidesTest, SurvivesBothSidesCycledFromTwoThreadsWhileAudioRuns)
{
    std::atomic<bool> done{false};
    std::thread audio([&] {
        Planes in(8);
        std::vector<float*> out(8);
        while (!done) {
            // False whenever neither side has the model running, which happens often between
            // rounds; yielding then leaves the processor to the threads that will start it.
            if (!probe.Cycle(in.pointers, out, 192)) {
                std::this_thread::yield();
            }
        }
    });
    std::atomic<long> frames{0};
    auto run = [&](bool isCapture) {
        for (int i = 0; i < 200; ++i) {
            std::unique_ptr<media::IAudioDevice> device;
            if (isCapture) {
                auto capture = MakeCapture();
                capture->SetCapturedDataCallback(
                    [&](unsigned char*, unsigned long bytes) { frames += bytes / 4; });
                device = std::move(capture);
            } else {
                auto playback = MakePlayback();
                playback->SetPlaybackDataCallback([&](unsigned char*, unsigned long bytes) { return bytes; });
                device = std::move(playback);
            }
            // A failing ASSERT returns from this lambda only, so the joins below are still
            // reached.
            ASSERT_TRUE(device->Init(Settings()).IsOk());
            ASSERT_TRUE(device->Start().IsOk());
            std::this_thread::yield();
            // Odd rounds skip Stop, so Deinit also has to take down a side that is still running
            // while cycles arrive.
            if (i % 2 == 0) {
                device->Stop();
            }
            device->Deinit();
        }
    };
    std::thread playback([&] { run(false); });
    run(true);
    playback.join();
    // Set only after both sides have finished, so cycles keep coming through the last Deinit.
    done = true;
    audio.join();
    EXPECT_TRUE(net->lastDevice.expired());
    // How many models are made depends on how the rounds overlap, since a side may join a live
    // one; only the balance is fixed.
    EXPECT_EQ(probe.created.load(), probe.destroyed.load());
    log.Skip();
}
