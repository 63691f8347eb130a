/*
 * Checks the RTP proxy driver from its settings check to its audio path, with a fake transceiver
 * in place of the real one. The settings tables start from GoodSettings, change a little, and
 * compare the outcome of Validate: accepted, repaired in a copy, or refused with the member at
 * fault. The driver tests build a DriverRig, wrap settings with Var, call Init and Start, and read
 * the counters of FakeRtpIo to see what reached the transceiver. The host name tests hold back a
 * name server's answer, so they wait for the query first, look at the driver in between, and
 * answer last.
 */
#include "engine_test_support.h"

#include "common/json/json_value.h"
#include "engine/engine_error.h"
#include "engine/messages/rtp_input_stream_events.h"
#include "engine/rtp_proxy_driver.h"
#include "engine/velorum_driver.h"
#include "media/codec/audio_format_g726.h"
#include "net/net_test_support.h"
#include "rtp/rtp_io.h"
#include "support/log_capture.h"
#include "support/netns_support.h"
#include "support/silent_name_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

using namespace engine_test;
using media::AudioCodecType;
using quillon::RtpProxyDriver;
using quillon::RtpProxyDriverInfo;

namespace {

// An RTP I/O that records what the driver asks of it and fills received blocks with a constant.
class FakeRtpIo : public Network::IRtpIo
{
public:
    ErrInfo Init(const Network::RtpIoInfo& info) override
    {
        ++inits;
        // A refused Init is counted but leaves lastInfo as it was, so lastInfo is the last
        // configuration that was accepted.
        if (!initResult.IsOk()) {
            return initResult;
        }
        lastInfo = info;
        return ErrInfo();
    }
    // Not counted in stops, so that counter stands for calls of Stop alone.
    void Deinit() override { started = false; }
    ErrInfo Start() override
    {
        // Counts repeated calls too. A count of 1 after two driver starts therefore shows that the
        // driver held the second one back.
        ++starts;
        started = true;
        return ErrInfo();
    }
    void Stop() override
    {
        ++stops;
        started = false;
    }
    bool IsStarted() const override { return started; }
    const Network::RtpIoInfo& GetInfo() const override { return lastInfo; }
    void RecvAudio(media::AudioBuffer& buffer) override
    {
        ++receives;
        // Takes the block as 32-bit floats, which fits the PCM32Float format of GoodSettings. A 10
        // ms stereo block at 48 kHz has 480 frames, so 960 floats in 3840 bytes are filled.
        auto* samples = reinterpret_cast<float*>(buffer.GetMemoryPtr());
        for (size_t i = 0; i < buffer.GetDataSize() / sizeof(float); ++i) {
            samples[i] = 0.5f;
        }
    }
    // The per-channel overloads are left out of the counters: audio sent or received through them
    // would not show in sends or receives.
    void RecvAudio(const std::vector<float*>&, const media::SampleCounter&) override {}
    void RecvAudioChan(float*, const media::SampleCounter&, unsigned int) override {}
    void SendAudio(const media::AudioBuffer& buffer) override
    {
        ++sends;
        sentFrames += buffer.GetNumPcmSamples();
        // An empty buffer gives 0, as there is no first sample to read.
        firstSent =
            buffer.GetNumPcmSamples() > 0 ? *reinterpret_cast<const float*>(buffer.GetMemoryPtr()) : 0;
    }
    void SendAudio(const std::vector<float*>&, const media::SampleCounter&) override {}
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override {}
    bool IsStreamOk() const override { return true; }
    void SetRtpInputEventHandler(const std::function<void(Network::RtpInputEvent)>& h) override
    {
        // Kept so that a test can raise stream events itself, in the transceiver's place. It stays
        // empty until the driver sets it.
        handler = h;
    }
    bool CollectStatistics(std::wostringstream& out) override
    {
        out << L"fake rtp";
        return true;
    }

    ErrInfo initResult;
    Network::RtpIoInfo lastInfo;
    // Tests also clear this directly, to imitate a transceiver that stops without the driver
    // asking.
    bool started = false;
    int inits = 0, starts = 0, stops = 0, receives = 0, sends = 0;
    int64_t sentFrames = 0;
    float firstSent = 0;
    std::function<void(Network::RtpInputEvent)> handler;
};

using net_test::FreeUdpPort;

// Settings that pass the check unchanged, the base that the tables alter one row at a time. The
// delays of 40 and 80 ms are long enough for the 10 ms frame; the "short delays" row shows what a
// 20 ms frame asks for.
RtpProxyDriverInfo GoodSettings()
{
    RtpProxyDriverInfo info;
    info.DriverId = L"Rtp#1";
    info.Format = media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2);
    info.AudioFrameLength = 10;
    info.RemoteCodec = AudioCodecType::PCM16Fixed;
    info.PayloadType = 0;  // a PCM stream goes with the type of its format
    info.RemoteRtpDelay = 40;
    info.RemoteRtpDelayMax = 80;
    info.ListenRtpAddress = L"127.0.0.1";
    // Init tries to listen at this address, so the port has to be free on the machine that runs
    // the test.
    info.ListenRtpPort = FreeUdpPort();
    info.RemoteRtpAddress = L"127.0.0.1";
    info.RemoteRtpPort = 40002;
    return info;
}

std::shared_ptr<media::G726AudioCodecParameters> G726Params(g726::BitrateType rate, unsigned frames)
{
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(rate);
    // Set behind the frame-size check, so that an invalid size can be tested.
    JSON::Value json;
    // The round trip through JSON keeps the bit rate set above and the other defaults, and
    // replaces the frame size alone.
    params->GetToJson(json);
    json[L"FrameSizeSamples"] = frames;
    params->SetFromJson(json);
    return params;
}

// The texts must all appear in the error text, in this order.
void ExpectMessagesInOrder(const ErrInfo& result, const std::vector<std::wstring>& texts)
{
    const std::wstring all = result.GetErrorText();
    // The search resumes behind each match, so a text listed twice must also appear twice. Text
    // between the matches is allowed, and an empty list accepts anything; callers that expect
    // success check IsOk as well.
    size_t from = 0;
    for (const auto& text : texts) {
        const size_t at = all.find(text, from);
        ASSERT_NE(at, std::wstring::npos) << "missing \"" << std::string(text.begin(), text.end()) << "\" in "
                                          << std::string(all.begin(), all.end());
        from = at + text.size();
    }
}

