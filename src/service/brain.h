#pragma once

#include "common/err_info.h"
#include "config/app_config.h"
#include "config/driver_validation.h"
#include "core/service_brain.h"
#include "core/service_controllers.h"
#include "peer/device_version.h"

#include <atomic>
#include <memory>
#include <string>

namespace quillon {

// The brain of the service: the base brain with the socket reactor and the packet-pipe registry of the
// audio engine, and the service's order of start-up (settings, their validation, the driver
// configurations, the storage clean-up, the controllers) and of shut-down (the audio controller first,
// on the brain thread). Construction, Init, Start, Stop, Deinit and destruction run on one thread, the
// program's main thread.
class Brain : public Core::IServiceBrain
{
public:
    // Takes the controllers registered with the process table.
    explicit Brain(const Core::BaseBrainInfo& info);
    Brain(const Core::BaseBrainInfo& info, Core::BaseBrainSeams seams,
          Core::ServiceControllerFactories controllers);
    ~Brain() override;

    // The base brain's Init, then the settings, their validation, the drivers' validation, the storage
    // clean-up and the controllers; each step only after the ones before succeeded.
    ErrInfo Init() override;
    void Deinit() override;
    ErrInfo Start() override;
    // De-initialises the audio controller on the brain thread, then stops the base brain, whose stop event
    // makes every controller clean up on this thread.
    void Stop() override;

    // The settings check of this brain: nothing to check.
    virtual ErrInfo ValidateAppConfig();
    // The check an "AppConfig" dropped into the edit folder gets beyond being one this brain's start reads
    // (under the key "AppConfig", with an "Id"): OK, or why it is refused. This brain's: none. Called on
    // the filer's thread; reaches the storage only through the proxy.
    virtual ErrInfo CheckEditedAppConfig(const AppConfig& edited) const;
    // Gives every stored driver its debug parameters when they are missing and stores the repairs of
    // their kind's check; a problem is logged and never fails Init.
    virtual ErrInfo ValidateDriverConfigs();
    // Deletes every stored driver state and keeps the states written later in memory only.
    virtual ErrInfo CleanupKeyStorage();

    std::wstring GetAppId() const override;
    const std::shared_ptr<Network::INetManager>& GetNetManager() const override { return _netManager; }
    const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const override
    {
        return _pipeManager;
    }
    const std::wstring& GetUserAtComputerName() const override { return _userAtComputerName; }
    const std::wstring& GetComputerName() const { return _computerName; }
    const std::wstring& GetUserName() const { return _userName; }

    // Sets BuildVersion and BuildDate from the program's release text; true when either changed.
    static bool ReadVersionInfo(Velorum::Core::DeviceVersion& version);
    // The same from a given release text: name, version, build date ("Mmm dd yyyy", a day below 10
    // padded with a blank), build time and platform, separated by blanks.
    static bool ReadVersionInfo(const std::wstring& release, Velorum::Core::DeviceVersion& version);
    // The check of the configuration's kind (ValidateDriverConfig).
    static DriverConfigValidationInfo ValidateDriver(const DriverConfigValue::ConstPtr& config);

protected:
    // Makes sure a settings value with an "Id" and this build's version is stored.
    virtual ErrInfo _setAppConfig();
    // The settings step with the operation name of its stores; a new value is stored at once or, with
    // storeNewAtOnce false, together with the version update.
    ErrInfo _SetAppConfig(const wchar_t* operation, bool storeNewAtOnce);
    // A level-1 record with the brain's prefix.
    void _Log(const std::wstring& text) const;
    Core::IAudioEngineController* _FindAudioController() const;
    // Stored driver configurations the start-up read left out (JSON their reader refuses): they exist
    // on disk, so no default drivers are made in their place.
    size_t _UnreadDriverConfigs() const { return _unreadDriverConfigs.load(); }

private:
    void _CreateControllers();

    const std::wstring _logPrefix = L"QuillonBrain: ";
    std::shared_ptr<Network::INetManager> _netManager;
    std::shared_ptr<Network::PacketPipeManager> _pipeManager;
    std::wstring _computerName;
    std::wstring _userName;
    std::wstring _userAtComputerName;
    Core::ServiceControllerFactories _controllerFactories;
    std::atomic<size_t> _unreadDriverConfigs = 0;  // counted during Init, read by the edit check too
};

}  // namespace quillon
