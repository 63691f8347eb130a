/*
 * Keeps the link to one network audio device: a JSON control connection over UDP and, on top of
 * it, an RTP exchange for the audio. Init opens the control connection and learns the device's
 * type, channels and rate; Start builds an RTP session from them; Stop and Deinit go back down the
 * same steps. Requests block the calling thread until the message handlers wake it, through
 * _ack_cond for delivery and _reply_cond for the content of an answer. The RTP part must go down
 * before the control connection, since the device is told over that connection to stop sending.
 * Audio cycles enter through OnSync and reach the session only while the state is RtpActive.
 */
#include "devices/network/ombrelink_device.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "devices/network/ombrelink_messages.h"
#include "devices/network/ombrelink_rtp_session.h"
#include "rtp/legacy/rtp_audio_manager.h"
#include "rtp/legacy/rtp_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Ombrelink {

namespace {

const char* const kOmbrelinkDeviceSource = "src/devices/network/ombrelink_device.cpp";

// Longer than the 3 attempts of 300 ms that Init sets for the connection, so the resends can
// finish before the wait gives up.
constexpr std::chrono::seconds kAckTimeout{2};
constexpr std::chrono::seconds kReplyTimeout{2};
// How long Start waits for the RTP manager of the previous exchange to let go of its ports.
constexpr std::chrono::seconds kReleaseWait{1};

constexpr std::uint32_t kLastPort = 65535;

}  // namespace

DeviceBase::DeviceBase(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager)
    : _log(Environment()->DebugLog()), _json_net_manager(jsonNetManager), _rtp_net_manager(rtpNetManager)
{}

DeviceBase::~DeviceBase()
{
    DestroyLink();
}

// Takes the link down like Deinit but without calling OnDeinit. It does nothing to a disconnected
// link except let go of a session still being released.
void DeviceBase::DestroyLink()
{
    if (_connect_state.load() != DeviceConnectState::Disconnected) {
        if (_connect_state.load() == DeviceConnectState::RtpActive) {
            // Lowered before the cleanup, so that new OnSync calls return at once.
            _connect_state.store(DeviceConnectState::Connected);
            StopAndCleanupRtp();
        }
        StopAndCleanupJsonUdp();
        _connect_state.store(DeviceConnectState::Disconnected);
    }
    // A held-up exchange goes on being released by the release thread.
    _released_session.reset();
}

void DeviceBase::SetRtpReactorKeepAlive(std::shared_ptr<void> holder)
{
    // Handed to each session when Start creates it, so a change takes effect with the next Start.
    _rtp_keep_alive = std::move(holder);
}

bool DeviceBase::WaitRtpReleased(std::chrono::milliseconds timeout)
{
    // On a time-out the session is kept, so the caller can wait again; without a session to wait
    // for the answer is true at once.
    if (_released_session && !_released_session->WaitReleased(timeout)) {
        return false;
    }
    _released_session.reset();
    return true;
}

// ---- Control connection

void DeviceBase::OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg)
{
    if (!msg) {
        return;
    }
    {
        std::lock_guard lock(_ack_mutex);
        _last_delivered_msg_id = msg->GetMsgId();
        // The ids form a ring in which the newest overwrites the oldest. A waiter thus still finds
        // its own id when acks for other messages arrived in between, unless enough of them came
        // to push it out.
        _delivered_ids[_delivered_next] = _last_delivered_msg_id;
        _delivered_next = (_delivered_next + 1) % _delivered_ids.size();
    }
    _ack_cond.notify_all();
}

// Reads the ring without locking: the caller holds _ack_mutex, as the wait in SendMessageToDevice
// does.
bool DeviceBase::WasDelivered(std::uint32_t msgId) const
{
    return std::find(_delivered_ids.begin(), _delivered_ids.end(), msgId) != _delivered_ids.end();
}

bool DeviceBase::IsFromDevice(const Network::SockAddr& from) const
{
    // Only the IP address is compared, so an answer from another port of the device is accepted.
    return from.IsSet() && from.GetIPasBin() == _device_addr.GetIPasBin();
}