// Wraps the settings in the variant that Init takes. The variant is made for the RtpProxy type
// first, because GetIf is dereferenced unchecked and has to find the matching alternative.
quillon::DriverInfoVar Var(const RtpProxyDriverInfo& info)
{
    quillon::DriverInfoVar var(ServiceType::RtpProxy);
    var.SetDriverId(info.DriverId);
    *var.GetIf<RtpProxyDriverInfo>() = info;
    return var;
}

struct DriverRig
{
    DriverRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        // The rig keeps its own share of the transceiver, so the counters can still be read after
        // the driver is gone.
        driver = std::make_unique<RtpProxyDriver>(*brain, io);
    }
    ~DriverRig()
    {
        // Resetting is harmless when a test has already dropped the driver. It comes before the
        // brain's Stop because the driver refers to the brain.
        driver.reset();
        brain->Stop();
    }

    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<FakeRtpIo> io = std::make_shared<FakeRtpIo>();
    std::unique_ptr<RtpProxyDriver> driver;
};

}  // namespace

TEST(RtpProxyDriverValidate, RepairsOrRefusesSettings)
{
    const auto g726 = [](unsigned channels, g726::BitrateType rate, unsigned frames) {
        return [=](RtpProxyDriverInfo& i) {
            i.RemoteCodec = AudioCodecType::G726;
            // At 8000 Hz a sample takes rate / 8000 bits. With 24 kbit/s that is 3, so 2736
            // samples fill 8208 bits, or 1026 bytes, while 2737 leave 3 bits over. With 40 kbit/s
            // it is 5, so 2400 samples make 1500 bytes, and the 12 bytes of the RTP header bring
            // the packet to the 1512 of the refusal.
            i.RemoteCodecParams = G726Params(rate, frames);
            // Both the sample format and the rate need a repair for G.726, so rows that pass the
            // other checks give at least these two messages. The payload type stays at 0 from
            // GoodSettings, which is reported too, though the rows do not list it.
            i.Format = media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, channels);
        };
    };
    // G.726 as it needs nothing repaired, with a payload type.
    const auto g726Type = [](uint32_t type) {
        return [=](RtpProxyDriverInfo& i) {
            i.RemoteCodec = AudioCodecType::G726;
            i.RemoteCodecParams = G726Params(g726::BitrateType::Kbps24, 2736);
            // The sample format, rate and channel count already suit the codec, which leaves the
            // payload type as the one thing a row varies.
            i.Format = media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1);
            i.PayloadType = type;
        };
    };
    // The remote codec stays PCM16Fixed from GoodSettings, so the same number can be judged
    // differently than for G.726: 81 passes there and is repaired here.
    const auto pcmType = [](uint32_t type) { return [=](RtpProxyDriverInfo& i) { i.PayloadType = type; }; };
    const struct
    {
        const char* name;
        std::function<void(RtpProxyDriverInfo&)> change;
        // A row expects a repair or a refusal, not both: refused settings come back without a
        // repaired copy.
        bool repaired;
        bool unusable;
        std::vector<std::wstring> messages;
    } cases[] = {
        {"as it stands", [](RtpProxyDriverInfo&) {}, false, false, {}},
        {"G.726 with payload type 97", g726Type(97), false, false, {}},
        {"G.726 with payload type 81", g726Type(81), false, false, {}},
        {"G.726 with payload type 80", g726Type(80), false, false, {}},
        {"G.726 with payload type 0",
         g726Type(0),
         true,
         false,
         {L"RTP payload type number must be in range [96-107], setting to 0."}},
        {"G.726 with payload type 108",
         g726Type(108),
         true,
         false,
         {L"RTP payload type number must be in range [96-107], setting to 0."}},
        // A PCM stream takes the dynamic type its peer agreed, or its format's own (80, or 0 for it).
        {"PCM with payload type 96", pcmType(96), false, false, {}},
        {"PCM with payload type 107", pcmType(107), false, false, {}},
        {"PCM with payload type 80", pcmType(80), false, false, {}},
        // A static type names a codec and format of its own: PCMA, G.722, Opus here, L16 at 44.1 kHz.
        {"PCM with payload type 8",
         pcmType(8),
         true,
         false,
         {L"RTP payload type 8 is a static type, which names a codec and format of its own (or none): a PCM "
          L"stream takes a dynamic type in range [96-107], or 0 for the type of its format; setting to 0."}},
        {"PCM with payload type 9", pcmType(9), true, false, {L"RTP payload type 9 is a static type"}},
        {"PCM with payload type 10", pcmType(10), true, false, {L"RTP payload type 10 is a static type"}},
        {"PCM with payload type 81", pcmType(81), true, false, {L"RTP payload type 81 is a static type"}},
        {"PCM with payload type 95", pcmType(95), true, false, {L"RTP payload type 95 is a static type"}},
        {"PCM with payload type 108",
         pcmType(108),
         true,
         false,
         {L"RTP payload type number must be in range [96-107], setting to 0."}},
        {"no listen port",
         [](RtpProxyDriverInfo& i) { i.ListenRtpPort = 0; },
         false,
         true,
         {L"Listen address or port is not set"}},
        {"short delays",
         [](RtpProxyDriverInfo& i) {
             // A 20 ms frame makes both delays too short. The first rises from 30 to 40 ms, which
             // is two frames, and the second from 60 to 80 ms, which is four.
             i.AudioFrameLength = 20;
             i.RemoteRtpDelay = 30;
             i.RemoteRtpDelayMax = 60;
         },
         true,
         false,
         {L"RTP queue length increased to 40 ms.", L"RTP queue length increased to 80 ms."}},
        {"G.726 mono",
         g726(1, g726::BitrateType::Kbps24, 2736),
         true,
         false,
         {L"Main driver format set to PCM32Float due to limitations of Soxr RtpStretchBuffer",
          L"Driver sampling rate is set to 8000 due to G.726 codec limitations."}},
        // The stream carries one channel whatever the driver's format holds: the packet is sized for one.
        {"G.726 with the 16 channels of a default driver",
         g726(16, g726::BitrateType::Kbps24, 2736),
         true,
         false,
         {L"Main driver format set to PCM32Float due to limitations of Soxr RtpStretchBuffer",
          L"Driver sampling rate is set to 8000 due to G.726 codec limitations.",
          L"Rtp codec's number of channels set to 1."}},
        {"G.726 packet too long for one channel",
         g726(1, g726::BitrateType::Kbps40, 2400),
         false,
         true,
         {L"RTP packet size 1512 exceeds max packet size: decrease number of channels [1] or packet frame "
          L"size [80]."}},
        // The reader's 0 for a rate text it does not know: the codec would refuse it.
        {"G.726 without a bit rate",
         g726(1, g726::BitrateType::Undefined, 2736),
         false,
         true,
         {L"names no G.726 bit rate; the rates are 16Kbit_s, 24Kbit_s, 32Kbit_s and 40Kbit_s"}},
        // A refusal says only its cause: the repairs before it (the rate here) would never be made.
        {"G.726 frame not whole bytes",
         g726(1, g726::BitrateType::Kbps24, 2737),
         false,
         true,
         {L"G.726 frame of 2737 samples does not fill whole bytes."}},
        {"G.726 with no frame behind short delays",
         [&g726](RtpProxyDriverInfo& i) {
             // Takes the G.726 change as it is and adds delays that would need raising. The frame
             // of 0 samples refuses the settings, so no message about the delays may appear beside
             // the refusal.
             g726(2, g726::BitrateType::Kbps24, 0)(i);
             i.RemoteRtpDelay = 0;
             i.RemoteRtpDelayMax = 0;
         },
         false,
         true,
         {L"0 samples (or none given) is no G.726 frame: a packet carries one frame of at least 1 sample"}},
        {"G.726 without parameters",
         [](RtpProxyDriverInfo& i) {
             // RemoteCodecParams is left unset, so the check has to supply a default set in the
             // repaired copy.
             i.RemoteCodec = AudioCodecType::G726;
             i.Format = media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1);
         },
         true,
         false,
         {L"Additional remote codec parameters are missing, default parameters added"}},
        {"G.726 with foreign parameters",
         [](RtpProxyDriverInfo& i) {
             i.RemoteCodec = AudioCodecType::G726;
             // Here parameters are present but belong to another codec. They cannot be read as
             // G.726 ones, so a default set takes their place.
             i.RemoteCodecParams = media::AudioFormat::CreateCodecParameters(AudioCodecType::OPUS);
             i.Format = media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1);
         },
         true,
         false,
         {L"Missing extended codec parameters: default set created."}},
        {"Opus",
         [](RtpProxyDriverInfo& i) { i.RemoteCodec = AudioCodecType::OPUS; },
         false,
         true,
         {L"\"OPUS\" is not a codec an RTP proxy carries; it carries PCM16Fixed, PCM24Fixed, PCM32Fixed, "
          L"PCM32Float and G726"}},
        {"no codec",
         [](RtpProxyDriverInfo& i) { i.RemoteCodec = AudioCodecType::Undefined; },
         false,
         true,
         {L"names no codec; it carries PCM16Fixed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that no change carries over to the next.
        RtpProxyDriverInfo info = GoodSettings();
        c.change(info);
        auto outcome = RtpProxyDriver::Validate(info);
        // A repair is reported through the result as well, so only rows without messages expect
        // IsOk. Whether the settings can still be used is told by the unusable flag, not by the
        // result.
        EXPECT_EQ(outcome.result.IsOk(), c.messages.empty());
        EXPECT_EQ(outcome.repaired != nullptr, c.repaired);
        EXPECT_EQ(outcome.unusable, c.unusable);
        ExpectMessagesInOrder(outcome.result, c.messages);
        if (c.unusable) {
            // Repairs found before the refusal would add lines of their own, so a single line
            // shows that they were dropped.
            EXPECT_FALSE(outcome.result.IsMultiline()) << outcome.result.GetErrorText();
        }
        outcome.result.Silent();
    }
}

