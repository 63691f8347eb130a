/*
 * Exercises an IAudioSystem whose platform, routing, network and clock dependencies are fakes, so
 * device lists and time are under the test's control. The fixture queues one routing driver, runs
 * Init, and then each test alters a fake and checks what enumeration, name lookup, format choice
 * or device acquisition returns. Tables of cases cover the stateless rules; the network tests at
 * the end follow one device table through scans, acquisitions and releases, where the order of
 * calls matters. Two tests need no system at all: they check the JSON reading of InitInfo and the
 * text form of the device type.
 */
#include "common/json/json_value.h"
#include "err_lines.h"
#include "fake_backends.h"
#include "media/formats/audio_codec_type.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioFormat;
using media::IAudioSystem;

// GoogleTest builds a new fixture for each test, so drivers, device tables and the fake clock do
// not carry over from one test to the next.
class AudioSystemTest : public ::testing::Test
{
protected:
    AudioSystemTest()
    {
        // The driver has to be queued before Init, which collects it for the single router in the
        // settings. The outputs are named in reverse order so that the listings can show that
        // names come back sorted.
        f.routing->queue.push_back(NamedRoutingDriver({L"Out 1", L"Out 0"}, {L"In 0"}));
        IAudioSystem::InitInfo info;
        info.Routers.resize(1);
        // Differs from the default of 1000, so a test can tell a configured tone from an untouched
        // one.
        info.SinusGeneratorInfo.Frequency = 440;
        f.system->Init(info);
    }

    // The list starts with a stale entry that no expected result contains, which proves that
    // enumeration replaces the caller's vector and does not append to it. Capture does the same
    // for the other side.
    std::vector<AudioDeviceRef> Playback(const std::vector<AudioDriverType>& types, bool update = false)
    {
        std::vector<AudioDeviceRef> out{{L"stale"}};
        f.system->EnumeratePlaybackAudioDevices(out, types, update);
        return out;
    }
    std::vector<AudioDeviceRef> Capture(const std::vector<AudioDriverType>& types, bool update = false)
    {
        std::vector<AudioDeviceRef> out{{L"stale"}};
        f.system->EnumerateCaptureAudioDevices(out, types, update);
        return out;
    }

    // Owns the system under test and the fakes behind it; tests change a fake through this member
    // after Init to see what the system has cached.
    FakeSystem f;
};

constexpr auto kSys = AudioDriverType::System;
constexpr auto kAsio = AudioDriverType::Asio;
constexpr auto kNet = AudioDriverType::Ombrelink;
constexpr auto kRoute = AudioDriverType::Routing;
constexpr auto kNull = AudioDriverType::Null;
constexpr auto kEmu = AudioDriverType::Emulation;
constexpr auto kRes = AudioDriverType::Reserved;
constexpr auto kCap = AudioDeviceType::Capture;
constexpr auto kPlay = AudioDeviceType::Playback;
constexpr auto kAny = AudioDeviceType::Undefined;

// A repeated type counts once, at its first position: Emulation, System, Emulation, System gives
// Null first and then the two platform names. Types without devices, and the value 9 that is cast
// in, add nothing and raise no error.
TEST_F(AudioSystemTest, EnumeratesEachDriverTypeOnceInTheGivenOrder)
{
    const struct
    {
        std::vector<AudioDriverType> types;
        bool playback;
        std::vector<AudioDeviceRef> expected;
    } cases[] = {
        {{kEmu}, true, {{L"Null", kPlay, kEmu}}},
        {{kEmu}, false, {{L"Sinus", kCap, kEmu}}},
        {{kEmu, kSys, kEmu, kSys},
         true,
         {{L"Null", kPlay, kEmu}, {L"default", kPlay, kSys}, {L"hw:0,0", kPlay, kSys}}},
        {{kSys}, false, {{L"default", kCap, kSys}, {L"hw:1,0", kCap, kSys}}},
        {{kRoute, kEmu},
         true,
         {{L"Out 0", kPlay, kRoute}, {L"Out 1", kPlay, kRoute}, {L"Null", kPlay, kEmu}}},
        {{kRoute}, false, {{L"In 0", kCap, kRoute}}},
        {{kNull, kRes, kAsio, static_cast<AudioDriverType>(9)}, true, {}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.playback ? Playback(c.types) : Capture(c.types), c.expected) << c.types.size();
    }
}

