// libFuzzer target: any JSON (through the common parser) into the readers of the stored records
// "Quillon.DriverDebugParams" and "BaseBrainConfig", directly and as the "value" of a stored file of each
// type. Both readers take anything: a member that is missing or of another kind gives its default. What a
// record writes reads back to a record that writes the same text, and a stored file's value reads as the
// record itself does.
#include "common/json/json_value.h"
#include "config/driver_debug_params.h"
#include "core/base_brain_config.h"
#include "fuzz_environment.h"
#include "fuzz_support.h"
#include "json_records.h"
#include "storage/value_base.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

using fuzzsupport::Written;

// Both readers take anything.
template <typename R> bool Read(R& record, const JSON::Value& in)
{
    return record.SetFromJson(in);
}

// Reads the input; what that writes reads again and writes the same; the input as the value of a stored
// file of the type gives the same record.
template <typename R, typename V> void Record(const JSON::Value& in)
{
    R first;
    Check(Read(first, in));
    const std::wstring written = fuzzsupport::CheckRewritesSame(first, Read<R>);

    JSON::Value stored;
    stored[Storage::json_key_key] = L"d1#Debug";
    stored[Storage::json_key_type] = V::GetStaticTypeId();
    stored[Storage::json_key_value] = in;
    std::wstring key;
    std::unique_ptr<Storage::ValueBase> value(Storage::ValueBase::CreateNewValueFromJson(stored, &key));
    Check(value != nullptr && key == L"d1#Debug");
    const auto* record = dynamic_cast<const R*>(value.get());
    Check(record != nullptr && Written(*record) == written);
    const std::string file = value->Serialize(&key);
    std::unique_ptr<Storage::ValueBase> back(Storage::ValueBase::CreateNewValueFromString(file, &key));
    Check(back != nullptr && back->Serialize(&key) == file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value json;
    if (!fuzzsupport::ParseInput(data, size, json)) {
        return 0;
    }
    Record<quillon::DriverDebugParams, quillon::DriverDebugParamsValue>(json);
    Record<Core::BaseBrainConfig, Core::BaseBrainConfigValue>(json);
    return 0;
}
