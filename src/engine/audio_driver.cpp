/*
 * Carries what the driver kinds share: settings, the connected source, stream selection and the
 * pull of audio blocks. Init fixes the format and frame count, and a pull then fills one reusable
 * block through the derived GetAudio, which GetMediaData stamps with a stream id. Selection and
 * source change under _mutex, while two atomics let the audio cycle notice a change or compare the
 * source without locking. The block members have no lock, so Init must not overlap a pull.
 */
#include "engine/audio_driver.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "config/driver_validation.h"
#include "core/service_brain.h"
#include "engine/engine_error.h"

#include <utility>

namespace quillon {

void JobBurstCounters::Start()
{
    startTime = static_cast<uint64_t>(HRT_GetMicrosec());
}

// Leaves startTime alone, so a job running across a Reset is still counted in full by its Finish.
void JobBurstCounters::Reset(uint64_t value)
{
    totalTime = 0;
    count = 0;
    resetValue = value;
    previousMark = mark;
}

// With limit 3, jobs one to three add up and the fourth clears both totals, its own time included.
// With limit 0 every call clears them.
void JobBurstCounters::Finish()
{
    totalTime += static_cast<int64_t>(static_cast<uint64_t>(HRT_GetMicrosec()) - startTime);
    ++count;
    if (count > limit) {
        totalTime = 0;
        count = 0;
    }
}

namespace {

// The block and its count in one allocation: the cycle's reuse check reads the count and then the block,
// and with hundreds of drivers both are cold by the next cycle.
media::AudioBufferPtr AllocateBlock(const media::AudioBuffer::FormatPtr& format, media::SampleCounter frames)
{
    auto block = std::make_shared<media::AudioBuffer>();
    // An empty pointer tells PullAudioBlock that the setup failed, and the pull then yields no
    // audio.
    if (!block->SetupAudioBuffer(format, frames)) {
        return {};
    }
    return media::AudioBufferPtr(std::move(block));
}

}  // namespace

template <typename T>
AudioDriver<T>::AudioDriver(Core::IServiceBrain& brain) : _brain(brain), _log(Environment()->DebugLog())
{
    // Init has not run yet, so the name comes from the service type of a default-constructed
    // settings record.
    const std::wstring name = Velorum::Core::ServiceTypeToStr(_driverInfo.GetServiceType());
    _logPrefix = name + L"Driver: ";
    _isLogEnabled = _log && _log->IsLogEnabled(name + L"Driver");
}

template <typename T> AudioDriver<T>::~AudioDriver()
{
    // The derived part is already gone here and its Stop can no longer be reached; a derived
    // driver with something to stop does it in its own destructor.
    AudioDriver<T>::Stop();
}

template <typename T> const media::MediaStreamID& AudioDriver<T>::BlockStream()
{
    // The selection changes on the control thread, rarely: the puller copies it only after a change.
    if (_streamChanged.load(std::memory_order_acquire)) {
        // The flag is cleared under the lock that writers hold when they set it. A change
        // therefore either precedes this read or raises the flag again for the next pull, and none
        // is lost.
        std::lock_guard lock(_mutex);
        _streamChanged.store(false, std::memory_order_relaxed);
        // Unselected, a source stamps its blocks with its own id (the link's), so the chain knows them.
        _pullStream = _streamId.IsCleared() ? _ownStream : _streamId;
    }
    return _pullStream;
}

template <typename T> media::MediaBuffer AudioDriver<T>::GetMediaData()
{
    media::MediaBuffer result;
    // The stream id is set even when the pull fails, so an empty result still names its stream.
    result.streamId = BlockStream();
    if (const media::AudioBufferPtr* block = PullAudioBlock()) {
        // The result now shares the block. While anyone keeps it, the use count is above one and
        // the base pull allocates a new block instead of overwriting audio still being read.
        result.audioBuffer = *block;
    }
    return result;
}

template <typename T> const media::AudioBufferPtr* AudioDriver<T>::PullAudioBlock()
{
    if (_blockFrames <= 0) {
        return nullptr;
    }
    // The block comes back once every holder downstream has let it go; one that still has its length
    // needs no resizing.
    if (!_block || _block.use_count() != 1 || _block->GetAudioFormatPtr() != _blockFormat ||
        (_block->GetDataSize() != _blockBytes && !_block->SetPcmSampleSize(_blockFrames, false))) {
        // Only this driver's reference to the old block is dropped; a holder downstream keeps it
        // with its audio intact.
        _block = AllocateBlock(_blockFormat, _blockFrames);
        if (!_block) {
            return nullptr;
        }
        _blockBytes = _block->GetDataSize();
    }
    // A failed fill keeps the block for the next pull; only this pull goes without audio.
    if (ErrInfo filled = GetAudio(_block); !filled) {
        return nullptr;
    }
    // Handing out the member's address adds no reference, so a caller that copies nothing leaves
    // the block reusable.
    return &_block;
}

template <typename T>
media::AudioCodecType AudioDriver<T>::SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID stream)
{
    // The proposed codec is ignored. The comparison is with the driver's own id, not with the
    // selected stream.
    return stream.GetStreamId() == _driverInfo.DriverId ? media::AudioCodecType::PCM32Float
                                                        : media::AudioCodecType::Undefined;
}

template <typename T>
media::VideoCodecType AudioDriver<T>::SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID)
{
    return media::VideoCodecType(0);
}

