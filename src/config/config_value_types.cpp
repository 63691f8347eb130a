#include "config/config_value_types.h"

#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_state.h"
#include "config/mixer_config.h"

namespace quillon {

namespace {

template <typename V> const wchar_t* Register()
{
    // Naming the type id also instantiates the type's own registration object; registering here covers a
    // call made during static initialisation, before that object ran.
    Storage::ValueBase::_RegisterValueBuilder(V::GetStaticTypeId(), &V::UserValueBuilder);
    return V::GetStaticTypeId();
}

[[maybe_unused]] const wchar_t* const _AppConfigValue_AutoRegister = Register<AppConfigValue>();
[[maybe_unused]] const wchar_t* const _MixerConfigValue_AutoRegister = Register<MixerConfigValue>();
[[maybe_unused]] const wchar_t* const _DriverDebugParamsValue_AutoRegister =
    Register<DriverDebugParamsValue>();
[[maybe_unused]] const wchar_t* const _DriverConfigValue_AutoRegister = Register<DriverConfigValue>();
[[maybe_unused]] const wchar_t* const _DriverStateValue_AutoRegister = Register<DriverStateValue>();

}  // namespace

void RegisterConfigValueTypes()
{
    Register<AppConfigValue>();
    Register<MixerConfigValue>();
    Register<DriverDebugParamsValue>();
    Register<DriverConfigValue>();
    Register<DriverStateValue>();
}

}  // namespace quillon
