#pragma once

#include "media/buffers/audio_buffer.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_io_info.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Network {

// An RTP I/O without a network: it keeps one packet of audio (the loop buffer, planar float, silent after
// Init); what is sent is written into it and every receive reads it back as the last sends left it. Start,
// Stop and Deinit change nothing and the stream is always OK. No lock: sends and receives must not run at
// the same time on different threads.
class LoopbackIo : public IRtpIo
{
public:
    // "RtpLoopbackIo" for an empty name.
    explicit LoopbackIo(const std::wstring& name);
    LoopbackIo(const LoopbackIo&) = delete;
    LoopbackIo& operator=(const LoopbackIo&) = delete;

    bool CollectStatistics(std::basic_ostringstream<wchar_t>&) override { return false; }

    // Refuses a format that is not PCM and a configuration without a packet size.
    ErrInfo Init(const RtpIoInfo& info) override;
    void Deinit() override {}
    ErrInfo Start() override;
    void Stop() override {}
    bool IsStarted() const override { return true; }
    const RtpIoInfo& GetInfo() const override { return _info; }

    // The whole loop buffer, converted to the buffer's sample type; the buffer grows when it is shorter.
    void RecvAudio(media::AudioBuffer& buffer) override;
    // count samples per channel: the loop buffer's, then silence where it is shorter. Nothing unless there
    // is one array per loop channel.
    void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    void RecvAudioChan(float*, const media::SampleCounter&, unsigned int) override {}
    // The whole buffer when its channels match; a longer buffer lengthens the loop buffer.
    void SendAudio(const media::AudioBuffer& buffer) override;
    // The loop buffer becomes count samples per channel of the arrays, one per loop channel.
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override {}

    bool IsStreamOk() const override { return true; }
    void SetRtpInputEventHandler(const std::function<void(RtpInputEvent)>&) override {}
    void OnSyncError() override {}

    const std::wstring& GetName() const { return _name; }

protected:
    // The loop channel that channel i of a send goes to, or none. Only the derived classes route.
    virtual std::optional<uint32_t> _Target(uint32_t) const { return std::nullopt; }
    // The derived classes' sends: exactly one packet of every channel, each written to its target.
    void _SendRouted(const std::vector<float*>& channels, const media::SampleCounter& count);
    void _SendRouted(const media::AudioBuffer& buffer);

    unsigned _LoopChannels() const;
    media::SampleCounter _LoopFrames() const;

private:
    std::wstring _name;
    RtpIoInfo _info;
    media::AudioBufferPtr _loop;
};

// Loops the audio back with the channels of each pair exchanged: 0 with 1, 2 with 3, and so on.
class SwapIo : public LoopbackIo
{
public:
    explicit SwapIo(const std::wstring& name) : LoopbackIo(name) {}

    // Refuses an odd channel count.
    ErrInfo Init(const RtpIoInfo& info) override;
    // Only a send of one packet per channel is taken.
    void SendAudio(const media::AudioBuffer& buffer) override { _SendRouted(buffer); }
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override
    {
        _SendRouted(channels, count);
    }

protected:
    std::optional<uint32_t> _Target(uint32_t channel) const override { return channel ^ 1u; }
};

// Loops the audio back with channel i written to the loop channel the configuration's channel map names
// for it; a channel without a target, or with one beyond the channel count, is dropped, and loop channels
// nothing is written to keep their samples.
class MappedIo : public LoopbackIo
{
public:
    explicit MappedIo(const std::wstring& name) : LoopbackIo(name) {}

    // Refuses a channel map whose length is not the channel count.
    ErrInfo Init(const RtpIoInfo& info) override;
    // Only a send of one packet per channel is taken.
    void SendAudio(const media::AudioBuffer& buffer) override { _SendRouted(buffer); }
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override
    {
        _SendRouted(channels, count);
    }

protected:
    std::optional<uint32_t> _Target(uint32_t channel) const override;
};

}  // namespace Network
