#include "engine/stream_context.h"

#include "engine/analyzer_report_relay.h"
#include "engine/engine_error.h"

#include <utility>

namespace quillon {

StreamContext::StreamContext(media::MediaStreamID streamId, std::shared_ptr<IAudioDriver> source)
    : _streamId(std::move(streamId)), _source(source), _sourceDriver(std::move(source))
{}

ErrInfo StreamContext::Process()
{
    if (!_destination) {
        return EngineFailure("Process", L"Driver doesn't have media source attached");
    }
    const std::shared_ptr<media::IMediaSource> source = _destination->QueryMediaSource();
    if (!source) {
        return EngineFailure("Process", L"Driver doesn't have media source attached");
    }
    media::MediaBuffer buffer = source->GetMediaData();
    // A block without audio (a source that has nothing this cycle) is not handed on.
    if (!buffer.audioBuffer) {
        return ErrInfo();
    }
    if (!_destinationDriver) {
        return EngineFailure("Process", L"Wrong target driver type");
    }
    return _destinationDriver->PutAudio(std::move(buffer.audioBuffer));
}

}  // namespace quillon
