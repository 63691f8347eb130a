/*
 * Adapts the legacy RTP audio manager to the IRtpIo interface. Init checks one stream
 * configuration and translates it into a manager configuration with a single receive and a single
 * send channel; the audio calls then forward float arrays with the sample count narrowed to 32
 * bits. Errors are treated differently by stage: Init reports them in its result, while an audio
 * call whose count does not fit returns without reaching the manager.
 */
#include "rtpio/rtp_io_chan.h"

#include "common/component_info.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/planar_float_channels.h"
#include "rtpio/rtp_io_factory.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Network {

namespace {

const char* const kRtpIoChanSource = "src/rtpio/rtp_io_chan.cpp";

// The manager takes counts as 32-bit; anything outside would wrap into a different, possibly huge, count.
bool FitsManagerCount(const media::SampleCounter& count)
{
    // Both limits are included: 4294967295 passes, while 4294967296 would be cast to 0 and -1 to
    // 4294967295, so those are refused.
    return count >= 0 && count <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

// The manager is obtained here and not in Init, because Start, Stop and the audio calls
// dereference it without a check.
RtpIoChan::RtpIoChan(INetManager& netManager, const std::wstring& name)
    : _manager(RtpFactory::CreateRtpAudioManager(
          ComponentInfo{name.empty() ? std::wstring(L"RtpIoChan") : name}, netManager))
{}

ErrInfo RtpIoChan::Init(const RtpIoInfo& info)
{
    ErrInfo err("Init", kRtpIoChanSource, __LINE__);
    const media::AudioFormat& format = info.format;
    // Checked before _info is assigned, so a refused configuration leaves GetInfo() reporting the
    // previous one.
    if (!format.IsValidAudioFormat()) {
        err.StrError(L"Can't init RtpIoChan: media::AudioFormat not initialized yet");
        return err;
    }
    // The receive window is counted in packets and must not wrap into a huge ring.
    if (info.receiveTransport.delay < 0 || info.receiveTransport.delayMax < 0) {
        err.StrError(L"Can't init RtpIoChan: negative receive delay");
        return err;
    }
    _info = info;

    RtpManagerInfo managerInfo;
    managerInfo.SampleFreq = format.GetSampleFrequency();
    // The manager refuses a packet size of 0: without a stated frame, 10 ms.
    const std::optional<uint64_t> packetSamples = info.CalculatePacketSizeSamples();
    // The fallback also covers a stated frame that does not fit 32 bits. It is an integer
    // division: 48000 Hz gives 480 samples, 11025 Hz gives 110.
    managerInfo.PacketSmplSize = packetSamples && *packetSamples <= std::numeric_limits<uint32_t>::max()
                                     ? static_cast<uint32_t>(*packetSamples)
                                     : format.GetSampleFrequency() / 100;
    // The check above has already turned negative delays away, so these casts receive values of 0
    // or more.
    managerInfo.RecvQueueDelay = static_cast<uint32_t>(info.receiveTransport.delay);
    managerInfo.RecvQueueSize = static_cast<uint32_t>(info.receiveTransport.delayMax);
    managerInfo.AutoReopenSockets = info.autoSockets;
    // One payload type, derived from rate and channel count, serves both directions.
    const auto payloadType = static_cast<uint8_t>(
        RtpHeader::AudioGetPayloadType(format.GetSampleFrequency(), format.GetNumberOfChannels()));
    RtpRecvChanInfo recvChan;
    recvChan.addr1 = info.receiveTransport.addr1;
    recvChan.addr2 = info.receiveTransport.addr2;
    recvChan.payloadType = payloadType;
    managerInfo.RecvChans.push_back(recvChan);
    RtpSendChanInfo sendChan;
    sendChan.addr1 = info.sendTransport.addr1;
    sendChan.addr2 = info.sendTransport.addr2;
    sendChan.payloadType = payloadType;
    managerInfo.SendChans.push_back(sendChan);
    return _manager->Init(managerInfo);
}

void RtpIoChan::RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    // A refused count leaves the caller's arrays untouched; they are not silenced.
    if (FitsManagerCount(count)) {
        _manager->RecvAudio(channels, static_cast<unsigned>(count));
    }
}

void RtpIoChan::RecvAudioChan(float*, const media::SampleCounter&, unsigned int)
{
    throw std::logic_error("Not implemented!");
}

void RtpIoChan::SendAudio(const media::AudioBuffer& buffer)
{
    // Kept in a local until the manager returns, because the pointers passed on are taken from it.
    const PlanarFloatChannels planar(buffer);
    if (!planar.Pointers().empty() && FitsManagerCount(planar.Frames())) {
        _manager->SendAudio(planar.Pointers(), static_cast<unsigned>(planar.Frames()));
    }
}

void RtpIoChan::SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    if (FitsManagerCount(count)) {
        _manager->SendAudio(channels, static_cast<unsigned>(count));
    }
}

void RtpIoChan::SendAudioChan(const float*, const media::SampleCounter&, unsigned int)
{
    throw std::logic_error("Not implemented!");
}

bool RtpIoChan::IsStreamOk() const
{
    // Channel 0 is the single receive channel Init adds. The count is tested first, so the manager
    // is not asked about a channel it does not have.
    return _manager->RecvChannelsCount() != 0 && _manager->IsStreamOk(0);
}

std::shared_ptr<IRtpIo> RtpIoFactory::CreateRtpIoChan(INetManager& netManager, const std::wstring& name)
{
    return std::make_shared<RtpIoChan>(netManager, name);
}

}  // namespace Network
