// "service-setup" for 16 subscribers through the server link driver: from the server's send until all
// 16 services of the paired multi-subscriber driver have started (p50_us, p99_us over 200 rounds; the
// services are reset between rounds). Beside it, on the same client links in the same run, a bare
// request round trip: the server sends "get_metrics" and waits for the "metrics" answer (ref_p50_us,
// ref_p99_us). ratio_p99 is the setup's p99 over the round trip's.
#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "core/service_brain.h"
#include "engine/messages/service_setup_message.h"
#include "engine/multi_abonent_driver.h"
#include "engine/velorum_driver.h"
#include "engine_bench_brain.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Velorum::Core::ServiceType;
using GenInfo = quillon::GeneratorDriverInfo;
using Clock = std::chrono::steady_clock;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

// Used in three places that must agree: the channel count of the Gen format, the number of entries
// in the setup message, and the count that ends the timed wait.
constexpr unsigned kSubscribers = 16;
// With 200 samples the p99 is the second largest value, so a single outlier does not decide it.
constexpr size_t kRounds = 200;

// Counts the running services and wakes whoever waits for a count.
struct Running
{
    std::mutex mutex;
    std::condition_variable changed;
    unsigned count = 0;

    // The delta is +1 or -1; the sum is done in int so that the step down needs no unsigned
    // wraparound.
    void Add(int delta)
    {
        std::lock_guard lock(mutex);
        count = static_cast<unsigned>(static_cast<int>(count) + delta);
        changed.notify_all();
    }
    // Waits for exactly this count, not for at least it. Returns at once if the count already
    // matches, and false after 5 s without a match.
    bool Wait(unsigned wanted)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count == wanted; });
    }
};

// A service that does no audio work: it accepts its settings and reports its start and stop to
// Running, so the measured time is that of the path leading to Start.
class CountingService : public quillon::AbonentServiceT<GenInfo>
{
public:
    explicit CountingService(Running& running)
        : AbonentServiceT(ServiceType::Generator, nullptr), _running(running)
    {}
    ErrInfo Init(const GenInfo& info) override
    {
        _info = info;
        return ErrInfo();
    }
    ErrInfo Start() override
    {
        // The flag makes a repeated Start count once; without it one service started twice could
        // stand in for another that never started.
        if (!_started) {
            _started = true;
            _running.Add(1);
        }
        return ErrInfo();
    }
    ErrInfo Stop() override
    {
        // A Stop without a preceding Start must not lower the count. The count falls only here:
        // deleting a started service leaves it unchanged.
        if (_started) {
            _started = false;
            _running.Add(-1);
        }
        return ErrInfo();
    }
    bool IsStarted() const override { return _started; }
    void CollectStatistics(std::wostringstream&) override {}
    ErrInfo Process(media::AudioBufferPtr, media::AudioBufferPtr) override { return ErrInfo(); }
    ErrInfo Process(const float*, float*, const media::SampleCounter&) override { return ErrInfo(); }

private:
    Running& _running;
    bool _started = false;
};

class PairedDriver : public quillon::MultiAbonentServiceDriverT<GenInfo>
{
public:
    PairedDriver(Core::IServiceBrain& brain, Running& running)
        : MultiAbonentServiceDriverT(brain, nullptr), _running(running)
    {}
    // DeInit runs here, while this class's part of the object still exists. In the base destructor
    // virtual calls would no longer reach the overrides, and _running would be gone.
    ~PairedDriver() override { DeInit(); }
    // The new service is handed out as a raw pointer; this class keeps no record of it.
    Service* CreateAbonentService(const GenInfo&) override { return new CountingService(_running); }

private:
    Running& _running;
};

