/*
 * Runs the QM2, QM14 and QM28 device models against a fake device over UDP on loopback addresses
 * and checks their getters, setters, log lines and time-outs. In the fixture tests, Make starts
 * the fake and builds the model, then Init connects the two, and Deliver or a setter causes
 * traffic whose effect is read back. A getter whose last argument is false reads what the model
 * holds, while true asks the device and waits for its answer. The message callback feeds a list
 * shared under a mutex, which lets a test wait for one particular message instead of sleeping.
 */
#include "devices/network/ombrelink_device_qm14.h"
#include "devices/network/ombrelink_device_qm2.h"
#include "devices/network/ombrelink_device_qm28.h"
#include "devices/network/ombrelink_messages.h"
#include "fake_ombrelink.h"
#include "rtp/sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace devices_test;
using namespace std::chrono_literals;
using Ombrelink::IDeviceQm14;
using Clock = std::chrono::steady_clock;

namespace {

// Members are destroyed in reverse order of declaration, so the device goes first, then the fake,
// the two reactors, and last the list, condition variable and mutex that the callback touches.
// Keep new members on the right side of that order: whatever the device or its callback uses must
// be declared above the device.
class OmbrelinkModelTest : public ::testing::Test
{
protected:
    // The fake comes first because Init reads its control port. The returned reference points into
    // the object that the device member owns, so it holds until that member is replaced or the
    // fixture ends. It gives tests the model's own methods, which the base pointer does not offer.
    template <typename Model> Model& Make(const std::string& options)
    {
        fake = std::make_unique<FakeDevice>(options);
        EXPECT_TRUE(fake->Ready()) << fake->Output();
        auto model = std::make_unique<Model>(jsonReactor, rtpReactor);
        Model& ref = *model;
        device = std::move(model);
        return ref;
    }
    // On a host port another process took since it was found free, once more on another.
    ErrInfo Init()
    {
        ErrInfo err;
        // Success and failures other than a bind error leave the loop at once, so a real Init
        // error is reported without retries. After five bind errors in a row the last one is
        // returned.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Ombrelink::DeviceInitSettings s;
            s.device_address = L"127.0.0.2";
            s.device_port = fake->controlPort;
            s.host_address = L"127.0.0.1";
            s.host_port = jsonudp_test::FreeUdpPort();
            // Name and id are stored together because a name alone would also match an earlier
            // message of the same type. The lock guards the list against the thread that is
            // waiting in Deliver.
            s.message_callback = [this](const std::shared_ptr<Network::JsonMsg>& msg) {
                if (msg) {
                    std::lock_guard lock(mutex);
                    taken.emplace_back(std::wstring(msg->GetName()), msg->GetMsgId());
                    changed.notify_all();
                }
            };
            err = device->Init(s);
            err.Silent();
            if (err.GetErrorStr().find(L"bind()") == std::wstring::npos) {
                break;
            }
        }
        return err;
    }
    // Has the fake send the message, from a stranger at strangerIp when one is given, and waits until
    // the device has handed that very message on (an answer from Init may still be on its way).
    bool Deliver(const std::string& json, const std::wstring& name, const std::string& strangerIp = "")
    {
        // The count is read before the command goes out, so it is also the index of the new
        // message. With three messages already sent, the wait is for a fourth and its id is read
        // at index 3.
        const size_t before = fake->Sent().size();
        fake->Command(strangerIp.empty() ? "send " + json : "send_from " + strangerIp + " " + json);
        if (!fake->WaitCount("SENT ", before + 1)) {
            return false;
        }
        const std::uint32_t id = fake->Sent().at(before);
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a message handed on before this point is
        // still found. Entries stay in the list for the whole test, which makes the id necessary.
        // False means five seconds passed without it.
        return changed.wait_for(lock, 5s, [&] {
            return std::find(taken.begin(), taken.end(), std::make_pair(name, id)) != taken.end();
        });
    }

