// src/rtpio/stretch/stretch_buffer_factory.cpp
#include "rtpio/stretch/stretch_buffer_factory.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/stretch/bypass_stretch_buffer.h"
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"

#include <cstdint>

namespace Media {
namespace {

// Turns a stretch buffer context into a concrete buffer, labelled for metrics with the device id
// made from its name and a component label. The two functions in the nested namespace choose by
// the context's type and forward to the creators in Media, which can also be called directly. A
// type that the requested interface does not handle gives a null pointer without a log entry, so
// callers have to test the result.
metrics::Labels MakeLabels(const std::wstring& name, const metrics::LabelPair& component)
{
    return {metrics::MakeLabelDeviceId(name), {component.first, component.second}};
}

}  // namespace

namespace StretchBufferFactory {

// The Channels type ends in the default case and gives null here; the synchronous channels buffer
// is reached by calling CreateAndInitSyncChannelsStretchBuffer directly.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSyncStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context)
{
    switch (context.stretchBufferType) {
    case Network::StretchBufferType::Soxr:
        return CreateAndInitSoxrStretchBuffer(registry, context);
    case Network::StretchBufferType::Bypass:
        return CreateAndInitBypassStretchBuffer(registry, context);
    default:
        return nullptr;
    }
}

std::shared_ptr<IAsyncStretchBuffer>
CreateAndInitAsyncStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context)
{
    if (context.stretchBufferType == Network::StretchBufferType::Channels) {
        return CreateAndInitAsyncChannelsStretchBuffer(registry, context);
    }
    return nullptr;
}

}  // namespace StretchBufferFactory

// A non-null result does not prove that Init succeeded, since Create hands the buffer back either
// way.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSoxrStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context)
{
    std::shared_ptr<ISyncStretchBuffer> buffer = SoxrStretchBuffer::Create(
        registry, MakeLabels(context.name, metrics::LabelCompSoxrStretchBuffer), context.name, context);
    if (!buffer) {
        if (auto log = Environment()->DebugLog()) {
            log->LogRecord(L"Cannot init SoxrStretchBuffer", 0);
        }
    }
    return buffer;
}

// The bypass buffer receives this info and not the context, so a further setting has to be copied
// here to reach it.
std::shared_ptr<ISyncStretchBuffer>
CreateAndInitBypassStretchBuffer(metrics::Registry& registry, const Network::StretchBufferContext& context)
{
    BypassStretchBufferInfo info;
    info.name = context.name;
    info.sampleRate = context.format.GetSampleFrequency();
    info.channelCount = context.format.GetNumberOfChannels();
    // Both delays are copied without scaling or a range check, so the context must hold them in
    // the unit the info fields expect and within 32 unsigned bits.
    info.delayMs = static_cast<std::uint32_t>(context.delay);
    info.maxDelayMs = static_cast<std::uint32_t>(context.delayMax);
    info.logEnabled = context.logEnabled;
    info.stateLogEnabled = context.stateLogEnabled;
    info.traceLogEnabled = context.traceLogEnabled;
    return std::make_shared<BypassStretchBuffer>(
        registry, MakeLabels(context.name, metrics::LabelCompBypassStretchBuffer), info);
}

// The same class serves the synchronous creator below; the two differ in the component label.
std::shared_ptr<IAsyncStretchBuffer>
CreateAndInitAsyncChannelsStretchBuffer(metrics::Registry& registry,
                                        const Network::StretchBufferContext& context)
{
    return std::make_shared<RtpChannelsStretchBuffer>(
        registry, MakeLabels(context.name, metrics::LabelCompAsyncChannelsStretchBuffer), context,
        context.name);
}

std::shared_ptr<ISyncStretchBuffer>
CreateAndInitSyncChannelsStretchBuffer(metrics::Registry& registry,
                                       const Network::StretchBufferContext& context)
{
    // One channel takes the Soxr buffer and its metrics label, so mono streams are counted under
    // that component; two or more channels go to RtpChannelsStretchBuffer.
    if (context.format.GetNumberOfChannels() == 1) {
        return SoxrStretchBuffer::Create(
            registry, MakeLabels(context.name, metrics::LabelCompSoxrStretchBuffer), context.name, context);
    }
    return std::make_shared<RtpChannelsStretchBuffer>(
        registry, MakeLabels(context.name, metrics::LabelCompSyncChannelsStretchBuffer), context,
        context.name);
}

}  // namespace Media
