/*
 * Builds the concrete renderers, senders and the stretch transceiver behind their interfaces. The
 * packet renderer and the sender are chosen from the audio format, and a null result means that no
 * class fits it; the other two functions construct one fixed class. The factory functions for the
 * legacy-manager and loopback variants are defined beside the classes they create.
 */
#include "rtpio/rtp_io_factory.h"

#include "rtpio/receive/rtp_fragmented_packet_renderer.h"
#include "rtpio/receive/rtp_missed_packets_renderer.h"
#include "rtpio/rtp_stretch_transceiver.h"
#include "rtpio/send/rtp_audio_channels_renderer.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"

#include <utility>

namespace Network {

std::shared_ptr<IRtpIo> RtpIoFactory::CreateRtpStretchTransceiver(metrics::Registry& registry,
                                                                  INetManager& netManager,
                                                                  const std::wstring& name)
{
    return std::make_shared<RtpStretchTransceiver>(registry, netManager, name);
}

std::unique_ptr<IRtpAudioPacketRenderer>
RtpIoFactory::CreateRtpPacketRenderer(const RtpTransportContext& context, const RtpInQueueInfo& queue)
{
    switch (context.format.GetCodecType()) {
    case media::AudioCodecType::OPUS:
    case media::AudioCodecType::G726:
    case media::AudioCodecType::AC_OTHER:
        return std::make_unique<RtpFragmentedPacketRenderer>(context);
    // The only branch that uses the queue information; the fragment joiner is built from the
    // context alone.
    case media::AudioCodecType::CompressedPCM:
        return std::make_unique<RtpMissedPacketsRenderer>(context, queue);
    default:
        // Null is an ordinary answer here and not an error, so a caller has to test the result
        // before using it.
        return nullptr;
    }
}

std::unique_ptr<IRtpAudioChannelsRenderer>
RtpIoFactory::CreateRtpChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                                        const ComponentInfo& info, IRtpAudioSender* sender,
                                        std::shared_ptr<IDebugLog> log)
{
    return std::make_unique<RtpAudioChannelsRenderer>(registry, labels, info, sender, std::move(log));
}

std::unique_ptr<IRtpAudioSender> RtpIoFactory::CreateRtpAudioSender(metrics::Registry& registry,
                                                                    const metrics::Labels& labels,
                                                                    const media::AudioFormat& format,
                                                                    const ComponentInfo& info,
                                                                    INetManager& netManager)
{
    if (!format.IsValidAudioFormat()) {
        return nullptr;
    }
    metrics::Labels own(labels);
    // emplace inserts only when the key is missing. RtpStretchTransceiver::_initSender already
    // passes a "comp_id", so its labels go through unchanged; an assignment would overwrite a
    // caller's own value.
    own.emplace("comp_id", "rtp_sender");
    if (format.IsPcmAudioFormat()) {
        return std::make_unique<RtpAudioSenderPcm>(registry, own, info, netManager);
    }
    if (format.IsCompressedAudioFormat()) {
        return std::make_unique<RtpAudioSenderCompressed>(registry, own, info, netManager);
    }
    // Reached by a valid format that is neither PCM nor compressed.
    return nullptr;
}

}  // namespace Network
