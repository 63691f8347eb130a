/*
 * Decides whether a driver configuration can run and, where the kind's registered validator offers
 * a correction, returns a corrected copy. CheckAndRepairDriver applies the full chain: kind,
 * presence of a driver, frame length and channel limits, the validator, then the format and
 * generator checks on the settings as they would run. ValidateDriverConfig applies the validator
 * alone. The configuration passed in is not modified by either. Refusals are texts that begin with
 * the quoted member at fault, built by the shared helpers. The set of runnable kinds is shared by
 * the whole process and guarded by a mutex.
 */
#include "config/driver_validation.h"

#include "common/text/string_format.h"
#include "config/driver_id.h"
#include "media/library_init.h"

#include <mutex>
#include <set>
#include <type_traits>
#include <variant>

namespace quillon {

namespace {

// The codec names live in the media library's tables.
const media::impl::LibraryInitTerm driverValidationLibraryInitTerm;

// Carries the typed outcome of a kind's validator over to a whole configuration. A kind without a
// validator, or one whose validator reports no error, gets the default outcome, so a correction is
// passed on just together with an error that explains it.
template <typename Info>
DriverConfigValidationInfo Validate(const DriverConfigValue& config, const Info& settings,
                                    const DriverCheckOptions& options)
{
    DriverConfigValidationInfo outcome;
    const DriverValidator<Info> validator = DriverValidators<Info>::Get();
    if (!validator) {
        return outcome;
    }
    DriverValidationInfo<Info> checked = validator(settings, options);
    if (checked.result.IsOk()) {
        return outcome;
    }
    outcome.result = checked.result;
    // Unusable takes precedence: a correction delivered along with it is dropped.
    if (checked.unusable) {
        outcome.unusable = true;
        return outcome;
    }
    if (checked.repaired) {
        // The correction goes into a clone, because the configuration given is constant. The clone
        // keeps the wrapper's DriverId and holds the same kind, which std::get needs to avoid
        // raising.
        outcome.repaired = config.Clone();
        if (outcome.repaired) {
            std::get<Info>(outcome.repaired->GetSettings()) = *checked.repaired;
        }
    }
    return outcome;
}

// The set is read and changed with the mutex held.
struct RunnableKinds
{
    std::mutex mutex;
    std::set<Velorum::Core::ServiceType> kinds;
};

RunnableKinds& Runnable()
{
    // Built on the first call, so a kind can be registered during static initialisation whatever
    // the order of the source files.
    static RunnableKinds runnable;
    return runnable;
}

// The kind's registered check, when it finds the settings unusable: the member and the text that made
// them so.
// Settings the check only repairs come back in repaired: what is stored and run.
template <typename Info>
ErrInfo CheckKindUsable(const Info& settings, const DriverCheckOptions& options,
                        std::shared_ptr<Info>& repaired)
{
    ErrInfo result("CheckDriverStartable", __FILE__, __LINE__);
    const DriverValidator<Info> validator = DriverValidators<Info>::Get();
    if (!validator) {
        return result;
    }
    DriverValidationInfo<Info> checked = validator(settings, options);
    checked.result.Silent();
    // An error alone does not refuse the settings. Unless the validator marks them unusable the
    // result stays OK, and the caller learns of a correction through repaired.
    if (!checked.unusable) {
        repaired = std::move(checked.repaired);
        return result;
    }
    std::vector<std::wstring> texts;
    checked.result.GetErrorsStrList(texts);
    // A validator that names no member has its refusal reported against "Type". The last of its
    // error texts is used as the reason, with a general sentence when there is none.
    const std::wstring member = checked.member.empty() ? std::wstring(L"Type") : checked.member;
    const std::wstring why = texts.empty() ? std::wstring(L"the settings can not be used") : texts.back();
    return result.StrError(L"\"" + member + L"\": " + why);
}

std::wstring Quoted(std::wstring_view path, std::wstring_view member)
{
    return L"\"" + MemberPath(path, member) + L"\"";
}

// The kinds whose settings carry a "Format" the engine runs by: those with a driver in the service.
bool HasRunFormat(Velorum::Core::ServiceType type)
{
    using Velorum::Core::ServiceType;
    // The other kinds skip the format and minimum frame length checks in CheckAndRepairDriver, so
    // a frame length of 0 does not stop them there.
    return type == ServiceType::Logging || type == ServiceType::Generator || type == ServiceType::RtpProxy ||
           type == ServiceType::Velorum;
}

ErrInfo CheckGeneratorType(const GeneratorDriverInfo& settings, std::wstring_view path)
{
    ErrInfo result("CheckGeneratorType", __FILE__, __LINE__);
    const auto type = static_cast<uint32_t>(settings.GeneratorType);
    // Relies on PinkNoise being the highest generator type: 5 passes and 6 is refused. A type
    // added after it has to move this bound and extend the text.
    if (type > static_cast<uint32_t>(media::AudioGeneratorType::PinkNoise)) {
        return result.StrError(Quoted(path, L"GeneratorType") +
                               wstring_format(L": %u is not a generator type (0 none, 1 sine, 2 crooked "
                                              L"sine, 3 silence, 4 white noise, 5 pink noise)",
                                              type));
    }
    // A record without a valid format runs in the driver's terms; one with a format runs by it.
    const auto& record = settings.GeneratorInfo;
    if (record && record->format && record->format->IsValidAudioFormat()) {
        // The codec may be other than PCM here, but the limits on rate and channels still apply.
        return CheckAudioFormat(*record->format, MemberPath(path, L"StreamFormat"), false);
    }
    return result;
}

}  // namespace

std::wstring CodecNamesText()
{
    std::wstring names;
    // Counts up from 1 and stops at the first value that is no valid codec, so the codec values
    // must be contiguous: a gap would cut off the names behind it.
    for (uint32_t value = 1; media::IsValidAudioType(static_cast<media::AudioCodecType>(value)); ++value) {
        if (!names.empty()) {
            names += L", ";
        }
        names += media::AudioCodecTypeToName(static_cast<media::AudioCodecType>(value));
    }
    return names;
}

const std::set<media::AudioCodecType>& RtpProxyCodecs()
{
    using media::AudioCodecType;
    // The set orders itself by enumeration value, and RtpProxyCodecRefusal lists the names in that
    // order, whatever the order here.
    static const std::set<AudioCodecType> codecs = {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
                                                    AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Float,
                                                    AudioCodecType::G726};
    return codecs;
}

std::wstring RtpProxyCodecRefusal(media::AudioCodecType codec)
{
    std::wstring carried;
    const auto& codecs = RtpProxyCodecs();
    for (auto it = codecs.begin(); it != codecs.end(); ++it) {
        if (!carried.empty()) {
            // The last name is joined with "and", the earlier ones with commas: five codecs read
            // as "a, b, c, d and e".
            carried += std::next(it) == codecs.end() ? L" and " : L", ";
        }
        carried += media::AudioCodecTypeToName(*it);
    }
    // A valid codec is quoted by name; a value outside the codec table has no name to show, so the
    // text says just that.
    const std::wstring what = media::IsValidAudioType(codec) ? L"\"" + media::AudioCodecTypeToName(codec) +
                                                                   L"\" is not a codec an RTP proxy carries"
                                                             : std::wstring(L"names no codec");
    return what + L"; it carries " + carried;
}

std::wstring ServiceTypeNamesText()
{
    std::wstring names;
    // Relies on Meter having the highest value. The list starts at 0, a type without settings, so
    // a name in it does not promise a driver that can run.
    for (uint32_t value = 0; value <= static_cast<uint32_t>(Velorum::Core::ServiceType::Meter); ++value) {
        if (!names.empty()) {
            names += L", ";
        }
        names += Velorum::Core::ServiceTypeToStr(static_cast<Velorum::Core::ServiceType>(value));
    }
    return names;
}

// Reports the first problem found, in the order codec, rate, channels. The path goes in front of
// the member, so "Format" gives "Format.SampleFreq".
ErrInfo CheckAudioFormat(const media::AudioFormat& format, std::wstring_view path, bool pcmOnly)
{
    ErrInfo result("CheckAudioFormat", __FILE__, __LINE__);
    const media::AudioCodecType codec = format.GetCodecType();
    if (!media::IsValidAudioType(codec)) {
        return result.StrError(Quoted(path, L"CodecType") + L": names no codec; the names are " +
                               CodecNamesText());
    }
    if (pcmOnly && !media::IsPcmAudioType(codec)) {
        return result.StrError(Quoted(path, L"CodecType") + L": \"" + media::AudioCodecTypeToName(codec) +
                               L"\" is not a PCM layout: a driver moves PCM blocks");
    }
    const uint32_t rate = format.GetSampleFrequency();
    if (rate == 0) {
        return result.StrError(Quoted(path, L"SampleFreq") + L": 0 is no sample rate");
    }
    // The limit itself is allowed; the channel limit below works the same way.
    if (rate > kMaxDriverSampleRate) {
        return result.StrError(Quoted(path, L"SampleFreq") +
                               wstring_format(L": %u Hz is out of range: the rate is at most %u Hz", rate,
                                              kMaxDriverSampleRate));
    }
    const uint32_t channels = format.GetNumberOfChannels();
    if (channels == 0) {
        return result.StrError(Quoted(path, L"NumChans") + L": 0 is no channel count");
    }
    if (channels > kMaxDriverChannels) {
        return result.StrError(
            Quoted(path, L"NumChans") +
            wstring_format(L": %u channels is out of range: at most %u", channels, kMaxDriverChannels));
    }
    return result;
}

// Gives callers outside this source the same generator check that CheckAndRepairDriver uses, with
// a path to place the member inside a larger body.
ErrInfo CheckGeneratorSettings(const GeneratorDriverInfo& settings, std::wstring_view path)
{
    return CheckGeneratorType(settings, path);
}

void RegisterRunnableDriverKind(Velorum::Core::ServiceType type)
{
    RunnableKinds& runnable = Runnable();
    std::lock_guard lock(runnable.mutex);
    // Registering a kind again changes nothing, since the set holds it once.
    runnable.kinds.insert(type);
}

bool IsRunnableDriverKind(Velorum::Core::ServiceType type)
{
    // A type without settings of its own is refused before the registry is asked, even if it was
    // registered.
    if (std::holds_alternative<std::monostate>(MakeDriverSettings(type))) {
        return false;
    }
    RunnableKinds& runnable = Runnable();
    std::lock_guard lock(runnable.mutex);
    // An empty registry allows all kinds that have settings. The first registration narrows this:
    // once Logging alone is registered, Generator is no longer runnable.
    return runnable.kinds.empty() || runnable.kinds.count(type) != 0;
}

ErrInfo CheckDriverStartable(const DriverConfig& config, const DriverKindTest& hasDriver,
                             const DriverCheckOptions& options)
{
    // The corrected copy is discarded, so OK can also mean that the configuration is startable
    // after correction. A caller that needs the settings to run takes them from
    // CheckAndRepairDriver.
    return CheckAndRepairDriver(config, hasDriver, options).result;
}

StartableDriverConfig CheckAndRepairDriver(const DriverConfig& config, const DriverKindTest& hasDriver,
                                           const DriverCheckOptions& options)
{
    StartableDriverConfig outcome;
    ErrInfo& result = outcome.result;
    const Velorum::Core::ServiceType type = config.GetServiceType();
    // A configuration without settings also reports Undefined, so it ends here and does not reach
    // the visit below.
    if (type == Velorum::Core::ServiceType::Undefined) {
        result.StrError(L"\"Type\": names no driver kind");
        return outcome;
    }
    // An empty test counts as a service without drivers; it is checked first because it can not be
    // called.
    if (!hasDriver || !hasDriver(type)) {
        result.StrError(L"\"Type\": this service runs no \"" + Velorum::Core::ServiceTypeToStr(type) +
                        L"\" driver");
        return outcome;
    }
    ErrInfo verdict = std::visit(
        [&](const auto& settings) -> ErrInfo {
            using Info = std::decay_t<decltype(settings)>;
            if constexpr (!std::is_same_v<Info, std::monostate>) {
                // The upper limits on frame length and channels are tested on the settings as
                // given, before the validator runs, so a correction can not rescue a value above
                // them. A frame length of 0 is judged later and can be rescued.
                if (settings.AudioFrameLength > kMaxDriverFrameLengthMs) {
                    return result.StrError(wstring_format(L"\"AudioFrameLength\": %u ms is out of range: a "
                                                          L"driver's audio frame is at most %u ms",
                                                          settings.AudioFrameLength,
                                                          kMaxDriverFrameLengthMs));
                }
                if (ErrInfo channels = CheckDriverChannelCount(config); !channels.IsOk()) {
                    channels.Silent();
                    return result.StrError(L"\"Format.NumChans\": " + channels.GetErrorStr());
                }
                std::shared_ptr<Info> repaired;
                if (ErrInfo usable = CheckKindUsable<Info>(settings, options, repaired); !usable.IsOk()) {
                    return usable;
                }
                if (repaired) {
                    // The whole configuration is copied before its settings are replaced, so the
                    // wrapper's DriverId stays.
                    outcome.repaired = config;
                    std::get<Info>(outcome.repaired->GetSettings()) = *repaired;
                }
                // A format the kind's check repairs (a G.726 stream's) is judged as it will run.
                const Info& running = repaired ? *repaired : settings;
                if (HasRunFormat(type)) {
                    if (running.AudioFrameLength == 0) {
                        return result.StrError(L"\"AudioFrameLength\": 0 ms is out of range: a driver's "
                                               L"audio frame is at least 1 ms");
                    }
                    if (ErrInfo format = CheckAudioFormat(running.Format, L"Format", true); !format.IsOk()) {
                        return format;
                    }
                    // The engine makes blocks of the frame's whole samples: none would be no audio at all.
                    const uint64_t rate = running.Format.GetSampleFrequency();
                    // A frame holds rate times length divided by 1000 samples. 500 Hz at 1 ms
                    // gives 500 and is refused; at 2 ms it gives 1000, exactly one sample, and
                    // passes. The rate is held in 64 bits so that the product can not wrap.
                    if (rate * running.AudioFrameLength < 1000) {
                        return result.StrError(wstring_format(L"\"AudioFrameLength\": %u ms at %u Hz holds "
                                                              L"no whole sample",
                                                              running.AudioFrameLength,
                                                              static_cast<uint32_t>(rate)));
                    }
                }
                if constexpr (std::is_same_v<Info, GeneratorDriverInfo>) {
                    // The empty path names the members as they stand at the top of the driver's
                    // settings.
                    return CheckGeneratorType(running, {});
                }
                return result;
            }
            return result;
        },
        config.GetSettings());
    // A refusal found after the correction was stored must not leave it in the outcome. Some
    // branches return an error of their own instead of filling result, so the verdict is moved
    // there.
    if (!verdict.IsOk()) {
        outcome.repaired.reset();
        result = std::move(verdict);
    }
    return outcome;
}

ErrInfo CheckDriverChannelCount(const DriverConfig& config)
{
    ErrInfo result("CheckDriverChannelCount", __FILE__, __LINE__);
    const auto format = config.GetAudioFormatPtr();
    // A configuration without a format counts as 0 channels and passes, as does a format with 0.
    // CheckAudioFormat is what refuses 0, for the kinds that run by their format.
    const uint32_t channels = format ? format->GetNumberOfChannels() : 0;
    if (channels > kMaxDriverChannels) {
        result.StrError(wstring_format(L"Driver [%ls] has %u channels; a driver may have at most %u",
                                       PrintableDriverId(config.DriverId).c_str(), channels,
                                       kMaxDriverChannels));
    }
    return result;
}

DriverConfigValidationInfo ValidateDriverConfig(const DriverConfigValue::ConstPtr& config,
                                                const DriverCheckOptions& options)
{
    // A null configuration yields the default outcome, the same as one without settings.
    if (!config) {
        return {};
    }
    return std::visit(
        [&](const auto& settings) -> DriverConfigValidationInfo {
            using Info = std::decay_t<decltype(settings)>;
            if constexpr (std::is_same_v<Info, std::monostate>) {
                return {};
            } else {
                return Validate<Info>(*config, settings, options);
            }
        },
        config->GetSettings());
}

}  // namespace quillon