    // The messages of the type the fake received once at least count have arrived; a repeat of one whose
    // ack came late counts once.
    std::vector<std::string> ReceivedOnce(const std::string& name, size_t count)
    {
        // A time-out here marks the test as failed but does not stop it; callers check the size of
        // the result before they index into it.
        EXPECT_TRUE(fake->WaitReceived(name, count)) << name;
        std::vector<std::string> lines;
        std::set<std::string> ids;
        for (std::string& line : fake->Received(name)) {
            const size_t at = line.find("\"msg_id\":");
            // The key is the text from "msg_id" up to the next comma or closing brace, for example
            // "msg_id":7. A line without an id is its own key, so two identical lines of that kind
            // count once.
            const std::string id =
                at == std::string::npos ? line : line.substr(at, line.find_first_of(",}", at) - at);
            // The first copy of a message is kept, so the result stays in the order of arrival and
            // sent[0] is the oldest.
            if (ids.insert(id).second) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    sync_test::ProcessLog log;
    // The device's callback uses these: they outlive it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::wstring, std::uint32_t>> taken;  // the messages the device handed on
    // Both reactors are handed to the model's constructor and therefore have to exist before the
    // device and outlive it.
    Network::NetManager jsonReactor{L"OmbrelinkJson", true, false};
    Network::NetManager rtpReactor{L"OmbrelinkRtp", true, false};
    std::unique_ptr<FakeDevice> fake;
    std::unique_ptr<Ombrelink::DeviceBase> device;
};

}  // namespace

// A static_cast from an IDevice reference to a pointer goes through a conversion operator of the
// interface, not a plain downcast. That is why a mismatched model can answer with null here.
TEST(OmbrelinkModelCasts, EachModelAnswersOnlyItsOwnInterface)
{
    Network::NetManager json{L"CastJson", true, false};
    Network::NetManager rtp{L"CastRtp", true, false};
    Ombrelink::DeviceQm2 qm2(json, rtp);
    Ombrelink::DeviceQm14 qm14(json, rtp);
    Ombrelink::DeviceQm28 qm28(json, rtp);
    Ombrelink::IDevice& a = qm2;
    Ombrelink::IDevice& b = qm14;
    Ombrelink::IDevice& c = qm28;
    // The right-hand side is an ordinary pointer conversion on the concrete object, so equality
    // proves that the operator returns the address of the proper interface part and not just
    // something non-null.
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm2*>(a), static_cast<Ombrelink::IDeviceQm2*>(&qm2));
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm14*>(a), nullptr);
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm28*>(a), nullptr);
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm14*>(b), static_cast<Ombrelink::IDeviceQm14*>(&qm14));
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm2*>(b), nullptr);
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm28*>(b), nullptr);
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm28*>(c), static_cast<Ombrelink::IDeviceQm28*>(&qm28));
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm14*>(c), nullptr);
    EXPECT_EQ(static_cast<Ombrelink::IDeviceQm2*>(c), nullptr);
    EXPECT_EQ(qm2.GetDeviceType(), Ombrelink::DeviceType::QM2);
    EXPECT_EQ(qm14.GetDeviceType(), Ombrelink::DeviceType::QM14);
    EXPECT_EQ(qm28.GetDeviceType(), Ombrelink::DeviceType::QM28);
    // Init has not been called on these models, so the cycle size has to be available without a
    // connection.
    for (Ombrelink::IDevice* d : {&a, &b, &c}) {
        EXPECT_EQ(d->GetNumCycleSamples(), 192u);
    }
}

// With control protocol 1 the getter still succeeds and reports the lack of bypass through its
// value, while the setter fails.
TEST_F(OmbrelinkModelTest, Qm14WithoutBypassNeverAsksOrSetsIt)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14 --control-protocol 1");
    ASSERT_TRUE(Init().IsOk());
    // Preset to a value that is not expected, so the check below also proves that the getter wrote
    // its result.
    IDeviceQm14::Bypass bypass = IDeviceQm14::BypassOn;
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassUnsupported);
    const auto start = Clock::now();
    EXPECT_FALSE(qm14.SetBypass(true));
    // A wait for a missing answer takes more than 1.8 seconds elsewhere in these tests, so a
    // return within half a second shows that the setter refused without waiting.
    EXPECT_LT(SecondsSince(start), 0.5);
    const std::vector<std::string> sent = fake->ReceivedNames();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "get_bypass"), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "set_bypass"), 0);
}

