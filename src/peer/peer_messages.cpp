/*
 * Turns peer messages into JSON members and back: setup, connect, login, connection state and
 * server mode. The factory makes an empty message from its name, and Deserialize then fills it.
 * Each message runs its base class's step first and stops on its error, so connect and login carry
 * the whole setup message plus their own members. Small typed readers turn an absent or wrongly
 * typed member into none, zero or empty text, and the checks at the end of connect and login rely
 * on those defaults. Per-channel values travel as flat numbered keys, whose prefixes the writer
 * and the reader share.
 */
#include "peer/peer_messages.h"

#include "common/text/text_convert.h"
#include "media/formats/audio_format.h"
#include "messaging/json_msg_keys.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <string_view>

namespace Network::Velorum::Core {

using namespace std::string_view_literals;
namespace VC = ::Velorum::Core;

// Has static storage duration, so a pointer to it held without ownership stays valid until the
// program's static objects are destroyed.
JsonMsgFactoryVelorumCore _velorumCoreJsonMsgFactory;

namespace {

// Null stands for an absent member. The readers ending in Of take that null and give none, so
// callers need no separate test for presence.
const JSON::Value* MemberOf(const JSON::Value& in, std::wstring_view key)
{
    return in.FindEx(key).second;
}

// Takes JSON integers only: a text such as "5" or a fraction gives none. A negative number gives
// none too, because the cast would wrap it, turning -1 into 4294967295.
std::optional<uint32_t> UIntOf(const JSON::Value* member)
{
    if (member == nullptr || member->Type() != JSON::ObjectType_t::Integer) {
        return std::nullopt;
    }
    const auto v = static_cast<long>(*member);
    if (v < 0 || v > static_cast<long>(std::numeric_limits<uint32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Integers count as well as doubles, so a gain sent as 3 reads the same as one sent as 3.0.
// Booleans and texts give none.
std::optional<float> FloatOf(const JSON::Value* member)
{
    if (member == nullptr ||
        (member->Type() != JSON::ObjectType_t::Integer && member->Type() != JSON::ObjectType_t::Double)) {
        return std::nullopt;
    }
    return static_cast<float>(static_cast<double>(*member));
}

// A boolean or a number (non-zero is true); null is neither.
std::optional<bool> BoolOf(const JSON::Value* member)
{
    if (member == nullptr) {
        return std::nullopt;
    }
    switch (member->Type()) {
    // Null shares the literal type with true and false, so it is sorted out first. Without that
    // test the comparison with True would report null as false instead of none.
    case JSON::ObjectType_t::Literal:
        if (member->Literal() == JSON::LiteralValue_t::Null) {
            return std::nullopt;
        }
        return member->Literal() == JSON::LiteralValue_t::True;
    // Numbers must be accepted because Serialize writes the "chan-enabled-" entries as 1 or 0, not
    // as true or false.
    case JSON::ObjectType_t::Integer:
    case JSON::ObjectType_t::Double:
        return static_cast<bool>(*member);
    default:
        return std::nullopt;
    }
}

// Does no conversion: a number or a boolean gives none. The text is copied, so the result does not
// depend on the lifetime of the JSON value.
std::optional<std::wstring> TextOf(const JSON::Value* member)
{
    if (member == nullptr || member->Type() != JSON::ObjectType_t::String) {
        return std::nullopt;
    }
    return static_cast<const std::wstring&>(*member);
}

std::optional<uint32_t> UIntKey(const JSON::Value& in, std::wstring_view key)
{
    return UIntOf(MemberOf(in, key));
}
std::optional<float> FloatKey(const JSON::Value& in, std::wstring_view key)
{
    return FloatOf(MemberOf(in, key));
}
std::optional<bool> BoolKey(const JSON::Value& in, std::wstring_view key)
{
    return BoolOf(MemberOf(in, key));
}
std::optional<std::wstring> TextKey(const JSON::Value& in, std::wstring_view key)
{
    return TextOf(MemberOf(in, key));
}
// For members where absent and empty mean the same. Use TextKey where the difference must survive,
// as it does for the MAC addresses.
std::wstring TextOr(const JSON::Value& in, std::wstring_view key)
{
    auto text = TextKey(in, key);
    return text ? std::move(*text) : std::wstring();
}
// Zero stands for an absent member, which is how connect and login notice a missing port or
// channel count.
int32_t IntOr(const JSON::Value& in, std::wstring_view key)
{
    return JsonKeys::Int32(in, key).value_or(0);
}

// The member is touched only when the field is set, so an unset optional leaves no key behind and
// reads back as none.
template <typename T> void WriteIfPresent(JSON::Value& out, const wchar_t* key, const std::optional<T>& field)
{
    if (field) {
        out[key] = *field;
    }
}
// Overload resolution prefers this non-template function for optional floats. It widens the value
// to double before storing it, as the per-channel float writer does.
void WriteIfPresent(JSON::Value& out, const wchar_t* key, const std::optional<float>& field)
{
    if (field) {
        out[key] = static_cast<double>(*field);
    }
}

void AppendIndex(std::wstring& text, uint32_t index)
{
    // Ten digits hold the largest 32-bit value, 4294967295.
    std::array<wchar_t, 10> digits{};
    size_t n = 0;
    // The remainders come out lowest digit first, so they are buffered and then appended in
    // reverse: 205 is stored as 5, 0, 2 and appended as "205". The loop tests at its end so that
    // index 0 still yields one digit.
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + index % 10);
        index /= 10;
    } while (index != 0);
    while (n != 0) {
        text += digits[--n];
    }
}

// Serialize and MatchChannelKey both use these prefixes, so a change here alters the written and
// the accepted keys together. No prefix may be the beginning of another, because the matcher
// settles on the first one that fits.
constexpr std::wstring_view kGainIn = L"gain-in-";
constexpr std::wstring_view kGainOut = L"gain-out-";
constexpr std::wstring_view kMuteIn = L"mute-in-";
constexpr std::wstring_view kMuteOut = L"mute-out-";
constexpr std::wstring_view kChanId = L"chan-id-";
constexpr std::wstring_view kChanName = L"chan-name-";
constexpr std::wstring_view kTestMode = L"test-mode-";
constexpr std::wstring_view kChanEnabled = L"chan-enabled-";

// One value per prefix, plus None for a member that is no channel key. A new list needs a prefix,
// a row in the matcher's table, a case in JsonMsgBasicSetup::Deserialize and a WriteChannels call
// in Serialize.
enum class ChannelList
{
    None,
    GainIn,
    GainOut,
    MuteIn,
    MuteOut,
    ChanId,
    ChanName,
    TestMode,
    ChanEnabled,
};

// The list a member key belongs to and its channel, when the key is a prefix followed by the decimal
// form of a channel below count, exactly as the writer makes it ("gain-in-01" is no channel key).
ChannelList MatchChannelKey(std::wstring_view key, size_t count, size_t& index)
{
    static constexpr struct
    {
        std::wstring_view prefix;
        ChannelList list;
    } kLists[] = {
        {kGainIn, ChannelList::GainIn},     {kGainOut, ChannelList::GainOut},
        {kMuteIn, ChannelList::MuteIn},     {kMuteOut, ChannelList::MuteOut},
        {kChanId, ChannelList::ChanId},     {kChanName, ChannelList::ChanName},
        {kTestMode, ChannelList::TestMode}, {kChanEnabled, ChannelList::ChanEnabled},
    };
    // A cheap filter, since this runs for each member of the message. It must know the first
    // letter of every prefix in the table: a new prefix starting with another letter would never
    // match until that letter is added here.
    if (key.empty() || (key[0] != L'g' && key[0] != L'm' && key[0] != L'c' && key[0] != L't')) {
        return ChannelList::None;
    }
    for (const auto& entry : kLists) {
        if (!key.starts_with(entry.prefix)) {
            continue;
        }
        const std::wstring_view digits = key.substr(entry.prefix.size());
        // Three digits at most, no leading zero.
        static_assert(kMaxPeerChannels <= 999);
        // A lone "0" passes, but "01" does not. The limit of three digits also keeps the value at
        // 999 or less, so the sum below can't overflow however long the key is.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == L'0')) {
            return ChannelList::None;
        }
        size_t value = 0;
        for (const wchar_t ch : digits) {
            if (ch < L'0' || ch > L'9') {
                return ChannelList::None;
            }
            value = value * 10 + static_cast<size_t>(ch - L'0');
        }
        // The caller uses the index on lists of length count without a further check, so this test
        // is what keeps it in bounds. With a count of 16, "gain-in-12" gives index 12 and
        // "gain-in-16" gives None.
        if (value >= count) {
            return ChannelList::None;
        }
        // Written only on a match; for None the caller's index keeps its old value.
        index = value;
        return entry.list;
    }
    return ChannelList::None;
}

std::wstring KeyOf(std::wstring_view prefix, size_t index)
{
    std::wstring key;
    // Room for the prefix and the longest 32-bit number, so appending the digits does not
    // reallocate.
    key.reserve(prefix.size() + 10);
    key.assign(prefix);
    AppendIndex(key, static_cast<uint32_t>(index));
    return key;
}

// Writes each entry that is present (every entry when write says so) and raises highest to its index.
template <typename List, typename Present, typename Put>
void WriteChannels(JSON::Value& out, std::wstring_view prefix, const List& list, Present present, Put put,
                   long& highest)
{
    for (size_t i = 0; i < list.size(); ++i) {
        // Tested before the out[...] access below, which would otherwise create a member for an
        // entry that has no value.
        if (!present(list[i])) {
            continue;
        }
        put(out[KeyOf(prefix, i)], list[i]);
        // The caller passes the same variable for list after list, so it ends as the highest
        // channel written in any of them. It is only ever raised, so the order of the lists
        // doesn't matter.
        if (static_cast<long>(i) > highest) {
            highest = static_cast<long>(i);
        }
    }
}

}  // namespace

// Builds a key in the same form as the channel writer: "gain-in-" and 7 give "gain-in-7". A null
// prefix counts as empty and leaves just the digits.
std::wstring NameJHelper(const wchar_t* prefix, unsigned long index)
{
    return KeyOf(prefix != nullptr ? std::wstring_view(prefix) : std::wstring_view(), index);
}

// --- setup ---------------------------------------------------------------------------------------------

JsonMsgBasicSetup::JsonMsgBasicSetup() : JsonMsg(NameString) {}

// Lets connect and login put their own message name on the shared setup fields.
JsonMsgBasicSetup::JsonMsgBasicSetup(JsonMsgTypeName name) : JsonMsg(name) {}

// Adds members to the value it is given. The plain fields are written even when zero or empty,
// while optional ones appear only when set, so the receiver can tell "not sent" from a sent zero
// or false.
ErrInfo JsonMsgBasicSetup::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"sampling-rate"] = samplingRate;
    WriteIfPresent(value, L"enabled", enabled);
    // The protocol, like the codec type below, is sent as a name and not as its enum number.
    if (streamingProtocol) {
        value[L"streaming-protocol"] = VC::StreamingProtocolToStr(*streamingProtocol);
    }
    WriteIfPresent(value, L"disable-packet-pipe", disablePacketPipe);
    WriteIfPresent(value, L"chan-mask", chanMask);
    value[L"build-ver"] = buildVer;
    value[L"build-date"] = buildDate;
    value[L"hw-firmware"] = hwFirmware;
    value[L"fp-firmware"] = fpFirmware;
    if (rtpAudioCodecType) {
        value[L"rtp-audio-codec-type"] = media::AudioCodecTypeToName(*rtpAudioCodecType);
    }
    if (rtpAudioCodecParams) {
        // The reference points at the member just created inside value. It is made an object
        // before the codec parameters add their own members to it.
        JSON::Value& params = value[L"rtp-audio-codec-params"];
        params.SetTypeObject();
        rtpAudioCodecParams->GetToJson(params);
    }
    if (rtpIoSyncProfile) {
        JSON::Value& profile = value[L"rtp-io-sync-profile"];
        profile.SetTypeObject();
        rtpIoSyncProfile->GetToJson(profile);
    }
    WriteIfPresent(value, L"rtp-audio-data-length", rtpAudioDataLength);

    // -1 means that no channel entry has been written yet; 0 would be mistaken for channel 0.
    long highest = -1;
    const auto isSet = [](const auto& entry) { return entry.has_value(); };
    // Mute flags are plain booleans with no unset state, so each one is written, false included.
    // The announced channel count is therefore at least the length of the longer mute list.
    const auto always = [](const auto&) { return true; };
    const auto putFloat = [](JSON::Value& v, const std::optional<float>& e) { v = static_cast<double>(*e); };
    const auto putBool = [](JSON::Value& v, bool e) { v = e; };
    const auto putText = [](JSON::Value& v, const std::optional<std::wstring>& e) { v = *e; };
    WriteChannels(value, kGainIn, gainIn, isSet, putFloat, highest);
    WriteChannels(value, kGainOut, gainOut, isSet, putFloat, highest);
    WriteChannels(value, kMuteIn, muteIn, always, putBool, highest);
    WriteChannels(value, kMuteOut, muteOut, always, putBool, highest);
    WriteChannels(value, kChanId, chanId, isSet, putText, highest);
    WriteChannels(value, kChanName, chanName, isSet, putText, highest);
    WriteChannels(
        value, kTestMode, testMode, isSet,
        [](JSON::Value& v, const std::optional<VC::ETestMode>& e) { v = static_cast<uint32_t>(*e); },
        highest);
    // Written as the number 1 or 0, which BoolOf turns back into a boolean.
    WriteChannels(
        value, kChanEnabled, chanEnabled, isSet,
        [](JSON::Value& v, const std::optional<bool>& e) { v = *e ? 1 : 0; }, highest);
    // The reader sizes its lists from this count, so it must exceed the highest index written. If
    // only gains 0 and 3 are set and the other lists are empty, highest is 3 and the count is 4;
    // channels 1 and 2 then read back as unset. With no entry at all the member is left out, which
    // reads as zero channels.
    if (highest != -1) {
        value[L"max-chans"] = highest + 1;
    }

    // Leaving out an empty name loses nothing, as the reader gives an empty text for an absent
    // member.
    if (!deviceName.empty()) {
        value[L"device-name"] = deviceName;
    }
    WriteIfPresent(value, L"nominal-level", nominalLevel);
    WriteIfPresent(value, L"level-overflow", levelOverflow);
    WriteIfPresent(value, L"silence-audio-thr", silenceAudioThr);
    WriteIfPresent(value, L"silence-count-thr", silenceCountThr);
    WriteIfPresent(value, L"rtp-delay-max", rtpDelayMax);
    WriteIfPresent(value, L"rtp-delay", rtpDelay);
    WriteIfPresent(value, L"stretch-buffer-type", stretchBufferType);
    value[L"errors"] = errors;
    WriteIfPresent(value, L"use-own-rtp-queue-params", useOwnRtpQueueParams);
    return err;
}

