#pragma once

#include "runtime/metrics/metric.h"

#include <string>
#include <utility>

// The label pairs every RTP object publishes its metrics under, and that readers of the collected
// metrics look for. The texts are what the servers search for: never change them.
namespace metrics {

using LabelPair = std::pair<const char*, const char*>;

// Constant labels of the owning component. Senders and receivers name themselves differently.
inline constexpr LabelPair LabelCompReceiver{CompId, "receiver"};
inline constexpr LabelPair LabelCompSender{CompId, "rtp_sender"};
inline constexpr LabelPair LabelCompStretchBuffer{CompId, "stretch_buffer"};
inline constexpr LabelPair LabelCompBypassStretchBuffer{CompId, "bypass_stretch_buffer"};
inline constexpr LabelPair LabelCompAsyncChannelsStretchBuffer{CompId, "async_channels_stretch_buffer"};
inline constexpr LabelPair LabelCompSyncChannelsStretchBuffer{CompId, "sync_channels_stretch_buffer"};
inline constexpr LabelPair LabelCompSoxrStretchBuffer{CompId, "soxr_stretch_buffer"};

// Marks counters that run for the whole life of their set: the periodic statistics leave them alone.
inline constexpr LabelPair LabelPeriod{"observation_period", "lifecycle"};
// The network path a received stream arrived on.
inline constexpr LabelPair LabelNet[2] = {{"net", "0"}, {"net", "1"}};

inline constexpr LabelPair LabelProcessingTotalTime{ParamId, "processing_total_time"};
inline constexpr LabelPair LabelProcessingIdleTime{ParamId, "processing_idle_time"};
inline constexpr LabelPair LabelPacketsProcessedCount{ParamId, "packets_count"};
inline constexpr LabelPair LabelTotalDataAmountProcessed{ParamId, "total_data_processed"};
inline constexpr LabelPair LabelTotalProcessedAudioLength{ParamId, "total_audio_processed_mks"};
inline constexpr LabelPair LabelProcessingDecoderTime{ParamId, "decoding_time"};
inline constexpr LabelPair LabelStreamErrorsCount{ParamId, "total_stream_errors"};
inline constexpr LabelPair LabelDropPackets{ParamId, "dropped_packets"};
inline constexpr LabelPair LabelEncoderProcessingTime{ParamId, "encoding_time_statistics"};
inline constexpr LabelPair LabelSendPacketsProcessingTime{ParamId, "send_packets_time_statistics"};
inline constexpr LabelPair LabelStreamRateRatioTx{ParamId, "tx_stream_rate_ratio_ppm"};
inline constexpr LabelPair LabelPullErrors{ParamId, "pull_errors"};
inline constexpr LabelPair LabelPushErrors{ParamId, "push_errors"};
inline constexpr LabelPair LabelBufferSize{ParamId, "buffer_size"};
inline constexpr LabelPair LabelPushTime{ParamId, "buffer_push_time"};
inline constexpr LabelPair LabelPullTime{ParamId, "buffer_pull_time"};
inline constexpr LabelPair LabelLastErrPullTime{ParamId, "last_pull_err_time"};
inline constexpr LabelPair LabelLastErrPushTime{ParamId, "last_push_err_time"};
inline constexpr LabelPair LabelLastErrDropPacketTime{ParamId, "last_drop_packet_time"};
inline constexpr LabelPair LabelIoRatio{ParamId, "io_ratio"};
inline constexpr LabelPair LabelResamplingTime{ParamId, "resampling_time"};
inline constexpr LabelPair LabelConversionTime{ParamId, "conversion_time"};

// ("device_id", the id in UTF-8); an id that does not convert gives an empty value.
std::pair<std::string, std::string> MakeLabelDeviceId(const std::wstring& deviceId);

}  // namespace metrics