// This is the first enumeration in the test, yet it still shows the old names after the fake has
// changed. The platform list was therefore read while the fixture was being set up, and only an
// update replaces it.
TEST_F(AudioSystemTest, UpdateReadsThePlatformListAgain)
{
    f.platform->playbackNames = {L"plughw:2,0"};
    EXPECT_EQ(Playback({kSys}),
              (std::vector<AudioDeviceRef>{{L"default", kPlay, kSys}, {L"hw:0,0", kPlay, kSys}}));
    EXPECT_EQ(Playback({kSys}, true), (std::vector<AudioDeviceRef>{{L"plughw:2,0", kPlay, kSys}}));
}

// A name that is not found comes back with the requested side and driver Null, so callers must
// look at the driver to detect a miss. Matching is case-sensitive. Undefined searches both sides
// and the result carries the side found: hw:1,0 is a capture device, so it misses as Playback but
// resolves to Capture when the side is left open.
TEST_F(AudioSystemTest, ResolvesNamesWithinTheRequestedSide)
{
    const struct
    {
        const wchar_t* name;
        AudioDeviceType type;
        std::vector<AudioDriverType> types;
        AudioDeviceRef expected;
    } cases[] = {
        {L"", kPlay, {kEmu, kSys}, {L"", kPlay, kNull}},
        {L"Sinus", kPlay, {kEmu}, {L"Sinus", kPlay, kNull}},
        {L"Sinus", kCap, {kEmu}, {L"Sinus", kCap, kEmu}},
        {L"Sinus", kAny, {kEmu}, {L"Sinus", kCap, kEmu}},
        {L"sinus", kCap, {kEmu}, {L"sinus", kCap, kNull}},
        {L"Null", kAny, {kSys, kEmu}, {L"Null", kPlay, kEmu}},
        {L"Null", kPlay, {kNull, kRes, kAsio}, {L"Null", kPlay, kNull}},
        {L"null", kPlay, {kEmu, kSys, kNull}, {L"null", kPlay, kNull}},
        {L"hw:1,0", kPlay, {kSys}, {L"hw:1,0", kPlay, kNull}},
        {L"hw:1,0", kAny, {kSys}, {L"hw:1,0", kCap, kSys}},
        {L"default", kCap, {kEmu, kSys}, {L"default", kCap, kSys}},
        {L"In 0", kAny, {kRoute}, {L"In 0", kCap, kRoute}},
        {L"In 0", kPlay, {kRoute}, {L"In 0", kPlay, kNull}},
        {L"Out 1", kPlay, {kSys, kRoute}, {L"Out 1", kPlay, kRoute}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.system->GetDeviceRefByName(c.name, c.type, c.types, false), c.expected) << c.name;
    }
    // These two references have fixed names and drivers; only the side is taken from the caller.
    EXPECT_EQ(f.system->GetNullDeviceRef(kCap), (AudioDeviceRef{L"null", kCap, kNull}));
    EXPECT_EQ(f.system->GetDefaultDeviceRef(kPlay), (AudioDeviceRef{L"default", kPlay, kSys}));
}

