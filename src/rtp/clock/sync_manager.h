#pragma once

#include "common/component_info.h"
#include "common/err_info.h"

#include <cstdint>
#include <memory>

namespace Network {

class ISyncSource;

// Receives the ticks of a sync source.
class ISyncTarget
{
public:
    virtual ~ISyncTarget() = default;

    // position counts 1/syncFreq seconds of the source's time base; a negative position carries no time.
    virtual void OnSync(ISyncSource* source, long position, int syncFreq) = 0;
};

// A source of clock ticks that targets are added to.
class ISyncSource
{
public:
    virtual ~ISyncSource() = default;

    // Adding a target twice keeps it once.
    virtual void AddTarget(ISyncTarget* target) = 0;
    virtual ErrInfo DelTarget(ISyncTarget* target) = 0;
};

// A clock the owner supplies in place of the monotonic clock (ClockType 1). Both operations may be
// called from the clock thread and from an outside source's thread at once.
class ISyncClock
{
public:
    virtual ~ISyncClock() = default;

    virtual std::int64_t GetClock() = 0;       // current tick count
    virtual std::uint32_t GetClockFreq() = 0;  // ticks per second
};

struct SyncManagerInfo
{
    std::uint32_t SyncFreq = 0;   // positions per second of the time base
    std::uint32_t SyncStep = 0;   // positions per tick
    std::uint32_t ClockType = 0;  // 1: time is read from Clock; otherwise the monotonic clock
    std::shared_ptr<ISyncClock> Clock;
};

// The audio clock: ticks every SyncStep positions of a time base of SyncFreq positions per second and
// calls OnSync(this, position, SyncFreq) on every target, in order, for every tick that is due.
// Targets are called under the clock's lock: OnSync must not call back into the same manager.
// As a target of another source it measures that source's rate and follows it once the measurement
// holds ("Sync LOCK"), falling back to its own clock when it is lost ("Sync FAIL").
class ISyncManager : public ISyncSource, public ISyncTarget
{
public:
    enum SyncType : int
    {
        Internal = 0,  // a realtime thread of the manager's own produces the ticks
        External = 1,  // each ManualSyncTact produces the ticks that are due
    };

    virtual ErrInfo Init(const SyncManagerInfo& info) = 0;
    // Both values must be above 0. A new pair re-bases the clock; the positions run on.
    virtual ErrInfo SetSyncFreq(int syncFreq, int syncStep) = 0;
    virtual ErrInfo SetSyncType(SyncType type) = 0;
    virtual std::uint32_t GetSyncFreq() = 0;
    // Scales the clock reading; must be above 0.
    virtual ErrInfo SetSpeed(double speed) = 0;
    virtual double GetSpeed() = 0;
    virtual ErrInfo Start() = 0;
    virtual ErrInfo Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual void ManualSyncTact() = 0;
};

namespace RtpFactory {

// A stopped clock of sync type Internal, named after the component ("SyncManager" when the name is
// empty); statistics switches on the once-a-minute timing records. Destroying it stops it.
std::unique_ptr<ISyncManager> CreateSyncManager(const ComponentInfo& info, bool statistics);

}  // namespace RtpFactory

}  // namespace Network