// Fields are assigned as they are read, so after an error the message holds a mix of new and
// earlier values and should be discarded.
ErrInfo JsonMsgBasicSetup::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    samplingRate = UIntKey(value, L"sampling-rate"sv).value_or(0);
    streamingProtocol = VC::StrOptToStreamingProtocolOpt(TextKey(value, L"streaming-protocol"sv));
    disablePacketPipe = BoolKey(value, L"disable-packet-pipe"sv);
    chanMask = UIntKey(value, L"chan-mask"sv);
    deviceName = TextOr(value, L"device-name"sv);

    // The lists are sized from the peer's count, so it is bounded before anything is allocated. A
    // count of another kind (a text, a fraction) counts as absent.
    int64_t channels = 0;
    if (const JSON::Value* count = MemberOf(value, L"max-chans"sv);
        count != nullptr && count->Type() == JSON::ObjectType_t::Integer) {
        channels = static_cast<long>(*count);
        // Negative counts must be stopped here: converted to size_t below, -1 would become an
        // enormous list length.
        if (channels < 0 || channels > kMaxPeerChannels) {
            return err.StrError(L"JsonMsgBasicSetup: \"max-chans\" " + std::to_wstring(channels) +
                                L" is outside 0 to " + std::to_wstring(kMaxPeerChannels));
        }
    }
    const auto n = static_cast<size_t>(channels);
    // All eight lists get the same length, so an index that MatchChannelKey accepts for n is valid
    // in whichever list it selects.
    gainIn.resize(n);
    gainOut.resize(n);
    muteIn.resize(n);
    muteOut.resize(n);
    chanId.resize(n);
    chanName.resize(n);
    testMode.resize(n);
    chanEnabled.resize(n);
    std::fill(gainIn.begin(), gainIn.end(), std::nullopt);
    std::fill(gainOut.begin(), gainOut.end(), std::nullopt);
    std::fill(muteIn.begin(), muteIn.end(), false);
    std::fill(muteOut.begin(), muteOut.end(), false);
    std::fill(chanId.begin(), chanId.end(), std::nullopt);
    std::fill(chanName.begin(), chanName.end(), std::nullopt);
    std::fill(chanEnabled.begin(), chanEnabled.end(), std::nullopt);
    // Without a channel count, channel keys in the message are ignored.
    if (n != 0) {
        // One pass over the members instead of eight look-ups per channel.
        value.EnumSubObjects([&](const std::wstring& key, const JSON::Value& member) {
            size_t index = 0;
            // With n equal to 2, "mute-in-1" sets muteIn[1], while "mute-in-2" comes back as None
            // and is dropped. The order of the members doesn't matter, since each key names its
            // own slot.
            switch (MatchChannelKey(key, n, index)) {
            case ChannelList::GainIn:
                gainIn[index] = FloatOf(&member);
                break;
            case ChannelList::GainOut:
                gainOut[index] = FloatOf(&member);
                break;
            case ChannelList::MuteIn:
                // A mute flag has no unset state, so a value that is neither boolean nor number
                // counts as not muted.
                muteIn[index] = BoolOf(&member).value_or(false);
                break;
            case ChannelList::MuteOut:
                muteOut[index] = BoolOf(&member).value_or(false);
                break;
            case ChannelList::ChanId:
                chanId[index] = TextOf(&member);
                break;
            case ChannelList::ChanName:
                chanName[index] = TextOf(&member);
                break;
            case ChannelList::TestMode:
                if (const auto mode = UIntOf(&member)) {
                    testMode[index] = static_cast<VC::ETestMode>(*mode);
                }
                break;
            case ChannelList::ChanEnabled:
                chanEnabled[index] = BoolOf(&member);
                break;
            // The message's ordinary members, such as "errors", arrive here too and are read by
            // name outside this loop.
            case ChannelList::None:
                break;
            }
        });
    }

    nominalLevel = FloatKey(value, L"nominal-level"sv);
    levelOverflow = FloatKey(value, L"level-overflow"sv);
    silenceAudioThr = FloatKey(value, L"silence-audio-thr"sv);
    silenceCountThr = UIntKey(value, L"silence-count-thr"sv);
    rtpDelayMax = UIntKey(value, L"rtp-delay-max"sv);
    rtpDelay = UIntKey(value, L"rtp-delay"sv);
    errors = TextOr(value, L"errors"sv);
    enabled = BoolKey(value, L"enabled"sv);
    if (const auto type = UIntKey(value, L"stretch-buffer-type"sv)) {
        stretchBufferType = *type;
    }
    if (const JSON::Value* profile = MemberOf(value, L"rtp-io-sync-profile"sv)) {
        rtpIoSyncProfile = VC::RtpIoStreamSyncScheme();
        rtpIoSyncProfile->SetFromJson(*profile);
    }
    useOwnRtpQueueParams = BoolKey(value, L"use-own-rtp-queue-params"sv);
    rtpAudioDataLength = UIntKey(value, L"rtp-audio-data-length"sv);
    // Must be read before the parameters below, because the codec type decides which kind of
    // parameter object is created and whether one is wanted at all.
    if (const auto codec = TextKey(value, L"rtp-audio-codec-type"sv)) {
        rtpAudioCodecType = media::AudioCodecNameToType(*codec);
    }
    rtpAudioCodecParams.reset();
    const JSON::Value* params = MemberOf(value, L"rtp-audio-codec-params"sv);
    // Parameters are taken only for a compressed codec; for other types the member is ignored and
    // the field stays empty.
    if (params != nullptr && rtpAudioCodecType && media::IsCompressedAudioType(*rtpAudioCodecType)) {
        rtpAudioCodecParams = media::AudioFormat::CreateCodecParameters(*rtpAudioCodecType);
        // Some parameter readers throw for a member they can not do without; the message is then
        // malformed as a whole.
        try {
            if (rtpAudioCodecParams) {
                rtpAudioCodecParams->SetFromJson(*params);
            }
        } catch (const std::exception& e) {
            // Drops the object that was only partly filled when the reader threw, so no half-read
            // parameters remain in the message.
            rtpAudioCodecParams.reset();
            return err.StrError(L"JsonMsgBasicSetup: unreadable \"rtp-audio-codec-params\": " +
                                text::UTF8_UTF16(e.what()));
        }
    }
    buildVer = TextOr(value, L"build-ver"sv);
    buildDate = TextOr(value, L"build-date"sv);
    hwFirmware = TextOr(value, L"hw-firmware"sv);
    fpFirmware = TextOr(value, L"fp-firmware"sv);
    return err;
}