TEST_F(AudioSystemTest, InitSettingsRecordsCastToTheirOwnVariantOnly)
{
    const struct
    {
        // A plain integer, so that the table can also hold 7 and 255, for which no record is
        // created.
        int driver;
        char variant;  // 'B' base, 'A' ASIO, 'O' network, 'E' emulation, 0 none
    } cases[] = {{0, 'B'}, {1, 'A'}, {2, 'O'}, {3, 'B'}, {4, 'B'}, {5, 'E'}, {6, 'B'}, {7, 0}, {255, 0}};
    for (const auto& c : cases) {
        auto record = f.system->CreateAudioDeviceInitStruc(static_cast<AudioDriverType>(c.driver));
        if (c.variant == 0) {
            EXPECT_EQ(record, nullptr) << c.driver;
            continue;
        }
        ASSERT_NE(record, nullptr) << c.driver;
        // The casts have const and non-const overloads, and both must agree on the variant.
        const auto& constRecord = *record;
        EXPECT_EQ(record->ToASIO() != nullptr, c.variant == 'A') << c.driver;
        EXPECT_EQ(constRecord.ToASIO() != nullptr, c.variant == 'A') << c.driver;
        EXPECT_EQ(record->ToOmbrelink() != nullptr, c.variant == 'O') << c.driver;
        EXPECT_EQ(constRecord.ToOmbrelink() != nullptr, c.variant == 'O') << c.driver;
        EXPECT_EQ(record->ToEmulation() != nullptr, c.variant == 'E') << c.driver;
        EXPECT_EQ(constRecord.ToEmulation() != nullptr, c.variant == 'E') << c.driver;
        EXPECT_EQ(record->BufferSizeSamples, 0u);
        EXPECT_EQ(record->PeriodReqSizeSamples, 0u);
        EXPECT_FALSE(record->KeepRequestedPeriod);
        EXPECT_TRUE(record->RealtimeThread);
    }
    // The emulation record carries the configured tone.
    auto emulation = f.system->CreateAudioDeviceInitStruc(kEmu);
    // The frequency is the 440 passed to Init by the fixture. The gain was never set there, so it
    // stays at its default.
    EXPECT_EQ(emulation->ToEmulation()->SinusGeneratorInfo.Frequency, 440u);
    EXPECT_EQ(emulation->ToEmulation()->SinusGeneratorInfo.GainDb, 0.0);
}

TEST_F(AudioSystemTest, CreatesDevicesOnlyForDriverTypesWithDevices)
{
    for (AudioDriverType driver : {kEmu, kRoute}) {
        EXPECT_NE(f.system->CreateAudioCaptureDevice(driver), nullptr);
        EXPECT_NE(f.system->CreateAudioPlaybackDevice(driver), nullptr);
    }
    // The numbers 3 and 5 are left out because the driver types with devices are covered by the
    // loop above. The value 7 shows that an unknown type yields null too.
    for (int driver : {0, 1, 2, 4, 6, 7}) {
        EXPECT_EQ(f.system->CreateAudioCaptureDevice(static_cast<AudioDriverType>(driver)), nullptr)
            << driver;
        EXPECT_EQ(f.system->CreateAudioPlaybackDevice(static_cast<AudioDriverType>(driver)), nullptr)
            << driver;
    }
}

