#include "config/driver_validation.h"

#include "common/text/string_format.h"
#include "config/driver_id.h"

#include <mutex>
#include <set>
#include <type_traits>
#include <variant>

namespace quillon {

namespace {

template <typename Info>
DriverConfigValidationInfo Validate(const DriverConfigValue& config, const Info& settings)
{
    DriverConfigValidationInfo outcome;
    const DriverValidator<Info> validator = DriverValidators<Info>::Get();
    if (!validator) {
        return outcome;
    }
    DriverValidationInfo<Info> checked = validator(settings);
    if (checked.result.IsOk()) {
        return outcome;
    }
    outcome.result = checked.result;
    if (checked.unusable) {
        outcome.unusable = true;
        return outcome;
    }
    if (checked.repaired) {
        outcome.repaired = config.Clone();
        if (outcome.repaired) {
            std::get<Info>(outcome.repaired->GetSettings()) = *checked.repaired;
        }
    }
    return outcome;
}

struct RunnableKinds
{
    std::mutex mutex;
    std::set<Velorum::Core::ServiceType> kinds;
};

RunnableKinds& Runnable()
{
    static RunnableKinds runnable;
    return runnable;
}

// The kind's registered check, when it finds the settings unusable: the member and its last text (the one
// that made them so; the earlier ones are repairs it would have made).
template <typename Info> ErrInfo CheckKindUsable(const Info& settings)
{
    ErrInfo result("CheckDriverStartable", __FILE__, __LINE__);
    const DriverValidator<Info> validator = DriverValidators<Info>::Get();
    if (!validator) {
        return result;
    }
    DriverValidationInfo<Info> checked = validator(settings);
    checked.result.Silent();
    if (!checked.unusable) {
        return result;
    }
    std::vector<std::wstring> texts;
    checked.result.GetErrorsStrList(texts);
    const std::wstring member = checked.member.empty() ? std::wstring(L"Type") : checked.member;
    const std::wstring why = texts.empty() ? std::wstring(L"the settings can not be used") : texts.back();
    return result.StrError(L"\"" + member + L"\": " + why);
}

}  // namespace

void RegisterRunnableDriverKind(Velorum::Core::ServiceType type)
{
    RunnableKinds& runnable = Runnable();
    std::lock_guard lock(runnable.mutex);
    runnable.kinds.insert(type);
}

bool IsRunnableDriverKind(Velorum::Core::ServiceType type)
{
    if (std::holds_alternative<std::monostate>(MakeDriverSettings(type))) {
        return false;
    }
    RunnableKinds& runnable = Runnable();
    std::lock_guard lock(runnable.mutex);
    return runnable.kinds.empty() || runnable.kinds.count(type) != 0;
}

ErrInfo CheckDriverStartable(const DriverConfig& config, const DriverKindTest& hasDriver)
{
    ErrInfo result("CheckDriverStartable", __FILE__, __LINE__);
    const Velorum::Core::ServiceType type = config.GetServiceType();
    if (type == Velorum::Core::ServiceType::Undefined) {
        return result.StrError(L"\"Type\": names no driver kind");
    }
    if (!hasDriver || !hasDriver(type)) {
        return result.StrError(L"\"Type\": this service runs no \"" + Velorum::Core::ServiceTypeToStr(type) +
                               L"\" driver");
    }
    return std::visit(
        [&](const auto& settings) -> ErrInfo {
            using Info = std::decay_t<decltype(settings)>;
            if constexpr (!std::is_same_v<Info, std::monostate>) {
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
                return CheckKindUsable<Info>(settings);
            }
            return result;
        },
        config.GetSettings());
}

ErrInfo CheckDriverChannelCount(const DriverConfig& config)
{
    ErrInfo result("CheckDriverChannelCount", __FILE__, __LINE__);
    const auto format = config.GetAudioFormatPtr();
    const uint32_t channels = format ? format->GetNumberOfChannels() : 0;
    if (channels > kMaxDriverChannels) {
        result.StrError(wstring_format(L"Driver [%ls] has %u channels; a driver may have at most %u",
                                       PrintableDriverId(config.DriverId).c_str(), channels,
                                       kMaxDriverChannels));
    }
    return result;
}

DriverConfigValidationInfo ValidateDriverConfig(const DriverConfigValue::ConstPtr& config)
{
    if (!config) {
        return {};
    }
    return std::visit(
        [&](const auto& settings) -> DriverConfigValidationInfo {
            using Info = std::decay_t<decltype(settings)>;
            if constexpr (std::is_same_v<Info, std::monostate>) {
                return {};
            } else {
                return Validate<Info>(*config, settings);
            }
        },
        config->GetSettings());
}

}  // namespace quillon
