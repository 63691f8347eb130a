/*
 * Checks how the settings of a routing driver are read from JSON: which inputs are accepted, which
 * error text a refusal gives and which values stand in for missing members. The helpers lay a few
 * members over a valid playback driver, so a row of the big table shows just what departs from a
 * good one. FromJson is then judged either by the period and buffer it arrived at or by its error
 * lines. The remaining tests read a full capture driver, the devices object each direction needs,
 * and the error lines gathered when a failure climbs from a channel pair to the audio system.
 */
#include "common/json/json_value.h"
#include "devices/iaudio_system.h"
#include "devices/routing/audio_routing_driver_info.h"
#include "err_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace devices_test {
namespace {

using media::AudioDeviceType;
using media::AudioRoutingDriverInfo;

// A text that does not parse fails the test but does not stop it, since EXPECT_TRUE lets the
// function go on and return the value as it stands; the bad text is printed.
JSON::Value Parse(const std::string& text)
{
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(text, json)) << text;
    return json;
}

// A valid playback driver with the given members put over its own.
JSON::Value Driver(const std::string& members)
{
    // The base has a period of 480 samples and a buffer of 1920, which are 10 ms and 40 ms at
    // 48000 Hz. The table below relies on these two numbers as its default expectations.
    JSON::Value json = Parse(R"({"DeviceType":"Playback","TargetDeviceName":"hw","RoutingDeviceName":"Out",)"
                             R"("NumChannels":2,"SampleRate":48000,"PeriodSizeSamples":480,)"
                             R"("BufferSizeSamples":1920,"PlaybackRoutingDevicesInfo":{}})");
    // Callers pass members without the outer braces, which are added here. A member replaces the
    // whole value of the same name, so giving PlaybackRoutingDevicesInfo discards the base's empty
    // object instead of merging into it.
    Parse("{" + members + "}").EnumSubObjects([&json](const std::wstring& key, const JSON::Value& value) {
        json[key] = value;
    });
    return json;
}

// Unlike Driver, this takes a complete device object with its braces, and puts it as the one
// element of Devices.
JSON::Value Device(const std::string& members)
{
    return Driver(R"("PlaybackRoutingDevicesInfo":{"Devices":[)" + members + "]}");
}