// What the settings check refuses names the member at fault: REST answers it, the engine logs it.
TEST(RtpProxyDriverValidate, NamesTheMemberOfSettingsItRefuses)
{
    const struct
    {
        const char* name;
        std::function<void(RtpProxyDriverInfo&)> change;
        // The dotted path of the setting within the driver's settings: what concerns the stream
        // lies under Remote, and the codec's own parameters one level deeper.
        const wchar_t* member;
    } cases[] = {
        {"no codec", [](RtpProxyDriverInfo& i) { i.RemoteCodec = AudioCodecType::Undefined; },
         L"Remote.RemoteCodec"},
        {"Opus", [](RtpProxyDriverInfo& i) { i.RemoteCodec = AudioCodecType::OPUS; }, L"Remote.RemoteCodec"},
        {"no listen address", [](RtpProxyDriverInfo& i) { i.ListenRtpAddress.clear(); },
         L"Remote.ListenRtpAddress"},
        {"listen port past 16 bits", [](RtpProxyDriverInfo& i) { i.ListenRtpPort = 70000; },
         L"Remote.ListenRtpPort"},
        {"no remote address", [](RtpProxyDriverInfo& i) { i.RemoteRtpAddress.clear(); },
         L"Remote.RemoteRtpAddress"},
        {"no remote port", [](RtpProxyDriverInfo& i) { i.RemoteRtpPort = 0; }, L"Remote.RemoteRtpPort"},
        {"no frame length", [](RtpProxyDriverInfo& i) { i.AudioFrameLength = 0; }, L"AudioFrameLength"},
        {"G.726 frame not whole bytes",
         [](RtpProxyDriverInfo& i) {
             // The format is still 48 kHz stereo, which G.726 would have repaired. The refusal has
             // to name the frame size all the same.
             i.RemoteCodec = AudioCodecType::G726;
             i.RemoteCodecParams = G726Params(g726::BitrateType::Kbps24, 2737);
         },
         L"Remote.RemoteCodecParams.FrameSizeSamples"},
        // The stream has one channel: only its frame makes the packet too long.
        {"G.726 packet too long",
         [](RtpProxyDriverInfo& i) {
             // The same 1512 bytes as in the table above. The stereo format of GoodSettings does
             // not count, since the stream carries one channel.
             i.RemoteCodec = AudioCodecType::G726;
             i.RemoteCodecParams = G726Params(g726::BitrateType::Kbps40, 2400);
         },
         L"Remote.RemoteCodecParams.FrameSizeSamples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpProxyDriverInfo info = GoodSettings();
        c.change(info);
        auto outcome = RtpProxyDriver::Validate(info);
        outcome.result.Silent();
        EXPECT_TRUE(outcome.unusable);
        // The member is compared whole, so a refusal that stops at a parent such as
        // Remote.RemoteCodecParams fails the row.
        EXPECT_EQ(outcome.member, c.member);
    }
}

TEST(RtpProxyDriverValidate, RepairedG726CopyLeavesTheCallersParametersAlone)
{
    RtpProxyDriverInfo info = GoodSettings();
    info.RemoteCodec = AudioCodecType::G726;
    auto params = G726Params(g726::BitrateType::Kbps24, 2736);
    // The settings and this test now share one parameter object, so a repair made in place would
    // reach the caller.
    info.RemoteCodecParams = params;
    // Two properties G.726 cannot use, the sample format and the rate, so that a repaired copy has
    // to be made.
    info.Format = media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 1);
    auto outcome = RtpProxyDriver::Validate(info);
    outcome.result.Silent();
    ASSERT_TRUE(outcome.repaired);
    const RtpProxyDriverInfo& fixed = *outcome.repaired;
    EXPECT_EQ(fixed.Format, media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1));
    auto* fixedParams = static_cast<media::G726AudioCodecParameters*>(*fixed.RemoteCodecParams);
    ASSERT_NE(fixedParams, nullptr);
    // The caller's bit rate is carried over into the copy, given here in bits per second.
    EXPECT_EQ(fixedParams->GetBitrate(), 24000u);
    EXPECT_NE(fixed.RemoteCodecParams, info.RemoteCodecParams);
}