TEST_F(OmbrelinkModelTest, Qm14BypassIsNotReportedUntilTheDeviceSaysSo)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14 --control-protocol 2 --no-answer get_bypass");
    ASSERT_TRUE(Init().IsOk());
    // The test has not asked for bypass itself, so this request stems from Init, which succeeds
    // even though the answer stays out.
    ASSERT_TRUE(fake->WaitReceived("get_bypass", 1));
    IDeviceQm14::Bypass bypass = IDeviceQm14::BypassOn;
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassNotReported);

    // Earlier log lines are passed over so that the counts of exactly one below refer to the
    // messages delivered from here on.
    log.Skip();
    ASSERT_TRUE(Deliver(R"({"msg":"bypass","bypass":"on"})", L"bypass"));
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassOn);
    const std::wstring from = L"\"bypass\" status from 127.0.0.2:" + std::to_wstring(fake->controlPort);
    EXPECT_EQ(log.TakeContaining(from + L"; bypass is ON").size(), 1u);
    // A value other than "on" reads as off: "yes" turns the stored state from on to off, and the
    // log says OFF.
    ASSERT_TRUE(Deliver(R"({"msg":"bypass","bypass":"yes"})", L"bypass"));
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassOff);
    EXPECT_EQ(log.TakeContaining(from + L"; bypass is OFF").size(), 1u);

    // The device does not answer "get_bypass": the wait ends in its time-out.
    const auto start = Clock::now();
    ErrInfo err = qm14.SendMsgGetBypass(true);
    err.Silent();
    EXPECT_EQ(Text(err.GetErrorStr()).find("Device response timeout expired for expected \"bypass\"") !=
                  std::string::npos,
              true)
        << Text(err.GetErrorStr());
    // The lower bound shows that the call really waited and did not fail straight away.
    EXPECT_GT(SecondsSince(start), 1.8);
    // Off is still stored from the message above, but a getter told to ask the device fails when
    // no answer comes instead of falling back on the stored value.
    EXPECT_FALSE(qm14.GetBypass(bypass, true));
}

// Init has already fetched the bypass state here, so the first read gives off rather than not
// reported.
TEST_F(OmbrelinkModelTest, Qm14SetBypassAsksTheDeviceBack)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14 --control-protocol 2");
    ASSERT_TRUE(Init().IsOk());
    IDeviceQm14::Bypass bypass = IDeviceQm14::BypassUnsupported;
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassOff);
    EXPECT_TRUE(qm14.SetBypass(true));
    // This read does not ask the device, so SetBypass must have waited for the new state before it
    // returned.
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassOn);
    const std::vector<std::string> sent = ReceivedOnce("set_bypass", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("bypass":"on")"), std::string::npos);
}

TEST_F(OmbrelinkModelTest, Qm14TakesBypassOnlyFromTheDevice)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>(
        "--unit-type QM14 --control-protocol 2 --no-answer get_bypass --answer-other-port");
    ASSERT_TRUE(Init().IsOk());
    log.Skip();
    // Deliver succeeds for the stranger too, because the message callback is still called for it.
    // What must not happen is that the model takes over the value.
    ASSERT_TRUE(Deliver(R"({"msg":"bypass","bypass":"on"})", L"bypass", "127.0.0.3"));
    EXPECT_EQ(log.TakeContaining(L"\"bypass\" from 127.0.0.3:").size(), 1u);
    IDeviceQm14::Bypass bypass = IDeviceQm14::BypassOn;
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassNotReported);
    // The device itself may answer from a port other than its control port.
    ASSERT_TRUE(Deliver(R"({"msg":"bypass","bypass":"on"})", L"bypass"));
    EXPECT_TRUE(qm14.GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm14::BypassOn);
}