// The result is an index into the caller's list, or -1 when nothing fits. Null and Reserved answer
// 0 without looking, even for an empty list. Routing takes only interleaved float, so it skips
// 16-bit and planar float and returns 2. Emulation accepts 16-bit but neither MP3 nor planar
// float.
TEST_F(AudioSystemTest, PicksTheFirstSupportedFormatByDriverType)
{
    f.ombrelink->answer = {FakeOmbrelink::Device(L"QM-1", 1, 1)};
    f.ombrelink->answer[0].sample_freq = 48000;
    // The format rules for a network device depend on its table entry, so a scan has to bring QM-1
    // into the table first.
    Playback({kNet}, true);

    const AudioFormat pcm16(AudioCodecType::PCM16Fixed, 48000, 2);
    const AudioFormat pcm16Mono44(AudioCodecType::PCM16Fixed, 44100, 1);
    const AudioFormat pcm16Three(AudioCodecType::PCM16Fixed, 48000, 3);
    const AudioFormat floatPlanar(AudioCodecType::PCM32FloatP, 48000, 2);
    const AudioFormat floatInterleaved(AudioCodecType::PCM32Float, 48000, 2);
    const AudioFormat mp3(AudioCodecType::MP3, 48000, 2);
    const struct
    {
        std::vector<AudioFormat> formats;
        AudioDeviceRef device;
        // The 7 for a list of one format can only be the platform fake's own answer, passed on as
        // it is. For QM-1 the three-channel format differs from the accepted one in channel count
        // alone, so that count decides; an unknown network device gets the interleaved float entry
        // instead. With the side Undefined there is no match.
        int expected;
    } cases[] = {
        {{}, {L"x", kPlay, kNull}, 0},
        {{mp3}, {L"x", kPlay, kRes}, 0},
        {{pcm16, floatPlanar, floatInterleaved}, {L"x", kPlay, kRoute}, 2},
        {{pcm16, floatPlanar}, {L"x", kPlay, kRoute}, -1},
        {{mp3, floatPlanar, pcm16}, {L"Null", kPlay, kEmu}, 2},
        {{mp3, floatPlanar}, {L"Null", kPlay, kEmu}, -1},
        {{pcm16}, {L"hw:0,0", kPlay, kSys}, 7},
        {{pcm16, floatInterleaved}, {L"unknown", kPlay, kNet}, 1},
        {{pcm16Mono44, pcm16Three, mp3, pcm16}, {L"QM-1", kPlay, kNet}, 3},
        {{pcm16Mono44, pcm16Three, pcm16}, {L"QM-1", kCap, kAsio}, 2},
        {{pcm16}, {L"QM-1", kAny, kNet}, -1},
        {{pcm16}, {L"x", kPlay, static_cast<AudioDriverType>(7)}, -1},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(f.system->GetFirstSupportedFormatIdx(c.formats, c.device), c.expected) << "case " << i;
        ++i;
    }
}

// Reading stops at the first error: with a bad router the generator section is never reached, so
// the frequency stays 1000 although the text says 5. Generator values of the wrong kind or range
// are no error and leave the field alone; 4294967296 is one more than 32 unsigned bits can hold.
// An integer is accepted as gain.
TEST(AudioSystemInitInfo, ReadsItsJsonAndNamesWhatFailed)
{
    const struct
    {
        const char* json;
        std::vector<std::wstring> lines;  // empty: OK
        std::uint32_t frequency;
        double gainDb;
        size_t routers;
    } cases[] = {
        {"{}", {}, 1000, 0.0, 2},
        {"[]", {L"InitInfo node should be object type"}, 1000, 0.0, 2},
        {"7", {L"InitInfo node should be object type"}, 1000, 0.0, 2},
        {R"({"Routers":{}})", {L"Routers node should be array type"}, 1000, 0.0, 2},
        {R"({"Routers":[]})", {}, 1000, 0.0, 0},
        {R"({"Routers":[{}],"SinusGeneratorInfo":{"Frequency":5}})",
         {L"DeviceType == AudioDeviceType::Undefined", L"Can not load router 0"},
         1000,
         0.0,
         1},
        {R"({"SinusGeneratorInfo":{"Frequency":440,"GainDb":-6.5}})", {}, 440, -6.5, 2},
        {R"({"SinusGeneratorInfo":{"Frequency":-1,"GainDb":"loud"}})", {}, 1000, 0.0, 2},
        {R"({"SinusGeneratorInfo":{"Frequency":4294967296,"GainDb":3}})", {}, 1000, 3.0, 2},
        {R"({"SinusGeneratorInfo":[1,2]})", {}, 1000, 0.0, 2},
    };
    for (const auto& c : cases) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(c.json, json)) << c.json;
        IAudioSystem::InitInfo info;
        // Starting with two routers separates a list that was left alone (2) from one that was
        // replaced by an empty array (0) or by one entry (1).
        info.Routers.resize(2);
        const ErrInfo err = info.FromJson(json);
        err.Silent();
        EXPECT_EQ(err.IsOk(), c.lines.empty()) << c.json;
        EXPECT_EQ(Lines(err), c.lines) << c.json;
        EXPECT_EQ(info.SinusGeneratorInfo.Frequency, c.frequency) << c.json;
        EXPECT_EQ(info.SinusGeneratorInfo.GainDb, c.gainDb) << c.json;
        EXPECT_EQ(info.Routers.size(), c.routers) << c.json;
    }
}

