/*
 * Loops sent audio back to the receiving side through one packet of planar float samples held in
 * memory. Init allocates that loop buffer, sends write into it and receives copy out of it, so the
 * two directions meet only there. The plain loopback copies a send as a whole, while the swapping
 * and mapping variants go through _SendRouted, which asks the virtual _Target where each channel
 * belongs. Until an Init has succeeded there is no loop buffer, and sends and receives do nothing.
 */
#include "rtpio/rtp_loopback_io.h"

#include "rtpio/planar_float_channels.h"
#include "rtpio/rtp_io_factory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace Network {

namespace {

const char* const kRtpLoopbackIoSource = "src/rtpio/rtp_loopback_io.cpp";

bool AllSet(const std::vector<float*>& channels)
{
    // One null pointer makes the whole list unusable. An empty list passes, so callers also
    // compare its size with the channel count.
    return std::find(channels.begin(), channels.end(), nullptr) == channels.end();
}

}  // namespace

LoopbackIo::LoopbackIo(const std::wstring& name) : _name(name.empty() ? std::wstring(L"RtpLoopbackIo") : name)
{}

ErrInfo LoopbackIo::Init(const RtpIoInfo& info)
{
    ErrInfo err("Init", kRtpLoopbackIoSource, __LINE__);
    // Refused before _info and _loop change, so an earlier successful Init stays in force.
    if (!info.format.IsPcmAudioFormat()) {
        err.StrError(L"Can't initialize RtpLoopbackIo with non PCM audio format");
        return err;
    }
    _info = info;
    // Dropped before the remaining checks: a failure from here on leaves no loop buffer, instead
    // of an old one that no longer matches _info.
    _loop.reset();
    const std::optional<uint64_t> packetSamples = info.CalculatePacketSizeSamples();
    if (!packetSamples || *packetSamples == 0 ||
        *packetSamples > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        err.StrError(L"Can't initialize RtpLoopbackIo with invalid packet length");
        return err;
    }
    auto format = info.format.Clone();
    // Set on a clone, so _info keeps the stream's own sample type. _SendRouted depends on this
    // type, since it addresses the loop memory as planes of float.
    format->SetCodecType(media::AudioCodecType::PCM32FloatP);
    const auto frames = static_cast<media::SampleCounter>(*packetSamples);
    _loop =
        media::AudioBuffer::Allocate(std::shared_ptr<const media::AudioFormat>(std::move(format)), frames);
    // A buffer of another length is refused too, because routed sends are measured against exactly
    // one packet.
    if (!_loop || _loop->GetNumPcmSamples() != frames) {
        _loop.reset();
        err.StrError(L"Can't initialize RtpLoopbackIo: no loop buffer for this format");
        return err;
    }
    _loop->ClearAudioSamples(0, frames);
    return err;
}

ErrInfo LoopbackIo::Start()
{
    return ErrInfo("Start", kRtpLoopbackIoSource, __LINE__);
}

unsigned LoopbackIo::_LoopChannels() const
{
    return _loop ? _loop->GetNumChannels() : 0;
}

media::SampleCounter LoopbackIo::_LoopFrames() const
{
    // The 0 without a loop buffer lets _SendRouted ask for the length before it tests _loop.
    return _loop ? _loop->GetNumPcmSamples() : 0;
}

void LoopbackIo::RecvAudio(media::AudioBuffer& buffer)
{
    if (_loop) {
        buffer.CopyAudio(*_loop, 0, 0, _LoopFrames());
    }
}

void LoopbackIo::RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    // A refused call leaves the caller's arrays as they were; it does not silence them.
    if (!_loop || channels.size() != _LoopChannels() || !AllSet(channels) || count <= 0) {
        return;
    }
    // Never more than the caller asked for: the loop buffer may have grown beyond the caller's arrays.
    const media::SampleCounter copied = std::min(count, _LoopFrames());
    if (_loop->ScatterAudioFromBuffer(reinterpret_cast<void**>(const_cast<float**>(channels.data())), 32,
                                      true, 0, copied, 0) != copied) {
        return;
    }
    // With a count of 512 and a loop of 480 frames, samples 0 to 479 come from the loop and 480 to
    // 511 become zero. When the loop is at least as long as count, copied equals count and nothing
    // is filled.
    for (float* channel : channels) {
        std::fill(channel + copied, channel + count, 0.0f);
    }
}