TEST_F(OmbrelinkModelTest, Qm14TakesTheFirstInputOfState)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14 --device-freq 44100");
    ASSERT_TRUE(Init().IsOk());
    // Input, gain and frequency start at values other than the expected ones, so a getter that
    // wrote nothing would be noticed.
    IDeviceQm14::Input input = IDeviceQm14::Analog;
    IDeviceQm14::Gain gain = IDeviceQm14::Minus10dBu;
    std::uint32_t freq = 0;
    // The fake reports every input "aes" at the device rate, without a gain.
    EXPECT_TRUE(qm14.GetInputSelection(input, gain, freq, false));
    EXPECT_EQ(input, IDeviceQm14::DigitalAes);
    EXPECT_EQ(gain, IDeviceQm14::Plus4dBu);
    EXPECT_EQ(freq, 44100u);

    struct Case
    {
        const char* inputs;
        IDeviceQm14::Input input;
        IDeviceQm14::Gain gain;
        std::uint32_t freq;
        const wchar_t* line;
    };
    // The order of the cases matters, since each one builds on the state the previous one left.
    // Case one has two inputs and the first wins. Case two reports frequency 0, which is logged as
    // 0 but leaves the 32000 of case one in place. Case three gives just a frequency: 96000 is
    // taken, input and gain read the same as after case two, and the log shows both as *undef*.
    const Case cases[] = {
        {R"([{"select":"analog","gain":"-10dBu","freq":32000},{"select":"aes"}])", IDeviceQm14::Analog,
         IDeviceQm14::Minus10dBu, 32000,
         L" Device.Freq=48000 Input.Freq=32000 Input.Select=Analog Analog.Gain=-10dBu"},
        {R"([{"select":"aes","gain":"+4dBu","freq":0}])", IDeviceQm14::DigitalAes, IDeviceQm14::Plus4dBu,
         32000, L" Device.Freq=48000 Input.Freq=0 Input.Select=Digital(AES) Analog.Gain=+4dBu"},
        {R"([{"freq":96000}])", IDeviceQm14::DigitalAes, IDeviceQm14::Plus4dBu, 96000,
         L" Device.Freq=48000 Input.Freq=96000 Input.Select=*undef* Analog.Gain=*undef*"},
    };
    const std::wstring from = L"\"state\" from 127.0.0.2:" + std::to_wstring(fake->controlPort);
    for (const Case& c : cases) {
        log.Skip();
        ASSERT_TRUE(Deliver(std::string(R"({"msg":"state","device_freq":48000,"inputs":)") + c.inputs + "}",
                            L"state"));
        EXPECT_TRUE(qm14.GetInputSelection(input, gain, freq, false));
        EXPECT_EQ(input, c.input) << c.inputs;
        EXPECT_EQ(gain, c.gain) << c.inputs;
        EXPECT_EQ(freq, c.freq) << c.inputs;
        EXPECT_EQ(log.TakeContaining(from + c.line).size(), 1u) << c.inputs;
        // The device rate was 44100 after Init, so 48000 shows that it is taken from the message,
        // independently of the input's own rate.
        EXPECT_EQ(qm14.GetSampleFreq(), 48000u);
    }
}

// The device rate in such a state is still used, as the 44100 shows, yet the message does not
// count as an answer for a caller waiting for the input selection.
TEST_F(OmbrelinkModelTest, Qm14StateWithoutInputsDoesNotEndTheWait)
{
    // A device without inputs answers every "get_state" with an empty input list.
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14 --inputs 0 --device-freq 44100");
    log.Skip();
    ASSERT_TRUE(Init().IsOk());
    EXPECT_EQ(qm14.GetSampleFreq(), 44100u);
    const std::wstring line = L"\"state\" from 127.0.0.2:" + std::to_wstring(fake->controlPort) +
                              L" DeviceFreq=44100 contains empty inputs vector";
    EXPECT_EQ(log.TakeContaining(line).size(), 1u);

    IDeviceQm14::Input input = IDeviceQm14::DigitalAes;
    IDeviceQm14::Gain gain = IDeviceQm14::Minus10dBu;
    std::uint32_t freq = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(qm14.GetInputSelection(input, gain, freq, true));
    EXPECT_GT(SecondsSince(start), 1.8);
    // The upper bound catches a wait that starts over with each refused answer.
    EXPECT_LT(SecondsSince(start), 5.0);
    // Nothing of the refused state was taken.
    EXPECT_TRUE(qm14.GetInputSelection(input, gain, freq, false));
    // Analog, +4dBu and 48000 are what the model holds before it has taken an input from the
    // device; the locals were preset to other values.
    EXPECT_EQ(input, IDeviceQm14::Analog);
    EXPECT_EQ(gain, IDeviceQm14::Plus4dBu);
    EXPECT_EQ(freq, 48000u);
    ErrInfo err = qm14.SendMsgGetState(true);
    err.Silent();
    EXPECT_NE(Text(err.GetErrorStr()).find("Device response timeout expired for expected \"state\""),
              std::string::npos)
        << Text(err.GetErrorStr());
}

