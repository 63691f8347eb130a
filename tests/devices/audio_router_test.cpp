/*
 * Checks routing arithmetic and state handling without an audio target behind the router. Fake
 * devices carry a channel map and are registered with InitDevice; the tests then push or pull
 * periods by hand and compare the samples. A device's info must be filled before it is registered,
 * since the fake sizes its blocks from it, and a device must be registered before it can start.
 * The state callback hears the combined state of the devices, not that of each one.
 */
#include "devices/routing/audio_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devices_test {
namespace {

using media::AudioDeviceState;
using media::AudioDeviceType;
using media::AudioRouterInfo;
using media::AudioRoutingDeviceInfo;
using media::AudioRoutingDevicesInfo;
using media::AudioRoutingPair;
using media::SampleCounter;

// A routing device as the router sees it: it keeps what it was handed and plays a fixed value per channel.
struct FakeDevice
{
    AudioRoutingDeviceInfo info;
    bool started = false;
    std::vector<float> received;
    float value = 0.0f;

    const AudioRoutingDeviceInfo& GetRoutingInfo() const { return info; }
    bool PutMediaData(const float* frames, SampleCounter count)
    {
        // A block holds count frames of NumChannels samples, so two stereo frames are 4 floats.
        // assign replaces the previous block, so the last period is what remains, whether or not
        // the device is started.
        received.assign(frames, frames + count * info.NumChannels);
        return started;
    }
    SampleCounter GetMediaData(float* frames, SampleCounter count)
    {
        // The block is filled even when the device is idle and 0 is returned, so a router that
        // ignored the returned count would mix the value in and fail the playback test.
        std::fill_n(frames, count * info.NumChannels, value);
        return started ? count : 0;
    }
};

using CaptureRouter = media::AudioRouter<FakeDevice, AudioDeviceType::Capture>;
using PlaybackRouter = media::AudioRouter<FakeDevice, AudioDeviceType::Playback>;

std::vector<std::wstring> Names(const CaptureRouter& router)
{
    std::vector<std::wstring> names;
    router.EnumerateDevices([&names](const media::AudioDeviceRef& ref) {
        EXPECT_EQ(ref.DeviceType, AudioDeviceType::Capture);
        EXPECT_EQ(ref.DriverType, media::AudioDriverType::Routing);
        names.push_back(ref.Name);
    });
    return names;
}

AudioRouterInfo Info(std::uint32_t channels, std::uint32_t period = 4)
{
    return AudioRouterInfo{channels, 48000, period, period * 4};
}

TEST(AudioRouter, MakesTheAutomaticDevices)
{
    AudioRoutingDevicesInfo configured;
    configured.Devices.push_back({L"Main:bypass", {{0, 0, 0.5f}}, 1});
    configured.Devices.push_back({L"Extra", {}, 2});
    // Configured entries win over automatic ones of the same name, and the expected lists are
    // ordered by name: Extra, configured second, precedes Main:bypass. With five channels the
    // fifth has no partner, so the stereo pairs stop at 03:04.
    const struct
    {
        std::uint32_t channels;
        AudioRoutingDevicesInfo devices;
        std::vector<std::wstring> names;
    } cases[] = {
        {4,
         {},
         {L"Main:bypass", L"Main:mono(01)", L"Main:mono(02)", L"Main:mono(03)", L"Main:mono(04)",
          L"Main:stereo(01:02)", L"Main:stereo(03:04)"}},
        {1, {}, {L"Main:bypass", L"Main:mono(01)"}},
        {5, {true, false, true, {}}, {L"Main:bypass", L"Main:stereo(01:02)", L"Main:stereo(03:04)"}},
        {2,
         configured,
         {L"Extra", L"Main:bypass", L"Main:mono(01)", L"Main:mono(02)", L"Main:stereo(01:02)"}},
    };
    for (const auto& c : cases) {
        const CaptureRouter router(L"Main", Info(c.channels), c.devices);
        EXPECT_EQ(Names(router), c.names) << c.channels;
    }
    const CaptureRouter router(L"Main", Info(2), configured);
    AudioRoutingDeviceInfo bypass;
    ASSERT_TRUE(router.GetRoutingDeviceInfo(L"Main:bypass", bypass).IsOk());
    EXPECT_EQ(bypass.NumChannels, 1u);
    EXPECT_EQ(bypass.RoutingMap[0].Mult, 0.5f);
    EXPECT_FALSE(router.GetRoutingDeviceInfo(L"Main:mono(03)", bypass).Silent().IsOk());
}

TEST(AudioRouter, MixBufferSumsPairsAndRefusesAnyOutOfRangePair)
{
    const float src[] = {0.5f, 0.75f, 1.0f, -1.0f};  // two frames, two channels
    const struct
    {
        // A pair is source channel, destination channel, factor. In the first row both sources add
        // onto channel 1: 0.25 + 0.5 + 0.75 = 1.5 in frame one and 0.25 + 1 - 1 = 0.25 in frame
        // two. In the third and fourth rows a pair names channel 2, which does not exist, so even
        // the valid first pair is dropped.
        std::vector<AudioRoutingPair> map;
        std::vector<float> expected;  // two frames, two channels, from a destination of 0.25
    } cases[] = {
        {{{0, 1, 1.0f}, {1, 1, 1.0f}}, {0.25f, 1.5f, 0.25f, 0.25f}},  // sum beyond 1.0 not clipped
        {{{0, 0, 2.0f}, {1, 1, 0.0f}}, {1.25f, 0.25f, 2.25f, 0.25f}},
        {{{0, 0, 1.0f}, {2, 1, 1.0f}}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{{0, 0, 1.0f}, {0, 2, 1.0f}}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{}, {0.25f, 0.25f, 0.25f, 0.25f}},
    };
    for (const auto& c : cases) {
        std::vector<float> dst(4, 0.25f);
        media::MixBuffer(dst.data(), 2, src, 2, 2, c.map);
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(AudioRouter, CaptureDeliversMappedChannelsOnlyForWholePeriods)
{
    CaptureRouter router(L"Main", Info(4, 2), {});
    FakeDevice stereo;
    FakeDevice mono;
    // The second pair names channel 9 of a four-channel router. InitDevice still accepts the
    // device, but its whole map is refused when mixing, so zeros arrive instead of the 1 and 5 of
    // the valid pair.
    FakeDevice broken{{L"b", {{0, 0, 1.0f}, {9, 0, 1.0f}}, 1}, false, {}, 0.0f};
    ASSERT_TRUE(router.GetRoutingDeviceInfo(L"Main:stereo(03:04)", stereo.info).IsOk());
    ASSERT_TRUE(router.GetRoutingDeviceInfo(L"Main:mono(02)", mono.info).IsOk());
    for (FakeDevice* d : {&stereo, &mono, &broken}) {
        ASSERT_TRUE(router.InitDevice(*d).IsOk());
    }
    const float period[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // One frame is not the whole period of two, so nothing may reach a device.
    EXPECT_FALSE(router.PutCaptureData(period, 1));
    EXPECT_TRUE(stereo.received.empty());
    router.PutCaptureData(period, 2);
    EXPECT_EQ(stereo.received, (std::vector<float>{3, 4, 7, 8}));
    EXPECT_EQ(mono.received, (std::vector<float>{2, 6}));
    EXPECT_EQ(broken.received, (std::vector<float>{0, 0}));
}

TEST(AudioRouter, PlaybackSumsStartedDevices)
{
    PlaybackRouter router(L"Main", Info(2, 2), {});
    FakeDevice a{{L"a", {{0, 1, 1.0f}}, 1}, true, {}, 0.75f};
    FakeDevice b{{L"b", {{0, 1, 1.0f}}, 1}, true, {}, 0.5f};
    FakeDevice idle{{L"c", {{0, 0, 1.0f}}, 1}, false, {}, 0.5f};
    for (FakeDevice* d : {&a, &b, &idle}) {
        ASSERT_TRUE(router.InitDevice(*d).IsOk());
    }
    std::vector<float> period(4, 0.0f);
    EXPECT_FALSE(router.GetPlaybackData(period.data(), 3));
    EXPECT_TRUE(router.GetPlaybackData(period.data(), 2));
    // Both started devices map to channel 1: 0.75 + 0.5 = 1.25, unclipped. The idle one returned 0
    // frames, so channel 0 stays 0.
    EXPECT_EQ(period, (std::vector<float>{0, 1.25f, 0, 1.25f}));
}

TEST(AudioRouter, StateCallbackHearsOnlyAggregateChangesAndRollsBack)
{
    CaptureRouter router(L"Main", Info(2), {});
    std::vector<AudioDeviceState> heard;
    bool fail = false;
    router.SetStateCallback([&](AudioDeviceState state) {
        // The state is recorded before the refusal, so a refused change shows in the list too.
        heard.push_back(state);
        ErrInfo err("Callback", __FILE__, __LINE__);
        if (fail) {
            err.StrError(L"target refused");
            err.Silent();
        }
        return err;
    });
    FakeDevice a{{L"a", {}, 1}, false, {}, 0.0f};
    FakeDevice b{{L"b", {}, 1}, false, {}, 0.0f};
    using S = AudioDeviceState;

    fail = true;
    EXPECT_FALSE(router.InitDevice(a).IsOk());
    EXPECT_EQ(router.GetState(), S::Created);
    fail = false;
    ASSERT_TRUE(router.InitDevice(a).IsOk());
    // Registering the same device again succeeds and is no change. It is not counted twice either:
    // one DeinitDevice per device brings the router back to Created.
    ASSERT_TRUE(router.InitDevice(a).IsOk());
    ASSERT_TRUE(router.InitDevice(b).IsOk());
    fail = true;
    EXPECT_FALSE(router.StartDevice(a).IsOk());
    EXPECT_EQ(router.GetState(), S::Initialized);
    fail = false;
    ASSERT_TRUE(router.StartDevice(a).IsOk());
    ASSERT_TRUE(router.StartDevice(b).IsOk());
    router.StopDevice(a);
    router.StopDevice(b);
    router.DeinitDevice(a);
    router.DeinitDevice(b);
    // In order: the refused and the accepted first init, the refused and the accepted first start,
    // the stop of b as the last started device, and the deinit of b as the last registered one.
    EXPECT_EQ(heard, (std::vector<S>{S::Initialized, S::Initialized, S::Started, S::Started, S::Initialized,
                                     S::Created}));
    EXPECT_FALSE(router.StartDevice(a).Silent().IsOk());
}

}  // namespace
}  // namespace devices_test