TEST(RtpProxyDriverInit, RefusesMissingEndpointsButKeepsTheNewSettings)
{
    // Ports are judged at their full width. The row with 65536 + 40000 makes this visible: cut to
    // 16 bits it would become 40000, a valid port, and the mistake would pass unseen.
    const struct
    {
        const char* name;
        std::function<void(RtpProxyDriverInfo&)> change;
        const wchar_t* message;
    } cases[] = {
        {"no listen address", [](RtpProxyDriverInfo& i) { i.ListenRtpAddress.clear(); },
         L"Listen address or port is not set"},
        {"listen port 0", [](RtpProxyDriverInfo& i) { i.ListenRtpPort = 0; },
         L"Listen address or port is not set"},
        {"listen port past 16 bits", [](RtpProxyDriverInfo& i) { i.ListenRtpPort = 65536 + 40000; },
         L"Port 105536 is out of range: a port is from 1 to 65535"},
        {"no remote address", [](RtpProxyDriverInfo& i) { i.RemoteRtpAddress.clear(); },
         L"Remote address or port is not set"},
        {"remote port past 16 bits", [](RtpProxyDriverInfo& i) { i.RemoteRtpPort = 70000; },
         L"Port 70000 is out of range: a port is from 1 to 65535"},
        {"second remote port past 16 bits", [](RtpProxyDriverInfo& i) { i.RemoteRtpPort2 = 70000; },
         L"Port 70000 is out of range: a port is from 1 to 65535"},
        {"no frame length", [](RtpProxyDriverInfo& i) { i.AudioFrameLength = 0; },
         L"Audio frame length is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverRig rig;
        RtpProxyDriverInfo info = GoodSettings();
        // An id that no earlier settings had, so finding it after the refusal proves that the
        // refused settings were kept.
        info.DriverId = L"Rtp#new";
        c.change(info);
        ErrInfo result = rig.driver->Init(Var(info));
        EXPECT_FALSE(result.IsOk());
        EXPECT_NE(result.GetErrorText().find(c.message), std::wstring::npos);
        result.Silent();
        EXPECT_EQ(rig.driver->GetDriverInfo()->DriverId, L"Rtp#new");
        // The refusal comes before the transceiver is touched.
        EXPECT_EQ(rig.io->inits, 0);
    }

    DriverRig rig;
    // Settings of another driver kind are refused by their type, before any member is looked at.
    ErrInfo wrongKind = rig.driver->Init(quillon::DriverInfoVar(ServiceType::Generator));
    EXPECT_NE(wrongKind.GetErrorText().find(L"Can't initialize RtpProxyDriver: wrong settings type "),
              std::wstring::npos);
    wrongKind.Silent();
}

TEST(RtpProxyDriverInit, BuildsTheRtpIoConfiguration)
{
    DriverRig rig;
    RtpProxyDriverInfo info = GoodSettings();
    // Without synchronisation the scheme is expected to be NoSync; the second Init below turns it
    // on and expects PtpOff.
    info.RemoteSync = false;
    info.PayloadType = 80;                // the format's own: the stream's type stays unset
    info.ListenRtpPort2 = FreeUdpPort();  // without a second address: one receive address
    info.RemoteRtpAddress2 = L"127.0.0.2";
    ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
    ASSERT_EQ(rig.io->inits, 1);
    // A reference into the fake, not a copy: the second Init below overwrites what it shows, so
    // the checks of the first have to come before it.
    const Network::RtpIoInfo& io = rig.io->lastInfo;
    EXPECT_EQ(io.payloadProtocolVersion, 5u);
    // The stream takes its sample type from RemoteCodec, but its rate and channel count from the
    // driver's format. The driver itself works in PCM32Float.
    EXPECT_EQ(io.format, media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2));
    EXPECT_EQ(io.frameLengthMs, std::optional<uint32_t>(10));
    EXPECT_FALSE(io.payloadType.has_value());
    EXPECT_EQ(io.syncScheme, Network::RtpSyncScheme::NoSync);
    EXPECT_EQ(io.resamplerType, dsp::AudioResamplerType::None);
    EXPECT_EQ(io.name, L"Rtp#1#Remote");
    EXPECT_EQ(io.receiveTransport.addr1, Network::SockAddr(L"127.0.0.1", int(info.ListenRtpPort)));
    EXPECT_FALSE(io.receiveTransport.addr2.IsSet());
    EXPECT_EQ(io.sendTransport.addr1, Network::SockAddr(L"127.0.0.1", 40002));
    // The second remote address takes the first port.
    EXPECT_EQ(io.sendTransport.addr2, Network::SockAddr(L"127.0.0.2", 40002));
    EXPECT_EQ(io.receiveTransport.delay, 40);
    EXPECT_EQ(io.receiveTransport.delayMax, 80);
    // The sending side takes the same delay as the receiving one, from RemoteRtpDelay.
    EXPECT_EQ(io.sendTransport.delay, 40);
    EXPECT_TRUE(io.serverSide);
    EXPECT_TRUE(io.receiveEnabled && io.sendEnabled);

    // The same driver is initialised again with changed settings, without a Stop or Deinit by the
    // test in between.
    info.RemoteSync = true;
    info.RemoteCodec = AudioCodecType::G726;
    info.RemoteCodecParams = G726Params(g726::BitrateType::Kbps24, 144);
    info.PayloadType = 97;
    // With a second listen address present, the ListenRtpPort2 set earlier comes into use and the
    // second receive address appears.
    info.ListenRtpAddress2 = L"127.0.0.3";
    ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
    EXPECT_EQ(rig.io->lastInfo.syncScheme, Network::RtpSyncScheme::PtpOff);
    EXPECT_EQ(rig.io->lastInfo.resamplerType, dsp::AudioResamplerType::Bez6);
    EXPECT_EQ(rig.io->lastInfo.payloadType, std::optional<uint16_t>(97));
    EXPECT_EQ(rig.io->lastInfo.receiveTransport.addr2,
              Network::SockAddr(L"127.0.0.3", int(*info.ListenRtpPort2)));
}

