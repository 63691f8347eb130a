/*
 * Keeps the last known frequency, reception quality and RDS texts of each tuner of one device and
 * asks the device for fresh ones. OnInit sizes the three lists from the input count and then
 * requests each of them. Answers come in through OnMsgReceived, whose handlers store a list
 * together with its message id under _reply_mutex; a waiting request compares that id with the one
 * it saw before sending. The getters copy the lists out under the same mutex.
 */
#include "devices/network/ombrelink_device_qm28.h"

#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "devices/network/ombrelink_messages.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace Ombrelink {

namespace {

const char* const kOmbrelinkDeviceQm28Source = "src/devices/network/ombrelink_device_qm28.cpp";

// Each tuner's entry holds this value from OnInit until the first accepted frequency list, so a
// getter called without wait can return it.
constexpr std::uint32_t kUnsetFreq = 100500;

}  // namespace

DeviceQm28::DeviceQm28(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager)
    : DeviceBase(jsonNetManager, rtpNetManager)
{}

DeviceQm28::~DeviceQm28()
{
    // Called here and not left to the base destructor, because by then the lists are destroyed and
    // virtual calls no longer reach this class's overrides.
    Deinit();
}

// Takes no lock itself: OnInit and OnDeinit call it with _reply_mutex held, and a std::mutex must
// not be locked twice by one thread.
void DeviceQm28::Cleanup()
{
    _freqs.clear();
    _quality.clear();
    _rds.clear();
    _last_freq_id = 0;
    _last_quality_id = 0;
    _last_rds_id = 0;
}

void DeviceQm28::OnMsgReceived(Network::IJsonUdpManager* manager,
                               const std::shared_ptr<Network::JsonMsg>& msg, const Network::SockAddr& from)
{
    const auto* freq = dynamic_cast<const Network::JsonMsgFmFreq*>(msg.get());
    const auto* quality = dynamic_cast<const Network::JsonMsgFmQuality*>(msg.get());
    const auto* rds = dynamic_cast<const Network::JsonMsgRdsData*>(msg.get());
    // Answers of the model's own types count only from the device, like those the base takes.
    if ((freq || quality || rds) && !IsFromDevice(from)) {
        _log->LogRecord(wstring_format(L"Unit %ls : \"%ls\" from %ls dropped: not the device's address",
                                       GetDeviceId(), std::wstring(msg->GetName()), from.ToString()),
                        0);
    } else if (freq) {
        OnFmFreq(*freq, from);
    } else if (quality) {
        OnFmQuality(*quality, from);
    } else if (rds) {
        OnFmRdsData(*rds, from);
    }
    DeviceBase::OnMsgReceived(manager, msg, from);
}

void DeviceQm28::OnFmFreq(const Network::JsonMsgFmFreq& msg, const Network::SockAddr&)
{
    {
        std::lock_guard lock(_reply_mutex);
        // The length must match the tuner count exactly; otherwise the old values and the old id
        // both stay, and a waiting request goes on waiting. A damaged element already shortens the
        // list during parsing: with 4 tuners and a text in third place, only 2 values arrive here.
        if (msg.freq.size() == _freqs.size()) {
            std::transform(msg.freq.begin(), msg.freq.end(), _freqs.begin(),
                           [](std::int32_t f) { return static_cast<std::uint32_t>(f); });
            // Set under the same lock as the values, since the changed id is what ends the wait in
            // RequestAndWait.
            _last_freq_id = msg.GetMsgId();
            return;
        }
    }
    _log->LogRecord(L"Freq list size is not correct", 0);
}

void DeviceQm28::OnFmQuality(const Network::JsonMsgFmQuality& msg, const Network::SockAddr&)
{
    {
        std::lock_guard lock(_reply_mutex);
        const size_t n = _quality.size();
        // All five lists must have the tuner count before anything is written: index i means the
        // same tuner in each, and the loop doesn't check it.
        if (msg.rssi.size() == n && msg.snr.size() == n && msg.multipath.size() == n &&
            msg.pilot.size() == n && msg.valid.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                _quality[i] = {msg.rssi[i], msg.snr[i], msg.multipath[i], msg.pilot[i], msg.valid[i]};
            }
            _last_quality_id = msg.GetMsgId();
            return;
        }
    }
    _log->LogRecord(L"Fm quality list size is not correct", 0);
}

void DeviceQm28::OnFmRdsData(const Network::JsonMsgRdsData& msg, const Network::SockAddr&)
{
    {
        std::lock_guard lock(_reply_mutex);
        const size_t n = _rds.size();
        if (msg.psrv.size() == n && msg.text.size() == n && msg.time.size() == n) {
            for (size_t i = 0; i < n; ++i) {
                _rds[i] = {msg.psrv[i], msg.text[i], msg.time[i]};
            }
            _last_rds_id = msg.GetMsgId();
            return;
        }
    }
    _log->LogRecord(L"Fm RDS data list size is not correct", 0);
}

void DeviceQm28::OnInit()
{
    {
        std::lock_guard lock(_reply_mutex);
        Cleanup();
        // The base refuses a "dev_info" over the cap; the bound keeps the lists small whatever it holds.
        const std::uint32_t units = std::min(_device_info.inputs, kMaxDeviceChannelPairs);
        // The lists get their size before the first request goes out; an answer that met empty
        // lists would be refused.
        _freqs.assign(units, kUnsetFreq);
        _quality.assign(units, Qm28TunerQualityValues());
        _rds.assign(units, Qm28TunerRdsData());
    }
    // Each error is logged when dropped; the device is usable without these readings.
    {
        // Sent after the lock is released, as both RequestAndWait and the handler need it. With 2
        // s for an ack and 2 s for an answer, a device that acknowledges but never answers holds
        // up the three requests for about 12 s.
        ErrInfo err = SendMsgGetFmFreq(true);
    }
    {
        ErrInfo err = SendMsgGetFmQuality(true);
    }
    {
        ErrInfo err = SendMsgGetRdsData(true);
    }
}