TEST_F(OmbrelinkModelTest, Qm14SettersSendOnlyWhatTheyChange)
{
    auto& qm14 = Make<Ombrelink::DeviceQm14>("--unit-type QM14");
    ASSERT_TRUE(Init().IsOk());
    ASSERT_TRUE(qm14.SetInputSelection(IDeviceQm14::DigitalAes, IDeviceQm14::Minus10dBu));
    std::vector<std::string> sent = ReceivedOnce("set_state", 1);
    ASSERT_EQ(sent.size(), 1u);
    // The comparison is on raw text, so it depends on "gain" being written before "select" in the
    // JSON.
    EXPECT_NE(sent[0].find(R"("inputs":[{"gain":"-10dBu","select":"aes"}])"), std::string::npos) << sent[0];
    EXPECT_EQ(sent[0].find("device_freq"), std::string::npos) << sent[0];
    // The fake echoes what it was given.
    IDeviceQm14::Input input = IDeviceQm14::Analog;
    IDeviceQm14::Gain gain = IDeviceQm14::Plus4dBu;
    std::uint32_t freq = 0;
    // Reading without asking works here because the setter returns after the echoed state has been
    // taken.
    EXPECT_TRUE(qm14.GetInputSelection(input, gain, freq, false));
    EXPECT_EQ(input, IDeviceQm14::DigitalAes);
    EXPECT_EQ(gain, IDeviceQm14::Minus10dBu);

    ASSERT_TRUE(qm14.SetSampleFreq(44100));
    // The fake's list covers the whole test, so the second request is awaited as a count of two
    // and found at index 1.
    sent = ReceivedOnce("set_state", 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find(R"("device_freq":44100)"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[1].find("select"), std::string::npos) << sent[1];
    EXPECT_EQ(qm14.GetSampleFreq(), 44100u);

    Network::JsonMsgSetState msg;
    // The message starts with three inputs to show that the model cuts the list down to its single
    // one and fills it with the stored selection, here AES at -10dBu from the first setter.
    msg.inputs.resize(3);
    qm14.AddSetStateDeviceSpecificFields(msg);
    ASSERT_EQ(msg.inputs.size(), 1u);
    EXPECT_EQ(msg.inputs[0].select, Network::InputState::SelectAes);
    EXPECT_EQ(msg.inputs[0].gain, Network::InputState::GainMinus10dBu);
}

TEST_F(OmbrelinkModelTest, Qm28StartsWithPlaceholdersAndRefusesListsOfTheWrongSize)
{
    auto& qm28 = Make<Ombrelink::DeviceQm28>("--unit-type QM28 --inputs 4 --no-answer get_fm_freq");
    ASSERT_TRUE(Init().IsOk());
    std::vector<std::uint32_t> freqs;
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    // The frequency request goes unanswered, so 100500 for each of the four tuners is the model's
    // own starting value. The getter returns true for it as well.
    EXPECT_EQ(freqs, std::vector<std::uint32_t>(4, 100500));
    std::vector<Ombrelink::Qm28TunerQualityValues> quality;
    EXPECT_TRUE(qm28.GetUnitRadioQuality(quality, false));
    ASSERT_EQ(quality.size(), 4u);
    EXPECT_EQ(quality[3].rssi, 40);
    EXPECT_EQ(quality[3].valid, 1);
    std::vector<Ombrelink::Qm28TunerRdsData> rds;
    EXPECT_TRUE(qm28.GetUnitRdsData(rds, false));
    ASSERT_EQ(rds.size(), 4u);
    EXPECT_EQ(rds[2].psrv, L"RADIO 2");
    EXPECT_EQ(rds[2].text, L"text 2");

    struct Case
    {
        const char* json;
        const wchar_t* name;
        const wchar_t* refusal;
    };
    // The unit has four tuners, and one list of another length is enough to refuse a whole
    // message: three frequencies in the first case, a short "snr" among full lists in the second,
    // an empty "time" in the third.
    const Case refused[] = {
        {R"({"msg":"fm_freq","freq":[1,2,3]})", L"fm_freq", L"Freq list size is not correct"},
        {R"({"msg":"fm_quality","rssi":[1,2,3,4],"snr":[1,2,3],"multipath":[1,2,3,4],"pilot":[1,2,3,4],)"
         R"("valid":[1,2,3,4]})",
         L"fm_quality", L"Fm quality list size is not correct"},
        {R"({"msg":"rds_data","psrv":["a","b","c","d"],"text":["a","b","c","d"],"time":[]})", L"rds_data",
         L"Fm RDS data list size is not correct"},
    };
    for (const Case& c : refused) {
        log.Skip();
        // Refusal happens in the model and not in transport, so the message still reaches the
        // callback and Deliver returns true.
        ASSERT_TRUE(Deliver(c.json, c.name));
        EXPECT_EQ(log.TakeContaining(c.refusal).size(), 1u) << c.json;
    }
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs, std::vector<std::uint32_t>(4, 100500));
    EXPECT_TRUE(qm28.GetUnitRadioQuality(quality, false));
    // The refused message carried 1 as its first "snr", in a list that was too short; reading 30
    // shows that nothing was copied before the sizes were checked.
    EXPECT_EQ(quality[0].snr, 30);
    EXPECT_TRUE(qm28.GetUnitRdsData(rds, false));
    EXPECT_EQ(rds[0].time, L"12:00");

    ASSERT_TRUE(Deliver(R"({"msg":"fm_freq","freq":[87500,88000,99900,107900]})", L"fm_freq"));
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs, (std::vector<std::uint32_t>{87500, 88000, 99900, 107900}));

    // The frequencies delivered just above do not satisfy this call: it needs an answer that
    // arrives after its own request.
    ErrInfo err = qm28.SendMsgGetFmFreq(true);
    err.Silent();
    EXPECT_NE(Text(err.GetErrorStr()).find("Device response timeout expired for expected \"fm_freq\""),
              std::string::npos);
}

