/*
 * Joins the engine's audio driver interface to a shared implementation object that owns the server
 * links and the RTP stream. Init must succeed before audio can be pulled, since it sets the format
 * the blocks are made in; Start and Stop then pass through the base class to the implementation.
 * Audio in both directions ends in the implementation's Process, called with either an input or an
 * output block. The registration at the end makes the kind known to the driver factory and the
 * validators.
 */
#include "engine/velorum_driver.h"

#include "config/driver_addresses.h"
#include "engine/engine_error.h"
#include "engine/velorum_driver_impl.h"
#include "media/library_init.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"
#include "rtp/rtp_io.h"

#include <cstring>
#include <utility>

namespace quillon {

namespace {

// The PCM layout table raw samples are wrapped by is filled by the media library.
const media::impl::LibraryInitTerm velorumDriverLibraryInitTerm;

}  // namespace

DriverValidationInfo<VelorumDriverInfo> VelorumDriver::Validate(const VelorumDriverInfo& info,
                                                                const DriverCheckOptions& options)
{
    // An empty member name from the address check means no unusable address was found, and the
    // outcome stays as constructed.
    DriverValidationInfo<VelorumDriverInfo> outcome;
    // A name the resolver cannot answer for now passes: the links look it up again at every attempt.
    if (const auto [member, why] = FirstUnusableAddress(DriverAddresses(info), options.hosts);
        !member.empty()) {
        outcome.result.AddError(why);
        outcome.unusable = true;
        outcome.member = member;
    }
    return outcome;
}

VelorumDriver::VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager)
    : AudioDriver<VelorumDriverInfo>(brain), _impl(std::make_shared<VelorumDriverImpl>(brain, netManager))
{}

VelorumDriver::VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager,
                             std::function<std::shared_ptr<Network::IRtpIo>()> makeRtpIo)
    : AudioDriver<VelorumDriverInfo>(brain),
      _impl(std::make_shared<VelorumDriverImpl>(brain, netManager, std::move(makeRtpIo)))
{}

VelorumDriver::~VelorumDriver()
{
    // Stop runs while the implementation is still owned here; tasks that hold it weakly find
    // nothing once the pointer is reset.
    Stop();
    _impl.reset();
}

const media::AudioBufferPtr* VelorumDriver::PullAudioBlock()
{
    if (!_impl || !_format || !_driverInfo.Format.IsValidAudioFormat()) {
        return nullptr;
    }
    const media::SampleCounter frames = BlockFrames();
    if (frames <= 0) {
        return nullptr;
    }
    // The block comes back once every holder downstream has let it go.
    if (!_block || _block.use_count() != 1 || !_block->SetPcmSampleSize(frames, false)) {
        // A use count of 2, for example, means a consumer still reads the old block: it keeps that
        // one and the pull goes on with a new one.
        _block = media::AudioBuffer::Allocate(_format, frames);
        if (!_block) {
            return nullptr;
        }
    }
    if (!_impl->Process(nullptr, _block)) {
        // A reused block must not repeat the audio it carried last time.
        std::memset(_block->GetMemoryPtr(), 0, _block->GetDataSize());
    }
    // The position left from the block's previous round is cleared before it is handed out again.
    _block->SetAudioPosition(media::AudioPosition());
    return &_block;
}

ErrInfo VelorumDriver::Init(const DriverInfoVar& info)
{
    ErrInfo result = AudioDriver<VelorumDriverInfo>::Init(info);
    if (!result.IsOk() || !_impl) {
        return result;
    }
    _ownStream = media::MediaStreamID();
    _ownStream.SetStreamId(_driverInfo.DriverId);
    _format = std::make_shared<const media::AudioFormat>(_driverInfo.Format);
    // A block kept from an earlier Init has the former format, so the next pull must allocate.
    _block = nullptr;
    return _impl->Init(_driverInfo);
}

void VelorumDriver::DeInit()
{
    // Both halves are stopped and their results dropped, but the implementation is kept, so Init
    // or Start can follow.
    AudioDriver<VelorumDriverInfo>::Stop().Silent();
    if (_impl) {
        _impl->Stop().Silent();
    }
}

ErrInfo VelorumDriver::Start()
{
    AudioDriver<VelorumDriverInfo>::Start().Silent();
    return _impl ? _impl->Start() : ErrInfo();
}

ErrInfo VelorumDriver::Stop()
{
    AudioDriver<VelorumDriverInfo>::Stop().Silent();
    return _impl ? _impl->Stop() : ErrInfo();
}

ErrInfo VelorumDriver::GetAudio(const media::AudioBufferPtr& block)
{
    if (_impl) {
        _impl->Process(nullptr, block);
    }
    return ErrInfo();
}

ErrInfo VelorumDriver::PutAudio(const media::AudioBufferPtr& block)
{
    if (!_impl) {
        return ErrInfo();
    }
    if (!block || !block->IsValidAudioBuffer() || !block->IsPcmAudioBuffer()) {
        return EngineFailure("PutAudio", L"Wrong input buffer");
    }
    // Held by both PutAudio overloads, so two callers cannot send at the same time.
    std::lock_guard lock(_mutex);
    _impl->Process(block, nullptr);
    return ErrInfo();
}

ErrInfo VelorumDriver::PutAudio(const void* samples, const media::SampleCounter& frames)
{
    if (!_impl) {
        return ErrInfo();
    }
    if (samples == nullptr || frames <= 0) {
        return EngineFailure("PutAudio", L"Wrong input data");
    }
    // Raw samples carry no description of their own: bit depth and number type come from the codec
    // of the configured format, which therefore has to be PCM.
    if (!_format || !_driverInfo.Format.IsValidAudioFormat() || !_driverInfo.Format.IsPcmAudioFormat()) {
        return EngineFailure("PutAudio", L"Not valid audio format");
    }
    const media::PcmFormatInfo& layout = media::GetPcmFormatInfo(_driverInfo.Format.GetCodecType());
    std::lock_guard lock(_mutex);
    // The caller's samples are sent where they lie.
    const media::AudioBufferPtr block = media::AudioBuffer::AllocateAndAttachMemory(
        _format, const_cast<void*>(samples), layout.bitsPerSample, layout.isFloat, frames, frames);
    // If no wrapper could be made, the samples are skipped and the call still reports success.
    if (block) {
        _impl->Process(block, nullptr);
    }
    return ErrInfo();
}

void VelorumDriver::CollectStatistics(std::wostringstream& out)
{
    if (_impl) {
        _impl->CollectStatistics(out);
    }
}

std::shared_ptr<DriverStateValue> VelorumDriver::GetVelorumStatePtr() const
{
    return _impl ? _impl->GetVelorumStatePtr() : nullptr;
}

uint64_t VelorumDriver::GetRtpReconfigurationCount() const
{
    return _impl ? _impl->GetRtpReconfigurationCount() : 0;
}

bool VelorumDriver::IsRtpRunning() const
{
    return _impl && _impl->IsRtpRunning();
}

std::shared_ptr<IAudioDriver> CreateVelorumDriver(const DriverFactoryArgs& args)
{
    if (!args.netManager) {
        return nullptr;
    }
    return std::make_shared<VelorumDriver>(args.brain, *args.netManager);
}

void RegisterVelorumDriverKind()
{
    RegisterDriverKind(Velorum::Core::ServiceType::Velorum, CreateVelorumDriver);
    // The validator is registered beside the factory row, so that a configuration of this kind can
    // be checked without making a driver.
    DriverValidators<VelorumDriverInfo>::Register(&VelorumDriver::Validate);
}

}  // namespace quillon
