#include "engine/velorum_driver.h"

#include "engine/velorum_driver_impl.h"
#include "net/net_manager_interfaces.h"

#include <cstring>

namespace quillon {

VelorumDriver::VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager)
    : AudioDriver<VelorumDriverInfo>(brain), _impl(std::make_shared<VelorumDriverImpl>(brain, netManager))
{}

VelorumDriver::~VelorumDriver()
{
    Stop();
    _impl.reset();
}

ErrInfo VelorumDriver::Init(const DriverInfoVar& info)
{
    ErrInfo result = AudioDriver<VelorumDriverInfo>::Init(info);
    if (!result.IsOk() || !_impl) {
        return result;
    }
    return _impl->Init(_driverInfo);
}

void VelorumDriver::DeInit()
{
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

ErrInfo VelorumDriver::GetAudio(media::AudioBufferPtr block)
{
    if (block && block->GetMemoryPtr()) {
        std::memset(block->GetMemoryPtr(), 0, block->GetDataSize());
    }
    return ErrInfo();
}

ErrInfo VelorumDriver::PutAudio(media::AudioBufferPtr)
{
    return ErrInfo();
}

ErrInfo VelorumDriver::PutAudio(const void*, const media::SampleCounter&)
{
    return ErrInfo();
}

void VelorumDriver::CollectStatistics(std::wostringstream& out)
{
    out << L" " << _logPrefix << L"links only";
}

std::shared_ptr<DriverStateValue> VelorumDriver::GetVelorumStatePtr() const
{
    return _impl ? _impl->GetVelorumStatePtr() : nullptr;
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
}

}  // namespace quillon
