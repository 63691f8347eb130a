/*
 * Drives a multi-subscriber driver against a test brain and its storage, with services that count
 * what is done to them. MultiRig stores a generator configuration under "Gen", and Make builds a
 * driver on it. The driver's CreateAbonentService override hands out TestService objects, which
 * report to the rig's shared ServiceLedger from whatever thread calls them. Tests change
 * subscribers with the two events or by editing the stored state, then compare the ledger, the
 * marks in pulled blocks and the count of state writes.
 */
#pragma once

#include "config/abonent_service_events.h"
#include "engine/multi_abonent_driver.h"
#include "engine_test_support.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

using GenInfo = quillon::GeneratorDriverInfo;

// What every test service reports, shared with the test.
struct ServiceLedger
{
    std::atomic<int> made{0};
    std::atomic<int> released{0};
    std::atomic<int> inits{0};
    // Starts and stops count changes of state, not calls: a second Start of a running service
    // leaves the count as it was.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> processed{0};
    // Process ran on a service that was not started, or overlapped its Stop, Init or release.
    std::atomic<int> violations{0};
    // Run by every Stop when set, to hold the thread that stops a service.
    std::function<void()> onStop;
};

// A subscriber service that writes its plane index + 1 (times its generation) into pulled blocks and
// sums what it gets from pushed ones. Its settings copy is plain memory on purpose: a change made
// while the cycle processes it shows under ThreadSanitizer.
class TestService : public quillon::AbonentServiceT<GenInfo>
{
public:
    TestService(ServiceLedger& ledger, unsigned index)
        : AbonentServiceT(Velorum::Core::ServiceType::Generator, nullptr), _ledger(ledger), _index(index)
    {
        ++_ledger.made;
    }
    ~TestService() override
    {
        // Catches a release on one thread while another is still inside Process.
        if (_busy.load()) {
            ++_ledger.violations;
        }
        ++_ledger.released;
    }

    ErrInfo Init(const GenInfo& info) override
    {
        _Enter();
        _info = info;
        // Each Init begins a new generation, so blocks show which settings made them: index 2
        // marks 3 after its first Init and 6 after the second.
        ++_generation;
        ++_ledger.inits;
        return ErrInfo();
    }
    ErrInfo Start() override
    {
        _Enter();
        if (!_started.exchange(true)) {
            ++_ledger.starts;
        }
        return ErrInfo();
    }
    ErrInfo Stop() override
    {
        _Enter();
        // Runs while the service still reports itself started, and also for a Stop of a service
        // that was not running. As a plain function object it has to be set while no other thread
        // can be in Stop.
        if (_ledger.onStop) {
            _ledger.onStop();
        }
        if (_started.exchange(false)) {
            ++_ledger.stops;
        }
        return ErrInfo();
    }
    bool IsStarted() const override { return _started.load(); }
    void CollectStatistics(std::wostringstream& out) override { out << L"svc" << _index << L";"; }
    ErrInfo Process(media::AudioBufferPtr, media::AudioBufferPtr) override { return ErrInfo(); }
    ErrInfo Process(const float* in, float* out, const media::SampleCounter& count) override
    {
        // Raised before the started check, so a lifecycle call or release that begins from here
        // until the flag falls is counted by _Enter or the destructor.
        _busy.store(true);
        if (!_started.load()) {
            ++_ledger.violations;
        }
        // Marks of different services can coincide: index 0 in generation 2 and index 1 in
        // generation 1 both give 2.
        const float mark = static_cast<float>((_index + 1) * _generation);
        for (media::SampleCounter i = 0; i < count; ++i) {
            if (in) {
                lastIn = in[i];
                sum += in[i];
            }
            if (out) {
                out[i] = mark;
            }
        }
        ++_ledger.processed;
        _busy.store(false);
        return ErrInfo();
    }

    // Plain members: read them while no Process can be running on another thread.
    float lastIn = 0.0f;
    double sum = 0.0;

private:
    void _Enter()
    {
        if (_busy.load()) {
            ++_ledger.violations;
        }
    }

    ServiceLedger& _ledger;
    unsigned _index;
    unsigned _generation = 0;
    std::atomic<bool> _started{false};
    std::atomic<bool> _busy{false};
};

class TestMultiDriver : public quillon::MultiAbonentServiceDriverT<GenInfo>
{
public:
    TestMultiDriver(Core::IServiceBrain& brain, ServiceLedger& ledger)
        : MultiAbonentServiceDriverT(brain, nullptr), _ledger(ledger)
    {}
    ~TestMultiDriver() override
    {
        // Torn down here, while the object is still a TestMultiDriver; in the base destructor
        // virtual calls would no longer reach the overrides of this class.
        Stop();
        DeInit();
    }