TEST_F(OmbrelinkModelTest, Qm28InitGoesOnWithoutQualityOrRdsAndTheirWaitsTimeOut)
{
    auto& qm28 = Make<Ombrelink::DeviceQm28>(
        "--unit-type QM28 --inputs 2 --no-answer get_fm_quality --no-answer get_rds_data");
    ASSERT_TRUE(Init().IsOk());
    std::vector<Ombrelink::Qm28TunerQualityValues> quality;
    EXPECT_TRUE(qm28.GetUnitRadioQuality(quality, false));
    EXPECT_EQ(quality.size(), 2u);
    // Independent waits, run side by side.
    auto qualityWait = std::async(std::launch::async, [&] { return qm28.SendMsgGetFmQuality(true); });
    ErrInfo rdsErr = qm28.SendMsgGetRdsData(true);
    // Joining before the checks makes sure that the other thread is done with the model.
    ErrInfo qualityErr = qualityWait.get();
    rdsErr.Silent();
    qualityErr.Silent();
    EXPECT_NE(
        Text(qualityErr.GetErrorStr()).find("Device response timeout expired for expected \"fm_quality\""),
        std::string::npos)
        << Text(qualityErr.GetErrorStr());
    EXPECT_NE(Text(rdsErr.GetErrorStr()).find("Device response timeout expired for expected \"rds_data\""),
              std::string::npos)
        << Text(rdsErr.GetErrorStr());
}