// Server A on 127.0.0.1: keeps its connection and wakes the bench on every "metrics".
class Server : public Network::IJsonTcpReceiver
{
public:
    Server()
    {
        Network::JsonTcpManagerInfo info;
        info.receiver = this;
        _manager = Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchServer"}, 0, *_reactor, nullptr);
        // The steps short-circuit, so one failure skips the rest and leaves ok false. Port 0 lets
        // the system choose a free port, which is why the real one is read back afterwards.
        ok = _manager->Init(info).IsOk() && _manager->Start().IsOk() &&
             _manager->StartListen(Network::SockAddr(L"127.0.0.1", 0), false).IsOk();
        port = _manager->GetListenAddr().GetPort();
    }
    ~Server()
    {
        // Stopping has to happen in the body: the callbacks use the mutex, the condition variable
        // and _connect, which are destroyed before _manager and _reactor. The manager stops first
        // because it was created on the reactor.
        _manager->Stop();
        _reactor->Stop();
    }
    bool Post(const Network::JsonMsg& msg)
    {
        // The pointer is copied under the lock and the send happens outside it, so callbacks that
        // need _mutex are not held up by a send. The copy keeps the connection alive meanwhile.
        // Without a connection the result is false.
        Connect connect;
        {
            std::lock_guard lock(_mutex);
            connect = _connect;
        }
        return connect && connect->Post(msg).IsOk();
    }
    bool WaitConnected()
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _connect != nullptr; });
    }
    // The count is the total since the server was built, not per round, so the caller passes a
    // growing number.
    bool WaitMetrics(size_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _metrics >= count; });
    }

    uint16_t port = 0;
    bool ok = false;

private:
    void OnAccept(const Connect& connect) override
    {
        std::lock_guard lock(_mutex);
        _connect = connect;
        _changed.notify_all();
    }
    void OnConnect(const Connect&) override {}
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        if (msg->GetName() == Network::JsonMsgMetrics::NameString) {
            std::lock_guard lock(_mutex);
            ++_metrics;
            _changed.notify_all();
        }
    }
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    // Declared before _manager, so it exists when the constructor creates the manager and is
    // destroyed after it.
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"BenchServer", true, 0, false)};
    std::shared_ptr<Network::IJsonTcpManager> _manager;
    std::mutex _mutex;
    std::condition_variable _changed;
    Connect _connect;
    size_t _metrics = 0;
};

// Takes a copy because it sorts. The index is size * percent / 100, capped at the last element:
// for 200 values, 50 gives index 100 and 99 gives index 198. The list must not be empty, since
// size() - 1 would wrap.
double Percentile(std::vector<double> times, size_t percent)
{
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * percent / 100)];
}

