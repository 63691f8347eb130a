#pragma once

#include "common/err_info.h"
#include "dsp/analysis/level_analyzer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

// A chain element that passes every block unchanged and measures it on the way: each channel's peak
// feeds a silence detector of that channel, whose changes are reported through the silence callback,
// and once per period of frames every channel's last peak is reported through the level callback.
// Both callbacks run on the pulling thread, inside GetMediaData, before the block is returned.
// Configuration and pulls come from one thread at a time.
class IAudioPeakAndSilenceAnalyzer : public IMediaProcessor
{
public:
    using LevelCallback =
        std::function<void(unsigned long channel, float level, const MediaStreamID& stream)>;
    using SilenceCallback =
        std::function<void(unsigned long channel, bool silent, const MediaStreamID& stream)>;

    operator IAudioPeakAndSilenceAnalyzer*() override { return this; }

    // One silence detector per channel; only blocks of that many channels are measured.
    virtual ErrInfo Setup(const std::wstring& name, uint32_t channels,
                          const dsp::PeakAndSilenceAnalyzerThresholds& thresholds) = 0;
    // periodFrames 0 reports after every measured block; an empty callback switches reports off.
    virtual void SetLevelChangedCallback(uint32_t periodFrames, const LevelCallback& callback) = 0;
    virtual void SetSilenceChangedCallback(const SilenceCallback& callback) = 0;
    // False, with nothing measured, for a block that is not valid PCM of the set-up channel count.
    virtual bool Analyze(const AudioBuffer& block) = 0;
};

// An analyzer without source, callbacks or channels.
std::shared_ptr<IAudioPeakAndSilenceAnalyzer> CreateAudioPeakAndSilenceAnalyzer();

}  // namespace media
