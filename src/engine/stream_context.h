#pragma once

#include "common/err_info.h"
#include "engine/audio_driver.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_codec_type.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dsp {
struct PeakAndSilenceAnalyzerThresholds;
}

namespace quillon {

class LinkReports;

// What a link's chain was built from, besides its two drivers: a link whose drivers and settings are
// unchanged keeps its chain (and the state of its elements) when the mixer configuration is applied again.
struct ChainSettings
{
    bool useGainAdjuster = false;
    bool analyzer = false;
    float activationLevel = 0.0f;
    float deactivationLevel = 0.0f;
    uint32_t deactivationCount = 0;
    uint32_t levelCallbackPeriod = 0;
    bool logOutput = false;
    std::wstring outputLogPath;
    media::AudioCodecType outputLogCodec = media::AudioCodecType::Undefined;
    bool logInput = false;
    std::wstring inputLogPath;
    media::AudioCodecType inputLogCodec = media::AudioCodecType::Undefined;

    bool operator==(const ChainSettings&) const = default;
};

// One connected mixer link: the source driver, the chain elements built behind it (each present only
// where configured) and the destination driver whose media source is the chain's end. Process moves one
// block per audio cycle.
class StreamContext
{
public:
    StreamContext(media::MediaStreamID streamId, std::shared_ptr<IAudioDriver> source);
    StreamContext(const StreamContext&) = delete;
    StreamContext& operator=(const StreamContext&) = delete;

    // Pulls one block from the destination's media source and puts it into the destination. A pull that
    // brings no audio puts nothing.
    ErrInfo Process();
    // Start loading what Process reads first: of the two drivers (the cycle asks two links ahead), and of
    // the source's block, read through the driver (one link ahead, once the driver is in).
    void Prefetch() const;
    void PrefetchBlock() const
    {
        if (_directSource) {
            _directSource->PrefetchBlock();
        }
    }

    const media::MediaStreamID& GetStreamId() const { return _streamId; }
    const std::shared_ptr<media::IMediaProcessor>& GetSource() const { return _source; }
    const std::shared_ptr<media::IMediaProcessor>& GetOutputLogger() const { return _outputLogger; }
    const std::shared_ptr<media::IMediaProcessor>& GetGainAdjuster() const { return _gainAdjuster; }
    const std::shared_ptr<media::IMediaProcessor>& GetAnalyzer() const { return _analyzer; }
    const std::shared_ptr<media::IMediaProcessor>& GetResampler() const { return _resampler; }
    const std::shared_ptr<media::IMediaProcessor>& GetInputLogger() const { return _inputLogger; }
    const std::shared_ptr<media::IMediaProcessor>& GetDestination() const { return _destination; }
    // The element the destination pulls.
    const std::shared_ptr<media::IMediaSource>& GetChainEnd() const { return _chainEnd; }

private:
    friend class Mixer;

    // What the cycle reads, first, in one cache line.
    //
    // Kept so the cycle needs no cast.
    IAudioDriver* _destinationDriver = nullptr;
    // The source driver when the chain is that driver alone, pulled directly.
    IAudioDriver* _directSource = nullptr;
    std::shared_ptr<media::IMediaSource> _chainEnd;

    media::MediaStreamID _streamId;
    std::shared_ptr<media::IMediaProcessor> _source;
    std::shared_ptr<media::IMediaProcessor> _outputLogger;
    std::shared_ptr<media::IMediaProcessor> _gainAdjuster;
    std::shared_ptr<media::IMediaProcessor> _analyzer;
    std::shared_ptr<media::IMediaProcessor> _resampler;
    std::shared_ptr<media::IMediaProcessor> _inputLogger;
    std::shared_ptr<media::IMediaProcessor> _destination;

    std::shared_ptr<IAudioDriver> _sourceDriver;
    std::shared_ptr<IAudioDriver> _destinationDriverPtr;
    std::shared_ptr<LinkReports> _reports;
    ChainSettings _settings;
};

}  // namespace quillon