void BM_ServiceSetupRound(benchmark::State& state)
{
    for (auto _ : state) {
        // mkdtemp replaces the six X characters in place, so it needs a writable string that ends
        // in them.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon-server-link-bench-XXXXXX").string();
        const std::filesystem::path folder = mkdtemp(pattern.data());
        Server server;
        if (!server.ok) {
            state.SkipWithError("no listener");
            return;
        }
        Core::BaseBrainInfo info;
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        auto brain = std::make_unique<BenchBrain>(info);
        brain->Init();
        brain->Start();
        // The client side gets a reactor of its own. It is declared before the link, which keeps a
        // reference to it or uses it, and is stopped after the link is gone.
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"BenchClient", true, 0, false));
        Running running;
        std::unique_ptr<PairedDriver> paired;
        std::shared_ptr<quillon::VelorumDriver> link;
        // The drivers are built inside one synchronous call on the brain, and they are torn down
        // the same way at the end.
        brain->DoVoidFuncSync([&] {
            quillon::DriverConfig gen{quillon::DriverInfoVar(ServiceType::Generator)};
            gen.SetDriverId(L"Gen");
            gen.GetIf<GenInfo>()->Format =
                media::AudioFormat(media::AudioCodecType::PCM32Float, 16000, kSubscribers);
            brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(gen),
                                             nullptr);
            quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Velorum)};
            config.SetDriverId(L"Link");
            // Names the configuration stored just above, and so ties the link to the paired
            // driver. The reset event in the rounds uses the same id.
            config.NestedId = L"Gen";
            auto* settings = config.GetIf<quillon::VelorumDriverInfo>();
            settings->SelfIpAddr1 = L"127.0.0.1";
            settings->SelfIpAddr2.clear();
            settings->ServerIpAddrA1 = L"127.0.0.1";
            // Of the four server addresses only A1 stays filled, so the driver has a single
            // address to connect to.
            settings->ServerIpAddrA2.clear();
            settings->ServerTcpPortA = server.port;
            settings->ServerIpAddrB1.clear();
            settings->ServerIpAddrB2.clear();
            settings->ServerSecureTcpA = false;
            brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(config),
                                             nullptr);
            // The paired driver is started before the link exists, so it is ready before a setup
            // message can arrive.
            paired = std::make_unique<PairedDriver>(*brain, running);
            paired->Init(gen);
            paired->Start();
            link = std::make_shared<quillon::VelorumDriver>(*brain, *reactor);
            link->Init(config);
            link->Start();
        });
        // One untimed round trip shows that messages pass both ways before the clock is used. Its
        // answer is the first one counted, hence metrics starts at 1 below.
        if (!server.WaitConnected() || !server.Post(Network::JsonMsgGetMetrics()) || !server.WaitMetrics(1)) {
            state.SkipWithError("the driver did not connect");
        } else {
            Network::Quillon::JsonMsgMediaServiceSetup setup;
            setup.DeviceId = L"Link";
            for (unsigned i = 0; i < kSubscribers; ++i) {
                quillon::AbonentSetup entry(ServiceType::Generator);
                entry.ConsumerId = L"c";
                // The ids S0 to S15 differ, while the consumer id is the same for the whole set.
                entry.Settings.SetDriverId(L"S" + std::to_wstring(i));
                auto* gen = entry.Settings.GetIf<GenInfo>();
                gen->ConsumerId = L"c";
                gen->Active = true;
                setup.Abonents.push_back(entry);
            }
            std::vector<double> setups;
            std::vector<double> trips;
            size_t metrics = 1;
            for (size_t round = 0; round < kRounds; ++round) {
                brain->FireSyncEvent(std::make_shared<Sync::QuillonResetAbonentServicesEvent>(L"Gen"));
                // The clock starts after this wait, which keeps the reset out of the figure. In
                // round 0 the count is already 0.
                running.Wait(0);
                // A new id each round: the client drops a repeated one as a copy from the other link.
                setup.SetMsgId(static_cast<uint32_t>(1000 + 2 * round));
                auto start = Clock::now();
                server.Post(setup);
                if (!running.Wait(kSubscribers)) {
                    state.SkipWithError("the services did not start");
                    break;
                }
                setups.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                Network::JsonMsgGetMetrics request;
                // Setups take the even ids 1000 to 1398 and requests the odd ids 1001 to 1399, so
                // the two kinds never share one.
                request.SetMsgId(static_cast<uint32_t>(1001 + 2 * round));
                start = Clock::now();
                server.Post(request);
                // Round 0 waits for a total of 2, the warm-up answer being the first.
                if (!server.WaitMetrics(++metrics)) {
                    state.SkipWithError("no metrics answer");
                    break;
                }
                trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            // A round that breaks off early leaves too few setups and no figures. With 200 setups,
            // trips holds at least 199 values, so Percentile never gets an empty list here.
            if (setups.size() == kRounds) {
                state.counters["p50_us"] = Percentile(setups, 50);
                state.counters["p99_us"] = Percentile(setups, 99);
                state.counters["ref_p50_us"] = Percentile(trips, 50);
                state.counters["ref_p99_us"] = Percentile(trips, 99);
                state.counters["ratio_p99"] = Percentile(setups, 99) / Percentile(trips, 99);
            }
        }
        // The link goes before the driver it feeds, and both go while the brain and the reactor
        // they were built on are still running.
        brain->DoVoidFuncSync([&] {
            link.reset();
            paired.reset();
        });
        brain->Stop();
        brain.reset();
        reactor->Stop();
        // Removed last, once the brain that has it as its root path is gone.
        std::filesystem::remove_all(folder);
    }
}

// One iteration already holds the 200 rounds. The results are the counters; the time the library
// reports also includes building and tearing down both ends.
BENCHMARK(BM_ServiceSetupRound)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
