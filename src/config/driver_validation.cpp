#include "config/driver_validation.h"

#include "common/string_format.h"
#include "config/driver_id.h"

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

}  // namespace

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
