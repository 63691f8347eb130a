/*
 * Checks and stores a stream's receive-queue settings as JSON; reading takes the current delays as
 * fallbacks, so a partial object changes only the delays it names.
 */
#include "peer/rtp_queue_data.h"

namespace Velorum::Core {

bool RtpQueueData::IsValid(uint32_t min, uint32_t max) const
{
    return min <= RecvDelay && RecvDelay <= RecvDelayMax && RecvDelayMax <= max;
}

void RtpQueueData::GetToJson(JSON::Value& out) const
{
    out[L"RecvDelayMax"] = RecvDelayMax;
    out[L"RecvDelay"] = RecvDelay;
    StretchBufferParams.GetToJson(out[L"StretchBufferParams"]);
}

bool RtpQueueData::SetFromJson(const JSON::Value& in)
{
    RecvDelayMax = in.TryGet<unsigned int>(L"RecvDelayMax", RecvDelayMax);
    RecvDelay = in.TryGet<unsigned int>(L"RecvDelay", RecvDelay);
    const JSON::Value* params = in.FindEx(L"StretchBufferParams").second;
    if (params != nullptr) {
        return StretchBufferParams.SetFromJson(*params);
    }
    // An empty object still goes through the stretch buffer's own reader, so old parameters do not
    // survive.
    return StretchBufferParams.SetFromJson(JSON::Object());
}

}  // namespace Velorum::Core
