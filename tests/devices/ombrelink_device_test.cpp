#include "devices/network/ombrelink_device.h"
#include "devices/network/ombrelink_messages.h"
#include "fake_ombrelink.h"
#include "rtp/sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace devices_test;
using namespace std::chrono_literals;
using Ombrelink::DeviceConnectState;
using Ombrelink::DeviceType;
using Clock = std::chrono::steady_clock;

namespace {

// Holds what a test needs, built in two steps because the options differ per test: Make must run
// before Settings, Init or any use of device, which is null until then. The expected model and the
// fake's unit type are set independently, which lets a test pair a QM2 model with a QM14 unit.
class OmbrelinkDeviceTest : public ::testing::Test
{
protected:
    // A fake on 127.0.0.2 and a model expecting type; the host side on 127.0.0.1.
    void Make(const std::string& options, DeviceType type = DeviceType::QM2)
    {
        // The fake comes first: Settings reads its control port, and an unready fake ends Make
        // before a device exists.
        fake = std::make_unique<FakeDevice>(options);
        ASSERT_TRUE(fake->Ready()) << fake->Output();
        device = std::make_unique<TestDevice>(jsonReactor, rtpReactor, type);
    }
    Ombrelink::DeviceInitSettings Settings()
    {
        // Picks a new free host port on every call, so a retry or a loop gets a different port.
        // Tests that alter a field or add a callback take this as their base.
        Ombrelink::DeviceInitSettings s;
        s.device_address = L"127.0.0.2";
        s.device_port = fake->controlPort;
        s.host_address = L"127.0.0.1";
        s.host_port = jsonudp_test::FreeUdpPort();
        return s;
    }
    // On a host port another process took since it was found free, once more on another.
    ErrInfo Init()
    {
        ErrInfo err = Init(Settings());
        // Only an error text containing "bind()" is retried, up to four times after the first
        // attempt, so five attempts at most. Any other error goes back at once, which keeps the
        // timing measured in ExpectInitFails meaningful.
        for (int attempt = 0; attempt < 4 && err.GetErrorStr().find(L"bind()") != std::wstring::npos;
             ++attempt) {
            err = Init(Settings());
        }
        return err;
    }
    ErrInfo Init(const Ombrelink::DeviceInitSettings& s)
    {
        // Remembered before the attempt, so after retries it is the address of the last one, the
        // one ExpectInitFails tries to bind.
        hostControl = Network::SockAddr(s.host_address.c_str(), s.host_port);
        ErrInfo err = device->Init(s);
        err.Silent();
        return err;
    }
    // Fails with the error text and reports how long it took.
    void ExpectInitFails(const std::string& text)
    {
        // The window covers the whole Init. More than 1.8 s shows that it waited for the answer
        // instead of failing at once, and less than 3.5 s that it gave up after about one wait.
        const auto start = Clock::now();
        ErrInfo err = Init();
        const double took = SecondsSince(start);
        EXPECT_FALSE(err.IsOk());
        EXPECT_NE(Text(err.GetErrorStr()).find(text), std::string::npos) << Text(err.GetErrorStr());
        EXPECT_GT(took, 1.8);
        EXPECT_LT(took, 3.5);
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
        EXPECT_TRUE(device->GetDeviceId().empty());
        // The control socket is closed: its port can be bound again.
        EXPECT_TRUE(CanBind(hostControl));
        // The counter reaches 1 after a successful Init, so 0 here shows that a failed one did not
        // get as far as the model's own initialisation.
        EXPECT_EQ(device->inits.load(), 0);
    }

    // Stops and waits for a cycle still inside a callback: the callbacks' state lives in the test body.
    void StopAndSettle()
    {
        device->Stop();
        EXPECT_TRUE(device->WaitRtpReleased(5s));
    }

    // Members are destroyed in reverse order: the device goes before the fake, and both go before
    // the reactors that were passed to the device's constructor. Moving device above the reactors
    // would break that.
    sync_test::ProcessLog log;
    Network::NetManager jsonReactor{L"OmbrelinkJson", true, false};
    Network::NetManager rtpReactor{L"OmbrelinkRtp", true, false};
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<TestDevice> device;
    Network::SockAddr hostControl;
};

}  // namespace