// --- connect -------------------------------------------------------------------------------------------

JsonMsgBasicConnect::JsonMsgBasicConnect() : JsonMsgBasicSetup(NameString) {}

// Serializing does not check the port or the sampling rate. A message with either at zero is
// written without complaint and then refused by Deserialize on the other side.
ErrInfo JsonMsgBasicConnect::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsgBasicSetup::Serialize(value);
    if (err.IsOk()) {
        value[L"rtp-port"] = static_cast<uint32_t>(rtpPort);
        value[L"redund-role"] = static_cast<uint32_t>(redundRole);
    }
    return err;
}

ErrInfo JsonMsgBasicConnect::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsgBasicSetup::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    rtpPort = IntOr(value, L"rtp-port"sv);
    // An absent role reads as 0 and does not fail the message, unlike the port and the sampling
    // rate below.
    redundRole = static_cast<Redundancy::RedundancyRole>(UIntKey(value, L"redund-role"sv).value_or(0));
    // The readers give 0 for a missing member, so this one test catches both a missing value and a
    // sent zero. A message with port 5004 but no "sampling-rate" fails here, although the setup
    // part accepted it.
    if (rtpPort == 0 || samplingRate == 0) {
        return err.StrError(L"wrong 'connect' message!");
    }
    return err;
}