TEST(RoutingDriverInfo, ReadsTheEdgeCases)
{
    // Numbers have to be JSON integers that fit: 2.0 and "2" read as 0, and so does 4294967298,
    // which is 2^32 + 2 and would become 2 if it were cut to 32 bits. A size in ms is used when
    // the size in samples is 0 or null, rounding down: 1 ms at 44100 Hz is 44 samples, but at 999
    // Hz it is 0 and refused. 89478486 ms at 48000 Hz would be 4294967328 samples, 32 after a
    // wrap, so the ms value itself has a ceiling.
    const struct
    {
        JSON::Value json;
        std::wstring error;  // the first line; empty: OK
        // Compared for accepted rows alone; a row that leaves them out expects the base driver's
        // own sizes.
        std::uint32_t period = 480;
        std::uint32_t buffer = 1920;
    } cases[] = {
        {Driver(""), L""},
        {Driver(R"("NumChannels":2.0)"), L"NumChannels=0"},
        {Driver(R"("NumChannels":"2")"), L"NumChannels=0"},
        {Driver(R"("NumChannels":4294967298)"), L"NumChannels=0"},
        {Driver(R"("SampleRate":null)"), L"SampleRate=0"},
        {Driver(R"("PeriodSizeSamples":null,"PeriodSizeMs":10)"), L"", 480},
        {Driver(R"("PeriodSizeSamples":0,"PeriodSizeMs":10)"), L"", 480},
        {Driver(R"("PeriodSizeSamples":0,"PeriodSizeMs":1,"SampleRate":999)"),
         L"PeriodSizeSamples=0 and PeriodSizeMs=0"},
        {Driver(R"("PeriodSizeSamples":0,"PeriodSizeMs":1,"SampleRate":44100)"), L"", 44},
        {Driver(R"("PeriodSizeSamples":0)"), L"PeriodSizeSamples=0 and PeriodSizeMs=0"},
        {Driver(R"("BufferSizeSamples":0,"BufferSizeMs":40)"), L"", 480, 1920},
        {Driver(R"("BufferSizeSamples":0)"), L"BufferSizeSamples=0 and BufferSizeMs=0"},
        // Counts beyond the ceilings or below zero are refused by name instead of wrapping.
        {Driver(R"("NumChannels":-1)"), L"NumChannels=-1 out of range"},
        {Driver(R"("NumChannels":65)"), L"NumChannels=65 out of range"},
        {Driver(R"("NumChannels":64)"), L""},
        {Driver(R"("SampleRate":384001)"), L"SampleRate=384001 out of range"},
        {Driver(R"("PeriodSizeSamples":48001)"), L"PeriodSizeSamples=48001 out of range"},
        {Driver(R"("PeriodSizeSamples":-480)"), L"PeriodSizeSamples=-480 out of range"},
        {Driver(R"("PeriodSizeSamples":0,"PeriodSizeMs":-10)"), L"PeriodSizeMs=-10 out of range"},
        {Driver(R"("PeriodSizeSamples":0,"PeriodSizeMs":89478486)"), L"PeriodSizeMs=89478486 out of range"},
        {Driver(R"("BufferSizeSamples":480001)"), L"BufferSizeSamples=480001 out of range"},
        {Driver(R"("BufferSizeSamples":480000)"), L"", 480, 480000},
        {Driver(R"("DeviceType":"playback")"), L"DeviceType == AudioDeviceType::Undefined"},
        {Driver(R"("DeviceType":"Undefined")"), L"DeviceType == AudioDeviceType::Undefined"},
        {Driver(R"("DeviceType":2)"), L"DeviceType == AudioDeviceType::Undefined"},
        {Driver(R"("TargetDeviceName":"")"), L"TargetDeviceName is empty"},
        {Driver(R"("TargetDeviceName":5)"), L"TargetDeviceName is empty"},
        {Driver(R"("RoutingDeviceName":null)"), L"RoutingDeviceName is empty"},
        {Driver(R"("PlaybackRoutingDevicesInfo":[])"),
         L"PlaybackRoutingDevicesInfo node should be object type"},
        {Driver(R"("CaptureRoutingDevicesInfo":7)"), L"CaptureRoutingDevicesInfo node should be object type"},
        {Driver(R"("PlaybackRoutingDevicesInfo":{"Devices":{}})"), L"Devices node should be array type"},
        {Driver(R"("PlaybackRoutingDevicesInfo":{"Devices":[3]})"), L"Device node should be object type"},
        {Device(R"({"NumChannels":2,"RoutingMap":[]})"), L"Device name is empty"},
        {Device(R"({"DeviceName":"a","RoutingMap":[]})"), L"NumChannels=0"},
        {Device(R"({"DeviceName":"a","NumChannels":65,"RoutingMap":[]})"), L"NumChannels=65 out of range"},
        {Device(R"({"DeviceName":"a","NumChannels":2})"), L"RoutingMap array not found"},
        {Device(R"({"DeviceName":"a","NumChannels":2,"RoutingMap":{}})"),
         L"RoutingMap node should be array type"},
        {Device(R"({"DeviceName":"a","NumChannels":2,"RoutingMap":[null]})"),
         L"RoutingMap element should be object type"},
        {Device(R"({"DeviceName":"a","NumChannels":2,"RoutingMap":[{"SrcChannel":-1,"DstChannel":0}]})"),
         L"SrcChannel undefined"},
        {Device(
             R"({"DeviceName":"a","NumChannels":2,"RoutingMap":[{"SrcChannel":4294967295,"DstChannel":0}]})"),
         L"SrcChannel undefined"},
        {Device(R"({"DeviceName":"a","NumChannels":2,"RoutingMap":[{"SrcChannel":0,"DstChannel":1.0}]})"),
         L"DstChannel undefined"},
    };
    for (const auto& c : cases) {
        AudioRoutingDriverInfo info;
        const ErrInfo err = info.FromJson(c.json);
        err.Silent();
        // The rows have no names, so the JSON itself identifies the failing one in the output.
        const std::wstring text = c.json.GetString();
        if (c.error.empty()) {
            // A wrong verdict ends the whole test here, so the rows after it are not run, while a
            // wrong size below is reported and the loop goes on.
            ASSERT_TRUE(err.IsOk()) << text << " " << err.GetErrorStr();
            EXPECT_EQ(info.RouterInfo.PeriodSizeSamples, c.period) << text;
            EXPECT_EQ(info.RouterInfo.BufferSizeSamples, c.buffer) << text;
        } else {
            // Has to hold before the error lines are read, because front() needs at least one
            // line.
            ASSERT_FALSE(err.IsOk()) << text;
            // The innermost reason comes first and outer levels add their lines after it, so the
            // first line is enough to tell the cases apart.
            EXPECT_EQ(Lines(err).front(), c.error) << text;
        }
    }
}