TEST_F(OmbrelinkDeviceTest, Qm2ConnectsWithoutAskingItsState)
{
    Make("--unit-type QM2 --audio-protocol 2 --inputs 2 --outputs 3");
    // Earlier log lines are passed over, so the count of exactly one further down concerns this
    // Init alone.
    log.Skip();
    ASSERT_TRUE(Init().IsOk());
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    EXPECT_EQ(device->inits.load(), 1);
    const Ombrelink::DeviceInfo& info = device->GetDeviceInfo();
    EXPECT_EQ(device->GetDeviceId(), L"QM-0001");
    EXPECT_EQ(info.type, DeviceType::QM2);
    EXPECT_EQ(info.hardware, 3u);
    EXPECT_EQ(info.firmware, 4u);
    EXPECT_EQ(info.software, 5u);
    EXPECT_EQ(info.audio_protocol, 2u);
    EXPECT_EQ(info.rtp_port, fake->rtpPort);
    EXPECT_EQ(device->GetNumRecordChannels(), 2u);
    EXPECT_EQ(device->GetNumPlaybackChannels(), 3u);
    EXPECT_EQ(device->GetSampleFreq(), 48000u);
    // The names are compared only once the fake has recorded the request. A single "get_dev_info"
    // shows that a QM2 gets its 48000 Hz without a "get_state".
    ASSERT_TRUE(fake->WaitReceived("get_dev_info", 1));
    EXPECT_EQ(fake->ReceivedNames(), std::vector<std::string>{"get_dev_info"});

    const std::wstring line = L"Device connected: 127.0.0.2:" + std::to_wstring(fake->controlPort) +
                              L" type=QM2 id=QM-0001; rec.chans=2 play.chans=3";
    EXPECT_EQ(log.TakeContaining(line).size(), 1u);
    log.Skip();

    // A connected device refuses a second Init and keeps the identity it has; the settings of the
    // refused call have no effect on it.
    ErrInfo again = Init();
    EXPECT_NE(Text(again.GetErrorStr()).find("Can not init object, device already connected"),
              std::string::npos);
    EXPECT_EQ(device->GetDeviceId(), L"QM-0001");

    device->Deinit();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
    EXPECT_EQ(device->deinits.load(), 1);
    EXPECT_TRUE(device->GetDeviceId().empty());
    // Deinit may be called twice: the second call finds nothing connected and leaves the counter
    // at 1.
    device->Deinit();
    EXPECT_EQ(device->deinits.load(), 1);
}

TEST_F(OmbrelinkDeviceTest, LogsEveryDevInfoWithItsSender)
{
    Make("--unit-type QM2 --inputs 2 --outputs 3");
    log.Skip();
    ASSERT_TRUE(Init().IsOk());
    // Unlike the "Device connected" line, this one is written for each "dev_info" that arrives,
    // including those the device then drops, as the tests with a foreign sender rely on.
    const std::wstring line = L"Unit QM-0001 : \"dev_info\" from 127.0.0.2:" +
                              std::to_wstring(fake->controlPort) +
                              L" type=QM2 id=QM-0001; rec.chans=2 play.chans=3";
    EXPECT_EQ(log.TakeContaining(line).size(), 1u);
}

TEST_F(OmbrelinkDeviceTest, InitNeedsConcreteAddressesAndPorts)
{
    Make("");
    const auto start = Clock::now();
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // would have different types and the braced list could not be deduced.
    for (auto broken : {+[](Ombrelink::DeviceInitSettings& s) { s.host_port = 0; },
                        +[](Ombrelink::DeviceInitSettings& s) { s.device_port = 0; }}) {
        Ombrelink::DeviceInitSettings s = Settings();
        broken(s);
        ErrInfo err = Init(s);
        EXPECT_NE(Text(err.GetErrorStr()).find("need an IPv4 address and a port other than 0"),
                  std::string::npos);
        EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Disconnected);
    }
    // Two refusals together take less than a second, while one Init that waits for an answer takes
    // more than 1.8 s. The settings are therefore checked before anything is sent, and the fake
    // has received nothing.
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_TRUE(fake->Received().empty());
}

TEST_F(OmbrelinkDeviceTest, Qm14WaitsForItsStateAndTakesItsRate)
{
    Make("--unit-type QM14 --device-freq 44100", DeviceType::QM14);
    ASSERT_TRUE(Init().IsOk());
    // The rate is read right after Init returns, without waiting, so a QM14 Init must already have
    // processed the "state" answer. The 44100 can only come from there, as "dev_info" carries no
    // rate.
    EXPECT_EQ(device->GetSampleFreq(), 44100u);
    ASSERT_TRUE(fake->WaitReceived("get_state", 1));
    EXPECT_EQ(fake->ReceivedNames(), (std::vector<std::string>{"get_dev_info", "get_state"}));
}