void DeviceBase::OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg,
                               const Network::SockAddr& from)
{
    if (msg) {
        const auto* devInfo = dynamic_cast<const Network::JsonMsgDevInfo*>(msg.get());
        const auto* state = dynamic_cast<const Network::JsonMsgState*>(msg.get());
        const auto* inputs = dynamic_cast<const Network::JsonMsgInputs*>(msg.get());
        const auto* getTime = dynamic_cast<const Network::JsonMsgGetTime*>(msg.get());
        // Only the kinds that change this object or ask for an answer must come from the device
        // itself; other messages go on to the client's callback. A dropped one wakes no waiter and
        // does not reach that callback.
        if ((devInfo || state || inputs || getTime) && !IsFromDevice(from)) {
            _log->LogRecord(
                wstring_format(L"Ombrelink device %ls : \"%ls\" from %ls dropped: the device is at %ls",
                               _device_info.unit_id, std::wstring(msg->GetName()), from.ToString(),
                               _device_addr.ToStringWithoutPort()),
                0);
            return;
        }
        if (devInfo) {
            OnDevInfo(*devInfo, from);
        } else if (state) {
            OnState(*state);
        } else if (inputs) {
            OnInputs(*inputs);
        } else if (getTime) {
            OnGetTime(*getTime);
        }
    }
    {
        // Taken so that a waiter between its check and its wait does not miss the wake-up.
        std::lock_guard lock(_reply_mutex);
    }
    // Wakes the waiters for every message that gets this far; each one's condition decides whether
    // it was the awaited answer.
    _reply_cond.notify_all();
    // Called with no mutex held, and for a null msg as well, which the callback has to expect.
    if (_init_settings.message_callback) {
        _init_settings.message_callback(msg);
    }
}

void DeviceBase::OnError(Network::IJsonUdpManager*, ErrInfo error)
{
    // A lost message shows as the time-out of its wait; the connection's own error needs no line here.
    error.Silent();
}

void DeviceBase::OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from)
{
    _log->LogRecord(
        wstring_format(L"Unit %ls : \"dev_info\" from %ls type=%ls id=%ls; rec.chans=%u play.chans=%u",
                       msg.unitId, from.ToString(), msg.unitType, msg.unitId, msg.inputs, msg.outputs),
        0);
    // A refused answer leaves _device_info untouched, so an Init waiting for the unit id runs into
    // its time-out. The same holds for the channel limit below.
    if (String2DeviceType(msg.unitType) != GetDeviceType()) {
        _log->LogRecord(wstring_format(L"Unexpected device type: '%ls' instead of '%ls'", msg.unitType,
                                       DeviceType2String(GetDeviceType())),
                        0);
        return;
    }
    if (msg.inputs > kMaxDeviceChannelPairs || msg.outputs > kMaxDeviceChannelPairs) {
        _log->LogRecord(
            wstring_format(L"Unit %ls : \"dev_info\" refused: %u inputs and %u outputs, at most %u each",
                           msg.unitId, msg.inputs, msg.outputs, kMaxDeviceChannelPairs),
            0);
        return;
    }
    std::lock_guard lock(_reply_mutex);
    SetDeviceInfoFromJsonMsg(_device_info, msg);
}

void DeviceBase::OnState(const Network::JsonMsgState& msg)
{
    std::lock_guard lock(_reply_mutex);
    // A rate other than 0 is what Init waits for after 'get_state'.
    _device_info.sample_freq = msg.deviceFreq;
}

void DeviceBase::OnInputs(const Network::JsonMsgInputs& msg)
{
    std::lock_guard lock(_reply_mutex);
    _device_inputs = msg.inputs;
}

void DeviceBase::OnGetTime(const Network::JsonMsgGetTime&)
{
    auto answer = std::make_shared<Network::JsonMsgCurTime>();
    answer->SetFromCurrentTime();
    // No wait for the ack, because this runs inside the message handler and would hold it up for
    // as long as kAckTimeout.
    SendMessageToDevice(answer, false).Silent();
}

// ---- Requests

ErrInfo DeviceBase::SendMessageToDevice(const std::shared_ptr<Network::JsonMsg>& msg, bool wait_ack)
{
    ErrInfo err("SendMessageToDevice", kOmbrelinkDeviceSource, __LINE__);
    if (!_json_udp || !msg) {
        return err.StrError(L"Ombrelink device : not connected");
    }
    // The empty address leaves the choice to the connection, which Init gave the device as its
    // default target.
    ErrInfo sent = _json_udp->Send(msg, Network::SockAddr());
    if (!sent.IsOk() || !wait_ack) {
        return sent;
    }
    const std::uint32_t id = msg->GetMsgId();
    std::unique_lock lock(_ack_mutex);
    // The condition is tested before the first wait, so an ack that arrived between Send and the
    // lock is not missed.
    if (!_ack_cond.wait_for(lock, kAckTimeout, [&] { return WasDelivered(id); })) {
        return err.StrError(L"Ombrelink device : send '" + std::wstring(msg->GetName()) +
                            L"' : Timeout on 'ack' response");
    }
    return err;
}