TEST_F(OmbrelinkModelTest, Qm28TakesTunerAnswersOnlyFromTheDevice)
{
    auto& qm28 = Make<Ombrelink::DeviceQm28>("--unit-type QM28 --inputs 2 --answer-other-port");
    ASSERT_TRUE(Init().IsOk());
    log.Skip();
    const std::string freq = R"({"msg":"fm_freq","freq":[87500,88000]})";
    // The sevens, the zeros for "valid" and the "X" texts serve as markers that differ from what
    // the model holds after Init, so it is plain whether a message was taken.
    const std::string quality =
        R"({"msg":"fm_quality","rssi":[7,7],"snr":[7,7],"multipath":[7,7],"pilot":[7,7],"valid":[0,0]})";
    const std::string rds = R"({"msg":"rds_data","psrv":["X","X"],"text":["X","X"],"time":["X","X"]})";
    ASSERT_TRUE(Deliver(freq, L"fm_freq", "127.0.0.3"));
    ASSERT_TRUE(Deliver(quality, L"fm_quality", "127.0.0.3"));
    ASSERT_TRUE(Deliver(rds, L"rds_data", "127.0.0.3"));
    // One log line is expected for each of the three messages from the stranger.
    EXPECT_EQ(log.TakeContaining(L" from 127.0.0.3:").size(), 3u);
    std::vector<std::uint32_t> freqs;
    std::vector<Ombrelink::Qm28TunerQualityValues> q;
    std::vector<Ombrelink::Qm28TunerRdsData> r;
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs, std::vector<std::uint32_t>(2, 100500));
    EXPECT_TRUE(qm28.GetUnitRadioQuality(q, false));
    ASSERT_EQ(q.size(), 2u);
    EXPECT_NE(q[0].rssi, 7);
    EXPECT_TRUE(qm28.GetUnitRdsData(r, false));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].psrv, L"X");

    // The same three texts now come from the device and are taken, which leaves the sender as the
    // sole difference between the two rounds.
    ASSERT_TRUE(Deliver(freq, L"fm_freq"));
    ASSERT_TRUE(Deliver(quality, L"fm_quality"));
    ASSERT_TRUE(Deliver(rds, L"rds_data"));
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs, (std::vector<std::uint32_t>{87500, 88000}));
    EXPECT_TRUE(qm28.GetUnitRadioQuality(q, false));
    EXPECT_EQ(q[1].rssi, 7);
    EXPECT_EQ(q[1].valid, 0);
    EXPECT_TRUE(qm28.GetUnitRdsData(r, false));
    EXPECT_EQ(r[1].text, L"X");
}

TEST_F(OmbrelinkModelTest, Qm28SendsOneFrequencyPerTuner)
{
    auto& qm28 = Make<Ombrelink::DeviceQm28>("--unit-type QM28 --inputs 2");
    ASSERT_TRUE(Init().IsOk());
    // Fewer frequencies than tuners is refused, while a longer list is accepted and cut to the
    // tuner count: of four values, 90000 and 91000 go out.
    EXPECT_FALSE(qm28.SetUnitRadioFreqs({90000}));
    EXPECT_TRUE(qm28.SetUnitRadioFreqs({90000, 91000, 92000, 93000}));
    const std::vector<std::string> sent = ReceivedOnce("set_fm_freq", 1);
    // A size of one also proves that the refused call above sent nothing, since its request would
    // have been received first.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("freq":[90000,91000])"), std::string::npos) << sent[0];
    std::vector<std::uint32_t> freqs;
    // Here the device is asked, so the values come back from the fake and not just from what the
    // setter was given.
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, true));
    EXPECT_EQ(freqs, (std::vector<std::uint32_t>{90000, 91000}));
    // After Deinit the getter still succeeds but yields an empty list, so callers have to check
    // the size before indexing.
    device->Deinit();
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, false));
    EXPECT_TRUE(freqs.empty());
}

TEST_F(OmbrelinkModelTest, Qm28WithoutTunersTakesEmptyLists)
{
    auto& qm28 = Make<Ombrelink::DeviceQm28>("--unit-type QM28 --inputs 0");
    ASSERT_TRUE(Init().IsOk());
    // Starts non-empty so that an empty result proves the getter replaced the list. With zero
    // tuners an empty list has the right size and ends the wait, unlike an empty input list on the
    // QM14.
    std::vector<std::uint32_t> freqs{1};
    EXPECT_TRUE(qm28.GetUnitRadioFreqs(freqs, true));
    EXPECT_TRUE(freqs.empty());
}
