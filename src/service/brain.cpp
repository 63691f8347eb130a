#include "service/brain.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/module_name.h"
#include "common/json/json_value.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_id.h"
#include "config/driver_state.h"
#include "config/driver_validation.h"
#include "core/event.h"
#include "net/net_manager.h"
#include "net/packet_pipe.h"
#include "runtime/build_constants.h"
#include "service/factory.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"

#include <sstream>
#include <utility>
#include <vector>

namespace quillon {

namespace {

void LogRecord(std::wstring text, int level)
{
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(text), level);
    }
}

void LogPlain(std::wstring text)
{
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(text));
    }
}

const wchar_t* ControllerName(ControllerId id)
{
    switch (id) {
    case ControllerId::Audio:
        return L"audio";
    case ControllerId::Rest:
        return L"REST";
    case ControllerId::Http:
        return L"HTTP";
    }
    return L"unknown";
}

// A file of the storage-edit folder passes the checks a REST write of the same record passes, and is
// stored as the kind's check repairs it, as the engine starts it. The filer's thread runs it: it may set
// codecs up, and looks no name up, which would hold every change waiting for the files.
ErrInfo CheckEditedValue(const std::wstring& key, std::shared_ptr<const Storage::ValueBase>& value,
                         const std::shared_ptr<const Storage::ValueBase>& current)
{
    ErrInfo result("CheckEditedValue", __FILE__, __LINE__);
    if (const auto settings = std::dynamic_pointer_cast<const AppConfigValue>(value)) {
        // The start reads the settings from this key only, and makes a new record in place of one
        // without an "Id": either would drop the edit without a word.
        if (key != AppConfigTypeId) {
            return result.StrError(L"AppConfig is stored under the key \"AppConfig\" only");
        }
        if (settings->Id.empty()) {
            return result.StrError(L"AppConfig \"Id\" is empty: the next start would make a new record");
        }
        return result;
    }
    const auto config = DriverConfigValue::Cast(value);
    if (!config) {
        return result;
    }
    if (config->DriverId.empty()) {
        return result.StrError(L"Driver id is empty");
    }
    if (config->DriverId != key) {
        return result.StrError(L"DriverId '" + PrintableDriverId(config->DriverId) +
                               L"' differs from its key");
    }
    if (!IsPathSafeDriverId(config->DriverId)) {
        return result.StrError(L"Invalid driver id");
    }
    if (config->GetServiceType() == Velorum::Core::ServiceType::Undefined) {
        return result.StrError(L"\"None\" driver type is not defined");
    }
    if (current && current->GetTypeId() != DriverConfigTypeId) {
        return result.StrError(L"Driver id is used by another record");
    }
    DriverCheckOptions options;
    options.setUpCodecs = true;
    StartableDriverConfig checked = CheckAndRepairDriver(*config, IsRunnableDriverKind, options);
    if (!checked.result.IsOk()) {
        checked.result.Silent();
        return result.StrError(checked.result.GetErrorStr());
    }
    if (checked.repaired) {
        if (auto repaired = DriverConfigValue::CreateNewValue(*checked.repaired)) {
            value = std::move(repaired);
        }
    }
    return result;
}

// Why a stored driver configuration whose JSON its reader refuses is left out at start, naming the
// member; other records keep the refusal of an unreadable file.
std::wstring UnreadStoredDriver(const std::wstring& typeId, const std::wstring& key, const JSON::Value* value)
{
    if (typeId != DriverConfigTypeId) {
        return {};
    }
    std::wstring why = value == nullptr ? L"\"value\" is missing" : L"its record can not be read";
    if (value != nullptr && !IsPathSafeDriverId(key)) {
        why = L"invalid driver id";
    }
    // What makes the reader refuse it; else the first member it would not take as written.
    for (const DriverJsonCheck check : {DriverJsonCheck::Readable, DriverJsonCheck::Whole}) {
        if (value == nullptr) {
            break;
        }
        ErrInfo checked = CheckDriverInfoJson(*value, check);
        checked.Silent();
        if (!checked.IsOk()) {
            why = checked.GetErrorStr();
            break;
        }
    }
    return L"Driver [" + PrintableDriverId(key) + L"] is not started: " + why;
}

}  // namespace