TEST_F(OmbrelinkDeviceTest, Qm14WithoutStateTimesOut)
{
    Make("--unit-type QM14 --no-state", DeviceType::QM14);
    // The error names 'get_state', so the "dev_info" step has passed and Init failed on the second
    // answer.
    ExpectInitFails("Ombrelink device Init() : Timeout on response to 'get_state'");
}

TEST_F(OmbrelinkDeviceTest, Qm28AsksItsStateWithoutWaitingForIt)
{
    Make("--unit-type QM28 --no-state", DeviceType::QM28);
    const auto start = Clock::now();
    ASSERT_TRUE(Init().IsOk());
    // The limit lies below the 1.8 s that a timed-out Init takes at least, so Init cannot have
    // waited for the missing state. The rate then stays at 48000.
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(device->GetSampleFreq(), 48000u);
    ASSERT_TRUE(fake->WaitReceived("get_state", 1));
    EXPECT_EQ(fake->ReceivedNames(), (std::vector<std::string>{"get_dev_info", "get_state"}));
}

TEST_F(OmbrelinkDeviceTest, UnacknowledgedGetDevInfoFailsInit)
{
    Make("--no-ack");
    // A missing 'ack' and a missing answer are separate failures with separate texts; here the
    // request itself was not confirmed.
    ExpectInitFails("Ombrelink device : send 'get_dev_info' : Timeout on 'ack' response");
}

TEST_F(OmbrelinkDeviceTest, AnotherModelIsNotTaken)
{
    Make("--unit-type QM14");
    log.Skip();
    // A wrong model does not end Init early. The answer is logged and ignored, and Init goes on
    // waiting until its time is up, since the right unit could still answer.
    ExpectInitFails("Ombrelink device Init() : Timeout on response to 'get_dev_info'");
    EXPECT_FALSE(log.TakeContaining(L"Unexpected device type: 'QM14' instead of 'QM2'").empty());
}

TEST_F(OmbrelinkDeviceTest, AnswersFromAnotherAddressAreDropped)
{
    Make("--answer-ip 127.0.0.3");
    log.Skip();
    ExpectInitFails("Ombrelink device Init() : Timeout on response to 'get_dev_info'");
    EXPECT_FALSE(log.TakeContaining(L"\"dev_info\" from 127.0.0.3:").empty());
}

TEST_F(OmbrelinkDeviceTest, AnswersFromAnotherPortOfTheDeviceAreTaken)
{
    Make("--answer-other-port");
    // Only the IP address of the sender is compared, not its port, so an answer from a second
    // socket of the same unit counts.
    ASSERT_TRUE(Init().IsOk());
    EXPECT_EQ(device->GetDeviceId(), L"QM-0001");
}

TEST_F(OmbrelinkDeviceTest, TooManyChannelsAreNotTaken)
{
    // One more than the limit of 64, with the outputs well inside it, so the inputs alone cause
    // the refusal.
    Make("--inputs 65 --outputs 2");
    log.Skip();
    ExpectInitFails("Ombrelink device Init() : Timeout on response to 'get_dev_info'");
    EXPECT_FALSE(
        log.TakeContaining(L"\"dev_info\" refused: 65 inputs and 2 outputs, at most 64 each").empty());
}

TEST_F(OmbrelinkDeviceTest, AnswersGetTimeDuringInitAndAfter)
{
    // The fake asks at once and answers "get_dev_info" 300 ms later: Init is still waiting.
    Make("--get-time-on-get-dev-info --delay-ms 300");
    ASSERT_TRUE(Init().IsOk());
    EXPECT_TRUE(fake->WaitCount("CUR_TIME ok", 1));
    // The first request was answered while Init was blocking its caller; this one checks that
    // answers still go out once Init has returned.
    fake->Command("get_time");
    EXPECT_TRUE(fake->WaitCount("CUR_TIME ok", 2));
    EXPECT_EQ(fake->Output().find("CUR_TIME bad"), std::string::npos);
}

