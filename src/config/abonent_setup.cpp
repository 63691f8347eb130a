/*
 * Writes subscriber setups and a driver's audio settings to JSON, reads them back, and explains a
 * setup that would not read. Reading answers only with true, false or an exception, so
 * CheckAbonentSetupJson goes over the same JSON separately to name the member at fault. The
 * settings of each kind are left to DriverInfoVar.
 */
#include "config/abonent_setup.h"

#include <exception>

namespace quillon {

void AbonentSetup::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"ConsumerId"] = ConsumerId;
    JSON::Value& settings = out[L"Settings"];
    settings.SetTypeObject();
    Settings.GetToJson(settings);
}

bool AbonentSetup::SetFromJson(const JSON::Value& in)
{
    ConsumerId = in.TryGet<std::wstring>(L"ConsumerId", {});
    return Settings.SetFromJson(in[L"Settings"]);
}

ErrInfo CheckAbonentSetupJson(const JSON::Value& in, std::wstring_view path)
{
    ErrInfo result("CheckAbonentSetupJson", __FILE__, __LINE__);
    if (!in.IsObject()) {
        return result.StrError(L"\"" + std::wstring(path) + L"\" is not an object");
    }
    // A missing member comes back as a null pointer here, where the operator[] in SetFromJson
    // raises, so the error can name it.
    const JSON::Value* settings = in.FindEx(L"Settings").second;
    if (settings == nullptr) {
        return result.StrError(L"\"" + std::wstring(path) + L".Settings\" is missing");
    }
    return CheckDriverInfoJson(*settings, DriverJsonCheck::Readable, std::wstring(path) + L".Settings");
}

void AudioDriverInfo::GetToJson(JSON::Value& out) const
{
    // Unlike AbonentSetup::GetToJson this does not clear out first: members already there under
    // other names stay.
    out[L"ProcThreadsCount"] = ProcThreadsCount;
    out[L"BurstThreadsCount"] = BurstThreadsCount;
    out[L"SampleRateHz"] = SampleRateHz;
    out[L"Type"] = Velorum::Core::ServiceTypeToStr(Type);
    JSON::Value& abonents = out[L"Abonents"];
    abonents.Clear();
    abonents.SetArraySize(Abonents.size(), JSON::ObjectType_t::Object);
    for (size_t i = 0; i < Abonents.size(); ++i) {
        Abonents[i].GetToJson(abonents[static_cast<unsigned long>(i)]);
    }
}

bool AudioDriverInfo::SetFromJson(const JSON::Value& in)
{
    ProcThreadsCount = in.TryGet<unsigned int>(L"ProcThreadsCount", 0);
    BurstThreadsCount = in.TryGet<unsigned int>(L"BurstThreadsCount", 0);
    SampleRateHz = in.TryGet<unsigned int>(L"SampleRateHz", 0);
    Type = Velorum::Core::StrToServiceType(in.TryGet<std::wstring>(L"Type", L"Undefined"));
    // A missing member raises here, before the clear: the old list stays although the four fields
    // above are already replaced.
    const JSON::Value& abonents = in[L"Abonents"];
    Abonents.clear();
    if (abonents.Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    for (size_t i = 0; i < abonents.ArraySize(); ++i) {
        // Added before it is read: a failure at index 2 leaves three elements, the last perhaps
        // half filled.
        Abonents.emplace_back(Velorum::Core::ServiceType::Undefined);
        try {
            if (!Abonents.back().SetFromJson(abonents[static_cast<unsigned long>(i)])) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace quillon