Brain::Brain(const Core::BaseBrainInfo& info)
    : Brain(info, Core::BaseBrainSeams{}, Core::GetServiceControllerFactories())
{}

Brain::Brain(const Core::BaseBrainInfo& info, Core::BaseBrainSeams seams,
             Core::ServiceControllerFactories controllers)
    : Core::IServiceBrain(info, std::move(seams)), _controllerFactories(std::move(controllers))
{
    _netManager.reset(Network::NetFactory::CreateNetManager(L"Quillon::NetManager", true, 0, false));
    _pipeManager = std::make_shared<Network::PacketPipeManager>();
    _computerName = os::GetMyComputerName();
    _userName = os::GetMyUserName();
    _userAtComputerName = os::GetMyUserAtComputerName();
    _Log(L"Create");
}

Brain::~Brain()
{
    _Log(L"Destroy");
    // Controllers left by a brain that was not de-initialised go now, while the parts they were given
    // still exist; after a Deinit this changes nothing.
    Core::BaseBrain::Deinit();
    _userAtComputerName.clear();
    _userName.clear();
    _computerName.clear();
    _pipeManager.reset();
    _netManager.reset();
}

void Brain::_Log(const std::wstring& text) const
{
    LogRecord(_logPrefix + text, 1);
}

ErrInfo Brain::Init()
{
    _Log(L"Init begin");
    // Before the storage is read: the edit folder is applied from then on.
    _filer->SetEditCheck([this](const std::wstring& key, std::shared_ptr<const Storage::ValueBase>& value,
                                const std::shared_ptr<const Storage::ValueBase>& current) {
        ErrInfo result = CheckEditedValue(key, value, current);
        const auto settings = std::dynamic_pointer_cast<const AppConfigValue>(value);
        if (settings && result.IsOk()) {
            // Taken as it is, an edit the next start refuses would keep the service from coming back.
            result = CheckEditedAppConfig(*settings);
        }
        return result;
    });
    _unreadDriverConfigs = 0;
    _filer->SetReadRefusalCheck(
        [this](const std::wstring& typeId, const std::wstring& key, const JSON::Value* value) {
            std::wstring why = UnreadStoredDriver(typeId, key, value);
            _unreadDriverConfigs += why.empty() ? 0 : 1;
            return why;
        });
    ErrInfo result = Core::BaseBrain::Init();
    if (!result.IsOk()) {
        return result;
    }
    // Before Start this runs here, holding the brain lock, so that the filer's edit pass and the proxy
    // wait for it.
    DoVoidFuncSync([&] {
        using Step = ErrInfo (Brain::*)();
        for (Step step : {&Brain::_setAppConfig, &Brain::ValidateAppConfig, &Brain::ValidateDriverConfigs,
                          &Brain::CleanupKeyStorage}) {
            result = (this->*step)();
            if (!result.IsOk()) {
                return;
            }
        }
        _CreateControllers();
    });
    if (!result.IsOk()) {
        return result;
    }
    AddEventHandler(Sync::kNewMinuteEventId, [this](const Sync::Event&) {
        if (Core::IAudioEngineController* audio = _FindAudioController()) {
            std::wostringstream statistics;
            audio->CollectStatistics(statistics);
            LogPlain(statistics.str());
        }
    });
    _Log(L"Init OK");
    return result;
}