ErrInfo DeviceBase::SendBroadcastMessage(const std::shared_ptr<Network::JsonMsg>& msg,
                                         const Network::SockAddr& target)
{
    ErrInfo err("SendBroadcastMessage", kOmbrelinkDeviceSource, __LINE__);
    if (!_json_udp || !msg) {
        return err.StrError(L"Ombrelink device : not connected");
    }
    return _json_udp->SendDirect(msg, target);
}

// The condition runs with _reply_mutex held: it may read the device data directly but must not
// lock that mutex again. The result is false when the condition still fails after kReplyTimeout.
bool DeviceBase::WaitConditionWithTimeout(const std::function<bool()>& condition)
{
    std::unique_lock lock(_reply_mutex);
    return _reply_cond.wait_for(lock, kReplyTimeout, condition);
}

// An ack only shows that the request arrived. The answer is a message of its own, so callers that
// need its content also wait with WaitConditionWithTimeout.
ErrInfo DeviceBase::SendGetDevInfo(bool wait_ack)
{
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetDevInfo>(), wait_ack);
}

ErrInfo DeviceBase::SendGetState(bool wait_ack)
{
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetState>(), wait_ack);
}

ErrInfo DeviceBase::SendGetInputs(bool wait_ack)
{
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetInputs>(), wait_ack);
}

// ---- Connection

ErrInfo DeviceBase::Init(const DeviceInitSettings& settings)
{
    ErrInfo err("Init", kOmbrelinkDeviceSource, __LINE__);
    if (_connect_state.load() != DeviceConnectState::Disconnected) {
        return err.StrError(L"Can not init object, device already connected");
    }
    // A socket bound without a port only sends: it would never see an ack.
    const Network::SockAddr deviceAddr(settings.device_address.c_str(), settings.device_port);
    const Network::SockAddr hostAddr(settings.host_address.c_str(), settings.host_port);
    if (!deviceAddr.IsAddressAndPortSet() || !hostAddr.IsAddressAndPortSet()) {
        return err.StrError(
            L"Ombrelink device Init() : the device and the host each need an IPv4 address and "
            L"a port other than 0");
    }
    {
        std::lock_guard lock(_reply_mutex);
        // Old answers must go first: the waits below take a filled unit id and a rate other than 0
        // as the sign that the new answers are in.
        _device_info = DeviceInfo();
        _device_inputs.clear();
    }
    if (_json_udp) {
        _json_udp->Stop();
    }
    _json_udp =
        Network::JsonUdpFactory::CreateJsonUdpConnect({L"OmbrelinkDevice.JsonUdpConnect"}, _json_net_manager);
    if (!_json_udp) {
        return err.StrError(L"Can not create objects");
    }
    // Settings and address are stored before the connection starts, since a message may arrive at
    // once and OnMsgReceived uses both.
    _init_settings = settings;
    _device_addr = deviceAddr;

    Network::JsonUdpConnectInfo info;
    info.Receiver = this;
    info.MsgFactory = Network::GetAsioDriverJsonMsgFactory();
    info.DefaultSendAddr = _device_addr;
    info.HostAddr = hostAddr;
    info.Broadcast = false;
    info.MaxDatagramSize = 1472;
    info.AckTimeoutMs = 300;
    info.SendAttempts = 3;
    info.SegmentSize = 1300;
    info.PingEnabled = false;
    info.PingPeriodMs = 1000;
    ErrInfo step = _json_udp->Init(info);
    if (step.IsOk()) {
        step = _json_udp->Start();
    }
    if (step.IsOk()) {
        step = SendGetDevInfo(true);
    }
    if (!step.IsOk()) {
        // Each failure from here on passes through this cleanup, which drops the connection and
        // the stored data; the state is still Disconnected, so Init can be tried again.
        StopAndCleanupJsonUdp();
        return step;
    }
    if (!WaitConditionWithTimeout([&] { return !_device_info.unit_id.empty(); })) {
        StopAndCleanupJsonUdp();
        return err.StrError(L"Ombrelink device Init() : Timeout on response to 'get_dev_info'");
    }
    bool isQm2 = false;
    {
        std::lock_guard lock(_reply_mutex);
        isQm2 = _device_info.type == DeviceType::QM2;
        if (isQm2) {
            // This type is not asked for its state: its rate is set here, which also makes the
            // wait for 'get_state' unnecessary.
            _device_info.sample_freq = 48000;
        }
    }
    if (!isQm2) {
        step = SendGetState(true);
        if (!step.IsOk()) {
            StopAndCleanupJsonUdp();
            return step;
        }
        if (!WaitConditionWithTimeout([&] { return _device_info.sample_freq != 0; })) {
            StopAndCleanupJsonUdp();
            return err.StrError(L"Ombrelink device Init() : Timeout on response to 'get_state'");
        }
    }
    _connect_state.store(DeviceConnectState::Connected);
    OnInit();
    // Copied under the mutex, because a further "dev_info" may change the data while the log line
    // is being built.
    const DeviceInfo connected = [&] {
        std::lock_guard lock(_reply_mutex);
        return _device_info;
    }();
    _log->LogRecord(wstring_format(L"Device connected: %ls type=%ls id=%ls; rec.chans=%u play.chans=%u",
                                   _device_addr.ToString(), DeviceType2String(GetDeviceType()),
                                   connected.unit_id, connected.inputs, connected.outputs),
                    0);
    return err;
}