TEST_F(OmbrelinkDeviceTest, ForgedDevInfoChangesNothing)
{
    Make("--inputs 2 --outputs 2");
    ASSERT_TRUE(Init().IsOk());
    log.Skip();
    fake->Command("forge_dev_info 127.0.0.3");
    // Seeing the text only shows that the fake sent the message. The device handles it on its own
    // time, hence the polling of the log below.
    ASSERT_TRUE(fake->Saw("FORGED"));
    const auto deadline = Clock::now() + 5s;
    std::vector<std::wstring> dropped;
    while (dropped.empty() && Clock::now() < deadline) {
        dropped = log.TakeContaining(L"\"dev_info\" from 127.0.0.3:");
        std::this_thread::sleep_for(5ms);
    }
    // The forged message left exactly one line in the log, and the identity and channel count from
    // Init are unchanged.
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(device->GetDeviceId(), L"QM-0001");
    EXPECT_EQ(device->GetNumRecordChannels(), 2u);
}

TEST_F(OmbrelinkDeviceTest, AModelsRequestsAreAnsweredAndReachItsHandlerAndTheCallback)
{
    Make("--unit-type QM28 --inputs 2", DeviceType::QM28);
    std::atomic<int> seen{0};
    Ombrelink::DeviceInitSettings s = Settings();
    // Adds 1 for a message and 0 for a null pointer. The counter is atomic because the callback
    // may run outside the test's thread.
    s.message_callback = [&](const std::shared_ptr<Network::JsonMsg>& msg) { seen += msg != nullptr; };
    ASSERT_TRUE(Init(s).IsOk());
    EXPECT_TRUE(device->Ask(std::make_shared<Network::JsonMsgGetFmFreq>(), L"fm_freq"));
    EXPECT_TRUE(device->Ask(std::make_shared<Network::JsonMsgGetRdsData>(), L"rds_data"));
    EXPECT_GE(seen.load(), 3);  // "dev_info", "state" and the answers
    // Deinit comes before the comparison so that no message lands between the two reads, and
    // because the callback refers to locals while the device outlives the test body.
    device->Deinit();
    EXPECT_EQ(device->received.size(), static_cast<size_t>(seen.load()));
}

TEST_F(OmbrelinkDeviceTest, StartRefusals)
{
    Make("--unit-type QM14 --device-freq 32000", DeviceType::QM14);
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(2);
    // Start before Init is refused for want of a connection; the same settings are used again
    // below to reach the check of the rate.
    ErrInfo early = device->Start(start);
    early.Silent();
    EXPECT_NE(Text(early.GetErrorStr()).find("Cannot start: device not connected"), std::string::npos);
    ASSERT_TRUE(Init().IsOk());
    // Init accepts a unit running at 32000 Hz, and only Start refuses it. The refusal comes before
    // any "set_inputs" is sent, and the device stays connected.
    ErrInfo rate = device->Start(start);
    rate.Silent();
    EXPECT_NE(Text(rate.GetErrorStr()).find("Cannot start: invalid sample frequency"), std::string::npos);
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    EXPECT_TRUE(fake->Received("set_inputs").empty());
}

namespace {

// Keeps the capture planes of the cycles that carried audio.
struct CaptureLog
{
    std::mutex mutex;
    // Indexed by cycle, then plane, then sample; input i owns planes 2i and 2i+1.
    std::vector<std::vector<std::vector<float>>> cycles;
    // Counts every callback, silent ones included, so it can show whether cycles still run when no
    // audio arrives.
    std::atomic<int> calls{0};