// --- login ---------------------------------------------------------------------------------------------

JsonMsgBasicLogin::JsonMsgBasicLogin() : JsonMsgBasicSetup(NameString) {}

// Text fields are written even when empty. The two MAC addresses and the capabilities appear only
// when set.
ErrInfo JsonMsgBasicLogin::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsgBasicSetup::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"peer-id"] = peerId;
    value[L"guid"] = guid;
    value[L"rtp-addr"] = rtpAddr;
    value[L"rtp-addr2"] = rtpAddr2;
    value[L"rtp-port"] = static_cast<uint32_t>(rtpPort);
    value[L"num-chans"] = static_cast<uint32_t>(numChans);
    value[L"protocol-version"] = static_cast<uint32_t>(protocolVersion);
    value[L"rtp-sync-protocol-version"] = static_cast<uint32_t>(rtpSyncProtocolVersion);
    value[L"tcp-addr-server-a"] = tcpAddrServerA;
    value[L"tcp-addr-server-a2"] = tcpAddrServerA2;
    value[L"tcp-port-server-a"] = static_cast<uint32_t>(tcpPortServerA);
    value[L"tcp-addr-server-b"] = tcpAddrServerB;
    value[L"tcp-addr-server-b2"] = tcpAddrServerB2;
    value[L"tcp-port-server-b"] = static_cast<uint32_t>(tcpPortServerB);
    if (capabilities) {
        JSON::Value& caps = value[L"capabilities"];
        // The new member becomes an object first, so that the capabilities can add their members
        // to it.
        caps.SetTypeObject();
        capabilities->GetToJson(caps);
    }
    WriteIfPresent(value, L"mac-addr", macAddr);
    WriteIfPresent(value, L"mac-addr2", macAddr2);
    value[L"peer-type"] = VC::DeviceTypeToStr(peerType);
    value[L"login"] = login;
    value[L"password"] = password;
    return err;
}