void DeviceBase::Deinit()
{
    if (_connect_state.load() == DeviceConnectState::Disconnected) {
        return;
    }
    // Stop sends its last messages over the control connection, so it has to come before that
    // connection is closed.
    Stop();
    StopAndCleanupJsonUdp();
    _connect_state.store(DeviceConnectState::Disconnected);
    OnDeinit();
}

void DeviceBase::StopAndCleanupJsonUdp()
{
    if (_json_udp) {
        _json_udp->SetDefaultSendAddr(Network::SockAddr()).Silent();
        // The connection stops before the device data is cleared, so that a late answer does not
        // fill it again.
        _json_udp->Stop();
        _json_udp.reset();
    }
    {
        std::lock_guard lock(_reply_mutex);
        _device_info = DeviceInfo();
        _device_inputs.clear();
    }
    _init_settings = DeviceInitSettings();
    _device_addr.Clear();
}

// ---- Audio exchange

ErrInfo DeviceBase::Start(const DeviceStartSettings& settings)
{
    ErrInfo err("Start", kOmbrelinkDeviceSource, __LINE__);
    if (_connect_state.load() != DeviceConnectState::Connected) {
        return err.StrError(L"Cannot start: device not connected");
    }
    // One snapshot serves the whole of Start: the port check, the session and the channel lists
    // must agree on the counts even if a new "dev_info" comes in meanwhile.
    const DeviceInfo info = [&] {
        std::lock_guard lock(_reply_mutex);
        return _device_info;
    }();
    Network::RtpPayloadType payloadType = Network::RtpPtNone;
    // The payload type for sending follows from the rate and the protocol number: at 48000,
    // protocol 1 gives 72 and protocol 2 gives 100.
    if (info.sample_freq == 48000) {
        payloadType = static_cast<Network::RtpPayloadType>(info.audio_protocol < 2 ? 72 : 100);
    } else if (info.sample_freq == 44100) {
        payloadType = static_cast<Network::RtpPayloadType>(info.audio_protocol < 2 ? 74 : 101);
    } else {
        return err.StrError(L"Cannot start: invalid sample frequency");
    }
    // A port past 65535 would wrap to a low one.
    if ((info.inputs != 0 && settings.host_rtp_port + 2u * info.inputs > kLastPort) ||
        (info.outputs != 0 && info.rtp_port + 2u * (info.outputs - 1) > kLastPort)) {
        // Receive ports begin 2 above host_rtp_port, send ports at rtp_port itself, both in steps
        // of 2. Four inputs from 6000 use 6002 to 6008, four outputs from 7000 use 7000 to 7006.
        return err.StrError(L"Cannot start: RTP ports above 65535");
    }
    if (_released_session) {
        // The previous exchange's receive ports are needed again.
        if (!_released_session->WaitReleased(kReleaseWait)) {
            // Only logged: Start goes on even if the old exchange still has its ports.
            _log->LogRecord(
                L"Ombrelink device : the previous RTP exchange is still held by an audio callback", 0);
        }
        _released_session.reset();
    }
    std::unique_ptr<Network::IRtpAudioManager> manager =
        Network::RtpFactory::CreateRtpAudioManager({L"OmbrelinkDevice.RtpManager"}, _rtp_net_manager);
    if (!manager) {
        return err.StrError(L"Can not create objects");
    }
    _start_settings = settings;
    const std::uint32_t samples = GetNumCycleSamples();
    {
        // Each input or output of the device is a pair of channels, so 4 inputs make 8 channels in
        // the session.
        auto session = std::make_shared<RtpSession>(std::move(manager), settings, samples, 2 * info.inputs,
                                                    2 * info.outputs, _rtp_keep_alive);
        // OnSync copies this pointer under the same mutex, possibly while it is being set.
        std::lock_guard lock(_session_mutex);
        _rtp_session = std::move(session);
    }

    Network::RtpManagerInfo record;
    record.SampleFreq = info.sample_freq;
    record.PacketSmplSize = samples;
    record.RecvQueueSize = settings.buffer_cycles;
    record.RecvQueueDelay = settings.delay_cycles;
    std::vector<Network::SockAddr> receiveAddresses;
    for (std::uint32_t i = 0; i < info.inputs; ++i) {
        Network::RtpRecvChanInfo chan;
        chan.Init(_init_settings.host_address, std::wstring(),
                  settings.host_rtp_port + 2 + 2 * static_cast<int>(i));
        // Collected in channel order, because the device is told these addresses in the same order
        // as its inputs.
        receiveAddresses.push_back(chan.addr1);
        record.RecvChans.push_back(chan);
    }
    for (std::uint32_t i = 0; i < info.outputs; ++i) {
        Network::RtpSendChanInfo chan;
        chan.Init(_init_settings.device_address, std::wstring(), info.rtp_port + 2 * static_cast<int>(i));
        chan.payloadType = payloadType;
        record.SendChans.push_back(chan);
    }
    Network::IRtpAudioManager& rtp = _rtp_session->Manager();
    ErrInfo step = rtp.Init(record);
    if (step.IsOk()) {
        // The device learns the receive addresses only once the manager has accepted them. Two
        // messages are sent and each waits for its ack, so this step can block for up to twice
        // kAckTimeout.
        step = SetupRtpFromDeviceToHost(receiveAddresses);
    }
    if (step.IsOk()) {
        step = rtp.Start();
    }
    if (!step.IsOk()) {
        // Called directly because Stop would return at once: the state is not RtpActive yet.
        StopAndCleanupRtp();
        return step;
    }
    // Comes last, after every step that can fail; until then OnSync turns cycles away.
    _connect_state.store(DeviceConnectState::RtpActive);
    _rtp_session->Activate();
    return err;
}

