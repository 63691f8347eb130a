/*
 * Converts Opus settings between enum values, texts and JSON, derives frame durations, bandwidths
 * and bit rates from them, and checks whether a set can be used. The enum texts come from tables
 * built on first use. DefaultSetup, SetFromJson and direct writes fill the public fields without a
 * range check, so Validate is the place where bit rate, complexity and channel layout are judged.
 * Above two channels the layout fields must agree with each other and with the channel count of
 * the format; for one or two they are ignored.
 */
#include "media/codec/audio_format_opus.h"

#include "common/json/json_value.h"
#include "media/formats/audio_format.h"

#include <algorithm>
#include <bitset>
#include <limits>

namespace opus {

namespace {

// Built on first use, so that a caller during static initialisation finds them too.
const cmn::EnumConvert<AppType>& AppTypeTable()
{
    static const cmn::EnumConvert<AppType> table({
        {AppType::Voip, L"Voip"},
        {AppType::Audio, L"Audio"},
        {AppType::RestrictedDelay, L"RestrictedDelay"},
    });
    return table;
}

const cmn::EnumConvert<SignalType>& SignalTypeTable()
{
    // Auto is the value 0, so an unknown text is indistinguishable from "Auto" here. The other
    // three enums have no 0, and there the result of an unknown text matches no enumerator.
    static const cmn::EnumConvert<SignalType> table({
        {SignalType::Auto, L"Auto"},
        {SignalType::Voice, L"Voice"},
        {SignalType::Music, L"Music"},
    });
    return table;
}

const cmn::EnumConvert<FrameSize>& FrameSizeTable()
{
    // The texts are milliseconds with an underscore for the decimal point. They are also the
    // stored form, so changing one makes configurations written earlier read as 0.
    static const cmn::EnumConvert<FrameSize> table({
        {FrameSize::Default, L"Default"},
        {FrameSize::Ms2_5, L"2_5"},
        {FrameSize::Ms5, L"5"},
        {FrameSize::Ms10, L"10"},
        {FrameSize::Ms20, L"20"},
        {FrameSize::Ms40, L"40"},
        {FrameSize::Ms60, L"60"},
        {FrameSize::Ms80, L"80"},
        {FrameSize::Ms100, L"100"},
        {FrameSize::Ms120, L"120"},
    });
    return table;
}

const cmn::EnumConvert<Bandwidth>& BandwidthTable()
{
    static const cmn::EnumConvert<Bandwidth> table({
        {Bandwidth::Narrow, L"Narrow"},
        {Bandwidth::Medium, L"Medium"},
        {Bandwidth::Wide, L"Wide"},
        {Bandwidth::Super, L"Super"},
        {Bandwidth::Full, L"Full"},
    });
    return table;
}

}  // namespace

const cmn::EnumConvert<AppType>& OPUS_APP_TYPE_CONV = AppTypeTable();
const cmn::EnumConvert<SignalType>& OPUS_SIGNAL_TYPE_CONV = SignalTypeTable();
const cmn::EnumConvert<FrameSize>& OPUS_FRAME_SIZE_CONV = FrameSizeTable();
const cmn::EnumConvert<Bandwidth>& OPUS_BANDWIDTH_CONV = BandwidthTable();

const std::wstring& AppTypeToName(AppType value)
{
    return AppTypeTable().ToStr(value);
}

const std::wstring& SignalTypeToName(SignalType value)
{
    return SignalTypeTable().ToStr(value);
}

const std::wstring& FrameSizeToName(FrameSize value)
{
    return FrameSizeTable().ToStr(value);
}

std::wstring BandwithTypeToName(Bandwidth value)
{
    return BandwidthTable().ToStr(value);
}

AppType AppTypeNameToValue(std::wstring_view name)
{
    return AppTypeTable().FromStr(name);
}

SignalType SignalTypeNameToValue(std::wstring_view name)
{
    return SignalTypeTable().FromStr(name);
}

FrameSize FrameSizeNameToValue(std::wstring_view name)
{
    return FrameSizeTable().FromStr(name);
}

Bandwidth BandwithNameToValue(std::wstring_view name)
{
    return BandwidthTable().FromStr(name);
}

std::wstring BitrateToString(int bitrate)
{
    // The two special values are negative and must be caught before the plain number, or -1000
    // would be written instead of "Auto".
    if (bitrate == BitrateAuto) {
        return L"Auto";
    }
    if (bitrate == BitrateMax) {
        return L"Max";
    }
    return std::to_wstring(bitrate);
}

int StringToBitrate(const std::wstring& text)
{
    if (text == L"Auto") {
        return BitrateAuto;
    }
    if (text == L"Max") {
        return BitrateMax;
    }
    // Reads the leading number and performs no range check: "64000" gives 64000 and "64k" gives
    // 64.
    return std::stoi(text);
}

uint32_t GetFrameSizeMks(FrameSize value)
{
    switch (value) {
    case FrameSize::Ms2_5:
        return 2500;
    case FrameSize::Ms5:
        return 5000;
    case FrameSize::Ms10:
        return 10000;
    case FrameSize::Ms20:
        return 20000;
    case FrameSize::Ms40:
        return 40000;
    case FrameSize::Ms60:
        return 60000;
    case FrameSize::Ms80:
        return 80000;
    case FrameSize::Ms100:
        return 100000;
    case FrameSize::Ms120:
        return 120000;
    default:
        // Reached by Default and also by the 0 that an unknown frame size text leaves behind. Test
        // for this value before calculating with the duration.
        return std::numeric_limits<uint32_t>::max();
    }
}

Bandwidth OpusMaxBandwidth(unsigned int sampleRate)
{
    // Each limit belongs to the narrower band: 16000 gives Wide and 16001 gives Super. Rates above
    // 24000, such as 44100, give Full.
    if (sampleRate <= 8000) {
        return Bandwidth::Narrow;
    }
    if (sampleRate <= 12000) {
        return Bandwidth::Medium;
    }
    if (sampleRate <= 16000) {
        return Bandwidth::Wide;
    }
    if (sampleRate <= 24000) {
        return Bandwidth::Super;
    }
    return Bandwidth::Full;
}

// The rate per channel grows with the sample rate: 8000 Hz mono gives 12000, 16000 Hz mono 20000
// and 48000 Hz stereo 64000.
unsigned int CalculateDefaultBitrate(unsigned int sampleRate, unsigned int channels)
{
    if (sampleRate <= 8000) {
        return channels * 12000;
    }
    if (sampleRate <= 16000) {
        return channels * 20000;
    }
    return channels * 32000;
}

unsigned int CalculateBitrate(unsigned int sampleRate, unsigned int channels,
                              std::optional<unsigned int> bitrate)
{
    // Only an absent rate selects the default. A given 0 counts as a rate and is raised to 6000,
    // and 600000 is lowered to 510000. The default itself is returned without clamping.
    if (!bitrate) {
        return CalculateDefaultBitrate(sampleRate, channels);
    }
    return std::clamp(*bitrate, 6000u, 510000u);
}

}  // namespace opus

