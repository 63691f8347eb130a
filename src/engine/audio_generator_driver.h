#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "engine/driver_factory.h"
#include "engine/multi_abonent_driver.h"
#include "media/buffers/audio_buffer.h"
#include "media/elements/audio_generator_info.h"

#include <memory>
#include <sstream>

namespace media {
class IMediaStreamGenerator;
}

namespace quillon {

// The test signal of one subscriber of a "Generator" driver: a sine, crooked sine, silence, white or pink
// noise source, one block of which goes into the subscriber's channel every cycle.
//
// A parameter record without a usable "StreamFormat", or with "BlockSize" 0, runs in the driver's terms
// (one channel at the driver's rate, the cycle's frame count), which the driver passes at construction.
class AbonentServiceGenerator : public AbonentServiceT<GeneratorDriverInfo>
{
public:
    // driverRate and cycleFrames 0: no driver terms, the record must name its format and block size.
    explicit AbonentServiceGenerator(const GeneratorDriverInfo& info, unsigned driverRate = 0,
                                     media::SampleCounter cycleFrames = 0);
    ~AbonentServiceGenerator() override;

    // Takes the settings as those in force and starts; on a running service, a change of the signal
    // (type or parameters, the frequency included) replaces the source.
    ErrInfo Init(const GeneratorDriverInfo& info) override;
    ErrInfo Start() override;
    // Releases the source only: a later Start makes a new one from the same settings.
    ErrInfo Stop() override;
    bool IsStarted() const override { return static_cast<bool>(_generator); }
    void CollectStatistics(std::wostringstream&) override {}
    // Copies the next block of the signal into out, converted; in is not used.
    ErrInfo Process(media::AudioBufferPtr in, media::AudioBufferPtr out) override;
    // Writes the next count frames of the signal into the plane out; in is not used.
    ErrInfo Process(const float* in, float* out, const media::SampleCounter& count) override;

    // The parameter record the source is made from (the settings' own, or a copy in the driver's terms);
    // empty without one.
    std::shared_ptr<media::AudioStreamGeneratorInfo> GetEffectiveParameters() const;

private:
    std::shared_ptr<media::IMediaStreamGenerator> _generator;
    // The settings of the last Init.
    GeneratorDriverInfo _runInfo;
    // The record the running source was made from, to tell a changed signal from an unchanged one.
    std::shared_ptr<const media::AudioStreamGeneratorInfo> _sourceParameters;
    media::AudioGeneratorType _sourceType{};
    unsigned _driverRate;
    media::SampleCounter _cycleFrames;
};

// The multi-subscriber driver of service type 2 ("Generator"): subscriber i's test signal in channel i of
// every block the mixer pulls. It is only ever a link's source.
class AudioGeneratorDriver : public MultiAbonentServiceDriverT<GeneratorDriverInfo>
{
public:
    explicit AudioGeneratorDriver(Core::IServiceBrain& brain);
    ~AudioGeneratorDriver() override;

    Service* CreateAbonentService(const GeneratorDriverInfo& info) override;
    void CollectStatistics(std::wostringstream&) override {}
};

// The factory row of the test-signal driver.
std::shared_ptr<IAudioDriver> CreateAudioGeneratorDriver(const DriverFactoryArgs& args);
// Adds that row to the process's table of driver kinds.
void RegisterAudioGeneratorDriverKind();

}  // namespace quillon
