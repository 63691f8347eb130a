#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "peer/peer_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

class IDebugLog;

namespace Core {
class IServiceBrain;
}

namespace quillon {

// A driver of the mixer: a media processor that is pulled as a link's source and fed, through PutAudio,
// as a link's destination. The mixer creates it from a stored driver configuration, calls Init and Start
// on the control thread and uses it from the audio cycle while it runs.
class IAudioDriver : public media::IMediaProcessor
{
public:
    virtual std::shared_ptr<media::AudioFormat> GetAudioFormat() const = 0;
    virtual std::wstring GetDriverId() const = 0;
    virtual ErrInfo Init(const DriverInfoVar& info) = 0;
    virtual void DeInit() = 0;
    virtual ErrInfo Start() = 0;
    virtual ErrInfo Stop() = 0;
    virtual Velorum::Core::ServiceType GetServiceType() const = 0;
    // Fills the block with the driver's next audio.
    virtual ErrInfo GetAudio(const media::AudioBufferPtr& block) = 0;
    virtual ErrInfo PutAudio(const media::AudioBufferPtr& block) = 0;
    // Samples laid out in the driver's own format.
    virtual ErrInfo PutAudio(const void* samples, const media::SampleCounter& frames) = 0;
    virtual void OnSyncError() = 0;
    virtual void CollectStatistics(std::wostringstream& out) = 0;

    // The audio cycle's pull of a link whose chain is this driver alone: the block GetMediaData would
    // carry, filled, without the media buffer around it; null where that carries no audio. The block
    // stays the driver's and is good until its next pull. One thread pulls at a time.
    virtual const media::AudioBufferPtr* PullAudioBlock() = 0;
    // Whether source is the media source connected now. The audio cycle asks every link's destination, so
    // a driver answers without a lock.
    virtual bool IsConnectedTo(const media::IMediaSource* source) const = 0;
    // Starts loading what the next PullAudioBlock reads first of the block; only a hint.
    virtual void PrefetchBlock() const {}
};

// The timing record of a repeated job: total time and count since the last restart, restarted once the
// count passes the limit.
struct JobBurstCounters
{
    int64_t limit = 0;
    int64_t totalTime = 0;  // microseconds
    int64_t count = 0;
    uint64_t startTime = 0;  // HRT_GetMicrosec of the running job
    uint64_t resetValue = 0;
    uint32_t previousMark = 0;
    uint32_t mark = 0;

    void Start();
    // Restarts the totals; the limit stays.
    void Reset(uint64_t value);
    // Accounts for the job begun by Start.
    void Finish();
};

// The operations every driver kind shares, over the kind's settings record T. The derived driver supplies
// the audio transfer (GetAudio, PutAudio), DeInit, OnSyncError and CollectStatistics.
//
// GetMediaData hands out the block PullAudioBlock fills, stamped with the stream BlockStream names; a
// driver shapes what it hands out through those two, so that the cycle's direct pull gives the same
// audio as a pull through a chain. The base PullAudioBlock fills a block of the driver's format and frame
// length through GetAudio; it needs no connected media source. It hands out one block again and again
// once the chain has released it, so a steady pull allocates nothing.
template <typename T> class AudioDriver : public IAudioDriver
{
    // What the audio cycle reads of every driver, first in the object so that it shares few cache lines
    // (the cycle touches hundreds of drivers, each once).
    //
    // The source connected now, for IsConnectedTo; written under _mutex.
    std::atomic<const media::IMediaSource*> _connected{nullptr};
    std::atomic<bool> _streamChanged{true};
    // Made by Init, so that pulls allocate nothing; no frames without a valid format.
    media::SampleCounter _blockFrames = 0;
    media::AudioBuffer::FormatPtr _blockFormat;
    media::AudioBufferPtr _block;
    // The data size of a block of _blockFrames, as its allocation set it.
    std::size_t _blockBytes = 0;
    // The puller's copy of the selected or own stream, taken anew under _mutex after a change.
    media::MediaStreamID _pullStream;
    media::MediaStreamID _ownStream;

public:
    explicit AudioDriver(Core::IServiceBrain& brain);
    AudioDriver(const AudioDriver&) = delete;
    AudioDriver& operator=(const AudioDriver&) = delete;
    ~AudioDriver() override;

    media::MediaBuffer GetMediaData() final;
    const media::AudioBufferPtr* PullAudioBlock() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type,
                                             media::MediaStreamID stream) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type,
                                             media::MediaStreamID stream) override;
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                      media::MediaStreamID stream) override;
    void Reset() override;
    void ClearProcessingState() override {}

    std::shared_ptr<media::AudioFormat> GetAudioFormat() const override;
    std::wstring GetDriverId() const override;
    // Takes the settings when info holds this kind's; a frame length over one second is refused.
    ErrInfo Init(const DriverInfoVar& info) override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    Velorum::Core::ServiceType GetServiceType() const override;

    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) override;
    std::shared_ptr<media::IMediaSource> QueryMediaSource() const override;
    void SelectStreamToProcess(media::MediaStreamID stream, media::MediaType type) override;
    bool IsConnectedTo(const media::IMediaSource* source) const override;
    void PrefetchBlock() const override;

    virtual T* GetDriverInfo();

    Core::IServiceBrain& GetBrain() { return _brain; }
    // Adopts the first id it is given while none is selected.
    bool IsMyStream(const media::MediaStreamID& stream);

protected:
    // The stream id of the blocks GetMediaData hands out: the selected stream, else the driver's own.
    // Asked by the puller only.
    virtual const media::MediaStreamID& BlockStream();
    // Frames of one block: one frame length at the format's rate, as set by Init.
    media::SampleCounter BlockFrames() const { return _blockFrames; }
    // Frames of one frame length at the rate of the settings' format, whatever the format's coding.
    media::SampleCounter FrameLengthFrames() const
    {
        return static_cast<media::SampleCounter>(media::FramesFromMilliseconds(
            _driverInfo.AudioFrameLength, _driverInfo.Format.GetSampleFrequency()));
    }

    T _driverInfo;
    Core::IServiceBrain& _brain;
    std::shared_ptr<media::IMediaSource> _mediaSource;
    media::MediaStreamID _streamId;
    // Guards _mediaSource and _streamId; derived drivers also hold it around their sends.
    mutable std::mutex _mutex;
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _isLogEnabled = false;

private:
    // Under _mutex, after the selected or own stream changed.
    void _NoteStreamChange() { _streamChanged.store(true, std::memory_order_release); }
};

extern template class AudioDriver<RtpProxyDriverInfo>;
extern template class AudioDriver<VelorumDriverInfo>;
extern template class AudioDriver<GeneratorDriverInfo>;
extern template class AudioDriver<LoggingDriverInfo>;

}  // namespace quillon