void DeviceQm28::OnDeinit()
{
    std::lock_guard lock(_reply_mutex);
    Cleanup();
}

namespace {

// Sends the request; with wait, waits until the model took a message whose id differs from the one it had.
template <typename Request>
ErrInfo RequestAndWait(ErrInfo err, std::uint32_t& lastId, std::mutex& mutex,
                       const std::function<ErrInfo(const std::shared_ptr<Network::JsonMsg>&)>& send,
                       const std::function<bool(const std::function<bool()>&)>& waitFor, bool wait,
                       const wchar_t* timeoutText)
{
    // Read before sending, because the answer may be taken in while the send still waits for its
    // ack. If the id was 7 and the answer has set 9 by then, the wait ends at once.
    std::uint32_t before = 0;
    {
        std::lock_guard lock(mutex);
        before = lastId;
    }
    ErrInfo sent = send(std::make_shared<Request>());
    if (!sent.IsOk() || !wait) {
        return sent;
    }
    // Tested for inequality, not growth, so ids that start over also end the wait. Any accepted
    // message of the type counts, not just the reply to this request.
    if (!waitFor([&] { return lastId != before; })) {
        return err.StrError(timeoutText);
    }
    return err;
}

}  // namespace

// The ErrInfo is built here and not in the template, so a timeout carries this method's name and
// line.
ErrInfo DeviceQm28::SendMsgGetFmFreq(bool wait)
{
    return RequestAndWait<Network::JsonMsgGetFmFreq>(
        ErrInfo("SendMsgGetFmFreq", kOmbrelinkDeviceQm28Source, __LINE__), _last_freq_id, _reply_mutex,
        [this](const auto& msg) { return SendMessageToDevice(msg, true); },
        [this](const auto& condition) { return WaitConditionWithTimeout(condition); }, wait,
        L"Device response timeout expired for expected \"fm_freq\"");
}

ErrInfo DeviceQm28::SendMsgGetFmQuality(bool wait)
{
    return RequestAndWait<Network::JsonMsgGetFmQuality>(
        ErrInfo("SendMsgGetFmQuality", kOmbrelinkDeviceQm28Source, __LINE__), _last_quality_id, _reply_mutex,
        [this](const auto& msg) { return SendMessageToDevice(msg, true); },
        [this](const auto& condition) { return WaitConditionWithTimeout(condition); }, wait,
        L"Device response timeout expired for expected \"fm_quality\"");
}

ErrInfo DeviceQm28::SendMsgGetRdsData(bool wait)
{
    return RequestAndWait<Network::JsonMsgGetRdsData>(
        ErrInfo("SendMsgGetRdsData", kOmbrelinkDeviceQm28Source, __LINE__), _last_rds_id, _reply_mutex,
        [this](const auto& msg) { return SendMessageToDevice(msg, true); },
        [this](const auto& condition) { return WaitConditionWithTimeout(condition); }, wait,
        L"Device response timeout expired for expected \"rds_data\"");
}

// With wait, a failed request returns false and leaves freqs untouched. Without it the stored list
// is copied as it stands, empty before OnInit.
bool DeviceQm28::GetUnitRadioFreqs(std::vector<std::uint32_t>& freqs, bool wait)
{
    if (wait && !SendMsgGetFmFreq(true).IsOk()) {
        return false;
    }
    std::lock_guard lock(_reply_mutex);
    freqs = _freqs;
    return true;
}

bool DeviceQm28::GetUnitRadioQuality(std::vector<Qm28TunerQualityValues>& quality, bool wait)
{
    if (wait && !SendMsgGetFmQuality(true).IsOk()) {
        return false;
    }
    std::lock_guard lock(_reply_mutex);
    quality = _quality;
    return true;
}

bool DeviceQm28::GetUnitRdsData(std::vector<Qm28TunerRdsData>& rds, bool wait)
{
    if (wait && !SendMsgGetRdsData(true).IsOk()) {
        return false;
    }
    std::lock_guard lock(_reply_mutex);
    rds = _rds;
    return true;
}

bool DeviceQm28::SetUnitRadioFreqs(const std::vector<std::uint32_t>& freqs)
{
    auto msg = std::make_shared<Network::JsonMsgSetFmFreq>();
    {
        std::lock_guard lock(_reply_mutex);
        const size_t units = _freqs.size();
        // A shorter list would be read past its end.
        if (freqs.size() < units) {
            _log->LogRecord(wstring_format(L"SetUnitRadioFreqs: %u frequencies for %u tuners",
                                           static_cast<unsigned>(freqs.size()), static_cast<unsigned>(units)),
                            0);
            return false;
        }
        for (size_t i = 0; i < units; ++i) {
            msg->freq.push_back(static_cast<std::int32_t>(freqs[i]));
        }
    }
    if (!SendMessageToDevice(msg, true).IsOk()) {
        return false;
    }
    // Reads the list back so that _freqs follows the device. True means that an accepted answer
    // came, not that its values equal the ones sent.
    return SendMsgGetFmFreq(true).IsOk();
}

}  // namespace Ombrelink
