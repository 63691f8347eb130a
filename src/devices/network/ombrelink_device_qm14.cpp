/*
 * Keeps the input, gain and bypass state of a QM14 and changes it through messages. Setters send a
 * request, wait for its ack, then ask the device to report; the cached fields change only when
 * that report arrives on the control connection's thread, in OnState or OnMsgBypass, or on a
 * reset. The reply lock guards those fields, and the ids of the last reports tell a waiting caller
 * that a new one has come. The lock is not recursive, so it is released before each send or wait.
 */
#include "devices/network/ombrelink_device_qm14.h"

#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "devices/network/ombrelink_messages.h"

#include <memory>

namespace Ombrelink {

namespace {

const char* const kOmbrelinkDeviceQm14Source = "src/devices/network/ombrelink_device_qm14.cpp";

// The switch has no default: a value outside the enum, such as 7, falls through to 0, which
// selects no known input.
std::int32_t SelectFromInput(IDeviceQm14::Input input)
{
    switch (input) {
    case IDeviceQm14::Analog:
        return Network::InputState::SelectAnalog;
    case IDeviceQm14::DigitalAes:
        return Network::InputState::SelectAes;
    }
    return 0;
}

std::int32_t GainFromGain(IDeviceQm14::Gain gain)
{
    switch (gain) {
    case IDeviceQm14::Minus10dBu:
        return Network::InputState::GainMinus10dBu;
    case IDeviceQm14::Plus4dBu:
        return Network::InputState::GainPlus4dBu;
    }
    return 0;
}

}  // namespace

DeviceQm14::DeviceQm14(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager)
    : DeviceBase(jsonNetManager, rtpNetManager)
{}

DeviceQm14::~DeviceQm14()
{
    // Virtual calls made from here still reach this class's overrides; once the base destructor
    // runs, they no longer would.
    Deinit();
}

// Takes no lock itself: the caller must hold the reply lock, as OnDeinit does, and locking here
// again would deadlock.
void DeviceQm14::ResetState()
{
    _input = Analog;
    _input_freq = 48000;
    _gain = Plus4dBu;
    _bypass = BypassUnsupported;
    _last_bypass_id = 0;
    _last_state_id = 0;
}

void DeviceQm14::OnMsgReceived(Network::IJsonUdpManager* manager,
                               const std::shared_ptr<Network::JsonMsg>& msg, const Network::SockAddr& from)
{
    if (msg) {
        // OnState gets no sender argument and reads it from here for its log lines, so this must
        // be set before the base call.
        _current_from = from;
        // Answers of the model's own types count only from the device, like those the base takes.
        if (const auto* bypass = dynamic_cast<const Network::JsonMsgBypass*>(msg.get())) {
            if (IsFromDevice(from)) {
                OnMsgBypass(*bypass, from);
            } else {
                _log->LogRecord(
                    wstring_format(L"Unit %ls : \"bypass\" from %ls dropped: not the device's address",
                                   GetDeviceId(), from.ToString()),
                    0);
            }
        }
    }
    // Reached for every message, including a null one and a "bypass" handled or dropped above.
    DeviceBase::OnMsgReceived(manager, msg, from);
}

void DeviceQm14::OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from)
{
    _log->LogRecord(wstring_format(L"\"bypass\" status from %ls; bypass is %ls", from.ToString(),
                                   msg.bypass ? L"ON" : L"OFF"),
                    0);
    // Value and id change under one lock, so a waiter that sees the new id also reads the new
    // bypass.
    std::lock_guard lock(_reply_mutex);
    _bypass = msg.bypass ? BypassOn : BypassOff;
    _last_bypass_id = msg.GetMsgId();
}

void DeviceQm14::OnState(const Network::JsonMsgState& msg)
{
    // Called before the lock below is taken, which leaves the base free to lock the same mutex.
    DeviceBase::OnState(msg);
    const std::wstring from = _current_from.ToString();
    std::wstring selectText = L"*undef*";
    std::wstring gainText = L"*undef*";
    {
        std::lock_guard lock(_reply_mutex);
        // Returning here leaves _last_state_id as it was, so a "state" without inputs does not end
        // the wait in SendMsgGetState.
        if (msg.inputs.empty()) {
            _log->LogRecord(wstring_format(L"\"state\" from %ls DeviceFreq=%u contains empty inputs vector",
                                           from, msg.deviceFreq),
                            0);
            return;
        }
        const Network::InputState& first = msg.inputs.front();
        // A frequency of 0 keeps the last known one: after 96000 and then 0, _input_freq is still
        // 96000.
        if (first.freq != 0) {
            _input_freq = first.freq;
        }
        // An unknown select or gain value keeps the cached setting and shows up as *undef* in the
        // log.
        if (first.select == Network::InputState::SelectAnalog) {
            _input = Analog;
            selectText = L"Analog";
        } else if (first.select == Network::InputState::SelectAes) {
            _input = DigitalAes;
            selectText = L"Digital(AES)";
        }
        if (first.gain == Network::InputState::GainMinus10dBu) {
            _gain = Minus10dBu;
            gainText = L"-10dBu";
        } else if (first.gain == Network::InputState::GainPlus4dBu) {
            _gain = Plus4dBu;
            gainText = L"+4dBu";
        }
        _last_state_id = msg.GetMsgId();
    }
    _log->LogRecord(wstring_format(L"\"state\" from %ls Device.Freq=%u Input.Freq=%u Input.Select=%ls "
                                   L"Analog.Gain=%ls",
                                   from, msg.deviceFreq, msg.inputs.front().freq, selectText, gainText),
                    0);
}

