// src/rtpio/stretch/rtp_channels_stretch_buffer.cpp
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "media/formats/audio_codec_type.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"

#include <algorithm>
#include <limits>

namespace Media {
namespace {

// Splits a stream of several channels over mono stretch buffers and drives them together. The
// constructor makes the list of channel buffers, whose length then serves as the channel count
// that audio buffers are checked against. Pushes and pulls of whole audio buffers are reduced to
// one block of planar floats, either the caller's own memory or the scratch buffer, and walked
// plane by plane; a producer is instead wrapped once per channel. A failing channel makes the
// whole call report false but does not stop the loop, so the other channels still get their call
// for the same number of frames.
void LogCreation(const Network::StretchBufferContext& context, std::wstring text)
{
    if (!context.logEnabled) {
        return;
    }
    if (auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(text), 5);
    }
}

std::shared_ptr<ISyncStretchBuffer> MakeSoxrChannel(metrics::Registry& registry,
                                                    const metrics::Labels& labels, std::wstring name,
                                                    const Network::StretchBufferContext& context)
{
    return SoxrStretchBuffer::Create(registry, labels, std::move(name), context);
}

// Zeroes one plane of output. The sign test comes before the cast, because a negative count would
// turn into a huge size; a null destination is left alone.
void Silence(float* samples, const media::SampleCounter& frames)
{
    if (samples != nullptr && frames > 0) {
        std::fill_n(samples, static_cast<std::size_t>(frames), 0.0f);
    }
}

}  // namespace

RtpChannelsStretchBuffer::RtpChannelsStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                                                   const Network::StretchBufferContext& context,
                                                   const std::wstring& name)
    : RtpChannelsStretchBuffer(registry, labels, context, name, MakeSoxrChannel)
{}

RtpChannelsStretchBuffer::RtpChannelsStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                                                   const Network::StretchBufferContext& context,
                                                   const std::wstring& name, const ChannelBufferMaker& maker)
    : _labels(labels)
{
    LogCreation(context, L"Creating channels stretch buffer: " + name);

    Network::StretchBufferContext first = context;
    first.format.SetNumberOfChannels(1);
    // Copied after the channel count has been set to one, so both contexts are mono. Clearing the
    // switches leaves a six-channel stream with one channel's log lines instead of six
    // near-identical sets.
    Network::StretchBufferContext others = first;
    others.logEnabled = false;
    others.stateLogEnabled = false;
    others.traceLogEnabled = false;

    const unsigned count = context.format.GetNumberOfChannels();
    _channels.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        std::wstring channelName = name + L" #" + std::to_wstring(i);
        const metrics::Labels channelLabels = {
            metrics::MakeLabelDeviceId(channelName),
            {metrics::LabelCompSoxrStretchBuffer.first, metrics::LabelCompSoxrStretchBuffer.second}};
        // A null result is stored as well, so that an index into _channels stays equal to the
        // channel number.
        _channels.push_back(maker(registry, channelLabels, std::move(channelName), i == 0 ? first : others));
    }

    media::AudioFormat planar(media::AudioCodecType::PCM32FloatP, context.format.GetSampleFrequency(), count,
                              nullptr);
    _scratch = media::AudioBuffer::Allocate(planar);

    LogCreation(context, L"Multichannel Duplicate-Delete StretchBuffer created (" + name + L")");
}

RtpChannelsStretchBuffer::~RtpChannelsStretchBuffer() = default;

std::shared_ptr<ISyncStretchBuffer> RtpChannelsStretchBuffer::GetChannelBuffer(std::size_t channel) const
{
    return channel < _channels.size() ? _channels[channel] : nullptr;
}

// Feeds each channel its own plane. With two channels and 480 frames, channel 0 reads from samples
// and channel 1 from samples + 480. A null block stays null for every channel, and a count of zero
// or less gives a step of zero and is passed on for the channel buffer to judge.
bool RtpChannelsStretchBuffer::_PushPlanar(const float* samples, const media::SampleCounter& frames)
{
    bool ok = true;
    const std::size_t step = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    for (std::size_t i = 0; i < _channels.size(); ++i) {
        const float* plane = samples != nullptr ? samples + i * step : nullptr;
        const bool channelOk = _channels[i] && _channels[i]->PushData(plane, frames);
        ok = ok && channelOk;
    }
    return ok;
}

bool RtpChannelsStretchBuffer::_PullPlanar(float* samples, const media::SampleCounter& frames)
{
    bool ok = true;
    const std::size_t step = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    for (std::size_t i = 0; i < _channels.size(); ++i) {
        float* plane = samples != nullptr ? samples + i * step : nullptr;
        bool channelOk = false;
        if (_channels[i]) {
            channelOk = _channels[i]->PullData(plane, frames);
        } else {
            // Nothing else in this pull writes the plane, so it is zeroed here; otherwise the
            // caller would play whatever its memory held before. The pull still counts as failed.
            Silence(plane, frames);
        }
        ok = ok && channelOk;
    }
    return ok;
}

bool RtpChannelsStretchBuffer::PushData(const float* samples, const media::SampleCounter& frames)
{
    return _PushPlanar(samples, frames);
}

bool RtpChannelsStretchBuffer::PullData(float* samples, const media::SampleCounter& frames)
{
    return _PullPlanar(samples, frames);
}