TEST(RoutingDriverInfo, NonObjectsAreErrors)
{
    for (const char* text : {"[]", "7", "null", R"("x")"}) {
        const JSON::Value json = Parse(text);
        // Every reader is called directly on a fresh object, so a nested type has to refuse a
        // non-object by itself and cannot lean on a check made by its parent.
        EXPECT_FALSE(AudioRoutingDriverInfo{}.FromJson(json).Silent().IsOk()) << text;
        EXPECT_FALSE(media::AudioRouterInfo{}.FromJson(json).Silent().IsOk()) << text;
        EXPECT_FALSE(media::AudioRoutingDevicesInfo{}.FromJson(json).Silent().IsOk()) << text;
        EXPECT_FALSE(media::AudioRoutingDeviceInfo{}.FromJson(json).Silent().IsOk()) << text;
        EXPECT_FALSE(media::AudioRoutingPair{}.FromJson(json).Silent().IsOk()) << text;
    }
}

TEST(RoutingDriverInfo, FillsEveryField)
{
    AudioRoutingDriverInfo info;
    // Sizes come in ms alone, flags come as numbers, and the unknown member Ignored must not make
    // the reading fail.
    const ErrInfo err = info.FromJson(Parse(
        R"({"DeviceType":"Capture","TargetDeviceName":"hw:1","RoutingDeviceName":"In","I2s8x32Mode":1,)"
        R"("NumChannels":8,"SampleRate":44100,"PeriodSizeMs":10,"BufferSizeMs":50,"Ignored":[1],)"
        R"("CaptureRoutingDevicesInfo":{"EnableBypassDevice":false,"EnableMonoDevices":0,"EnableStereoDevices":"x",)"
        R"("Devices":[{"DeviceName":"Mic","NumChannels":2,"RoutingMap":[)"
        R"({"SrcChannel":3,"DstChannel":0},{"SrcChannel":4,"DstChannel":1,"Mult":0.5},)"
        R"({"SrcChannel":5,"DstChannel":1,"Mult":0},{"SrcChannel":6,"DstChannel":0,"Mult":"x"}]},)"
        R"({"DeviceName":"Quiet","NumChannels":1,"RoutingMap":[]}]}})"));
    ASSERT_TRUE(err.IsOk()) << err.GetErrorStr();
    EXPECT_EQ(info.DeviceType, AudioDeviceType::Capture);
    EXPECT_EQ(info.TargetDeviceName, L"hw:1");
    EXPECT_EQ(info.RoutingDeviceName, L"In");
    EXPECT_TRUE(info.I2s8x32Mode);
    EXPECT_EQ(info.RouterInfo.NumChannels, 8u);
    EXPECT_EQ(info.RouterInfo.SampleRate, 44100u);
    // 44100 * 10 / 1000 = 441, and the 50 ms of the buffer give 2205 in the same way.
    EXPECT_EQ(info.RouterInfo.PeriodSizeSamples, 441u);
    EXPECT_EQ(info.RouterInfo.BufferSizeSamples, 2205u);

    const auto& capture = info.CaptureRoutingDevicesInfo;
    EXPECT_FALSE(capture.EnableBypassDevice);
    // The number 0 counts as false here, just as the 1 of I2s8x32Mode counts as true.
    EXPECT_FALSE(capture.EnableMonoDevices);
    EXPECT_TRUE(capture.EnableStereoDevices);  // a string counts as missing
    ASSERT_EQ(capture.Devices.size(), 2u);
    EXPECT_EQ(capture.Devices[0].DeviceName, L"Mic");
    EXPECT_EQ(capture.Devices[0].NumChannels, 2u);
    const auto& map = capture.Devices[0].RoutingMap;
    // Stops the test before the elements are indexed, since reading past a shorter map would be
    // undefined.
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map[0].SrcChannel, 3u);
    EXPECT_EQ(map[0].DstChannel, 0u);
    EXPECT_EQ(map[0].Mult, 1.0f);
    EXPECT_EQ(map[1].Mult, 0.5f);
    // An explicit 0 is kept as a gain of zero. The default of 1 applies to the pair without Mult
    // and to the one whose Mult is a string.
    EXPECT_EQ(map[2].Mult, 0.0f);
    EXPECT_EQ(map[3].Mult, 1.0f);
    // An empty map is accepted, whereas the table above shows that a device with no RoutingMap
    // member is refused.
    EXPECT_TRUE(capture.Devices[1].RoutingMap.empty());

    // A capture driver needs no playback devices object; that side keeps its defaults.
    const auto& playback = info.PlaybackRoutingDevicesInfo;
    EXPECT_TRUE(playback.EnableBypassDevice && playback.EnableMonoDevices && playback.EnableStereoDevices);
    EXPECT_TRUE(playback.Devices.empty());
}

