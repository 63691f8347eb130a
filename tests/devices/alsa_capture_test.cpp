/*
 * Runs the ALSA capture device against PCMs that the test home configures, and checks what arrives
 * in its callbacks, how it recuts periods and how it shuts down. Periods is the meeting point of
 * two threads: the device's callbacks add copies of the data, and the test waits on the same
 * signal until enough have come. The later tests cover the playback device too, since both share
 * the IAudioDevice interface and should refuse Init and Start in the same way. They compare
 * states, error texts and the number of timer descriptors left open.
 */
#include "alsa_test_support.h"
#include "devices/alsa/audio_capture_device_alsa.h"
#include "devices/alsa/audio_playback_device_alsa.h"
#include "media/formats/audio_codec_type.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace devices_test {
namespace {

using media::AudioCaptureDeviceAlsa;
using media::AudioCodecType;
using media::AudioDeviceState;
using Bytes = std::vector<unsigned char>;

// Collects the periods a capture device delivers, up to a limit, and lets the test wait for them.
struct Periods
{
    // Copies the bytes, so the list does not depend on the device's buffer after the callback
    // returns. Periods past the limit are dropped, which keeps the list from growing while the
    // test is still reacting.
    void Add(const unsigned char* data, unsigned long bytes)
    {
        signal.Update([&] {
            if (list.size() < limit) {
                list.emplace_back(data, data + bytes);
            }
        });
    }
    // The count must not be above limit, since the list stops growing there and the wait could not
    // succeed.
    bool WaitFor(std::size_t count)
    {
        return signal.WaitFor([&] { return list.size() >= count; });
    }

    // With the default of 0 nothing is kept, so a test sets it before it starts the device.
    std::size_t limit = 0;
    std::vector<Bytes> list;
    Signal signal;
};

// Joins the periods in order of arrival, so that a test can compare the stream without regard to
// where it was cut.
Bytes Concatenate(const std::vector<Bytes>& periods)
{
    Bytes all;
    for (const auto& p : periods) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Runs the same input through the data callback, the buffer callback and both together. The first
// period must be silence and the next four must be the file's bytes without a gap.
TEST(AlsaCapture, DeliversOnePeriodOfSilenceThenTheInputInOrder)
{
    constexpr unsigned long kPeriodBytes = 1024 * 4;  // stereo 16-bit
    enum Sink
    {
        Data,
        Buffer,
        Both
    };
    for (Sink sink : {Data, Buffer, Both}) {
        SCOPED_TRACE(sink);
        AlsaHome home;
        // Four full periods of 4096 bytes and 100 bytes more, 16484 in all. The checks below cover
        // the four full ones.
        const Bytes tone = Pattern(kPeriodBytes * 4 + 100);
        WriteFile(home.tonePath(), tone);
        AudioCaptureDeviceAlsa device;
        Periods periods;
        // One silent period and the four full periods of the tone.
        periods.limit = 5;
        bool dataCalled = false;
        // Starts at -1 so that the 0 expected below shows that a buffer really came.
        media::SampleCounter bufferPosition = -1;
        if (sink != Buffer) {
            device.SetCapturedDataCallback([&](unsigned char* data, unsigned long bytes) {
                dataCalled = true;
                periods.Add(data, bytes);
            });
        }
        if (sink != Data) {
            device.SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) {
                // Overwritten by each buffer, so the check after Stop sees the position of the
                // last one delivered.
                bufferPosition = buffer->GetAudioPositionCounter();
                periods.Add(buffer->GetMemoryPtr(), static_cast<unsigned long>(buffer->GetDataSize()));
            });
        }
        ASSERT_TRUE(device.Init(AlsaSettings(L"tonein", AudioCodecType::PCM16Fixed, 1024, 4096)).IsOk());
        EXPECT_EQ(device.GetActualPeriodSizeSamples(), 1024u);
        EXPECT_EQ(device.GetSampleFrequency(), 48000u);
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(periods.WaitFor(5));
        // Delivery is ended before the test reads dataCalled and bufferPosition, which the
        // callbacks write without a lock.
        device.Stop();
        EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
        // Counted in samples per channel, not bytes: the four tone periods alone make 4096.
        EXPECT_GE(device.GetRecordPosition(), 4 * 1024);

        // The list is read under the mutex that guards its updates.
        std::lock_guard lock(periods.signal.Mutex());
        EXPECT_EQ(periods.list[0], Bytes(kPeriodBytes, 0));
        // Period i holds the tone from (i - 1) * 4096 up to i * 4096, so period 2 is bytes 4096 to
        // 8191.
        for (std::size_t i = 1; i < 5; ++i) {
            EXPECT_EQ(periods.list[i],
                      Bytes(tone.begin() + (i - 1) * kPeriodBytes, tone.begin() + i * kPeriodBytes))
                << "period " << i;
        }
        // When both callbacks are set only the buffer callback is used; the data callback must
        // stay silent.
        EXPECT_EQ(dataCalled, sink == Data);
        if (sink != Data) {
            EXPECT_EQ(bufferPosition, 0);
        }
    }
}