void Brain::_CreateControllers()
{
    const auto create = [this](ControllerId id) {
        const auto found = _controllerFactories.find(id);
        if (found == _controllerFactories.end() || !found->second) {
            _Log(std::wstring(L"No ") + ControllerName(id) + L" controller in this program");
            return;
        }
        if (auto controller = found->second(*this)) {
            RegisterController(std::move(controller));
        }
    };
    create(ControllerId::Audio);
    // Read once: a change of the switches takes effect at the next start.
    const auto config = GetValueT<AppConfigValue>();
    if (config && config->RestServer.Enabled) {
        create(ControllerId::Rest);
    }
    if (config && config->HttpServer.Enabled) {
        create(ControllerId::Http);
    }
}

Core::IAudioEngineController* Brain::_FindAudioController() const
{
    for (const auto& [id, controller] : _GetControllers()) {
        if (auto* audio = dynamic_cast<Core::IAudioEngineController*>(controller.get())) {
            return audio;
        }
    }
    return nullptr;
}

ErrInfo Brain::Start()
{
    _Log(L"Start");
    return Core::BaseBrain::Start();
}

void Brain::Stop()
{
    _Log(L"Stop");
    // The audio engine goes quiet before any controller cleans up.
    DoVoidFuncSync([this] {
        if (Core::IAudioEngineController* audio = _FindAudioController()) {
            audio->Deinit();
        }
    });
    Core::BaseBrain::Stop();
}

void Brain::Deinit()
{
    _Log(L"Deinit");
    Core::BaseBrain::Deinit();
}

std::wstring Brain::GetAppId() const
{
    // The proxy serves every thread, and this one before Start too.
    const auto config = GetValueProxyT<AppConfigValue>();
    return config ? config->Id : std::wstring();
}

bool Brain::ReadVersionInfo(Velorum::Core::DeviceVersion& version)
{
    return ReadVersionInfo(build::wversion_string(), version);
}

bool Brain::ReadVersionInfo(const std::wstring& release, Velorum::Core::DeviceVersion& version)
{
    constexpr auto npos = std::wstring::npos;
    const size_t first = release.find(L' ');
    const size_t second = first == npos ? npos : release.find(L' ', first + 1);
    // The date runs from the second blank to the fourth blank after it; a double blank counts twice.
    size_t end = second;
    for (int i = 0; i < 4 && end != npos; ++i) {
        end = release.find(L' ', end + 1);
    }
    std::wstring buildVersion;
    std::wstring buildDate;
    if (first != npos) {
        buildVersion = release.substr(first + 1, second == npos ? npos : second - first - 1);
    }
    if (second != npos) {
        buildDate = release.substr(second + 1, end == npos ? npos : end - second - 1);
    }
    bool changed = false;
    if (version.BuildVersion != buildVersion) {
        version.BuildVersion = buildVersion;
        changed = true;
    }
    if (version.BuildDate != buildDate) {
        version.BuildDate = buildDate;
        changed = true;
    }
    return changed;
}

DriverConfigValidationInfo Brain::ValidateDriver(const DriverConfigValue::ConstPtr& config)
{
    return ValidateDriverConfig(config);
}

ErrInfo Brain::_setAppConfig()
{
    return _SetAppConfig(L"CreateQuillonAppConfig", false);
}

ErrInfo Brain::_SetAppConfig(const wchar_t* operation, bool storeNewAtOnce)
{
    ErrInfo result("_setAppConfig", __FILE__, __LINE__);
    Velorum::Core::DeviceVersion build;
    ReadVersionInfo(build);

    const auto& storage = GetKeyStorage();
    const auto stored = storage->GetValue<AppConfigValue>(AppConfigTypeId);
    AppConfigValue::Ptr config;
    bool created = false;
    if (stored && !stored->Id.empty()) {
        config = stored->Clone();
    } else {
        config = AppConfigValue::CreateNewValue(AppConfig());
        if (config) {
            config->InitForNew();
            config->DeviceVersion.BuildVersion = build.BuildVersion;
            config->DeviceVersion.BuildDate = build.BuildDate;
            created = true;
            if (storeNewAtOnce) {
                storage->SetAnyTypeValue(AppConfigTypeId, config,
                                         Storage::OperationInfo::CreateSystem(operation));
            }
        }
    }
    if (!config || config->Id.empty()) {
        return result.StrError(L"Invalid config");
    }
    const Velorum::Core::DeviceVersion& version = config->DeviceVersion;
    if (version.BuildVersion.empty() || version.BuildVersion != build.BuildVersion ||
        version.BuildDate != build.BuildDate || (created && !storeNewAtOnce)) {
        if (created && storeNewAtOnce) {
            config = config->Clone();  // the stored value is not changed in place
        }
        config->DeviceVersion.BuildVersion = build.BuildVersion;
        config->DeviceVersion.BuildDate = build.BuildDate;
        SetValueT<AppConfigValue>(config, Storage::OperationInfo::CreateSystem(operation));
    }
    return result;
}