void DeviceQm14::OnInit()
{
    bool hasBypass = false;
    {
        std::lock_guard lock(_reply_mutex);
        _last_bypass_id = 0;
        // Copied to a local because the request below takes the reply lock itself. Protocol 1
        // gives BypassUnsupported and no request; protocol 2 gives BypassNotReported until the
        // answer arrives.
        hasBypass = _device_info.control_protocol >= 2;
        _bypass = hasBypass ? BypassNotReported : BypassUnsupported;
    }
    if (hasBypass) {
        // Logged when dropped; the device is usable without its bypass state.
        ErrInfo err = SendMsgGetBypass(true);
    }
}

void DeviceQm14::OnDeinit()
{
    std::lock_guard lock(_reply_mutex);
    ResetState();
}

// The ack is awaited in either case; wait only adds the wait for the answer, so a call can block
// for about 4 s. Do not call it with the reply lock held or on the control connection's thread,
// which has to deliver the answer.
ErrInfo DeviceQm14::SendMsgGetBypass(bool wait)
{
    ErrInfo err("SendMsgGetBypass", kOmbrelinkDeviceQm14Source, __LINE__);
    std::uint32_t before = 0;
    {
        std::lock_guard lock(_reply_mutex);
        // Remembered before sending, so an answer that comes in before the wait begins still
        // counts: with 41 here and an answer numbered 57, the condition holds at once.
        before = _last_bypass_id;
    }
    ErrInfo sent = SendMessageToDevice(std::make_shared<Network::JsonMsgGetBypass>(), true);
    if (!sent.IsOk() || !wait) {
        return sent;
    }
    if (!WaitConditionWithTimeout([&] { return _last_bypass_id != before; })) {
        return err.StrError(L"Device response timeout expired for expected \"bypass\"");
    }
    return err;
}

ErrInfo DeviceQm14::SendMsgGetState(bool wait)
{
    ErrInfo err("SendMsgGetState", kOmbrelinkDeviceQm14Source, __LINE__);
    std::uint32_t before = 0;
    {
        std::lock_guard lock(_reply_mutex);
        before = _last_state_id;
    }
    ErrInfo sent = SendMessageToDevice(std::make_shared<Network::JsonMsgGetState>(), true);
    if (!sent.IsOk() || !wait) {
        return sent;
    }
    // Any "state" with inputs and a different id satisfies this, including one the device sent
    // unasked.
    if (!WaitConditionWithTimeout([&] { return _last_state_id != before; })) {
        return err.StrError(L"Device response timeout expired for expected \"state\"");
    }
    return err;
}

void DeviceQm14::AddSetStateDeviceSpecificFields(Network::JsonMsgSetState& msg)
{
    msg.inputs.resize(1);
    std::lock_guard lock(_reply_mutex);
    msg.inputs.front().select = SelectFromInput(_input);
    msg.inputs.front().gain = GainFromGain(_gain);
}

// Without wait it returns the cached values, which are Analog, +4 dBu and 48000 until a "state"
// arrives. When the refresh fails, the output arguments stay untouched. One lock over the three
// reads keeps them from the same report.
bool DeviceQm14::GetInputSelection(Input& input, Gain& gain, std::uint32_t& inputFreq, bool wait)
{
    if (wait && !SendMsgGetState(true).IsOk()) {
        return false;
    }
    std::lock_guard lock(_reply_mutex);
    input = _input;
    gain = _gain;
    inputFreq = _input_freq;
    return true;
}

bool DeviceQm14::GetBypass(Bypass& bypass, bool wait)
{
    if (wait && !SendMsgGetBypass(true).IsOk()) {
        return false;
    }
    std::lock_guard lock(_reply_mutex);
    bypass = _bypass;
    return true;
}

// True means that the ack and then a "state" arrived; the reported rate is not compared with freq.
bool DeviceQm14::SetSampleFreq(std::uint32_t freq)
{
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    msg->deviceFreq = freq;
    if (!SendMessageToDevice(msg, true).IsOk()) {
        return false;
    }
    return SendMsgGetState(true).IsOk();
}

// Does not touch _input or _gain: they follow from the "state" requested at the end, so the cache
// holds what the device reported.
bool DeviceQm14::SetInputSelection(Input input, Gain gain)
{
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    Network::InputState state;
    state.select = SelectFromInput(input);
    state.gain = GainFromGain(gain);
    msg->inputs.push_back(state);
    if (!SendMessageToDevice(msg, true).IsOk()) {
        return false;
    }
    return SendMsgGetState(true).IsOk();
}

bool DeviceQm14::SetBypass(bool on)
{
    {
        std::lock_guard lock(_reply_mutex);
        // Refused before anything is sent, since OnInit treats such a protocol as having no
        // bypass.
        if (_device_info.control_protocol < 2) {
            return false;
        }
    }
    auto msg = std::make_shared<Network::JsonMsgSetBypass>();
    msg->bypass = on;
    if (!SendMessageToDevice(msg, true).IsOk()) {
        return false;
    }
    return SendMsgGetBypass(true).IsOk();
}

}  // namespace Ombrelink
