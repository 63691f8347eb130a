/*
 * Produces the test signals of a generator driver, one source for each subscriber service. Init
 * stores the settings, drops a running source whose signal changed, and ends in Start, which
 * builds a source from the effective parameters when there is none. Each Process call then takes
 * one block from that source and writes it to the subscriber's output. The record and type a
 * source was made from are kept beside it, so that repeated settings leave a running signal
 * undisturbed.
 */
#include "engine/audio_generator_driver.h"

#include "engine/engine_error.h"
#include "media/buffers/media_buffer.h"
#include "processors/audio_stream_generator.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillon {

namespace {

// The conversion operator is not callable on a const record, hence the cast; the callers only read
// through the result. Null means the record is not a sine.
const media::SinusToneAudioGeneratorInfo* AsSine(const media::AudioStreamGeneratorInfo& info)
{
    return const_cast<media::AudioStreamGeneratorInfo&>(info).operator media::SinusToneAudioGeneratorInfo*();
}

// Whether two records make the same signal.
bool SameSignal(const media::AudioStreamGeneratorInfo& a, const media::AudioStreamGeneratorInfo& b)
{
    // The first test makes sure both records have a format or neither has, so the second may
    // dereference both.
    if (static_cast<bool>(a.format) != static_cast<bool>(b.format) || (a.format && *a.format != *b.format)) {
        return false;
    }
    if (a.blockSize != b.blockSize || a.gain != b.gain || !(a.streamId == b.streamId)) {
        return false;
    }
    const auto* sineA = AsSine(a);
    const auto* sineB = AsSine(b);
    // A sine never equals another kind. Two records that are both no sine are equal here, as their
    // common fields already matched; the generator type is compared by Init.
    if (!sineA || !sineB) {
        return !sineA && !sineB;
    }
    return sineA->frequency == sineB->frequency;
}

ErrInfo CantCreate()
{
    return EngineFailure("Start", L"Can't create audio generator");
}

}  // namespace

// ---- subscriber service --------------------------------------------------------------------------------

AbonentServiceGenerator::AbonentServiceGenerator(const GeneratorDriverInfo& info, unsigned driverRate,
                                                 media::SampleCounter cycleFrames)
    : AbonentServiceT(Velorum::Core::ServiceType::Generator, nullptr), _driverRate(driverRate),
      _cycleFrames(cycleFrames)
{
    // Only _info is set here. Start builds from _runInfo, which Init fills, so Init has to come
    // first.
    _info = info;
}

AbonentServiceGenerator::~AbonentServiceGenerator()
{
    // Member order alone would destroy the source last, after the record it was made from; the
    // explicit reset releases it first.
    _generator.reset();
    _runInfo.GeneratorInfo.reset();
}

std::shared_ptr<media::AudioStreamGeneratorInfo> AbonentServiceGenerator::GetEffectiveParameters() const
{
    const std::shared_ptr<media::AudioStreamGeneratorInfo>& record = _runInfo.GeneratorInfo;
    if (!record) {
        return nullptr;
    }
    const bool ownFormat = record->format && record->format->IsValidAudioFormat();
    const bool ownBlock = record->blockSize != 0;
    // Nothing is left to fill in when each value is either named by the record or unknown to the
    // driver. For a 48000 Hz driver with 960-frame cycles, a record naming neither becomes mono
    // float at 48000 Hz with blocks of 960; one with its own 8000 Hz format keeps that and gains
    // only the block size.
    if ((ownFormat || _driverRate == 0) && (ownBlock || _cycleFrames <= 0)) {
        return record;
    }
    // Stored records name neither by default; the settings' own record stays as it is.
    std::shared_ptr<media::AudioStreamGeneratorInfo> copy;
    // Copied as its real kind: a copy through the base type would cut off the sine's frequency.
    if (const auto* sine = AsSine(*record)) {
        copy = std::make_shared<media::SinusToneAudioGeneratorInfo>(*sine);
    } else {
        copy = std::make_shared<media::AudioStreamGeneratorInfo>(*record);
    }
    // A new format object is assigned instead of changing the present one, which the stored record
    // may share.
    if (!ownFormat && _driverRate != 0) {
        copy->format =
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, _driverRate, 1);
    }
    if (!ownBlock && _cycleFrames > 0) {
        copy->blockSize = _cycleFrames;
    }
    return copy;
}

ErrInfo AbonentServiceGenerator::Init(const GeneratorDriverInfo& info)
{
    _runInfo.DriverId = info.DriverId;
    _runInfo.Format = info.Format;
    _runInfo.AudioFrameLength = info.AudioFrameLength;
    _runInfo.Active = info.Active;
    _runInfo.ConsumerId = info.ConsumerId;
    _runInfo.GeneratorType = info.GeneratorType;
    // The record is shared, not copied. When it is used as it stands, it is also what
    // _sourceParameters holds, so a changed signal must arrive in a new record: one edited in
    // place would compare equal to itself.
    _runInfo.GeneratorInfo = info.GeneratorInfo;
    // The driver compares what it is given with the settings in force.
    _info = info;
    if (_generator) {
        // The comparison uses effective parameters, with the driver's rate and block size filled
        // in, because that is the form the running source was made from.
        const auto wanted = GetEffectiveParameters();
        if (!wanted || !_sourceParameters || _sourceType != _runInfo.GeneratorType ||
            !SameSignal(*wanted, *_sourceParameters)) {
            // Dropping the source makes the Start below build a new one. A source that is kept
            // turns that Start into a no-op, and its signal runs on without a restart.
            _generator.reset();
        }
    }
    return Start();
}