ErrInfo Brain::ValidateAppConfig()
{
    return ErrInfo("ValidateAppConfig", __FILE__, __LINE__);
}

ErrInfo Brain::CheckEditedAppConfig(const AppConfig&) const
{
    return ErrInfo("CheckEditedAppConfig", __FILE__, __LINE__);
}

ErrInfo Brain::ValidateDriverConfigs()
{
    ErrInfo result("ValidateDriverConfigs", __FILE__, __LINE__);
    const auto& storage = GetKeyStorage();
    std::vector<Storage::SetValuesArgItem> batch;
    // Taken first: the walk stores values, which must not change what it walks.
    const auto configs = storage->GetValues<DriverConfigValue>();
    for (const auto& [key, config] : configs) {
        const std::wstring& id = config->DriverId;
        if (!IsPathSafeDriverId(id)) {
            LogRecord(_logPrefix + L"Driver id '" + PrintableDriverId(id) +
                          L"' can not name a folder; the driver gets no debug parameters",
                      0);
        } else {
            const std::wstring debugKey = DriverDebugParams::GetStorageKey(id);
            if (!storage->GetValue<DriverDebugParamsValue>(debugKey)) {
                if (auto params = Factory::CreateDriverDebugParams(id)) {
                    storage->SetAnyTypeValue(debugKey, params, nullptr);
                    batch.push_back({debugKey, params});
                }
            }
        }
        if (ErrInfo startable = CheckDriverStartable(*config); !startable.IsOk()) {
            // Kept as stored, so that it can be corrected, and never started: the engine logs it, with its
            // id, when it refuses to start it. The drivers after it are checked and repaired as usual.
            startable.Silent();
            continue;
        }
        DriverConfigValidationInfo outcome = ValidateDriver(config);
        if (outcome.result.IsOk()) {
            continue;
        }
        std::vector<std::wstring> texts;
        outcome.result.GetErrorsStrList(texts);
        for (std::wstring& text : texts) {
            LogRecord(std::move(text), 0);
        }
        outcome.result.Silent();
        if (outcome.repaired) {
            batch.push_back({outcome.repaired->DriverId, outcome.repaired});
        }
    }
    if (!batch.empty()) {
        storage->SetValues(std::move(batch), nullptr);
    }
    return result;
}

ErrInfo Brain::CleanupKeyStorage()
{
    ErrInfo result("CleanupKeyStorage", __FILE__, __LINE__);
    const auto& storage = GetKeyStorage();
    std::vector<Storage::SetValuesArgItem> states;
    storage->GetValuesByTypeId(states, DriverStateTypeId);
    for (Storage::SetValuesArgItem& item : states) {
        item.value.reset();
    }
    if (!states.empty()) {
        storage->SetValues(std::move(states), Storage::OperationInfo::CreateSystem(L"CleanupStorage"));
    }
    // Driver states live for one run: the ones written from now on never reach the files.
    if (_filer && _filerHandle >= 0) {
        _filer->SetItemsMemoryOnlyByType(_filerHandle, DriverStateTypeId);
    }
    return result;
}

}  // namespace quillon
