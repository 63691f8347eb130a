// src/web/rest_service.h
#pragma once

#include "common/err_info.h"
#include "common/value_or_err_info.h"
#include "config/abonent_setup.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "net/host_lookup.h"
#include "storage/operation_info.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Core {
class BaseBrain;
}

namespace quillon {

struct UnansweredChanges;

// The operations behind the REST routes, on the brain's key storage. Called from the REST server's
// pool threads, several at once: each read, list and check-and-change is one step on the brain thread
// while the caller waits, so a check and its change never interleave with other brain work, and no
// pool thread ever touches the storage. A change is answered only once its files are on disk; the
// caller waits for that, not the brain. Failures are generic ErrInfo errors whose code is the HTTP status
// to answer; 503 when the brain is not running or did not take the step in time, 507 when the disk is
// full. A change answered 507, 500 or 503 for its files was not carried out: it is undone before the
// answer.
class RestService
{
public:
    // How long a change waits for its files before the reply gives up on them (503).
    static constexpr std::chrono::milliseconds kStoreTimeout{10000};

    explicit RestService(Core::BaseBrain& brain, std::chrono::milliseconds storeTimeout = kStoreTimeout);
    ~RestService();
    RestService(const RestService&) = delete;
    RestService& operator=(const RestService&) = delete;

    // The stored AppConfig's build version; empty when no AppConfig is stored.
    cmn::ValueOrErrInfoBase<std::wstring> getVersion() const;
    cmn::ValueOrErrInfoBase<std::vector<DriverConfig>> getDrivers();
    // Every driver configuration as one JSON array in UTF-8, the bytes of serialising getDrivers(). Made
    // once and shared until the storage reports a change of a driver configuration, so a list that
    // did not change costs neither a brain step nor a serialisation.
    cmn::ValueOrErrInfoBase<std::shared_ptr<const std::string>> getDriversJson();
    cmn::ValueOrErrInfoBase<std::vector<DriverState>> getDriverStates();
    cmn::ValueOrErrInfoBase<DriverConfig> getDriver(const std::wstring& id);
    cmn::ValueOrErrInfoBase<DriverState> getDriverState(const std::wstring& id);
    cmn::ValueOrErrInfoBase<DriverConfig> createDriver(const DriverConfig& config);
    ErrInfo changeDriver(const DriverConfig& config);
    // Removes the configuration and the state of the driver in one notification batch.
    ErrInfo deleteDriver(const std::wstring& id);
    // Queues event 9 for the drivers; returns before it is applied.
    ErrInfo changeAbonentServicesSetup(const std::wstring& id, std::vector<AbonentSetup>& setups);

private:
    // Runs step on the brain thread; the refusal as a 503 error in result.
    void _Step(const std::function<void()>& step, ErrInfo& result) const;
    // The configuration as it is to be stored, the kind's repairs made and the listen names looked up
    // into hosts; null with the refusal in result.
    DriverConfigValue::Ptr _StorableDriverValue(const DriverConfig& config, Network::HostLookupTable& hosts,
                                                ErrInfo& result);
    // False, with 507 in result, when the storage was full at its last write and still is.
    bool _HasSpace(ErrInfo& result) const;
    // Waits until the files hold the changes made before the sync point; the failure as the status to
    // answer in result. Changes the disk refused (507, 500) or did not take in time (503) are undone first;
    // those of a stopping service stay.
    template <typename Outcome> void _AwaitStored(const Outcome& outcome, ErrInfo& result) const;

    struct DriverListCache;

    Core::BaseBrain& _brain;
    const std::chrono::milliseconds _storeTimeout;
    const std::shared_ptr<DriverListCache> _driverList;
    const std::shared_ptr<UnansweredChanges> _unanswered;
    // The names other drivers listen on, as the conflict checks last found them.
    const std::shared_ptr<Network::HostLookupCache> _listenHosts;
};

// The text of the 503 that a stopping service answers.
inline constexpr wchar_t kServiceStoppingText[] = L"Service is stopping";
// The text of the 503 of a change the disk did not take in time, undone before the answer.
inline constexpr wchar_t kNotStoredInTimeText[] =
    L"The change was not written to disk in time and was undone";

std::shared_ptr<Storage::OperationInfo> createOperationInfo(const std::wstring& operationName,
                                                            const std::wstring& description);

}  // namespace quillon