namespace media {

namespace {

// Members read as signed 32-bit integers; anything else takes the default.
int32_t IntMember(const JSON::Value& value, std::wstring_view key, int32_t fallback)
{
    return value.TryGet<int>(key, fallback);
}

}  // namespace

void OpusAudioCodecParametersData::DefaultSetup(unsigned int channels)
{
    // Saved before the assignment below, which resets every field, this one included.
    const uint32_t maxEncodedLength = MaxEncodedLength;
    *this = OpusAudioCodecParametersData();
    MaxEncodedLength = maxEncodedLength;
    // For one or two channels the counts stay 0 and the mapping empty, which Validate accepts. Six
    // channels give 6 streams, none coupled, and the mapping 0 to 5, so each coded channel is used
    // once as Validate demands.
    if (channels > 2) {
        Streams = channels;
        ChannelMapping.resize(channels);
        for (unsigned int i = 0; i < channels; ++i) {
            ChannelMapping[i] = static_cast<uint8_t>(i);
        }
    }
}

std::vector<unsigned int> OpusAudioCodecParametersData::GetSupportedFrameSizes() const
{
    return {supported_frame_sizes.begin(), supported_frame_sizes.end()};
}

void OpusAudioCodecParametersData::GetToJson(JSON::Value& value) const
{
    value[L"Application"] = opus::AppTypeToName(Application);
    value[L"FrameSize"] = opus::FrameSizeToName(FrameSize);
    value[L"Bandwidth"] = opus::BandwithTypeToName(Bandwidth);
    value[L"Complexity"] = Complexity;
    value[L"FEC"] = FEC;
    value[L"DTX"] = DTX;
    // Written as a text even when it is a number, because SetFromJson does not accept a JSON
    // number here.
    value[L"Bitrate"] = opus::BitrateToString(Bitrate);
    value[L"VBR"] = VBR;
    value[L"VbrConstraint"] = VbrConstraint;
    value[L"PacketsLossPercents"] = PacketsLossPercents;
    value[L"MaxEncodedLength"] = MaxEncodedLength;
    // Written for every channel count, even with zero counts and an empty mapping, because
    // SetFromJson throws when this object is absent.
    JSON::Value& multistream = value[L"Multistream"];
    multistream[L"Streams"] = Streams;
    multistream[L"CoupledStreams"] = CoupledStreams;
    JSON::Value& mapping = multistream[L"ChannelMapping"];
    // Drops the elements of an earlier write, so a shorter mapping leaves no old entries behind
    // it.
    mapping.Clear();
    mapping.SetTypeArray();
    mapping.SetArraySize(ChannelMapping.size());
    for (size_t i = 0; i < ChannelMapping.size(); ++i) {
        mapping[static_cast<unsigned long>(i)] = static_cast<unsigned int>(ChannelMapping[i]);
    }
}

bool OpusAudioCodecParametersData::SetFromJson(const JSON::Value& value)
{
    *this = OpusAudioCodecParametersData();

    // A text the table does not hold gives 0, not the default.
    Application = opus::AppTypeNameToValue(value.TryGet<std::wstring>(L"Application", L"Voip"));
    // A missing "FrameSize" gives Default, which has no duration, and not the 10 ms of a new
    // object.
    FrameSize = opus::FrameSizeNameToValue(value.TryGet<std::wstring>(L"FrameSize", L"Default"));
    Bandwidth = opus::BandwithNameToValue(value.TryGet<std::wstring>(L"Bandwidth", L"Full"));

    Complexity = IntMember(value, L"Complexity", 9);
    PacketsLossPercents = IntMember(value, L"PacketsLossPercents", 0);
    MaxEncodedLength = static_cast<uint32_t>(IntMember(value, L"MaxEncodedLength", 1472));

    // A missing "DTX" reads true and a missing "VBR" false, the reverse of a new object: stored
    // configurations were written against these defaults.
    FEC = value.TryGet<bool>(L"FEC", false);
    DTX = value.TryGet<bool>(L"DTX", true);
    VBR = value.TryGet<bool>(L"VBR", false);
    VbrConstraint = value.TryGet<bool>(L"VbrConstraint", false);

    // Only a text: a JSON number counts as missing.
    Bitrate = opus::StringToBitrate(value.TryGet<std::wstring>(L"Bitrate", L"Auto"));

    const JSON::Value& multistream = value[L"Multistream"];
    // Throws for a value that is not an object.
    multistream.Find(L"Streams");
    // A stored -1 becomes 4294967295 in these unsigned counts. Nothing is refused here; above two
    // channels Validate rejects such a count.
    Streams = static_cast<uint32_t>(IntMember(multistream, L"Streams", 0));
    CoupledStreams = static_cast<uint32_t>(IntMember(multistream, L"CoupledStreams", 0));
    // Elements up to the first that is not an integer in 0..65535, each cut to its low byte.
    multistream.TryGetArray(L"ChannelMapping", ChannelMapping, [](const JSON::Value& element) {
        // A stored 257 is kept as 1, and Validate sees only the shortened value.
        return static_cast<uint8_t>(static_cast<unsigned short>(element) & 0xFF);
    });
    return true;
}

// FEC, VBR, VbrConstraint and the multistream layout are left out, so equal texts do not prove
// equal settings.
std::wstring OpusAudioCodecParametersData::GetDecriptionString() const
{
    return L"App=" + opus::AppTypeToName(Application) + L", BandW=" + opus::BandwithTypeToName(Bandwidth) +
           L", Frame=" + opus::FrameSizeToName(FrameSize) + L"ms" + L", Loss=" +
           std::to_wstring(PacketsLossPercents) + L"%" + L", Dtx=" + (DTX ? L"On" : L"Off") + L", Bitrate=" +
           opus::BitrateToString(Bitrate) + L", Buffer=" + std::to_wstring(MaxEncodedLength) +
           L", Complexity=" + std::to_wstring(Complexity);
}

bool OpusAudioCodecParameters::IsEqualTo(const CodecParameters& other) const
{
    // The base compares the dynamic types. This must come first, because the static_cast below is
    // valid only when the other object is of this class too.
    if (!CodecParameters::IsEqualTo(other)) {
        return false;
    }
    return static_cast<const OpusAudioCodecParametersData&>(*this) ==
           static_cast<const OpusAudioCodecParametersData&>(
               static_cast<const OpusAudioCodecParameters&>(other));
}

bool OpusAudioCodecParameters::IsValid(const AudioFormat& format) const
{
    return Validate(format.GetNumberOfChannels());
}

std::shared_ptr<CodecParameters> OpusAudioCodecParameters::Clone() const
{
    return std::make_shared<OpusAudioCodecParameters>(*this);
}

bool OpusAudioCodecParameters::Validate(unsigned int channels) const
{
    // BitrateAuto is negative and needs its own exemption from the range.
    if (Bitrate != opus::BitrateAuto && (Bitrate < 6000 || Bitrate > 510000)) {
        return false;
    }
    if (Complexity < 0 || Complexity > 10) {
        return false;
    }
    if (channels <= 2) {
        return true;
    }
    // 64-bit: two stored counts near the top of their range must not wrap to a small sum.
    const uint64_t coded = uint64_t(Streams) + CoupledStreams;
    // A coupled stream carries two channels and is counted in Streams as well, so the sum is the
    // number of coded channels. Streams 4 with CoupledStreams 2 gives 6. The limit of 254 keeps
    // real indices clear of 255, which marks silence.
    if (Streams == 0 || Streams < CoupledStreams || channels > 254 || coded > 254 ||
        ChannelMapping.size() != channels) {
        return false;
    }
    std::bitset<256> used;
    for (uint8_t entry : ChannelMapping) {
        if (entry == 255) {
            continue;
        }
        // An index must name an existing coded channel and may appear only once; silence, skipped
        // above, may repeat.
        if (entry >= coded || used[entry]) {
            return false;
        }
        used[entry] = true;
    }
    // The entries are distinct and below the sum, so equal counts mean that no coded channel is
    // left unused. With three streams, the mapping 0, 1, 255 marks two and fails; with two streams
    // it passes.
    return used.count() == coded;
}

}  // namespace media