TEST(RoutingDriverInfo, RequiresTheDevicesObjectOfItsOwnDirection)
{
    // The second row is a capture driver that carries the playback object, which must not satisfy
    // the requirement. The third has its own object with an empty device list, and that is enough.
    const struct
    {
        const char* json;
        const wchar_t* error;  // empty: OK
    } cases[] = {
        {R"({"DeviceType":"Playback","TargetDeviceName":"t","RoutingDeviceName":"r","NumChannels":2,)"
         R"("SampleRate":8000,"PeriodSizeSamples":80,"BufferSizeSamples":160})",
         L"PlaybackRoutingDevicesInfo object not found"},
        {R"({"DeviceType":"Capture","TargetDeviceName":"t","RoutingDeviceName":"r","NumChannels":2,)"
         R"("SampleRate":8000,"PeriodSizeSamples":80,"BufferSizeSamples":160,"PlaybackRoutingDevicesInfo":{}})",
         L"CaptureRoutingDevicesInfo object not found"},
        {R"({"DeviceType":"Capture","TargetDeviceName":"t","RoutingDeviceName":"r","NumChannels":2,)"
         R"("SampleRate":8000,"PeriodSizeSamples":80,"BufferSizeSamples":160,"CaptureRoutingDevicesInfo":{"Devices":[]}})",
         L""},
    };
    for (const auto& c : cases) {
        AudioRoutingDriverInfo info;
        const ErrInfo err = info.FromJson(Parse(c.json));
        err.Silent();
        // Looks at the first character, because comparing the pointer with an empty literal would
        // not compare the text.
        if (*c.error == 0) {
            EXPECT_TRUE(err.IsOk()) << c.json;
            EXPECT_TRUE(info.CaptureRoutingDevicesInfo.Devices.empty());
        } else {
            // The full list is compared, so a failure at the driver's own level must give exactly
            // one line, with no outer levels added.
            EXPECT_EQ(Lines(err), std::vector<std::wstring>{c.error}) << c.json;
        }
    }
}

TEST(RoutingDriverInfo, NestedFailureNamesEveryLevelUpToTheAudioSystem)
{
    // The third pair lacks DstChannel, and the two before it are valid, so the index 2 in the
    // error proves that counting starts at 0 and names the failing element.
    const std::string pairs =
        R"([{"SrcChannel":0,"DstChannel":0},{"SrcChannel":1,"DstChannel":1},{"SrcChannel":2}])";
    // The faulty map sits in the second device, and further down that device goes into the second
    // router, each behind a valid neighbour, so both are reported as index 1.
    const std::string devices = R"([{"DeviceName":"a","NumChannels":1,"RoutingMap":[]},)"
                                R"({"DeviceName":"b","NumChannels":2,"RoutingMap":)" +
                                pairs + "}]";
    JSON::Value json;
    JSON::Value& routers = json[L"Routers"];
    routers.SetArraySize(2);
    routers[0] = Driver("");
    routers[1] = Driver(R"("PlaybackRoutingDevicesInfo":{"Devices":)" + devices + "}");
    media::IAudioSystem::InitInfo info;
    const ErrInfo err = info.FromJson(json);
    err.Silent();
    // The lines run from the innermost cause outwards: the channel, the pair's index, the device's
    // index, the member holding the devices, and the router's index.
    EXPECT_EQ(Lines(err), (std::vector<std::wstring>{
                              L"DstChannel undefined", L"Can not load RoutingMap 2", L"Can not load device 1",
                              L"Can not load PlaybackRoutingDevicesInfo", L"Can not load router 1"}));
}

}  // namespace
}  // namespace devices_test