// A PCM stream takes a dynamic type as the one its peer agreed; a static type, stored through REST before
// the next start's check repairs it, is left unset and logged.
TEST(RtpProxyDriverInit, GivesAPcmStreamItsDynamicPayloadTypeOnly)
{
    const struct
    {
        uint32_t configured;
        // Empty means that the transceiver is given no type, which is expected both for the
        // format's own type and for one that does not fit.
        std::optional<uint16_t> given;
        bool logged;
    } cases[] = {{0, std::nullopt, false}, {80, std::nullopt, false}, {96, 96, false},
                 {107, 107, false},        {8, std::nullopt, true},   {81, std::nullopt, true},
                 {108, std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        // Opened before the rig, so that it covers whatever the driver logs from its construction
        // on.
        quillon_test::LogCapture log;
        DriverRig rig;
        RtpProxyDriverInfo info = GoodSettings();
        info.PayloadType = c.configured;
        // Init accepts the types 8, 81 and 108, which Validate would repair. They cost a log line,
        // not the start of the driver.
        ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
        EXPECT_EQ(rig.io->lastInfo.payloadType, c.given);
        EXPECT_EQ(log.Count(L"does not fit a PCM stream") > 0, c.logged);
    }
}

TEST(RtpProxyDriverInit, PassesOnTheTransceiversFailure)
{
    DriverRig rig;
    rig.io->initResult = quillon::EngineFailure("Init", L"port taken");
    ErrInfo result = rig.driver->Init(Var(GoodSettings()));
    EXPECT_NE(result.GetErrorText().find(L"port taken"), std::wstring::npos);
    result.Silent();
    // The event handler is set after a successful Init of the transceiver, so a failed one must
    // leave it empty.
    EXPECT_FALSE(rig.io->handler);
    // The fake holds its own copy of the error, silenced apart from the one that Init returned.
    rig.io->initResult.Silent();
}

TEST(RtpProxyDriver, MovesAudioOnlyWhileStarted)
{
    DriverRig rig;
    ASSERT_TRUE(rig.driver->Init(Var(GoodSettings())).IsOk());
    // Before Start: no audio, the stream id is the driver's, nothing reaches the transceiver.
    media::MediaBuffer idle = rig.driver->GetMediaData();
    EXPECT_FALSE(idle.audioBuffer);
    EXPECT_EQ(idle.streamId.GetStreamId(), L"Rtp#1");
    // 960 floats are 480 frames of two channels, which is one 10 ms block at 48 kHz.
    float samples[960] = {};
    // Audio put into a driver that is not started is dropped without an error, so a caller need
    // not follow the driver's state.
    EXPECT_TRUE(rig.driver->PutAudio(samples, 480).IsOk());
    EXPECT_EQ(rig.io->sends + rig.io->receives, 0);

    ASSERT_TRUE(rig.driver->Start().IsOk());
    // Starting twice is no error, but the transceiver must see one start.
    EXPECT_TRUE(rig.driver->Start().IsOk());
    EXPECT_EQ(rig.io->starts, 1);

    media::MediaBuffer pulled = rig.driver->GetMediaData();
    ASSERT_TRUE(pulled.audioBuffer);
    EXPECT_EQ(pulled.streamId.GetStreamId(), L"Rtp#1");
    // The count is per channel: 10 ms at 48000 Hz is 480, whatever the number of channels.
    EXPECT_EQ(pulled.audioBuffer->GetNumPcmSamples(), 480);
    EXPECT_EQ(*reinterpret_cast<const float*>(pulled.audioBuffer->GetMemoryPtr()), 0.5f);
    // Released, the block is handed out again: a steady pull allocates nothing.
    const media::AudioBuffer* first = pulled.audioBuffer.get();
    // Gives up the last reference to the block before the next pull asks for one.
    pulled = media::MediaBuffer();
    EXPECT_EQ(rig.driver->GetMediaData().audioBuffer.get(), first);

    samples[0] = 0.25f;
    EXPECT_TRUE(rig.driver->PutAudio(samples, 480).IsOk());
    EXPECT_EQ(rig.io->sentFrames, 480);
    EXPECT_EQ(rig.io->firstSent, 0.25f);
    // Sends a pulled block straight back through the overload that takes a buffer, the second send
    // after the one made from raw samples.
    EXPECT_TRUE(rig.driver->PutAudio(rig.driver->GetMediaData().audioBuffer).IsOk());
    EXPECT_EQ(rig.io->sends, 2);

    std::wostringstream stats;
    rig.driver->CollectStatistics(stats);
    EXPECT_EQ(stats.str(), L"fake rtp");

    ASSERT_TRUE(rig.driver->Stop().IsOk());
    EXPECT_EQ(rig.io->stops, 1);
    // Stopping twice is no error either, and the second Stop does not reach the transceiver.
    EXPECT_TRUE(rig.driver->Stop().IsOk());
    EXPECT_EQ(rig.io->stops, 1);
    EXPECT_FALSE(rig.driver->GetMediaData().audioBuffer);
}

TEST(RtpProxyDriver, RefusesBadBlocksAndAStoppedTransceiver)
{
    DriverRig rig;
    ASSERT_TRUE(rig.driver->Init(Var(GoodSettings())).IsOk());
    ASSERT_TRUE(rig.driver->Start().IsOk());
    // Looks for part of the text, since the error may say more than the part given here.
    const auto expectError = [](ErrInfo result, const wchar_t* text) {
        EXPECT_NE(result.GetErrorText().find(text), std::wstring::npos)
            << std::string(text, text + wcslen(text));
        result.Silent();
    };
    expectError(rig.driver->GetAudio(nullptr), L"Not valid input buffer");
    // Allocated without a format or a length, so it can hold no samples; it is refused with the
    // same text as a null pointer.
    expectError(rig.driver->GetAudio(media::AudioBuffer::Allocate()), L"Not valid input buffer");
    expectError(rig.driver->PutAudio(media::AudioBufferPtr()), L"Not valid input buffer");
    float samples[4] = {};
    // The count and the pointer are each tried alone: a good pointer with no frames, then 10
    // frames without a pointer.
    expectError(rig.driver->PutAudio(samples, 0), L"zero pcm data");
    expectError(rig.driver->PutAudio(nullptr, 10), L"zero pcm data");
    // Bad blocks are turned away before the transceiver sees them.
    EXPECT_EQ(rig.io->sends + rig.io->receives, 0);

    // The transceiver stopped under the driver.
    rig.io->started = false;
    // The block is a good one, in the driver's own format, so the error can come from the
    // transceiver's state alone.
    expectError(rig.driver->GetAudio(
                    media::AudioBuffer::Allocate(*rig.driver->GetAudioFormat(), media::SampleCounter{480})),
                L"RtpIo is not started");
    // One frame uses two of the four floats, so the block itself gives no cause for refusal.
    expectError(rig.driver->PutAudio(samples, 1), L"RtpIo is not started");
    EXPECT_FALSE(rig.driver->GetMediaData().audioBuffer);
    // A repeated Stop of a stopped driver is Ok, but here the driver was never stopped itself, so
    // the transceiver's state is reported.
    expectError(rig.driver->Stop(), L"RtpIo is not started");
}

TEST(RtpProxyDriver, StartWithoutTransceiverFails)
{
    // Lends its brain to the driver; nothing else of this rig is used.
    engine_test::MixerRig unused;
    RtpProxyDriver driver(*unused.brain, std::shared_ptr<Network::IRtpIo>());
    ErrInfo result = driver.Start();
    EXPECT_NE(result.GetErrorText().find(L"RtpIo is not initialized yet"), std::wstring::npos);
    result.Silent();
    EXPECT_FALSE(driver.IsStarted());
}

TEST(RtpProxyDriver, InputStreamChangesBecomeEvent8)
{
    DriverRig rig;
    ASSERT_TRUE(rig.driver->Init(Var(GoodSettings())).IsOk());
    ASSERT_TRUE(rig.io->handler);
    // The handler below captures these locals by reference and may run on another thread, so the
    // list is touched under the mutex.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Sync::RtpInputStreamStateChangedEventData> seen;
    ASSERT_TRUE(rig.brain->Start().IsOk());
    const auto id =
        rig.brain->AddEventHandler(Sync::kRtpInputStreamStateChangedEventId, [&](const Sync::Event& e) {
            std::lock_guard lock(mutex);
            // The cast relies on the event id the handler is registered for. The data is copied,
            // because the event is handed in by reference and need not outlive the call.
            seen.push_back(static_cast<const Sync::RtpInputStreamStateChangedEvent&>(e).data);
            arrived.notify_all();
        });
    rig.io->handler(Network::RtpInputEvent::StreamError);
    // An error followed by a recovery: the two events must arrive in the order in which they were
    // raised.
    rig.io->handler(Network::RtpInputEvent::StreamOk);
    {
        std::unique_lock lock(mutex);
        // The condition is tested before waiting and after each wake-up, so events that came
        // before the wait are not missed and a spurious wake-up does no harm. The limit turns a
        // lost event into a failure instead of a hang.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
    }
    EXPECT_FALSE(seen[0].StreamOk);
    EXPECT_TRUE(seen[1].StreamOk);
    EXPECT_EQ(seen[1].DriverId, L"Rtp#1");
    // The captured locals are destroyed before the rig and its brain, so the handler has to be
    // gone by then.
    rig.brain->RemoveEventHandler(id);
}

TEST(RtpProxyDriverInit, RefusesAListenPortAnotherSocketHolds)
{
    // A port no other process takes once the holder lets it go.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // FreeUdpPort gives the number in host order and the socket address needs network order; ntohs
    // turns it back for the settings below.
    addr.sin_port = htons(FreeUdpPort());
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    DriverRig rig;
    RtpProxyDriverInfo info = GoodSettings();
    info.ListenRtpPort = ntohs(addr.sin_port);
    ErrInfo result = rig.driver->Init(Var(info));
    EXPECT_NE(result.GetErrorText().find(L"Can't listen for RTP at 127.0.0.1:" +
                                         std::to_wstring(info.ListenRtpPort)),
              std::wstring::npos);
    result.Silent();
    // The driver finds the taken port itself, before it hands the configuration to the
    // transceiver.
    EXPECT_EQ(rig.io->inits, 0);
    // Closing the socket frees the port, which shows that the holder was the sole cause of the
    // refusal above.
    close(holder);
    // Freed, the port serves; a second Init of the same driver is not refused by its own sockets.
    EXPECT_TRUE(rig.driver->Init(Var(info)).IsOk());
    EXPECT_TRUE(rig.driver->Init(Var(info)).IsOk());
}

// Each address the driver binds or sends to is judged as its sockets will resolve it: what no socket
// could ever take is refused naming the member, the spellings the sockets take pass.
TEST(RtpProxyDriverValidate, RefusesAddressesNoSocketCouldTakeNamingTheMember)
{
    using Member = std::wstring RtpProxyDriverInfo::*;
    using Optional = std::optional<std::wstring> RtpProxyDriverInfo::*;
    const struct
    {
        // The first addresses are plain strings and the second ones optional strings, so a row
        // holds either kind of member pointer.
        std::variant<Member, Optional> field;
        const wchar_t* value;
        const wchar_t* member;  // empty: passes
    } cases[] = {
        {&RtpProxyDriverInfo::ListenRtpAddress, L"999.1.1.1", L"Remote.ListenRtpAddress"},
        {&RtpProxyDriverInfo::ListenRtpAddress, L" 127.0.0.1", L"Remote.ListenRtpAddress"},
        {&RtpProxyDriverInfo::ListenRtpAddress, L"::1", L"Remote.ListenRtpAddress"},
        {&RtpProxyDriverInfo::ListenRtpAddress2, L"256.0.0.1", L"Remote.ListenRtpAddress2"},
        {&RtpProxyDriverInfo::RemoteRtpAddress, L"host.999", L"Remote.RemoteRtpAddress"},
        {&RtpProxyDriverInfo::RemoteRtpAddress2, L"fe80::1", L"Remote.RemoteRtpAddress2"},
        {&RtpProxyDriverInfo::ListenRtpAddress, L"0.0.0.0", L""},
        {&RtpProxyDriverInfo::ListenRtpAddress, L"127.1", L""},
        {&RtpProxyDriverInfo::ListenRtpAddress, L"localhost", L""},
        {&RtpProxyDriverInfo::RemoteRtpAddress, L"2130706433", L""},
        {&RtpProxyDriverInfo::ListenRtpAddress2, L"", L""},  // an empty second address is none
        {&RtpProxyDriverInfo::RemoteRtpAddress2, L"10.9.9.9", L""},
    };
    for (const auto& c : cases) {
        const std::wstring value = c.value;
        // Copies the wide characters one by one, which is enough for the plain ASCII values of
        // this table.
        SCOPED_TRACE(std::string(value.begin(), value.end()));
        RtpProxyDriverInfo info = GoodSettings();
        if (const auto* member = std::get_if<Member>(&c.field)) {
            // The variant gives a pointer to the member pointer, so it is dereferenced once before
            // it is applied to the settings.
            info.** member = value;
        } else {
            info.*std::get<Optional>(c.field) = value;
        }
        auto outcome = RtpProxyDriver::Validate(info);
        const std::wstring text = outcome.result.GetErrorText();
        outcome.result.Silent();
        // An empty member string in the row means that the address passes, and then the outcome
        // must name no member either.
        EXPECT_EQ(outcome.unusable, *c.member != L'\0');
        EXPECT_EQ(outcome.member, c.member);
        if (outcome.unusable) {
            EXPECT_NE(text.find(L'"' + value + L'"'), std::wstring::npos)
                << std::string(text.begin(), text.end());
        }
    }
}

// A host name the resolver cannot answer for now (no name server reached, as at a start before the
// network is up) may resolve by the time the driver needs it: neither kind's check refuses it, so a stored
// driver naming its peer or servers starts, and its sockets and links look the name up themselves.
TEST(DriverAddressCheck, ANameWithoutAnAnswerFromTheResolverPasses)
{
    // Comes first, because the lookups that follow have to run under this resolver.
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerOutOfReach);
    RtpProxyDriverInfo proxy = GoodSettings();
    proxy.RemoteRtpAddress = L"peer.example";
    auto proxyOutcome = RtpProxyDriver::Validate(proxy);
    proxyOutcome.result.Silent();
    EXPECT_FALSE(proxyOutcome.unusable) << proxyOutcome.member;
    quillon::VelorumDriverInfo link;
    link.ServerIpAddrA1 = L"servera.example";
    link.ServerIpAddrB1 = L"serverb.example";
    // The other driver kind follows the same rule, here with a name for each of two servers.
    auto linkOutcome = quillon::VelorumDriver::Validate(link);
    linkOutcome.result.Silent();
    EXPECT_FALSE(linkOutcome.unusable) << linkOutcome.member;
    // What no name server can change is refused all the same.
    link.ServerIpAddrB1 = L"999.1.1.1";
    // Four numeric parts with one past 255 are no host name to wait for, so the answer does not
    // depend on the resolver.
    EXPECT_TRUE(quillon::VelorumDriver::Validate(link).unusable);
}

