#pragma once

#include "media/formats/audio_codec_type.h"
#include "media/formats/media_format.h"
#include "media/media_position.h"

#include <cstdint>
#include <memory>

namespace media {

enum class VideoCodecType : uint32_t;
class MediaBuffer;
class MediaStreamID;

// Every interface an element can offer. Those no element implements are only declared, so that the cast
// table below is complete.
class IMediaSource;
class IMediaConnPoint;
class ISyncClock;
class IMediaDemultiplexer;
class IPositionable;
class IPositionableMediaSource;
class IMediaFile;
class IMediaProcessor;
class IPositionableMediaProcessor;
class IAudioStreamDecoder;
class IVideoStreamDecoder;
class IAudioStreamEncoder;
class IVideoStreamEncoder;
class IAudioPrerollProcessor;
class IVideoPrerollProcessor;
class IMediaStreamGenerator;
class IMediaStreamRecorder;
class IAudioDeviceRecorder;
class IInternetAudioDeviceRecorder;
class IVideoDeviceRecorder;
class IMediaStreamRenderer;
class IAudioDeviceRender;
class IInternetAudioDeviceRender;
class IVideoDeviceRender;
class IAudioStreamResampler;
class IAudioStreamChannelMixer;
class IGainAdjuster;
class IChannelConverter;
class IMediaStreamStatistics;
class IAudioSplitter;
class IAudioPeakAndSilenceAnalyzer;
class IAudioStreamLogger;

// Virtual base of every media element interface. A holder of any interface asks for another one of the
// same object through these casts; each answers null unless the object implements that interface.
class IMediaIfaceBase
{
public:
    virtual ~IMediaIfaceBase() = default;

    virtual operator IMediaSource*() { return nullptr; }
    virtual operator IMediaConnPoint*() { return nullptr; }
    virtual operator ISyncClock*() { return nullptr; }
    virtual operator IMediaDemultiplexer*() { return nullptr; }
    virtual operator IPositionable*() { return nullptr; }
    virtual operator IPositionableMediaSource*() { return nullptr; }
    virtual operator IMediaFile*() { return nullptr; }
    virtual operator IMediaProcessor*() { return nullptr; }
    virtual operator IPositionableMediaProcessor*() { return nullptr; }
    virtual operator IAudioStreamDecoder*() { return nullptr; }
    virtual operator IVideoStreamDecoder*() { return nullptr; }
    virtual operator IAudioStreamEncoder*() { return nullptr; }
    virtual operator IVideoStreamEncoder*() { return nullptr; }
    virtual operator IAudioPrerollProcessor*() { return nullptr; }
    virtual operator IVideoPrerollProcessor*() { return nullptr; }
    virtual operator IMediaStreamGenerator*() { return nullptr; }
    virtual operator IMediaStreamRecorder*() { return nullptr; }
    virtual operator IAudioDeviceRecorder*() { return nullptr; }
    virtual operator IInternetAudioDeviceRecorder*() { return nullptr; }
    virtual operator IVideoDeviceRecorder*() { return nullptr; }
    virtual operator IMediaStreamRenderer*() { return nullptr; }
    virtual operator IAudioDeviceRender*() { return nullptr; }
    virtual operator IInternetAudioDeviceRender*() { return nullptr; }
    virtual operator IVideoDeviceRender*() { return nullptr; }
    virtual operator IAudioStreamResampler*() { return nullptr; }
    virtual operator IAudioStreamChannelMixer*() { return nullptr; }
    virtual operator IGainAdjuster*() { return nullptr; }
    virtual operator IChannelConverter*() { return nullptr; }
    virtual operator IMediaStreamStatistics*() { return nullptr; }
    virtual operator IAudioSplitter*() { return nullptr; }
    virtual operator IAudioPeakAndSilenceAnalyzer*() { return nullptr; }
    virtual operator IAudioStreamLogger*() { return nullptr; }
};

// A pull source: a consumer calls GetMediaData for the next unit of the stream.
class IMediaSource : public virtual IMediaIfaceBase
{
public:
    // A unit for which IsEmpty() holds carries no data.
    virtual MediaBuffer GetMediaData() = 0;
    // Asks for the stream in the given coding (0: the current choice); the answer is the coding the source
    // will deliver, or 0 when it cannot deliver the request.
    virtual AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) = 0;
    virtual VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) = 0;
    // Asks for buffers of the given number of frames; the answer is what the source will deliver (0: none).
    virtual SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) = 0;

    operator IMediaSource*() override { return this; }
};

// The input side of a processor: the one upstream source it pulls from.
class IMediaConnPoint : public virtual IMediaIfaceBase
{
public:
    // Replaces any previous source; an empty pointer disconnects.
    virtual void ConnectMediaSource(std::shared_ptr<IMediaSource> source) = 0;
    virtual std::shared_ptr<IMediaSource> QueryMediaSource() const = 0;
    // The stream of the given media type this element is to process.
    virtual void SelectStreamToProcess(MediaStreamID stream, MediaType type) = 0;

    operator IMediaConnPoint*() override { return this; }
};

// A source that transforms what it pulls from its own connected source.
class IMediaProcessor : public IMediaSource, public IMediaConnPoint
{
public:
    // Disconnects the source and returns to the initial state.
    virtual void Reset() = 0;
    // Drops running state (levels, buffered samples); keeps the source and the configuration.
    virtual void ClearProcessingState() = 0;

    operator IMediaSource*() override { return this; }
    operator IMediaConnPoint*() override { return this; }
    operator IMediaProcessor*() override { return this; }
};

// The same element seen through interface Target, sharing ownership; empty when the element is empty or
// does not offer Target.
template <typename Target, typename Source>
std::shared_ptr<Target> Cast(const std::shared_ptr<Source>& element)
{
    if (!element) {
        return nullptr;
    }
    Target* target = static_cast<IMediaIfaceBase&>(*element).operator Target*();
    return target ? std::shared_ptr<Target>(element, target) : nullptr;
}

struct VideoDeviceRenderInfo;
struct AudioDeviceRenderInfo;
struct InetAudioDeviceRenderInfo;
struct AudioDeviceRecorderInfo;
struct InetAudioDeviceRecorderInfo;
struct AudioStreamGeneratorInfo;
struct SinusToneAudioGeneratorInfo;
struct VideoStreamGeneratorInfo;
struct BlackFrameVideoGeneratorInfo;
struct YUYV422FrameVideoGeneratorInfo;

// Base of the parameter records handed to the Init of test-signal sources. A record answers the cast to
// its own type and to those of its bases; every other cast gives null.
struct BaseParamStruct
{
    virtual ~BaseParamStruct() = default;

    virtual operator VideoDeviceRenderInfo*() { return nullptr; }
    virtual operator AudioDeviceRenderInfo*() { return nullptr; }
    virtual operator InetAudioDeviceRenderInfo*() { return nullptr; }
    virtual operator AudioDeviceRecorderInfo*() { return nullptr; }
    virtual operator InetAudioDeviceRecorderInfo*() { return nullptr; }
    virtual operator AudioStreamGeneratorInfo*() { return nullptr; }
    virtual operator SinusToneAudioGeneratorInfo*() { return nullptr; }
    virtual operator VideoStreamGeneratorInfo*() { return nullptr; }
    virtual operator BlackFrameVideoGeneratorInfo*() { return nullptr; }
    virtual operator YUYV422FrameVideoGeneratorInfo*() { return nullptr; }
};

}  // namespace media