template <typename T>
media::SampleCounter AudioDriver<T>::SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID)
{
    return FrameLengthFrames();
}

template <typename T> void AudioDriver<T>::Reset()
{
    DeInit();
}

template <typename T> std::shared_ptr<media::AudioFormat> AudioDriver<T>::GetAudioFormat() const
{
    return _driverInfo.Format.Clone();
}

template <typename T> std::wstring AudioDriver<T>::GetDriverId() const
{
    return _driverInfo.DriverId;
}

template <typename T> ErrInfo AudioDriver<T>::Init(const DriverInfoVar& info)
{
    // Both refusals come before any member is written, so a failed Init leaves the earlier
    // settings in force.
    const T* settings = info.GetIf<T>();
    if (!settings) {
        return EngineFailure("Init", L"Wrong driver settings");
    }
    if (settings->AudioFrameLength > kMaxDriverFrameLengthMs) {
        return EngineFailure("Init", wstring_format(L"Audio frame length of %u ms is longer than one second",
                                                    settings->AudioFrameLength));
    }
    _driverInfo = *settings;
    // A new format object for each Init: the pull compares format pointers, not contents, so a
    // block made for earlier settings cannot match.
    _blockFormat = std::make_shared<const media::AudioFormat>(_driverInfo.Format);
    // 20 ms at 48000 Hz gives 960 frames. An invalid format gives 0, with which Init still
    // succeeds but the base pull returns null.
    _blockFrames = _driverInfo.Format.IsValidAudioFormat() ? FrameLengthFrames() : 0;
    _block = nullptr;
    std::lock_guard lock(_mutex);
    // Only the driver's own id is renewed; a stream selected before Init stays selected.
    _ownStream = media::MediaStreamID();
    _ownStream.SetStreamId(_driverInfo.DriverId);
    _NoteStreamChange();
    return ErrInfo();
}

template <typename T> ErrInfo AudioDriver<T>::Start()
{
    return ErrInfo();
}

template <typename T> ErrInfo AudioDriver<T>::Stop()
{
    return ErrInfo();
}

template <typename T> Velorum::Core::ServiceType AudioDriver<T>::GetServiceType() const
{
    return _driverInfo.GetServiceType();
}

template <typename T> void AudioDriver<T>::ConnectMediaSource(std::shared_ptr<media::IMediaSource> source)
{
    std::lock_guard lock(_mutex);
    _mediaSource.swap(source);
    // Stored under the same lock as the swap, so concurrent connects cannot leave the raw pointer
    // and the owning one naming different sources.
    _connected.store(_mediaSource.get(), std::memory_order_release);
    // The previous source is released outside the lock: it may be a whole chain.
}

template <typename T> std::shared_ptr<media::IMediaSource> AudioDriver<T>::QueryMediaSource() const
{
    // The shared pointer is copied under the lock, so the caller keeps the source alive even if
    // another is connected right after.
    std::lock_guard lock(_mutex);
    return _mediaSource;
}

template <typename T> void AudioDriver<T>::PrefetchBlock() const
{
    // The reuse check reads the count, just before the block, and the block's size in its second line.
    if (const media::AudioBuffer* block = _block.get()) {
        // Relies on AllocateBlock's single allocation, which puts the count just in front of the
        // block. A prefetch does not fault, so a wrong guess costs only a useless load.
        __builtin_prefetch(reinterpret_cast<const char*>(block) - 8);
        __builtin_prefetch(reinterpret_cast<const char*>(block) + 64);
    }
}

template <typename T> bool AudioDriver<T>::IsConnectedTo(const media::IMediaSource* source) const
{
    // The addresses are compared and never dereferenced, so no ownership is needed here.
    return _connected.load(std::memory_order_acquire) == source;
}

template <typename T>
void AudioDriver<T>::SelectStreamToProcess(media::MediaStreamID stream, media::MediaType type)
{
    if (type != media::MediaType::Audio) {
        return;
    }
    // Cloned before the lock and swapped in, so the previous id is destroyed after the lock is
    // released. Selecting a cleared id returns the blocks to the driver's own stream.
    media::MediaStreamID copy = stream.Clone();
    std::lock_guard lock(_mutex);
    std::swap(_streamId, copy);
    _NoteStreamChange();
}

template <typename T> T* AudioDriver<T>::GetDriverInfo()
{
    // Points at the live settings. A change made through it does not reach _blockFormat or
    // _blockFrames, which only Init derives.
    return &_driverInfo;
}

template <typename T> bool AudioDriver<T>::IsMyStream(const media::MediaStreamID& stream)
{
    if (stream.IsCleared()) {
        return false;
    }
    // Test and adoption share one lock, so two threads with different ids cannot both be adopted.
    // After A is adopted, B gets false until the selection changes; adoption also changes the id
    // stamped on pulled blocks.
    std::lock_guard lock(_mutex);
    if (_streamId.IsCleared()) {
        _streamId = stream.Clone();
        _NoteStreamChange();
        return true;
    }
    return _streamId == stream;
}

// The member definitions are visible only in this source file, so a new settings type needs its
// own line here or its users fail to link.
template class AudioDriver<RtpProxyDriverInfo>;
template class AudioDriver<VelorumDriverInfo>;
template class AudioDriver<GeneratorDriverInfo>;
template class AudioDriver<LoggingDriverInfo>;

}  // namespace quillon
