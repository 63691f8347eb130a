/*
 * Tests the layer between the audio system and ALSA, from pure mappings up to opened devices.
 * Codec types and name hints are checked on tables without a device; enumeration, format probing
 * and the opening of PCMs run in a test home that provides the null and paced PCMs. The paced PCM
 * grants only certain sizes and sample formats, which makes adjusted parameters and refusals
 * repeatable. The last test goes through AudioSystem to see that the same devices are listed and
 * that the ALSA classes are the ones created.
 */
#include "alsa_test_support.h"
#include "devices/alsa/alsa_pcm.h"
#include "devices/alsa/alsa_platform.h"
#include "devices/alsa/audio_capture_device_alsa.h"
#include "devices/alsa/audio_playback_device_alsa.h"
#include "devices/audio_system.h"
#include "media/formats/audio_codec_type.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace devices_test {
namespace {

using media::AudioCodecType;
using media::AudioDeviceRef;
using media::AudioDeviceType;
using media::AudioDriverType;
using media::AudioFormat;

// Looks for an entry equal in name, direction and driver, so a device listed under another driver
// than System does not count.
bool Lists(const std::vector<AudioDeviceRef>& devices, const std::wstring& name, AudioDeviceType type)
{
    return std::find(devices.begin(), devices.end(), AudioDeviceRef{name, type, AudioDriverType::System}) !=
           devices.end();
}

// Pins the ALSA format number for each codec type, with -1 for a type that has none. Planar and
// interleaved variants share a number: PCM16Fixed and PCM16FixedP both give 2.
TEST(AlsaPlatform, MapsCodecTypesToAlsaFormats)
{
    const struct
    {
        AudioCodecType type;
        int format;
    } cases[] = {
        {AudioCodecType::PCM8FixedU, 1},     {AudioCodecType::PCM8FixedUP, 1},
        {AudioCodecType::PCM16Fixed, 2},     {AudioCodecType::PCM16FixedP, 2},
        {AudioCodecType::PCM16FixedM, -1},   {AudioCodecType::PCM24Fixed, 32},
        {AudioCodecType::PCM24FixedP, 32},   {AudioCodecType::PCM24FixedM, -1},
        {AudioCodecType::PCM32Fixed, 10},    {AudioCodecType::PCM32FixedP, 10},
        {AudioCodecType::PCM32Float, 14},    {AudioCodecType::PCM32FloatP, 14},
        {AudioCodecType::PCM32FloatPM, -1},  {AudioCodecType::PCM64Float, 16},
        {AudioCodecType::PCM64FloatP, 16},   {AudioCodecType::PCM64FloatM, -1},
        {AudioCodecType::Undefined, -1},     {AudioCodecType::MP3, -1},
        {AudioCodecType::CompressedPCM, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::GetAlsaPcmFormatFromAudioSampleType(c.type), c.format) << static_cast<int>(c.type);
    }
    // Frame sizes agree with the library's three-byte 24-bit samples.
    EXPECT_EQ(media::alsa::FormatPhysicalWidth(32), 24);
}

// A hint without a direction belongs to both lists, and one without a name is left out. The
// direction is matched exactly, so "input" in lower case fits neither list.
TEST(AlsaPlatform, FiltersHintsByDirection)
{
    using media::alsa::NameHint;
    const std::vector<NameHint> hints = {
        {"both", std::nullopt},       {"in", "Input"},  {"out", "Output"},
        {std::nullopt, std::nullopt}, {"odd", "input"},
    };
    // The entry already present must stay in front, as the function appends to the caller's list.
    std::vector<AudioDeviceRef> capture{{L"earlier", AudioDeviceType::Capture, AudioDriverType::Routing}};
    media::AppendAudioDevicesFromHints(hints, AudioDeviceType::Capture, capture);
    EXPECT_EQ(capture, (std::vector<AudioDeviceRef>{
                           {L"earlier", AudioDeviceType::Capture, AudioDriverType::Routing},
                           {L"both", AudioDeviceType::Capture, AudioDriverType::System},
                           {L"in", AudioDeviceType::Capture, AudioDriverType::System},
                       }));
    std::vector<AudioDeviceRef> playback;
    media::AppendAudioDevicesFromHints(hints, AudioDeviceType::Playback, playback);
    EXPECT_EQ(playback, (std::vector<AudioDeviceRef>{
                            {L"both", AudioDeviceType::Playback, AudioDriverType::System},
                            {L"out", AudioDeviceType::Playback, AudioDriverType::System},
                        }));
}

// Enumerates with the real ALSA configuration of the test home. Other devices may be listed as
// well, so only the presence of "null" is checked.
TEST(AlsaPlatform, EnumerationAppendsNullForBothDirections)
{
    AlsaHome home;
    const AudioDeviceRef first{L"first", AudioDeviceType::Playback, AudioDriverType::Emulation};
    std::vector<AudioDeviceRef> playback{first};
    media::_PlatformSpecific_EnumeratePlaybackAudioDevices(playback);
    ASSERT_FALSE(playback.empty());
    EXPECT_EQ(playback.front(), first);
    EXPECT_TRUE(Lists(playback, L"null", AudioDeviceType::Playback));

    std::vector<AudioDeviceRef> capture;
    media::_PlatformSpecific_EnumerateCaptureAudioDevices(capture);
    EXPECT_TRUE(Lists(capture, L"null", AudioDeviceType::Capture));
    EXPECT_EQ(media::_PlatformSpecific_GetDefaultDeviceName(AudioDeviceType::Capture), L"default");
    EXPECT_EQ(media::_PlatformSpecific_GetDefaultDeviceName(AudioDeviceType::Playback), L"default");
}

// The result is an index into the list as the caller passed it, or -1 when nothing fits. A wrong
// driver, an undefined direction, an empty list and a PCM that cannot be opened all give -1.
TEST(AlsaPlatform, ProbeFindsTheFirstAcceptedFormat)
{
    AlsaHome home;
    const AudioFormat s16(AudioCodecType::PCM16Fixed, 48000, 2);
    const AudioFormat s16Msb(AudioCodecType::PCM16FixedM, 48000, 2);
    const AudioFormat mp3(AudioCodecType::MP3, 48000, 2);
    const AudioDeviceRef nullPlayback{L"null", AudioDeviceType::Playback, AudioDriverType::System};
    const AudioDeviceRef pacedCapture{L"paced", AudioDeviceType::Capture, AudioDriverType::System};
    const AudioFormat s24(AudioCodecType::PCM24Fixed, 48000, 2);
    const struct
    {
        std::vector<AudioFormat> formats;
        AudioDeviceRef device;
        int expected;
    } cases[] = {
        {{s16}, {L"null", AudioDeviceType::Playback, AudioDriverType::Routing}, -1},
        {{s16}, {L"null", AudioDeviceType::Undefined, AudioDriverType::System}, -1},
        {{}, nullPlayback, -1},
        {{s16}, {L"no-such-pcm", AudioDeviceType::Playback, AudioDriverType::System}, -1},
        {{s16Msb, mp3, s16}, nullPlayback, 2},
        {{s16}, nullPlayback, 0},
        // The paced PCM takes no 24-bit samples.
        {{s24, s16}, pacedCapture, 1},
    };
    // In the row that expects 2, the first two formats have no ALSA counterpart; they are passed
    // over but still count in the index. In the last row the 24-bit format has one, but the device
    // refuses it, so the answer is 1.
    for (const auto& c : cases) {
        EXPECT_EQ(media::_PlatformSpecific_GetFirstSupportedFormatIdx(c.formats, c.device), c.expected)
            << c.device.Name.size() << " " << c.formats.size();
    }
}

// The context carries the wishes in and the granted values out. A difference is no error: InitPcm
// succeeds and logs a warning with both values.
TEST(AlsaPlatform, InitPcmReportsWhatTheDeviceGranted)
{
    AlsaHome home;
    LogRecords records;
    media::PcmContext context;
    context.stream = media::alsa::kStreamPlayback;
    context.format = media::alsa::kFormatFloatLe;
    context.channels = 2;
    context.rate = 48000;
    // Float stereo frames take 8 bytes, so this asks for 8000 bytes. The paced PCM offers 64 bytes
    // doubled again and again, and 8192 of them make the 1024 frames granted.
    context.periodSize = 1000;
    context.bufferSize = 4096;
    ASSERT_TRUE(media::InitPcm("paced", context).IsOk());
    EXPECT_EQ(context.periodSize, 1024u);
    EXPECT_EQ(context.bufferSize, 4096u);
    EXPECT_EQ(context.rate, 48000u);
    EXPECT_NE(records.WaitFor(
                  L"Alsa.OpenDevice: DeviceName=paced period=1000 buffer=4096 freq=48000 : OK: Warn: Can "
                  L"not set required parameters: period=1000->1024 buffer=4096->4096 freq=48000->48000"),
              L"");
    EXPECT_TRUE(media::DeinitPcm(context).IsOk());
    // The handle is cleared on closing, which lets the second call succeed without closing
    // anything twice.
    EXPECT_EQ(context.handle, nullptr);
    // Closed: nothing to do.
    EXPECT_TRUE(media::DeinitPcm(context).IsOk());

    // The copy takes over the cleared handle and the granted values, so this second opening asks
    // only for what the PCM can give.
    media::PcmContext exact = context;
    exact.periodSize = 1024;
    ASSERT_TRUE(media::InitPcm("paced", exact).IsOk());
    // The period of 1024 in the text keeps the record of the first opening from matching.
    EXPECT_NE(records.WaitFor(L"DeviceName=paced period=1024 buffer=4096 freq=48000 : OK"), L"");
    EXPECT_TRUE(media::DeinitPcm(exact).IsOk());
}

// Fails once at opening and once at the sample format. The error text names the step, and the
// handle tells the caller whether there is something to close.
TEST(AlsaPlatform, InitPcmNamesTheFailedStep)
{
    AlsaHome home;
    media::PcmContext context;
    context.channels = 2;
    context.rate = 48000;
    // The buffer size is left alone and shows up as buffer=0 in the expected text.
    context.periodSize = 480;
    const ErrInfo missing = media::InitPcm("no-such-pcm", context);
    EXPECT_EQ(missing.GetErrorStr().rfind(
                  L"Alsa.OpenDevice: DeviceName=no-such-pcm period=480 buffer=0 freq=48000 : "
                  L"Fail: unable to open audio device: ",
                  0),
              0u)
        << missing.GetErrorStr();
    // Nothing was opened, so the same context can be used for the second attempt.
    EXPECT_EQ(context.handle, nullptr);

    context.format = media::alsa::kFormatS24Le3;  // refused by the paced PCM
    const ErrInfo refused = media::InitPcm("paced", context);
    EXPECT_NE(refused.GetErrorStr().find(L" Fail: unable to set sample format: "), std::wstring::npos);
    // The handle stays for the caller to close.
    ASSERT_NE(context.handle, nullptr);
    // InitPcm does not close the PCM after a later step fails; a caller that ignored the handle
    // would leak it.
    EXPECT_EQ(media::alsa::PcmClose(context.handle), 0);
}

// Repeats the listing through the public AudioSystem, restricted to the System driver, and then
// checks which classes it creates.
TEST(AlsaPlatform, AudioSystemListsAndCreatesAlsaDevices)
{
    AlsaHome home;
    media::AudioSystem system(media::CreateAudioSystemBackends());
    std::vector<AudioDeviceRef> playback;
    system.EnumeratePlaybackAudioDevices(playback, {AudioDriverType::System}, true);
    EXPECT_TRUE(Lists(playback, L"null", AudioDeviceType::Playback));
    std::vector<AudioDeviceRef> capture;
    system.EnumerateCaptureAudioDevices(capture, {AudioDriverType::System}, true);
    EXPECT_TRUE(Lists(capture, L"null", AudioDeviceType::Capture));
    // The cast checks the concrete class behind the interface. The returned pointer object is a
    // temporary that lives until the end of the statement, long enough for the comparison.
    EXPECT_NE(dynamic_cast<media::AudioCaptureDeviceAlsa*>(
                  system.CreateAudioCaptureDevice(AudioDriverType::System).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<media::AudioPlaybackDeviceAlsa*>(
                  system.CreateAudioPlaybackDevice(AudioDriverType::System).get()),
              nullptr);
    // The ALSA functions create devices for the System driver; for these two others they return
    // null instead of a device.
    EXPECT_EQ(media::_PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType::Emulation), nullptr);
    EXPECT_EQ(media::_PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType::Routing), nullptr);
}

}  // namespace
}  // namespace devices_test