    void Keep(const std::vector<float*>& capture, std::uint32_t samples)
    {
        ++calls;
        std::vector<std::vector<float>> planes;
        bool audio = false;
        for (const float* plane : capture) {
            // The samples are copied because the device may reuse its buffers for the next cycle.
            planes.emplace_back(plane, plane + samples);
            // Only the first sample of each plane is examined: a cycle is kept when at least one
            // plane starts with a nonzero value.
            audio = audio || planes.back()[0] != 0.0f;
        }
        std::lock_guard lock(mutex);
        // The cap bounds the memory while cycles keep coming. With two inputs, 50 cycles of 4
        // planes of 192 floats are 38400 samples.
        if (audio && cycles.size() < 50) {
            cycles.push_back(std::move(planes));
        }
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return cycles.size();
    }
};

// In every kept cycle each input is either silent (its packet did not come in time) or carries 192
// consecutive frames of the fake's pattern on both planes, the same frames as every other input.
void ExpectPattern(CaptureLog& capture, unsigned inputs)
{
    // Held for the whole check, so the function may also be called while cycles are running; Keep
    // then waits in the callback.
    std::lock_guard lock(capture.mutex);
    ASSERT_FALSE(capture.cycles.empty());
    for (const auto& planes : capture.cycles) {
        ASSERT_EQ(planes.size(), 2u * inputs);
        // 3072 marks "not found yet". The pattern has 16 blocks of 192 frames, so real starts run
        // from 0 to 2880.
        std::uint64_t cycleFirst = 3072;
        for (unsigned i = 0; i < inputs; ++i) {
            const auto silent = [](const std::vector<float>& plane) {
                return std::all_of(plane.begin(), plane.end(), [](float x) { return x == 0.0f; });
            };
            // Both planes must be silent for the input to be skipped. With only one silent, the
            // comparison below goes on and fails.
            if (silent(planes[2 * i]) && silent(planes[2 * i + 1])) {
                continue;
            }
            std::uint64_t first = 3072;
            for (std::uint64_t k = 0; k < 3072; k += 192) {
                // The block is located by the first sample of the left plane alone; the loop below
                // then compares all 192 frames of both planes.
                if (planes[2 * i][0] == FakeSample(i, 0, k)) {
                    first = k;
                }
            }
            ASSERT_NE(first, 3072u) << "input " << i << " does not start a block of the pattern";
            // The first input with audio sets the start for the cycle. If it begins at 384 and the
            // next input at 576, the next one is reported as out of step.
            if (cycleFirst == 3072) {
                cycleFirst = first;
            }
            EXPECT_EQ(first, cycleFirst) << "input " << i << " is out of step";
            for (unsigned c = 0; c < 2; ++c) {
                for (unsigned j = 0; j < 192; ++j) {
                    // Compared exactly, without a tolerance: samples must come through unchanged.
                    ASSERT_EQ(planes[2 * i + c][j], FakeSample(i, c, first + j))
                        << "input " << i << " channel " << c << " frame " << j;
                }
            }
        }
    }
}

}  // namespace

TEST_F(OmbrelinkDeviceTest, StartRoutesTheStreamsAndStopTurnsThemOff)
{
    Make("--inputs 2 --outputs 2 --audio-protocol 2");
    ASSERT_TRUE(Init().IsOk());
    CaptureLog capture;
    Ombrelink::DeviceStartSettings start;
    // A fixed base, because the expected message text contains the ports derived from it: the
    // inputs get 30002 + 2 = 30004 and 30002 + 4 = 30006.
    start.host_rtp_port = 30002;
    start.audio_callback = [&](const std::vector<float*>& in, std::vector<float*>& out, std::uint32_t n) {
        capture.Keep(in, n);
        for (float* plane : out) {
            std::fill(plane, plane + n, 0.25f);
        }
    };
    ErrInfo started = device->Start(start);
    ASSERT_TRUE(started.IsOk()) << Text(started.GetErrorStr());
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::RtpActive);

    // "get_inputs" is the last message of the start sequence, so once it has arrived the
    // "set_inputs" before it can be read without waiting.
    ASSERT_TRUE(fake->WaitReceived("get_inputs", 1));
    const auto setInputs = fake->Received("set_inputs");
    ASSERT_EQ(setInputs.size(), 1u);
    EXPECT_NE(setInputs[0].find("\"inputs\":[\"127.0.0.1:30004\",\"127.0.0.1:30006\"]"), std::string::npos)
        << setInputs[0];
    EXPECT_EQ(fake->ReceivedNames(), (std::vector<std::string>{"get_dev_info", "set_inputs", "get_inputs"}));
    // Audio protocol 2 shows as payload type 100; the test of protocol 1 expects 72. Both outputs
    // must send full packets of 192 frames.
    EXPECT_TRUE(fake->Saw("RTP_IN out=0 pt=100 frames=192"));
    EXPECT_TRUE(fake->Saw("RTP_IN out=1 pt=100 frames=192"));
    const auto deadline = Clock::now() + 10s;
    // Waits for 20 kept cycles but gives up after 10 s. ExpectPattern then still judges what was
    // kept and fails if that is nothing.
    while (capture.Count() < 20 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ExpectPattern(capture, 2);

    StopAndSettle();
    EXPECT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    ASSERT_TRUE(fake->WaitReceived("get_inputs", 2));
    const auto names = fake->ReceivedNames();
    EXPECT_EQ(names, (std::vector<std::string>{"get_dev_info", "set_inputs", "get_inputs", "set_inputs",
                                               "get_inputs"}));
    const auto off = fake->Received("set_inputs");
    ASSERT_EQ(off.size(), 2u);
    // Stop sends the same pair of messages as Start, with one "off" for each input in place of its
    // address.
    EXPECT_NE(off[1].find("\"inputs\":[\"off\",\"off\"]"), std::string::npos) << off[1];
    const int calls = capture.calls.load();
    // A cycle of 192 frames at 48000 Hz lasts 4 ms, so about twelve more would have fitted into
    // this pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(capture.calls.load(), calls) << "a cycle ran after Stop";
    // A second Stop finds no active streams and sends nothing, so the count stays at two.
    device->Stop();
    EXPECT_EQ(fake->Received("set_inputs").size(), 2u);
}