void DeviceBase::Stop()
{
    if (_connect_state.load() != DeviceConnectState::RtpActive) {
        return;
    }
    _connect_state.store(DeviceConnectState::Connected);
    StopAndCleanupRtp();
}

void DeviceBase::StopAndCleanupRtp()
{
    std::shared_ptr<RtpSession> session;
    {
        std::lock_guard lock(_session_mutex);
        // Moved out under the mutex, so later cycles find no session, while one already running
        // keeps its own reference.
        session = std::move(_rtp_session);
    }
    if (session) {
        if (session->Deactivate()) {
            session->Release();
        } else {
            // The cycle waits inside a client callback, perhaps for a lock our caller holds: its planes and
            // the RTP manager go once it has returned.
            _released_session = session;
            // The local pointer is given away only after _released_session has its copy, through
            // which WaitRtpReleased and the next Start can wait for the end.
            RtpSession::ReleaseLater(std::move(session));
        }
    }
    // Also runs after a failed Start, when the device may already have the addresses. The result
    // is dropped, as stopping goes on whether or not the device answers.
    CleanupRtpFromDeviceToHost().Silent();
    _start_settings = DeviceStartSettings();
}

ErrInfo DeviceBase::SetupRtpFromDeviceToHost(const std::vector<Network::SockAddr>& receiveAddresses)
{
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    for (const Network::SockAddr& addr : receiveAddresses) {
        msg->inputs.emplace_back(true, addr);
    }
    ErrInfo err = SendMessageToDevice(msg, true);
    if (!err.IsOk()) {
        return err;
    }
    // Asks the device to report its inputs back, which OnInputs then stores. Only the ack is
    // awaited here, not that report.
    return SendGetInputs(true);
}

ErrInfo DeviceBase::CleanupRtpFromDeviceToHost()
{
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    // Replaces the address of every input with an empty one. The count comes from _device_info, so
    // this has to run before StopAndCleanupJsonUdp clears it.
    msg->inputs.assign(_device_info.inputs, {true, Network::SockAddr()});
    ErrInfo err = SendMessageToDevice(msg, true);
    if (!err.IsOk()) {
        return err;
    }
    return SendGetInputs(true);
}

void DeviceBase::OnSync(Network::ISyncSource* source, long position, int step)
{
    if (position < 0 || _connect_state.load() != DeviceConnectState::RtpActive) {
        return;
    }
    std::shared_ptr<RtpSession> session;
    {
        std::lock_guard lock(_session_mutex);
        // The copy keeps the session alive through the cycle and lets the mutex go before it runs;
        // otherwise Stop would block on _session_mutex for as long as a client callback takes.
        session = _rtp_session;
    }
    if (session) {
        session->OnSync(source, position, step);
    }
}

}  // namespace Ombrelink