ErrInfo JsonMsgBasicLogin::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsgBasicSetup::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    peerType = VC::StrOptToDeviceType(TextKey(value, L"peer-type"sv));
    peerId = TextOr(value, L"peer-id"sv);
    guid = TextOr(value, L"guid"sv);
    rtpAddr = TextOr(value, L"rtp-addr"sv);
    rtpAddr2 = TextOr(value, L"rtp-addr2"sv);
    rtpPort = IntOr(value, L"rtp-port"sv);
    tcpAddrServerA = TextOr(value, L"tcp-addr-server-a"sv);
    tcpAddrServerA2 = TextOr(value, L"tcp-addr-server-a2"sv);
    tcpPortServerA = IntOr(value, L"tcp-port-server-a"sv);
    tcpAddrServerB = TextOr(value, L"tcp-addr-server-b"sv);
    tcpAddrServerB2 = TextOr(value, L"tcp-addr-server-b2"sv);
    tcpPortServerB = IntOr(value, L"tcp-port-server-b"sv);
    if (const JSON::Value* caps = MemberOf(value, L"capabilities"sv)) {
        capabilities = VC::VelDeviceCapabilities();
        capabilities->SetFromJson(*caps);
    }
    numChans = IntOr(value, L"num-chans"sv);
    login = TextOr(value, L"login"sv);
    password = TextOr(value, L"password"sv);
    protocolVersion = IntOr(value, L"protocol-version"sv);
    rtpSyncProtocolVersion = IntOr(value, L"rtp-sync-protocol-version"sv);
    // Kept optional, unlike the other texts: an address that was not sent stays none and differs
    // from an empty one.
    macAddr = TextKey(value, L"mac-addr"sv);
    macAddr2 = TextKey(value, L"mac-addr2"sv);
    // Only these three are required. An absent address, port, login or password reads as empty or
    // 0 and passes, so code that needs one must check it. "num-chans" is separate from the setup
    // part's "max-chans": a login may state 8 channels and carry no per-channel entries.
    if (peerId.empty() || peerType == VC::DeviceType::None || numChans == 0) {
        return err.StrError(L"wrong 'login' message!");
    }
    return err;
}

