#pragma once

#include "media/stretch/stretch_buffer_type.h"
#include "rtp/rtp_transport.h"

#include <cstdint>
#include <string>

namespace Network {

// The settings of one clock-drift stretch buffer: the stream's context (its transport's receive delays
// are the buffer's target fill and size in ms) and the buffer's own.
struct StretchBufferContext : RtpTransportContext
{
    StretchBufferType stretchBufferType = StretchBufferType::Soxr;
    // Soxr only: resample when data is pulled (true) or when it is pushed.
    bool resampleOnPull = true;
    std::wstring name;
    // The component's ".Log", ".State" and ".Trace" log streams: ordinary records, and the metric records.
    bool logEnabled = false;
    bool stateLogEnabled = false;
    bool traceLogEnabled = false;
    double initialIoRatio = 1.0;
    bool rateMeterEnabled = false;
};

// The settings of a soxr stretch buffer, whose audio is always 32-bit float PCM.
struct StretchBufferSoxrContext : StretchBufferContext
{
    // Every default, the format PCM32Float without rate and channels.
    StretchBufferSoxrContext();
    // The general settings with the soxr ones at their defaults; the format becomes PCM32Float of the
    // same rate and channels, without codec parameters.
    explicit StretchBufferSoxrContext(const StretchBufferContext& context);

    uint64_t ratioRampMs = 32;               // how long a change of the io ratio is spread over
    uint64_t realIoRatioUpdatePeriod = 500;  // in the soxr stretch buffer's own unit
    double maxIoRatioChangePercent = 5.0;
};

}  // namespace Network