// Asks for 1000 frames from a PCM that grants 1024. With keep set the device must still deliver
// 1000 at a time; without it the granted size comes through.
TEST(AlsaCapture, RecutsPeriodsToTheRequestedSize)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        AlsaHome home;
        // Six granted periods of 4096 bytes, 24576 in all. The second argument makes this pattern
        // differ from the default one.
        const Bytes tone = Pattern(1024 * 4 * 6, 7);
        WriteFile(home.tonePath(), tone);
        AudioCaptureDeviceAlsa device;
        Periods periods;
        periods.limit = 6;
        device.SetCapturedDataCallback(
            [&](unsigned char* data, unsigned long bytes) { periods.Add(data, bytes); });
        ASSERT_TRUE(
            device.Init(AlsaSettings(L"tonein_paced", AudioCodecType::PCM16Fixed, 1000, 8192, keep)).IsOk());
        // The device reports the granted size in both rounds, even when it delivers the requested
        // one.
        EXPECT_EQ(device.GetActualPeriodSizeSamples(), 1024u);
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(periods.WaitFor(6));
        // Ends delivery, so the list can be read below without the lock.
        device.Deinit();

        // Stereo 16-bit frames take 4 bytes, which gives 4000 bytes a period with keep and 4096
        // without.
        const std::size_t period = keep ? 1000 * 4 : 1024 * 4;
        for (const auto& p : periods.list) {
            EXPECT_EQ(p.size(), period);
        }
        // The silent first period of the device, then the input.
        Bytes expected(1024 * 4, 0);
        // The result is 28672 bytes, longer than the 24000 or 24576 that six periods bring, so the
        // comparison below stays inside it.
        expected.insert(expected.end(), tone.begin(), tone.end());
        const Bytes got = Concatenate(periods.list);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    }
}

// Goes twice through Init, Stop, Start and Deinit on one device object. Deinit is called while
// periods are still coming, and has to bring the device back to Created so that the next round can
// begin.
TEST(AlsaCapture, DeinitWhileStartedEndsTheThreadAndClosesThePcm)
{
    AlsaHome home;
    AudioCaptureDeviceAlsa device;
    device.Stop();  // nothing to stop
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
    Periods periods;
    // High enough that the list goes on growing through both rounds; at a low limit the wait for
    // new periods would fail.
    periods.limit = 1000000;
    device.SetCapturedDataCallback(
        [&](unsigned char* data, unsigned long bytes) { periods.Add(data, bytes); });
    for (int round = 0; round < 2; ++round) {
        // The paced PCM is opened again only if Deinit closed it.
        ASSERT_TRUE(device.Init(AlsaSettings(L"paced", AudioCodecType::PCM32Float, 256, 2048)).IsOk());
        // Stopping a device that was initialized but not started must leave it ready for Start.
        device.Stop();
        EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
        ASSERT_TRUE(device.Start().IsOk());
        EXPECT_TRUE(device.Started());
        // The list is not cleared between rounds, so only periods beyond those already seen prove
        // that this Start delivers.
        std::size_t seen = 0;
        periods.signal.Update([&] { seen = periods.list.size(); });
        ASSERT_TRUE(periods.WaitFor(seen + 3));
        device.Deinit();
        EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
        EXPECT_EQ(device.GetActualPeriodSizeSamples(), 0u);
    }
}

// Open instances of the paced PCM: each holds one timer descriptor.
std::size_t OpenPacedPcms()
{
    std::size_t n = 0;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        // A descriptor may be gone by the time its link is read. The error code keeps that from
        // throwing, and the empty path it leaves counts as no match.
        std::error_code ec;
        n += stdfs::read_symlink(entry.path(), ec).string() == "anon_inode:[timerfd]";
    }
    return n;
}

// Makes Init fail after the PCM has been opened, the point where a handle could be left behind,
// and counts timer descriptors to see that it was closed.
TEST(AlsaDevices, FailedInitClosesThePcmItOpened)
{
    AlsaHome home;
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "playback");
        std::unique_ptr<media::IAudioDevice> device;
        if (capture) {
            device = std::make_unique<AudioCaptureDeviceAlsa>();
        } else {
            device = std::make_unique<media::AudioPlaybackDeviceAlsa>();
        }
        // Other timers in the process would be counted as well, so the checks compare with this
        // number instead of with zero.
        const std::size_t before = OpenPacedPcms();
        // Opened, then refused at the sample format: the paced PCM takes no 24-bit samples.
        ErrInfo err = device->Init(AlsaSettings(L"paced", AudioCodecType::PCM24Fixed, 1024, 4096));
        EXPECT_NE(err.GetErrorStr().find(L" Fail: unable to set sample format: "), std::wstring::npos);
        err.Silent();
        EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(OpenPacedPcms(), before);
        // Still usable; an open PCM does show.
        ASSERT_TRUE(device->Init(AlsaSettings(L"paced", AudioCodecType::PCM16Fixed, 1024, 4096)).IsOk());
        // Shows that the count does react to an open PCM; without this the equal counts above
        // would prove little.
        EXPECT_EQ(OpenPacedPcms(), before + 1);
        device->Deinit();
        EXPECT_EQ(OpenPacedPcms(), before);
    }
}