bool RtpChannelsStretchBuffer::PushData(const StretchBufProducer& producer,
                                        const media::SampleCounter& frames)
{
    bool ok = true;
    for (std::size_t i = 0; i < _channels.size(); ++i) {
        if (!_channels[i]) {
            ok = false;
            continue;
        }
        // Small enough for the function's own storage: the push allocates nothing.
        const auto index = static_cast<unsigned long>(i);
        // The adapter drops the placement and channel that the mono buffer passes and asks the
        // real producer for plane index instead. It holds producer by reference, so it must not be
        // used after this call.
        const StretchBufProducer adapter = [&producer,
                                            index](float* destination, const media::SampleCounter& count,
                                                   const media::SampleCounter& offset,
                                                   dsp::AudioChannelPlacement, std::optional<unsigned long>) {
            producer(destination, count, offset, dsp::AudioChannelPlacement::Planar, index);
        };
        const bool channelOk = producer && _channels[i]->PushData(adapter, frames);
        ok = ok && channelOk;
    }
    return ok;
}

// Decides whether planes can be walked in the buffer's own memory. One channel qualifies even when
// marked interleaved, since the two layouts are then the same; stereo interleaved floats do not
// and go through the scratch. The channel count is not compared with ours here, so callers check
// it first.
float* RtpChannelsStretchBuffer::_InPlace(const media::AudioBuffer& buffer) const
{
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(buffer.GetAudioCodecType());
    const bool nativeFloat = info.isFloat && info.bitsPerSample == 32 && !info.isMsbFirst;
    if (nativeFloat && (info.isPlanar || buffer.GetNumChannels() == 1)) {
        return reinterpret_cast<float*>(buffer.GetMemoryPtr());
    }
    return nullptr;
}

bool RtpChannelsStretchBuffer::PushData(const media::AudioBuffer& buffer)
{
    if (!buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer() ||
        buffer.GetNumChannels() != _channels.size()) {
        return false;
    }
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    if (frames <= 0) {
        return false;
    }
    const float* source = _InPlace(buffer);
    if (source == nullptr) {
        // Sized to exactly this push, because _PushPlanar finds channel i at i * frames. A copy
        // that comes up short refuses the push before any channel has been fed, so the channels
        // stay level.
        if (!_scratch || !_scratch->SetPcmSampleSize(frames, false) ||
            _scratch->CopyAudio(buffer, 0, 0, frames) != frames) {
            return false;
        }
        source = reinterpret_cast<const float*>(_scratch->GetMemoryPtr());
    }
    return _PushPlanar(source, frames);
}

bool RtpChannelsStretchBuffer::PullData(media::AudioBuffer& buffer)
{
    // Another channel count cannot be laid out plane by plane: refused rather than half filled.
    if (!buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer() ||
        buffer.GetNumChannels() != _channels.size()) {
        return false;
    }
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    if (float* destination = _InPlace(buffer)) {
        return _PullPlanar(destination, frames);
    }
    if (!_scratch || !_scratch->SetPcmSampleSize(frames, false)) {
        return false;
    }
    const bool ok = _PullPlanar(reinterpret_cast<float*>(_scratch->GetMemoryPtr()), frames);
    // Copied back even when a channel failed, so the caller gets the good channels and the silence
    // written for a missing one.
    buffer.CopyAudio(*_scratch, 0, 0, frames);
    return ok;
}

bool RtpChannelsStretchBuffer::PushChannelData(unsigned long channel, const float* samples,
                                               const media::SampleCounter& count)
{
    if (channel >= _channels.size() || !_channels[channel]) {
        return false;
    }
    return _channels[channel]->PushData(samples, count);
}

// An index out of range leaves samples untouched, while a known channel without a buffer gets
// silence; both return false.
bool RtpChannelsStretchBuffer::PullChannelData(unsigned long channel, float* samples,
                                               const media::SampleCounter& count)
{
    if (channel >= _channels.size()) {
        return false;
    }
    if (!_channels[channel]) {
        Silence(samples, count);
        return false;
    }
    return _channels[channel]->PullData(samples, count);
}

std::uint64_t RtpChannelsStretchBuffer::GetNumElems() const
{
    return !_channels.empty() && _channels[0] ? _channels[0]->GetNumElems() : 0;
}

std::pair<std::uint64_t, std::uint64_t> RtpChannelsStretchBuffer::GetMinMaxNumElems() const
{
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largest = 0;
    for (const auto& channel : _channels) {
        const std::uint64_t elems = channel ? channel->GetNumElems() : 0;
        if (elems < smallest) {
            smallest = elems;
        }
        // Not an else branch, because the first channel has to set both bounds. With else, fills
        // of 500 and then 480 would only lower smallest and leave largest at 0.
        if (elems > largest) {
            largest = elems;
        }
    }
    return {smallest, largest};
}

void RtpChannelsStretchBuffer::SetBufferEventCallback(const StretchBufEventCallback& callback)
{
    for (const auto& channel : _channels) {
        if (channel) {
            channel->SetBufferEventCallback(callback);
        }
    }
}

void RtpChannelsStretchBuffer::SetBufferLogCallback(const StretchBufLogCallback& callback)
{
    for (const auto& channel : _channels) {
        if (channel) {
            channel->SetBufferLogCallback(callback);
        }
    }
}

bool RtpChannelsStretchBuffer::CollectStatistics(std::basic_ostringstream<wchar_t>& out)
{
    return !_channels.empty() && _channels[0] ? _channels[0]->CollectStatistics(out) : false;
}

}  // namespace Media
