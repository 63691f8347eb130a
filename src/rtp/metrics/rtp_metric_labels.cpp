/*
 * Turns a device id into the label pair ClientMetricsParser puts into every selector.
 */
#include "rtp/metrics/rtp_metric_labels.h"

#include "common/text/text_convert.h"

namespace metrics {

std::pair<std::string, std::string> MakeLabelDeviceId(const std::wstring& deviceId)
{
    return {DeviceId, text::UTF16_UTF8(deviceId)};
}

}  // namespace metrics