// --- connections_state ---------------------------------------------------------------------------------

JsonMsgConnectState::JsonMsgConnectState() : JsonMsg(NameString) {}

// These keys, like those of the server mode message, are written in mixed case without dashes.
// Reader and writer each spell them out, so a change to one needs the same change in the other.
ErrInfo JsonMsgConnectState::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        value[L"ConnectionStateA1"] = static_cast<uint32_t>(stateA1);
        value[L"ConnectionStateA2"] = static_cast<uint32_t>(stateA2);
        value[L"ConnectionStateB1"] = static_cast<uint32_t>(stateB1);
        value[L"ConnectionStateB2"] = static_cast<uint32_t>(stateB2);
    }
    return err;
}

ErrInfo JsonMsgConnectState::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        // A state that was not sent reads as the enum value 0, and the message still succeeds.
        const auto read = [&](std::wstring_view key) { return static_cast<State>(IntOr(value, key)); };
        stateA1 = read(L"ConnectionStateA1"sv);
        stateA2 = read(L"ConnectionStateA2"sv);
        stateB1 = read(L"ConnectionStateB1"sv);
        stateB2 = read(L"ConnectionStateB2"sv);
    }
    return err;
}

// --- server_mode ---------------------------------------------------------------------------------------

JsonMsgServerMode::JsonMsgServerMode() : JsonMsg(NameString) {}