// Unrecognised text converts to Undefined, the same value as the text "Undefined", so a caller
// cannot tell the two apart from the result.
TEST(AudioSystemDeviceTypeText, ConvertsOnlyExactTexts)
{
    const struct
    {
        const wchar_t* text;
        AudioDeviceType type;
    } cases[] = {
        {L"Capture", kCap}, {L"Playback", kPlay}, {L"Undefined", kAny}, {L"playback", kAny}, {L"", kAny}};
    for (const auto& c : cases) {
        EXPECT_EQ(media::AUDIO_DEVICE_TYPE_CONV.FromStr(c.text), c.type) << c.text;
    }
    EXPECT_EQ(media::AUDIO_DEVICE_TYPE_CONV.ToStr(kPlay), L"Playback");
}

// A second Init adds its routers to the earlier ones. Out 0 moves to the new driver, while Out 1
// stays reachable through the first, and the shared name is listed only once.
TEST_F(AudioSystemTest, ALaterRouterTakesOverAName)
{
    auto first = f.system->GetRoutingDriver(L"Out 0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f.system->GetRoutingDriver(L"In 0"), first);
    EXPECT_EQ(f.system->GetRoutingDriver(L"Sinus"), nullptr);

    f.routing->queue.push_back(NamedRoutingDriver({L"Out 0", L"Out 9"}, {}));
    IAudioSystem::InitInfo info;
    info.Routers.resize(1);
    f.system->Init(info);
    auto second = f.routing->created.back();

    EXPECT_EQ(f.system->GetRoutingDriver(L"Out 0"), second);
    EXPECT_EQ(f.system->GetRoutingDriver(L"Out 1"), first);
    EXPECT_EQ(Playback({kRoute}),
              (std::vector<AudioDeviceRef>{
                  {L"Out 0", kPlay, kRoute}, {L"Out 1", kPlay, kRoute}, {L"Out 9", kPlay, kRoute}}));
}

// ---- Network device table

class NetworkTableTest : public AudioSystemTest
{
protected:
    // Takes the fake's lock because discovery may run on another thread. With fail set, the scan
    // reports an error even though a device list is present.
    void Answer(std::vector<Ombrelink::DeviceInfoEx> devices, bool fail = false)
    {
        std::lock_guard lock(f.ombrelink->mutex);
        f.ombrelink->answer = std::move(devices);
        f.ombrelink->fail = fail;
    }
    // The clock must move a full second first; otherwise the update would fall under the scan
    // limit and the table would keep its old content. The returned list is not needed.
    void Rescan()
    {
        f.AdvanceSeconds(1.0);
        Playback({kNet}, true);
    }
};

// The limit is shared by both directions and by name lookup. After the scan at 0 s, the two
// updates at 0.999 s start none, and the one at 1.000 s starts the second.
TEST_F(NetworkTableTest, ScansAtMostOnceASecond)
{
    Answer({FakeOmbrelink::Device(L"A", 2, 2)});
    EXPECT_EQ(Playback({kNet}, true), (std::vector<AudioDeviceRef>{{L"A", kPlay, kNet}}));
    f.AdvanceSeconds(0.999);
    Capture({kNet}, true);
    f.system->GetDeviceRefByName(L"A", kAny, {kNet}, true);
    EXPECT_EQ(f.ombrelink->discoveries.load(), 1);
    f.AdvanceSeconds(0.001);
    Capture({kNet}, true);
    EXPECT_EQ(f.ombrelink->discoveries.load(), 2);
    // Without update the table is only read.
    f.AdvanceSeconds(5);
    Capture({kNet}, false);
    EXPECT_EQ(f.ombrelink->discoveries.load(), 2);
}

TEST_F(NetworkTableTest, CallersArrivingTogetherRunOneScan)
{
    Answer({FakeOmbrelink::Device(L"A", 2, 2)});
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    // Runs inside the scan on the first thread and holds it there until the test sets release.
    f.ombrelink->duringDiscovery = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::thread first([&] { Playback({kNet}, true); });
    {
        std::unique_lock lock(mutex);
        // Waiting for the scan to be entered guarantees that the second caller arrives in the
        // middle of it. That caller must also return without waiting for the scan, since release
        // is set only afterwards and the test would hang otherwise.
        changed.wait(lock, [&] { return inside; });
    }
    // The scan is under way and has not yet filled the table: a second caller does not scan again.
    Capture({kNet}, true);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(f.ombrelink->discoveries.load(), 1);
    EXPECT_EQ(Capture({kNet}), (std::vector<AudioDeviceRef>{{L"A", kCap, kNet}}));
}

// The fake's two counts are capture and then playback channels: Z with 2 and 0 is listed for
// capture only, B with 0 and 4 for playback only, and M on both sides.
TEST_F(NetworkTableTest, ListsByChannelDirectionInNameOrder)
{
    Answer({FakeOmbrelink::Device(L"Z", 2, 0), FakeOmbrelink::Device(L"B", 0, 4),
            FakeOmbrelink::Device(L"M", 1, 1)});
    EXPECT_EQ(Playback({kNet}, true),
              (std::vector<AudioDeviceRef>{{L"B", kPlay, kNet}, {L"M", kPlay, kNet}}));
    EXPECT_EQ(Capture({kNet}), (std::vector<AudioDeviceRef>{{L"M", kCap, kNet}, {L"Z", kCap, kNet}}));
    EXPECT_EQ(f.system->GetDeviceRefByName(L"Z", kAny, {kNet}, false), (AudioDeviceRef{L"Z", kCap, kNet}));
}

// Acquisitions are counted by name, and each successful one needs its own release. The device
// object lives until its count reaches zero, the reactors until no device is left in use.
TEST_F(NetworkTableTest, SharesOneDeviceObjectAndTheReactorsWhileAcquired)
{
    Answer({FakeOmbrelink::Device(L"A", 2, 2), FakeOmbrelink::Device(L"B", 2, 2)});
    Rescan();
    std::weak_ptr<media::AudioDeviceOmbrelink> deviceA;
    {
        auto a1 = f.system->AcquireOmbrelinkDevice(L"A");
        auto a2 = f.system->AcquireOmbrelinkDevice(L"A");
        ASSERT_NE(a1.device, nullptr);
        ASSERT_NE(a1.info, nullptr);
        EXPECT_EQ(a1.info->unit_id, L"A");
        EXPECT_EQ(a1.device, a2.device);
        // Only a weak pointer leaves the block, so from here on the system's own reference alone
        // decides whether the device lives.
        deviceA = a1.device;
    }
    EXPECT_EQ(f.ombrelink->devicesCreated, 1);
    auto json = f.ombrelink->lastJson.lock();
    auto rtp = f.ombrelink->lastRtp.lock();
    ASSERT_NE(json, nullptr);
    ASSERT_NE(rtp, nullptr);
    EXPECT_NE(json, rtp);

    // A second device runs on the same reactors.
    f.system->AcquireOmbrelinkDevice(L"B");
    EXPECT_EQ(f.ombrelink->devicesCreated, 2);
    EXPECT_EQ(f.ombrelink->lastJson.lock(), json);
    // The test's own strong references must go before the expiry checks below, or they would keep
    // the reactors alive.
    json.reset();
    rtp.reset();

    f.system->ReleaseOmbrelinkDevice(L"A");
    EXPECT_FALSE(deviceA.expired());
    f.system->ReleaseOmbrelinkDevice(L"A");
    EXPECT_TRUE(deviceA.expired());
    EXPECT_FALSE(f.ombrelink->lastJson.expired());

    f.system->ReleaseOmbrelinkDevice(L"B");
    EXPECT_TRUE(f.ombrelink->lastJson.expired());
    EXPECT_TRUE(f.ombrelink->lastRtp.expired());

    // An extra release changes nothing; the next acquisition starts over.
    f.system->ReleaseOmbrelinkDevice(L"A");
    EXPECT_NE(f.system->AcquireOmbrelinkDevice(L"A").device, nullptr);
    // Had the extra release pushed the count below zero, this acquisition would not have started
    // cleanly; a third device is created as for a first use.
    EXPECT_EQ(f.ombrelink->devicesCreated, 3);
    f.system->ReleaseOmbrelinkDevice(L"A");
}

// An entry in use survives a scan that does not find it, with its old info object, and is dropped
// only by a scan after its last release.
TEST_F(NetworkTableTest, AVanishedDeviceInUseStaysListedAsNotPresent)
{
    Answer({FakeOmbrelink::Device(L"A", 2, 2), FakeOmbrelink::Device(L"B", 2, 2)});
    Rescan();
    auto a = f.system->AcquireOmbrelinkDevice(L"A");
    ASSERT_NE(a.device, nullptr);

    Answer({FakeOmbrelink::Device(L"B", 2, 2)});
    Rescan();
    EXPECT_EQ(Playback({kNet}), (std::vector<AudioDeviceRef>{{L"A", kPlay, kNet}, {L"B", kPlay, kNet}}));
    EXPECT_EQ(f.system->GetOmbrelinkDeviceInfo(L"A"), a.info);
    // Not present: nobody else may take it, but its user keeps it.
    EXPECT_EQ(f.system->AcquireOmbrelinkDevice(L"A").device, nullptr);

    // Found again: the same device object, now with the fresh info.
    Answer({FakeOmbrelink::Device(L"A", 2, 2)});
    Rescan();
    auto again = f.system->AcquireOmbrelinkDevice(L"A");
    EXPECT_EQ(again.device, a.device);
    EXPECT_NE(again.info, a.info);
    // Two releases match the two successful acquisitions; the refused one in between did not
    // count. The local variables still hold the device, so it is the releases and not the pointers
    // that let the next scan remove the entry.
    f.system->ReleaseOmbrelinkDevice(L"A");
    f.system->ReleaseOmbrelinkDevice(L"A");

    Answer({});
    Rescan();
    EXPECT_EQ(Playback({kNet}), std::vector<AudioDeviceRef>{});
    EXPECT_EQ(f.system->GetOmbrelinkDeviceInfo(L"A"), nullptr);
}

// The failing answer still names both devices, yet B disappears: a failed scan's list is ignored
// and counts as finding nothing. A stays because it is acquired.
TEST_F(NetworkTableTest, AFailedDiscoveryKeepsOnlyTheDevicesInUse)
{
    Answer({FakeOmbrelink::Device(L"A", 2, 2), FakeOmbrelink::Device(L"B", 2, 2)});
    Rescan();
    auto a = f.system->AcquireOmbrelinkDevice(L"A");

    Answer({FakeOmbrelink::Device(L"A", 2, 2), FakeOmbrelink::Device(L"B", 2, 2)}, true);
    Rescan();
    EXPECT_EQ(Capture({kNet}), (std::vector<AudioDeviceRef>{{L"A", kCap, kNet}}));
    EXPECT_EQ(f.system->GetOmbrelinkDeviceInfo(L"B"), nullptr);
    EXPECT_EQ(f.system->AcquireOmbrelinkDevice(L"B").device, nullptr);
    // A name that was never in the table gives an empty result, without info or device, so there
    // is nothing to release.
    EXPECT_EQ(f.system->AcquireOmbrelinkDevice(L"Nobody").info, nullptr);
    f.system->ReleaseOmbrelinkDevice(L"A");
}

}  // namespace
}  // namespace devices_test