TEST_F(OmbrelinkDeviceTest, LegacyAudioProtocolSendsPayloadType72)
{
    Make("--inputs 1 --outputs 2 --audio-protocol 1");
    ASSERT_TRUE(Init().IsOk());
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(1);
    CaptureLog capture;
    // The playback planes are left untouched, yet packets for both outputs are still expected.
    start.audio_callback = [&](const std::vector<float*>& in, std::vector<float*>&, std::uint32_t n) {
        capture.Keep(in, n);
    };
    ASSERT_TRUE(device->Start(start).IsOk());
    EXPECT_TRUE(fake->Saw("RTP_IN out=0 pt=72 frames=192"));
    EXPECT_TRUE(fake->Saw("RTP_IN out=1 pt=72 frames=192"));
    const auto deadline = Clock::now() + 10s;
    while (capture.Count() < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The device is a fixture member and outlives the local capture, so the last cycle must be
    // over before the body ends.
    StopAndSettle();
    ExpectPattern(capture, 1);
}

TEST_F(OmbrelinkDeviceTest, ClientSuppliedPlanesAreFilledAndHandedBack)
{
    Make("--inputs 1 --outputs 1");
    ASSERT_TRUE(Init().IsOk());
    std::vector<float> left(192), right(192), out(192, 0.5f);
    // Starts true and is only ever combined with "and", so one cycle with leftover pointers makes
    // it false for good.
    std::atomic<bool> handedBack{true};
    CaptureLog capture;
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(1);
    // The client provides the playback memory too: the audio callback receives null pointers and
    // has to put its own in.
    start.own_playback_buffers = false;
    start.capture_buffers_callback = [&](std::vector<float*>& planes, std::uint32_t) {
        // The pointers of the previous cycle were cleared.
        handedBack = handedBack && planes.size() == 2 && planes[0] == nullptr && planes[1] == nullptr;
        // These buffers hold one cycle of 192 samples and must stay alive until StopAndSettle has
        // returned.
        planes[0] = left.data();
        planes[1] = right.data();
    };
    start.audio_callback = [&](const std::vector<float*>& in, std::vector<float*>& playback,
                               std::uint32_t n) {
        // Cycles that do not see the client's own capture pointers and an empty playback slot are
        // not kept. If that held for all of them, ExpectPattern would fail on an empty log.
        if (in[0] == left.data() && in[1] == right.data() && playback.size() == 2 && playback[0] == nullptr) {
            capture.Keep(in, n);
        }
        // Only the first plane of the output's pair is supplied here, and the output must still
        // send its packets.
        playback[0] = out.data();
    };
    ASSERT_TRUE(device->Start(start).IsOk());
    const auto deadline = Clock::now() + 10s;
    while (capture.Count() < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    StopAndSettle();
    ExpectPattern(capture, 1);
    EXPECT_TRUE(handedBack.load());
    EXPECT_TRUE(fake->Saw("RTP_IN out=0 pt=100 frames=192"));
}

TEST_F(OmbrelinkDeviceTest, DeviceWithoutInputsGetsAnEmptyList)
{
    Make("--inputs 0 --outputs 1");
    ASSERT_TRUE(Init().IsOk());
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = 40000;
    ASSERT_TRUE(device->Start(start).IsOk());
    ASSERT_TRUE(fake->WaitReceived("get_inputs", 1));
    const auto setInputs = fake->Received("set_inputs");
    ASSERT_EQ(setInputs.size(), 1u);
    // With no inputs the key is left out of the message altogether rather than written as an empty
    // array.
    EXPECT_EQ(setInputs[0].find("\"inputs\""), std::string::npos) << setInputs[0];
    // A started device is in RtpActive, not Connected, so a second Start is refused with the same
    // text as one before Init.
    ErrInfo again = device->Start(start);
    again.Silent();
    EXPECT_NE(Text(again.GetErrorStr()).find("Cannot start: device not connected"), std::string::npos);
}

TEST_F(OmbrelinkDeviceTest, CyclesOnlyRunWhileStarted)
{
    Make("--inputs 1 --outputs 1");
    ASSERT_TRUE(Init().IsOk());
    std::atomic<int> calls{0};
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(1);
    start.audio_callback = [&](const std::vector<float*>&, std::vector<float*>&, std::uint32_t) { ++calls; };
    // Calls the sync entry point by hand. Before Start it must return without running the audio
    // callback.
    device->OnSync(nullptr, 0, 48000);
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(device->Start(start).IsOk());
    StopAndSettle();
    // Read only after StopAndSettle, since a cycle that was still inside the callback during Stop
    // could raise the count afterwards.
    const int before = calls.load();
    device->OnSync(nullptr, 5, 48000);
    EXPECT_EQ(calls.load(), before);
}

TEST_F(OmbrelinkDeviceTest, DestroyingAStartedDeviceTurnsItsStreamsOff)
{
    Make("--inputs 1 --outputs 1");
    ASSERT_TRUE(Init().IsOk());
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(1);
    ASSERT_TRUE(device->Start(start).IsOk());
    // Destroyed without Stop or Deinit while the fake lives on in the fixture, so the fake can
    // record the switch-off sent by the destructor.
    device.reset();
    ASSERT_TRUE(fake->WaitReceived("get_inputs", 2));
    const auto setInputs = fake->Received("set_inputs");
    ASSERT_EQ(setInputs.size(), 2u);
    EXPECT_NE(setInputs[1].find("\"inputs\":[\"off\"]"), std::string::npos) << setInputs[1];
}

// The host device stops under its device lock, and the audio callback takes that lock: a cycle can be
// waiting for it while Stop runs.
TEST_F(OmbrelinkDeviceTest, StopNeverWaitsForACycleBlockedOnTheCallersLock)
{
    Make("--inputs 2 --outputs 2");
    ASSERT_TRUE(Init().IsOk());
    std::mutex deviceLock;
    std::atomic<int> waiting{0};
    std::atomic<long> cycles{0};
    Ombrelink::DeviceStartSettings start;
    start.host_rtp_port = FreeRtpBase(2);
    start.audio_callback = [&](const std::vector<float*>& in, std::vector<float*>& out, std::uint32_t n) {
        // Raised before taking the lock and lowered after it, so a nonzero value seen by the
        // holder of the lock means that a cycle is held up on it.
        ++waiting;
        std::lock_guard lock(deviceLock);
        --waiting;
        ++cycles;
        for (size_t p = 0; p < out.size(); ++p) {
            std::copy(in[p % in.size()], in[p % in.size()] + n, out[p]);
        }
    };
    // Counts the rounds in which Stop really met a blocked cycle. Without the check at the end,
    // the test could pass without having tried the case.
    int heldUp = 0;
    for (int round = 0; round < 200; ++round) {
        // The lock of the previous round was released at the end of its body, so a cycle that was
        // blocked then may still be finishing while this Start runs.
        ErrInfo started = device->Start(start);
        ASSERT_TRUE(started.IsOk()) << "round " << round << ": " << Text(started.GetErrorStr());
        std::unique_lock lock(deviceLock);
        // Give a cycle the chance to block on the lock.
        const auto until = Clock::now() + 20ms;
        while (waiting.load() == 0 && Clock::now() < until) {
            std::this_thread::yield();
        }
        heldUp += waiting.load() != 0 ? 1 : 0;
        // Called with the lock held. If Stop waited for the blocked cycle, neither could proceed
        // and the test would hang.
        device->Stop();
        ASSERT_EQ(device->GetDeviceConnectState(), DeviceConnectState::Connected);
    }
    // The callback uses the local lock and counters, so the last cycle has to be finished before
    // they go out of scope.
    EXPECT_TRUE(device->WaitRtpReleased(5s));
    device->Deinit();
    EXPECT_GT(heldUp, 0);
    EXPECT_GT(cycles.load(), 0);
}