// For building a message to send; the default constructor serves the factory, whose messages get
// their values from Deserialize.
JsonMsgServerMode::JsonMsgServerMode(Redundancy::ServicesControl mode_, Redundancy::RedundancyRole role_)
    : JsonMsg(NameString), mode(mode_), role(role_)
{}

ErrInfo JsonMsgServerMode::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        value[L"Mode"] = static_cast<uint32_t>(mode);
        value[L"RedundancyRole"] = static_cast<uint32_t>(role);
    }
    return err;
}

ErrInfo JsonMsgServerMode::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        // Neither member is required: a message with no mode and no role succeeds with both at
        // enum value 0, so the receiver can't tell that from zeros that were sent.
        mode = static_cast<Redundancy::ServicesControl>(UIntKey(value, L"Mode"sv).value_or(0));
        role = static_cast<Redundancy::RedundancyRole>(UIntKey(value, L"RedundancyRole"sv).value_or(0));
    }
    return err;
}

// --- factory -------------------------------------------------------------------------------------------

std::unique_ptr<JsonMsg> JsonMsgFactoryVelorumCore::CreateJsonMsg(const std::wstring& name)
{
    // The result is a default-constructed message owned by the caller, and Deserialize has still
    // to fill it. Names are compared exactly, and a name other than the four tested here gives a
    // null pointer, which the caller must be ready for.
    if (name == JsonMsgBasicLogin::NameString) {
        return std::make_unique<JsonMsgBasicLogin>();
    }
    if (name == JsonMsgBasicConnect::NameString) {
        return std::make_unique<JsonMsgBasicConnect>();
    }
    if (name == JsonMsgBasicSetup::NameString) {
        return std::make_unique<JsonMsgBasicSetup>();
    }
    if (name == JsonMsgServerMode::NameString) {
        return std::make_unique<JsonMsgServerMode>();
    }
    return nullptr;
}

}  // namespace Network::Velorum::Core