void LoopbackIo::SendAudio(const media::AudioBuffer& buffer)
{
    if (_loop && buffer.GetNumChannels() == _LoopChannels()) {
        _loop->CopyAudio(buffer, 0, 0, buffer.GetNumPcmSamples());
    }
}

void LoopbackIo::SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    if (_loop && channels.size() == _LoopChannels() && AllSet(channels)) {
        _loop->CopyAudioFromMemoryToBuffer(const_cast<const float**>(channels.data()), count,
                                           static_cast<unsigned>(channels.size()));
    }
}

void LoopbackIo::_SendRouted(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    const media::SampleCounter frames = _LoopFrames();
    // The length must match exactly because the copy below reads a full packet from each array; a
    // shorter array would be read past its end.
    if (!_loop || channels.size() != _LoopChannels() || !AllSet(channels) || count != frames) {
        return;
    }
    auto* planes = reinterpret_cast<float*>(_loop->GetMemoryPtr());
    const unsigned channelCount = _LoopChannels();
    for (unsigned i = 0; i < channelCount; ++i) {
        // Channels are handled in ascending order, so when two of them name the same target, the
        // higher one overwrites the lower.
        const std::optional<uint32_t> target = _Target(i);
        if (target && *target < channelCount) {
            // The planes lie back to back, each frames samples long. For 480 frames, SwapIo sends
            // channel 2 to target 3, whose plane starts at float 480 * 3 = 1440.
            std::memcpy(planes + static_cast<size_t>(frames) * *target, channels[i],
                        static_cast<size_t>(frames) * sizeof(float));
        }
    }
}

void LoopbackIo::_SendRouted(const media::AudioBuffer& buffer)
{
    // The same limits as in the array form, tested first so that a buffer that would be dropped is
    // not converted to planar float.
    if (!_loop || buffer.GetNumChannels() != _LoopChannels() || buffer.GetNumPcmSamples() != _LoopFrames()) {
        return;
    }
    const PlanarFloatChannels planar(buffer);
    _SendRouted(planar.Pointers(), planar.Frames());
}

ErrInfo SwapIo::Init(const RtpIoInfo& info)
{
    // In an odd layout the last channel has no partner: of 3 channels, channel 2 would be aimed at
    // 3, which _SendRouted drops as out of range, and loop channel 2 would stay silent.
    if (info.format.GetNumberOfChannels() % 2 != 0) {
        ErrInfo err("Init", kRtpLoopbackIoSource, __LINE__);
        err.StrError(L"The number of streams must be even for this RtpIo implementation!");
        return err;
    }
    return LoopbackIo::Init(info);
}

ErrInfo MappedIo::Init(const RtpIoInfo& info)
{
    // The map is indexed by source channel, so it needs one entry for each; an entry may be empty
    // to drop its channel.
    if (info.mappedChannels.size() != info.format.GetNumberOfChannels()) {
        ErrInfo err("Init", kRtpLoopbackIoSource, __LINE__);
        err.StrError(L"Mapped channels vector can't differ from channels amount");
        return err;
    }
    return LoopbackIo::Init(info);
}

std::optional<uint32_t> MappedIo::_Target(uint32_t channel) const
{
    const auto& map = GetInfo().mappedChannels;
    return channel < map.size() ? map[channel] : std::nullopt;
}

std::shared_ptr<IRtpIo> RtpIoFactory::CreateLoopbackIo(const std::wstring& name)
{
    return std::make_shared<LoopbackIo>(name);
}

std::shared_ptr<IRtpIo> RtpIoFactory::CreateSwapIo(const std::wstring& name)
{
    return std::make_shared<SwapIo>(name);
}

std::shared_ptr<IRtpIo> RtpIoFactory::CreateMappedIo(const std::wstring& name)
{
    return std::make_shared<MappedIo>(name);
}

}  // namespace Network
