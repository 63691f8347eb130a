/*
 * Maps Validation values to their wide-string names and back through one shared table.
 */
#include "common/text/enum_convert.h"
#include "runtime/metrics/metric.h"

namespace metrics {
namespace {

const cmn::EnumConvert<Validation>& ValidationTexts()
{
    // Built on the first call; being static, it outlives the reference that callers get.
    static const cmn::EnumConvert<Validation> table({
        {Validation::Ok, L"Ok"},
        {Validation::Warning, L"Warning"},
        {Validation::Error, L"Error"},
    });
    return table;
}

}  // namespace

const std::wstring& MetricsValidationToStr(Validation value)
{
    return ValidationTexts().ToStr(value);
}

Validation StrToMetricsValidation(std::wstring_view text)
{
    return ValidationTexts().FromStr(text);
}

}  // namespace metrics