// G.726 parameters the codec's own set-up would refuse are refused naming the member; those it takes
// pass, the tour's, the default pair's and ffmpeg's among them.
TEST(RtpProxyDriverValidate, RefusesG726ParametersTheCodecWouldRefuse)
{
    const struct
    {
        // The frame sizes follow from whole bytes. At 24 kbit/s a sample has 3 bits, so 8 samples
        // fill 3 bytes and pass, while 7 make 21 bits and are refused. At 16 kbit/s a sample has 2
        // bits, so 4 samples fill one byte.
        const char* json;
        const wchar_t* member;  // empty: passes
    } cases[] = {
        {R"({"Bitrate":"24Kbit_s","Packing":"Right","Encoding":"Linear","FrameSizeSamples":144})", L""},
        {R"j({"Bitrate":"24Kbit_s","Packing":"Left (MSB)","Encoding":"Linear","FrameSizeSamples":2736})j",
         L""},
        // ffmpeg's g726le (packed right) and g726 (packed left) at each code size, 20 ms a packet.
        {R"({"Bitrate":"16Kbit_s","Packing":"Right","Encoding":"Linear","FrameSizeSamples":160})", L""},
        {R"j({"Bitrate":"32Kbit_s","Packing":"Left (MSB)","Encoding":"Linear","FrameSizeSamples":160})j",
         L""},
        {R"({"Bitrate":"40Kbit_s","Packing":"Right","Encoding":"Linear","FrameSizeSamples":160})", L""},
        {R"({"Bitrate":"24Kbit_s","Packing":"Undefined","Encoding":"Ulaw","FrameSizeSamples":8})", L""},
        {R"({"Bitrate":"16Kbit_s","Encoding":"Alow","FrameSizeSamples":4})", L""},
        {R"({})", L"Remote.RemoteCodecParams.FrameSizeSamples"},
        {R"({"Bitrate":"24Kbit_s","Encoding":"Linear","FrameSizeSamples":0})",
         L"Remote.RemoteCodecParams.FrameSizeSamples"},
        {R"({"Bitrate":"24Kbit_s","Encoding":"Linear","FrameSizeSamples":7})",
         L"Remote.RemoteCodecParams.FrameSizeSamples"},
        {R"({"Bitrate":"bogus","Encoding":"Linear","FrameSizeSamples":144})",
         L"Remote.RemoteCodecParams.Bitrate"},
        {R"({"Bitrate":"","Encoding":"Linear","FrameSizeSamples":144})", L"Remote.RemoteCodecParams.Bitrate"},
        {R"({"Bitrate":"24Kbit_s","Encoding":"Bogus","FrameSizeSamples":144})",
         L"Remote.RemoteCodecParams.Encoding"},
        {R"({"Bitrate":"24Kbit_s","Encoding":"Undefined","FrameSizeSamples":144})",
         L"Remote.RemoteCodecParams.Encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        JSON::Value json;
        // Guards the table itself: a row with broken JSON would otherwise be judged by the default
        // parameters.
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(c.json), json));
        auto params = std::make_shared<media::G726AudioCodecParameters>();
        // Read into a fresh object, so a key left out of the row keeps its default. The empty
        // object is refused for its frame size, which shows that a usable one has to be given.
        params->SetFromJson(json);
        RtpProxyDriverInfo info = GoodSettings();
        // The rest of the settings already suits G.726, including the payload type, so the
        // parameters of the row alone decide the outcome.
        info.RemoteCodec = AudioCodecType::G726;
        info.RemoteCodecParams = params;
        info.Format = media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1);
        info.PayloadType = 97;
        auto outcome = RtpProxyDriver::Validate(info);
        outcome.result.Silent();
        EXPECT_EQ(outcome.unusable, *c.member != L'\0');
        EXPECT_EQ(outcome.member, c.member);
    }
}