ErrInfo AbonentServiceGenerator::Start()
{
    if (_generator) {
        return ErrInfo();
    }
    const std::shared_ptr<media::AudioStreamGeneratorInfo> parameters = GetEffectiveParameters();
    if (!parameters) {
        return CantCreate();
    }
    auto generator = media::CreateAudioStreamGenerator(_runInfo.GeneratorType, parameters.get());
    // The factory checks the type and the kind of record only; a source that cannot take the parameters
    // would yield nothing, so it is refused here rather than failing every cycle.
    if (!generator || !generator->Init(*parameters)) {
        return CantCreate();
    }
    // The members are set only once the source has accepted its parameters, so a failed Start
    // leaves the service stopped.
    _generator = std::move(generator);
    _sourceParameters = parameters;
    _sourceType = _runInfo.GeneratorType;
    return ErrInfo();
}

ErrInfo AbonentServiceGenerator::Stop()
{
    _generator.reset();
    _sourceParameters.reset();
    return ErrInfo();
}

ErrInfo AbonentServiceGenerator::Process(const float*, float* out, const media::SampleCounter& count)
{
    // With nothing to write the call succeeds, even without a source, and takes no block from the
    // signal.
    if (out == nullptr || count <= 0) {
        return ErrInfo();
    }
    if (!_generator) {
        return EngineFailure("Process", L"Audio generator is not initialized");
    }
    const media::MediaBuffer block = _generator->GetMediaData();
    // Silence replaces the missing block, and the error still reaches the caller.
    if (block.IsEmpty() || !block.audioBuffer) {
        std::fill(out, out + count, 0.0f);
        return EngineFailure("Process", L"No data from audio generator");
    }
    const media::AudioBuffer& audio = *block.audioBuffer;
    // Each call takes exactly one block and carries no remainder over, so its length must equal
    // count. A 960-frame block asked for 480 gives silence and an error, not half a block.
    if (audio.GetNumChannels() != 1 || audio.GetNumPcmSamples() != count) {
        // The plane is the driver's reused block: it must not repeat an earlier cycle.
        std::fill(out, out + count, 0.0f);
        return EngineFailure("Process", L"AbonentServiceGenerator: can't copy samples");
    }
    // Sources in the driver's terms deliver float already.
    if (audio.GetAudioCodecType() == media::AudioCodecType::PCM32Float &&
        audio.GetDataSize() >= static_cast<size_t>(count) * sizeof(float)) {
        // Plain copy without conversion: 960 mono frames are 3840 bytes, and the size test above
        // ensures the source holds that many.
        std::memcpy(out, audio.GetMemoryPtr(), static_cast<size_t>(count) * sizeof(float));
        return ErrInfo();
    }
    // Other codecs are converted to float. A short conversion may already have written part of the
    // plane, which is why all of it is cleared on failure.
    if (audio.CopyAudioFromBufferToMemory<float>(out, 1, true) != count) {
        // The plane is the driver's reused block: it must not repeat an earlier cycle.
        std::fill(out, out + count, 0.0f);
        return EngineFailure("Process", L"AbonentServiceGenerator: can't copy samples");
    }
    return ErrInfo();
}

ErrInfo AbonentServiceGenerator::Process(media::AudioBufferPtr, media::AudioBufferPtr out)
{
    if (!_generator) {
        return EngineFailure("Process", L"Audio generator is not initialized");
    }
    // Advances the same source as the plane overload, so calling both in one cycle would skip a
    // block of the signal.
    const media::MediaBuffer block = _generator->GetMediaData();
    if (block.audioBuffer && out) {
        // Takes the source's block at its own length; there is no requested count to hold it to.
        out->CopyAudio(*block.audioBuffer, 0, 0, block.audioBuffer->GetNumPcmSamples());
    }
    return ErrInfo();
}

// ---- driver --------------------------------------------------------------------------------------------

AudioGeneratorDriver::AudioGeneratorDriver(Core::IServiceBrain& brain)
    : MultiAbonentServiceDriverT(brain, nullptr)
{}

AudioGeneratorDriver::~AudioGeneratorDriver() = default;

AudioGeneratorDriver::Service* AudioGeneratorDriver::CreateAbonentService(const GeneratorDriverInfo& info)
{
    // The service keeps the rate and frame count it gets here, so the driver's settings must be in
    // place first, and a later change of them reaches only services created afterwards. The caller
    // takes ownership of the returned object.
    return new AbonentServiceGenerator(info, _driverInfo.Format.GetSampleFrequency(), FrameLengthFrames());
}

std::shared_ptr<IAudioDriver> CreateAudioGeneratorDriver(const DriverFactoryArgs& args)
{
    // Only the brain is used from the arguments; this kind runs without a background worker.
    return std::make_shared<AudioGeneratorDriver>(args.brain);
}

void RegisterAudioGeneratorDriverKind()
{
    RegisterDriverKind(Velorum::Core::ServiceType::Generator, CreateAudioGeneratorDriver);
}

}  // namespace quillon