// Init and Start refusals of both devices, with their texts.
TEST(AlsaDevices, RefuseInitAndStartWithTheirTexts)
{
    AlsaHome home;
    enum Step
    {
        InitTwice,
        InitFormat,
        StartUninitialized,
        StartWithoutCallback,
        StartPlanar,
        InitMissingPcm,
    };
    // Each row gives a step, the sample type to use and the exact text expected from either
    // device. InitFormat appears twice, for two types that have no ALSA format.
    const struct
    {
        Step step;
        AudioCodecType type;
        const wchar_t* capture;
        const wchar_t* playback;
    } cases[] = {
        {InitTwice, AudioCodecType::PCM16Fixed,
         L"Cannot init: state is not Created. Capture device name: null",
         L"Cannot init: state is not Created. Playback device name: null"},
        {InitFormat, AudioCodecType::PCM16FixedM,
         L"Cannot init: format is not supported. Capture device name: null",
         L"Cannot init: format is not supported. Playback device name: null"},
        {InitFormat, AudioCodecType::MP3, L"Cannot init: format is not supported. Capture device name: null",
         L"Cannot init: format is not supported. Playback device name: null"},
        {StartUninitialized, AudioCodecType::PCM16Fixed,
         L"Cannot start: not initialized. Capture device name: ",
         L"Cannot start: not initialized. Playback device name: "},
        {StartWithoutCallback, AudioCodecType::PCM16Fixed,
         L"Cannot start: sink callback not set. Capture device name: null",
         L"Cannot start: source callback not set. Playback device name: null"},
        {StartPlanar, AudioCodecType::PCM16FixedP,
         L"Cannot start: wrong audio format. Capture device name: null",
         L"Cannot start: wrong audio format. Playback device name: null"},
        {InitMissingPcm, AudioCodecType::PCM16Fixed,
         L"Alsa.OpenDevice: DeviceName=no-such-pcm period=480 buffer=0 freq=48000 : Fail: unable to open "
         L"audio "
         L"device: ",
         L"Alsa.OpenDevice: DeviceName=no-such-pcm period=480 buffer=0 freq=48000 : Fail: unable to open "
         L"audio "
         L"device: "},
    };
    for (const auto& c : cases) {
        for (bool capture : {true, false}) {
            SCOPED_TRACE(std::to_string(c.step) + (capture ? " capture" : " playback"));
            std::unique_ptr<media::IAudioDevice> device;
            if (capture) {
                // Kept as the concrete type until the callback is set, then moved into the
                // interface pointer that the common steps below use.
                auto d = std::make_unique<AudioCaptureDeviceAlsa>();
                // A planar type passes Init and is refused only at Start. The callback is set so
                // that its absence cannot be the reason for the refusal.
                if (c.step == StartPlanar) {
                    d->SetCapturedDataCallback([](unsigned char*, unsigned long) {});
                }
                device = std::move(d);
            } else {
                auto d = std::make_unique<media::AudioPlaybackDeviceAlsa>();
                if (c.step == StartPlanar) {
                    d->SetPlaybackDataCallback([](unsigned char*, unsigned long n) { return n; });
                }
                device = std::move(d);
            }
            const auto settings =
                AlsaSettings(c.step == InitMissingPcm ? L"no-such-pcm" : L"null", c.type, 480, 0);
            ErrInfo err;
            switch (c.step) {
            case InitTwice:
                ASSERT_TRUE(device->Init(settings).IsOk());
                // The second Init must fail without disturbing the first, so the device stays
                // Initialized.
                err = device->Init(settings);
                EXPECT_EQ(device->GetState(), AudioDeviceState::Initialized);
                break;
            case InitFormat:
            case InitMissingPcm:
                err = device->Init(settings);
                EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
                break;
            case StartUninitialized:
                // The expected text ends with an empty device name, because no Init has given the
                // device one.
                err = device->Start();
                break;
            case StartWithoutCallback:
            case StartPlanar:
                // Init has to succeed here, so that the refusal comes from Start; the device then
                // remains Initialized.
                ASSERT_TRUE(device->Init(settings).IsOk());
                err = device->Start();
                EXPECT_EQ(device->GetState(), AudioDeviceState::Initialized);
                break;
            }
            const std::wstring text = capture ? c.capture : c.playback;
            EXPECT_FALSE(err.IsOk());
            if (c.step == InitMissingPcm) {
                // Only the beginning is compared, since a reason follows the last colon. rfind
                // with position 0 finds the text at the very start or not at all.
                EXPECT_EQ(err.GetErrorStr().rfind(text, 0), 0u) << err.GetErrorStr();
            } else {
                EXPECT_EQ(err.GetErrorStr(), text);
            }
            err.Silent();
        }
    }
}

}  // namespace
}  // namespace devices_test
