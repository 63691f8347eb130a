#include "engine/stream_context.h"

#include "engine/analyzer_report_relay.h"
#include "engine/engine_error.h"

#include <utility>

namespace quillon {

StreamContext::StreamContext(media::MediaStreamID streamId, std::shared_ptr<IAudioDriver> source)
    : _streamId(std::move(streamId)), _source(source), _sourceDriver(std::move(source))
{}

void StreamContext::Prefetch() const
{
    // A driver's cycle members follow its virtual table pointers: its first two lines.
    for (const IAudioDriver* driver : {_destinationDriver, _directSource}) {
        if (driver) {
            __builtin_prefetch(driver);
            __builtin_prefetch(reinterpret_cast<const char*>(driver) + 64);
        }
    }
}

ErrInfo StreamContext::Process()
{
    // The usual case, without a lock or a count: the destination still pulls the chain built for it,
    // which the context holds alive.
    if (_destinationDriver && _chainEnd && _destinationDriver->IsConnectedTo(_chainEnd.get())) {
        if (_directSource) {
            // The chain is the source driver alone: its block goes over as GetMediaData would carry it.
            const media::AudioBufferPtr* block = _directSource->PullAudioBlock();
            return block ? _destinationDriver->PutAudio(*block) : ErrInfo();
        }
        const media::MediaBuffer buffer = _chainEnd->GetMediaData();
        return buffer.audioBuffer ? _destinationDriver->PutAudio(buffer.audioBuffer) : ErrInfo();
    }
    if (!_destination) {
        return EngineFailure("Process", L"Driver doesn't have media source attached");
    }
    const std::shared_ptr<media::IMediaSource> source = _destination->QueryMediaSource();
    if (!source) {
        return EngineFailure("Process", L"Driver doesn't have media source attached");
    }
    const media::MediaBuffer buffer = source->GetMediaData();
    // A block without audio (a source that has nothing this cycle) is not handed on.
    if (!buffer.audioBuffer) {
        return ErrInfo();
    }
    if (!_destinationDriver) {
        return EngineFailure("Process", L"Wrong target driver type");
    }
    return _destinationDriver->PutAudio(buffer.audioBuffer);
}

}  // namespace quillon
