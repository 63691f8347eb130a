/*
 * Converts between float buffers, one per audio channel, and RTP packets, one per RTP channel.
 * Receiving pulls a set of packets from the inner manager and spreads each one over the next run
 * of buffers; sending walks the same kind of layout the other way and hands the filled packets
 * back. Both directions return without touching a buffer or packet when the channel totals
 * disagree. Sync calls take a separate path, from the inner manager through this object to its own
 * targets.
 */
#include "rtp/legacy/rtp_audio_manager.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "rtp/legacy/rtp_audio_manager_impl.h"
#include "runtime/debug_log_helper.h"

#include <algorithm>
#include <set>

namespace Network {

namespace {

const char* const kRtpAudioManagerSource = "src/rtp/legacy/rtp_audio_manager.cpp";

}  // namespace

RtpAudioManager::RtpAudioManager(const ComponentInfo& info, INetManager& netManager)
    : _manager(std::make_shared<RtpManager>(info, netManager)), _log(Environment()->DebugLog())
{
    // This registration is what brings the inner manager's sync calls to OnSync; without it the
    // targets added here would hear nothing.
    _manager->AddTarget(this);
}

ErrInfo RtpAudioManager::DelTarget(ISyncTarget* target)
{
    ErrInfo err("DelTarget", kRtpAudioManagerSource, __LINE__);
    if (_targets.erase(target) == 0) {
        err.StrError(L"Sync target not found");
    }
    return err;
}

void RtpAudioManager::RecvAudio(const std::vector<float*>& channels, unsigned samples)
{
    DbgDuration duration(L"RtpAudioManager::RecvAudio");
    _manager->RecvPackets(_recvPackets);
    const size_t count = _manager->RecvChannelsCount();
    // The loop indexes channels without a bounds check, so the totals have to agree first.
    if (count == 0 || _recvPackets.size() != count || _manager->RecvMonoChannelsCount() != channels.size()) {
        return;
    }
    // Index of the first buffer of RTP channel k: with 2, 1 and 2 audio channels it runs 0, 2, 3.
    size_t first = 0;
    for (size_t k = 0; k < count; ++k) {
        const size_t n = _manager->RecvChanChannelsCount(k);
        const std::shared_ptr<Packet>& packet = _recvPackets[k];
        if (packet) {
            const RtpPacket rtp(packet);
            // The unpacking call is given no sample count, so the packet's size must equal samples
            // before anything is written to dst.
            if (rtp.GetHeader().AudioPayloadChannels() != n || rtp.AudioPayloadSmplSize() != samples) {
                return;
            }
            for (size_t j = 0; j < n; ++j) {
                if (float* dst = channels[first + j]) {
                    RtpPacket::GetAudioPayloadChan(packet.get(), dst, static_cast<unsigned>(j), 1, 0, 0);
                }
            }
        } else {
            // Without a packet the buffers are zeroed, or they would keep whatever the caller last
            // had in them.
            for (size_t j = 0; j < n; ++j) {
                if (float* dst = channels[first + j]) {
                    std::fill_n(dst, samples, 0.0f);
                }
            }
        }
        // Advances for a missing packet too, which keeps later RTP channels on their own buffers.
        first += n;
    }
}

void RtpAudioManager::SendAudio(const std::vector<float*>& channels, unsigned samples)
{
    if (_manager->SendMonoChannelsCount() != channels.size()) {
        return;
    }
    const size_t count = _manager->SendChannelsCount();
    _sendPackets.resize(count);
    size_t first = 0;
    for (size_t k = 0; k < count; ++k) {
        const size_t n = _manager->SendChanChannelsCount(k);
        // The shared count comes from the packet pool too: nothing is allocated per output.
        std::shared_ptr<Packet> packet =
            SharePacket(AllocateAudioRtpPacket(_manager->SendChanPayloadType(k), samples));
        for (size_t j = 0; j < n; ++j) {
            const auto channel = static_cast<unsigned>(j);
            if (const float* src = channels[first + j]) {
                RtpPacket::SetAudioPayloadChan(packet.get(), src, channel, 1);
            } else {
                // A pooled packet's payload can't be assumed silent, so an unused channel is
                // cleared explicitly.
                RtpPacket::ClrAudioPayloadChan(packet.get(), channel, 0, samples);
            }
        }
        _sendPackets[k] = std::move(packet);
        first += n;
    }
    _manager->SendPackets(_sendPackets);
    // The sockets have sent the bytes; the packets need not live on.
    for (auto& packet : _sendPackets) {
        packet.reset();
    }
}

namespace RtpFactory {

std::unique_ptr<IRtpAudioManager> CreateRtpAudioManager(const ComponentInfo& info, INetManager& netManager)
{
    return std::make_unique<RtpAudioManager>(info, netManager);
}

}  // namespace RtpFactory

}  // namespace Network