namespace {

// Waits until the driver's RTP I/O runs.
bool WaitStarted(const RtpProxyDriver& driver, std::chrono::seconds limit)
{
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The driver is asked before the clock, so one that already runs gives true even with a limit
    // of zero.
    while (!driver.IsStarted()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

in_addr Loopback()
{
    in_addr address{};
    // Socket addresses hold the number in network order, so the constant is converted.
    address.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// A host name may keep the resolver for seconds, and drivers start on the brain thread: Init and Start
// return at once, and the sockets open, and the stream starts, once the name is answered.
TEST(RtpProxyDriverInit, AHostNameIsLookedUpWhileInitAndStartReturn)
{
    // Lookups made from here on go unanswered until the test answers them, which keeps the driver
    // in the middle of its start for as long as the checks need.
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    DriverRig rig;
    RtpProxyDriverInfo info = GoodSettings();
    info.RemoteRtpAddress = L"peer.example";
    ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
    // Accepted before the peer's address is known. The driver remembers the request and carries it
    // out after the answer.
    ASSERT_TRUE(rig.driver->Start().IsOk());
    // The query has to have arrived before it can be answered. It also shows that the lookup is
    // truly under way when the checks below look at the driver.
    ASSERT_TRUE(server.WaitQuery("peer.example", std::chrono::seconds(10))) << "no query came";
    EXPECT_FALSE(rig.driver->IsStarted());
    // While the lookup lasts, a pull gives no block and no wait.
    EXPECT_EQ(rig.driver->PullAudioBlock(), nullptr);
    // The count is of the queries answered; one shows that the name was asked for once.
    EXPECT_EQ(server.Answer("peer.example", Loopback()), 1u);
    // The sockets open and the stream starts some time after the answer is sent, so the test polls
    // instead of checking at once.
    ASSERT_TRUE(WaitStarted(*rig.driver, std::chrono::seconds(10))) << "not started 10 s after the answer";
    // One Init and one Start reach the transceiver, though the driver's own calls returned long
    // before.
    EXPECT_EQ(rig.io->inits, 1);
    EXPECT_EQ(rig.io->starts, 1);
    // Nothing is looked up again: the sockets take the address the name gave.
    EXPECT_EQ(rig.io->lastInfo.sendTransport.addr1.ToString(), L"127.0.0.1:40002");
    EXPECT_TRUE(rig.driver->Stop().IsOk());
}

// A name that gives no address leaves the driver unstarted and says so; a driver stopped or gone while
// its name is looked up waits for nothing, and the late answer opens nothing for it.
TEST(RtpProxyDriverInit, ALookupThatFailsOrComesTooLateStartsNothing)
{
    QUILLON_WITH_RESOLVER(netns_test::Resolver::NameServerSilent);
    netns_test::SilentNameServer server;
    ASSERT_TRUE(server.Ok()) << "the name server's port could not be bound";
    quillon_test::LogCapture log;
    {
        // A block of its own, so the driver with the failed name is gone before the second half
        // begins.
        DriverRig rig;
        RtpProxyDriverInfo info = GoodSettings();
        // The first remote address is a good numeric one. The second alone fails, and that is
        // enough to keep the whole driver from starting.
        info.RemoteRtpAddress2 = L"gone.example";
        ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
        ASSERT_TRUE(rig.driver->Start().IsOk());
        ASSERT_TRUE(server.WaitQuery("gone.example", std::chrono::seconds(10))) << "no query came";
        // No address in the answer: the server replies, but the name leads nowhere.
        EXPECT_EQ(server.Answer("gone.example", std::nullopt), 1u);
        EXPECT_EQ(log.Count(L"Driver [Rtp#1] is not started: \"Remote.RemoteRtpAddress2\": \"gone.example\" "
                            L"does not resolve to an IPv4 address",
                            1),
                  1u);
        EXPECT_FALSE(rig.driver->IsStarted());
        // The transceiver is not configured with the addresses that did resolve.
        EXPECT_EQ(rig.io->inits, 0);
    }
    DriverRig rig;
    RtpProxyDriverInfo info = GoodSettings();
    info.RemoteRtpAddress = L"late.example";
    ASSERT_TRUE(rig.driver->Init(Var(info)).IsOk());
    ASSERT_TRUE(rig.driver->Start().IsOk());
    ASSERT_TRUE(server.WaitQuery("late.example", std::chrono::seconds(10))) << "no query came";
    // The answer is held back until the driver is gone, so a destructor that waited for the lookup
    // would use up the resolver's patience. Five seconds leaves room for a slow machine.
    const auto before = std::chrono::steady_clock::now();
    rig.driver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The lookup outlives the driver, and its answer must find nothing left to open.
    EXPECT_EQ(server.Answer("late.example", Loopback()), 1u);
    // The rig's own share of the transceiver makes this count readable after the driver is
    // destroyed.
    EXPECT_EQ(rig.io->inits, 0);
}

// The check judges a name by a lookup made beforehand (a REST request's), and passes one it was not
// given; codecs are set up only where asked.
TEST(RtpProxyDriverValidate, JudgesANameByTheLookupItIsGiven)
{
    Network::HostLookupTable hosts;
    // Says that the name will not resolve, with no addresses and with the text that a refusal is
    // to carry.
    hosts[L"gone.example"] = {Network::HostResolution::Never, {}, L"\"gone.example\" does not resolve"};
    RtpProxyDriverInfo info = GoodSettings();
    info.RemoteRtpAddress = L"gone.example";
    // Without the table the same name passes, so the refusal below comes from the lookup that was
    // handed in.
    EXPECT_FALSE(RtpProxyDriver::Validate(info).unusable);
    auto refused = RtpProxyDriver::Validate(info, {&hosts, true});
    refused.result.Silent();
    EXPECT_TRUE(refused.unusable);
    EXPECT_EQ(refused.member, L"Remote.RemoteRtpAddress");
    // The text of the table entry is taken over as it is, without a wording of the driver's own.
    EXPECT_EQ(refused.result.GetErrorStr(), L"\"gone.example\" does not resolve");
    quillon::VelorumDriverInfo link;
    link.ServerIpAddrB2 = L"gone.example";
    EXPECT_FALSE(quillon::VelorumDriver::Validate(link).unusable);
    // The other driver kind takes the same table and names its own member, here the last of the
    // server addresses used in these tests.
    EXPECT_EQ(quillon::VelorumDriver::Validate(link, {&hosts, false}).member,
              L"ServerConnectionInfo.ServerIpAddrB2");
}