    Service* CreateAbonentService(const GenInfo& info) override
    {
        unsigned index = 0;
        // The index follows the last '#': "Gen#1#12" gives 12. An id without '#', or without
        // digits after it, gives 0.
        const auto hash = info.DriverId.rfind(L'#');
        if (hash != std::wstring::npos) {
            index = static_cast<unsigned>(std::wcstoul(info.DriverId.c_str() + hash + 1, nullptr, 10));
        }
        return new TestService(_ledger, index);
    }

    // Null when the service is of another type. The returned pointer keeps the service alive, so
    // its release is not counted while a test holds it.
    std::shared_ptr<TestService> Svc(size_t index) const
    {
        return std::dynamic_pointer_cast<TestService>(GetService(index));
    }

private:
    ServiceLedger& _ledger;
};

// A brain over a temporary storage holding one generator configuration "Gen".
struct MultiRig
{
    explicit MultiRig(unsigned channels = 4, media::AudioCodecType codec = media::AudioCodecType::PCM32Float)
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        config = quillon::DriverConfig(quillon::DriverInfoVar(ServiceType::Generator));
        config.SetDriverId(L"Gen");
        auto* gen = config.GetIf<GenInfo>();
        gen->Format = media::AudioFormat(codec, 48000, channels);
        gen->AudioFrameLength = 1;
        brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(config), nullptr);
        subscription = brain->GetKeyStorage()->SubscribeValueChangedByType(
            quillon::DriverStateTypeId, [this](const std::vector<Storage::NotifyStruct>& items) {
                for (const auto& item : items) {
                    if (item.key == L"State#Gen") {
                        ++stateWrites;
                    }
                }
            });
    }
    ~MultiRig()
    {
        // The driver refers to the brain, so it goes before the brain stops.
        driver.reset();
        brain->Stop();
    }

    TestMultiDriver& Make()
    {
        // On a second call the new driver is built before the old one is destroyed, so both exist
        // for a moment.
        driver = std::make_unique<TestMultiDriver>(*brain, ledger);
        EXPECT_TRUE(driver->Init(config).IsOk());
        return *driver;
    }

    quillon::DriverStateValue::ConstPtr State() const
    {
        return quillon::DriverStateValue::Cast(brain->GetKeyStorage()->GetAnyTypeValue(L"State#Gen"));
    }
    const quillon::DriverSpecificStateT<GenInfo>& List() const
    {
        static const quillon::DriverSpecificStateT<GenInfo> none;
        auto state = State();
        if (!state) {
            return none;
        }
        const auto* list = std::get_if<quillon::DriverSpecificStateT<GenInfo>>(&state->Specific);
        return list ? *list : none;
    }
    // Stores the state with entry i changed by edit.
    void Edit(size_t i, const std::function<void(quillon::AbonentDataT<GenInfo>&)>& edit)
    {
        // The stored state is constant, so a clone is edited and stored as a new value. A state
        // must already exist, and at() throws for an index past the list.
        auto state = State()->Clone();
        auto& list = std::get<quillon::DriverSpecificStateT<GenInfo>>(state->Specific);
        edit(list.Abonents.at(i));
        brain->GetKeyStorage()->SetAnyTypeValue(L"State#Gen", state, nullptr);
    }

    static quillon::AbonentSetup Setup(const std::wstring& consumer, const std::wstring& id, bool active)
    {
        quillon::AbonentSetup setup(ServiceType::Generator);
        setup.ConsumerId = consumer;
        setup.Settings.SetDriverId(id);
        auto* gen = setup.Settings.GetIf<GenInfo>();
        // The consumer id stands both in the setup and in its settings; here the two agree.
        gen->ConsumerId = consumer;
        gen->Active = active;
        return setup;
    }
    void Event9(const std::wstring& driverId, std::vector<quillon::AbonentSetup> setups)
    {
        brain->FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(driverId, std::move(setups)));
    }
    void Event10(const std::wstring& driverId)
    {
        brain->FireSyncEvent(std::make_shared<Sync::QuillonResetAbonentServicesEvent>(driverId));
    }

    // Members are destroyed in reverse order, which matters here: the folder outlives the brain
    // that stores in it, and the ledger outlives the driver whose services count into it.
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    quillon::DriverConfig config;
    uint64_t subscription = 0;
    int stateWrites = 0;
    ServiceLedger ledger;
    std::unique_ptr<TestMultiDriver> driver;
};

// A buffer of the layout at 48 kHz, for blocks handed to the drivers.
inline media::AudioBufferPtr Block(media::AudioCodecType codec, unsigned channels,
                                   media::SampleCounter frames)
{
    return media::AudioBuffer::Allocate(media::AudioFormat(codec, 48000, channels), frames);
}

}  // namespace engine_test
