#pragma once

#include "common/temp_folder.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "engine/messages/abonent_service_events.h"
#include "engine/velorum_driver.h"
#include "engine_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/openssl_session.h"
#include "peer/peer_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace link_test {

using namespace std::chrono_literals;
namespace Peer = Network::Velorum::Core;
using Velorum::Core::ClientConnectionState;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

// Makes the process's TLS contexts use the folder.
inline bool InstallTls(const std::string& folder, bool verify)
{
    Network::TlsSettings settings;
    settings.certFolder = std::wstring(folder.begin(), folder.end());
    settings.verifyPeer = verify;
    Network::OpenSSLSessionImpl::SetTlsSettings(settings);
    ErrInfo made = Network::OpenSSLSessionImpl::ReinitializeSSL(nullptr);
    const bool good = made.IsOk();
    made.Silent();
    return good;
}

// A CA, a server certificate of it for 127.0.0.1 to 127.0.0.3 ("good"), and the same server
// certificate beside the CA file of another CA ("foreign"), made with the openssl command.
class LinkCertificates
{
public:
    LinkCertificates()
    {
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd '" + _folder.Path() + "' && mkdir good foreign && openssl req -x509" + key +
            " -keyout ca.key -out good/ca.pem -days 2 -subj /CN=LinkCA && openssl req -x509" + key +
            " -keyout other.key -out foreign/ca.pem -days 2 -subj /CN=OtherCA && openssl req" + key +
            " -keyout good/server.key -out server.csr -subj /CN=server && printf "
            "'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3\\n' > server.ext && openssl x509 -req "
            "-in "
            "server.csr -CA good/ca.pem -CAkey ca.key -CAcreateserial -days 2 -out good/server.pem -extfile "
            "server.ext && cp good/server.pem good/server.key foreign/";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string Good() const { return _folder.Path() + "/good"; }
    std::string Foreign() const { return _folder.Path() + "/foreign"; }

    bool ok = false;

private:
    TempFolder _folder;
};

// Builds what the driver sends: "login", "connections_state" ("metrics" is built in).
class ServerSideFactory : public Network::IJsonMsgFactory
{
public:
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        if (name == Peer::JsonMsgConnectState::NameString) {
            return std::make_unique<Peer::JsonMsgConnectState>();
        }
        return Peer::_velorumCoreJsonMsgFactory.CreateJsonMsg(name);
    }
};

// One server of the pair: a framed JSON listener on each of its addresses, all on one port, on a reactor
// of its own, keeping every message that arrives.
class FakeServer : public Network::IJsonTcpReceiver
{
public:
    FakeServer(std::vector<std::wstring> hosts, bool tls) : _hosts(std::move(hosts))
    {
        ok = true;
        for (size_t i = 0; i < _hosts.size() && ok; ++i) {
            Network::JsonTcpManagerInfo info;
            info.receiver = this;
            info.msgFactory = &_factory;
            auto manager =
                Network::JsonTcpFactory::CreateJsonTcpManager({L"FakeServer"}, i, *_reactor, nullptr);
            ok = manager->Init(info).IsOk() && manager->Start().IsOk() &&
                 manager->StartListen(Network::SockAddr(_hosts[i].c_str(), port), tls).IsOk();
            if (ok && i == 0) {
                port = manager->GetListenAddr().GetPort();
            }
            _managers.push_back(std::move(manager));
        }
    }
    ~FakeServer()
    {
        for (auto& manager : _managers) {
            manager->Stop();
        }
        _reactor->Stop();
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Sends on the latest accepted connection.
    bool Post(const Network::JsonMsg& msg)
    {
        Connect connect;
        {
            std::lock_guard lock(_mutex);
            connect = _accepted.empty() ? nullptr : _accepted.back();
        }
        return connect && connect->Post(msg).IsOk();
    }
    // Every message of that name so far.
    template <typename M> std::vector<std::shared_ptr<M>> All(std::wstring_view name)
    {
        std::lock_guard lock(_mutex);
        std::vector<std::shared_ptr<M>> out;
        for (const auto& msg : _received) {
            if (msg->GetName() == name) {
                if (auto typed = std::dynamic_pointer_cast<M>(msg)) {
                    out.push_back(typed);
                }
            }
        }
        return out;
    }
    size_t Count(std::wstring_view name)
    {
        std::lock_guard lock(_mutex);
        size_t count = 0;
        for (const auto& msg : _received) {
            count += msg->GetName() == name ? 1 : 0;
        }
        return count;
    }
    bool WaitCount(std::wstring_view name, size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const auto& msg : _received) {
                seen += msg->GetName() == name ? 1 : 0;
            }
            return seen >= count;
        });
    }
    size_t Accepted()
    {
        std::lock_guard lock(_mutex);
        return _accepted.size();
    }
    bool WaitAccepted(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _accepted.size() >= count; });
    }

    uint16_t port = 0;
    bool ok = false;

private:
    void OnAccept(const Connect& connect) override
    {
        std::lock_guard lock(_mutex);
        _accepted.push_back(connect);
        _changed.notify_all();
    }
    void OnConnect(const Connect&) override {}
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        std::lock_guard lock(_mutex);
        // The client sends every message on both links of a server; keep one copy, as a server would.
        if (!_seen.insert({std::wstring(msg->GetName()), msg->GetMsgId()}).second) {
            return;
        }
        _received.push_back(msg);
        _changed.notify_all();
    }
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    std::vector<std::wstring> _hosts;
    ServerSideFactory _factory;
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"FakeServer", true, 0, false)};
    std::vector<std::shared_ptr<Network::IJsonTcpManager>> _managers;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Connect> _accepted;
    std::vector<std::shared_ptr<Network::JsonMsg>> _received;
    std::set<std::pair<std::wstring, uint32_t>> _seen;
};

// A started brain holding a server link driver configuration "Link" paired with a four-channel generator
// "Gen"; it follows the stored link state and the events 9 and 10 the driver fires.
struct LinkRig
{
    LinkRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<engine_test::TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        EXPECT_TRUE(brain->Start().IsOk());
        config = quillon::DriverConfig(quillon::DriverInfoVar(Velorum::Core::ServiceType::Velorum));
        config.SetDriverId(L"Link");
        config.NestedId = L"Gen";
        auto* link = Settings();
        link->Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 16000, 4);
        link->AudioFrameLength = 1;
        link->NestedServiceType = Velorum::Core::ServiceType::Generator;
        link->SelfIpAddr1 = L"127.0.0.1";
        link->SelfIpAddr2 = L"127.0.0.1";
        link->ServerIpAddrB1.clear();
        link->ServerIpAddrB2.clear();
        quillon::DriverConfig gen(quillon::DriverInfoVar(Velorum::Core::ServiceType::Generator));
        gen.SetDriverId(L"Gen");
        gen.GetIf<quillon::GeneratorDriverInfo>()->Format =
            media::AudioFormat(media::AudioCodecType::PCM32Float, 16000, 4);
        OnBrain([&] {
            brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(gen),
                                             nullptr);
            subscription = brain->GetKeyStorage()->SubscribeValueChangedByType(
                quillon::DriverStateTypeId, [this](const std::vector<Storage::NotifyStruct>& items) {
                    for (const auto& item : items) {
                        if (item.key == L"State#Link") {
                            std::lock_guard lock(mutex);
                            states.push_back(quillon::DriverStateValue::Cast(item.newValue));
                            changed.notify_all();
                        }
                    }
                });
        });
        handlers.push_back(
            brain->AddEventHandler(Sync::kQuillonSetupAbonentServicesEventId, [this](const Sync::Event& e) {
                const auto& setup = static_cast<const Sync::QuillonSetupAbonentServicesEvent&>(e);
                std::lock_guard lock(mutex);
                setups.push_back(setup);
                changed.notify_all();
            }));
        handlers.push_back(
            brain->AddEventHandler(Sync::kQuillonResetAbonentServicesEventId, [this](const Sync::Event& e) {
                std::lock_guard lock(mutex);
                resets.push_back(static_cast<const Sync::QuillonResetAbonentServicesEvent&>(e).DriverId);
                changed.notify_all();
            }));
    }
    ~LinkRig()
    {
        OnBrain([&] {
            driver.reset();
            brain->GetKeyStorage()->UnsubscribeValueChanged(subscription);
        });
        for (const auto& handler : handlers) {
            brain->RemoveEventHandler(handler);
        }
        brain->Stop();
        reactor->Stop();
    }

    quillon::VelorumDriverInfo* Settings() { return config.GetIf<quillon::VelorumDriverInfo>(); }
    void PointAt(const FakeServer* a, const FakeServer* b, bool tls)
    {
        auto* link = Settings();
        link->ServerIpAddrA1 = a ? L"127.0.0.1" : L"";
        link->ServerIpAddrA2 = a ? L"127.0.0.2" : L"";
        link->ServerTcpPortA = a ? a->port : 0;
        link->ServerIpAddrB1 = b ? L"127.0.0.3" : L"";
        link->ServerIpAddrB2.clear();
        link->ServerTcpPortB = b ? b->port : 0;
        link->ServerSecureTcpA = tls;
        link->ServerSecureTcpB = tls;
    }
    void OnBrain(const std::function<void()>& job) { ASSERT_TRUE(brain->DoVoidFuncSync(job)); }
    // Stores the configuration and makes, initialises and starts the driver on the brain thread.
    void Make(bool start = true)
    {
        OnBrain([&] {
            brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(config),
                                             nullptr);
            driver = std::make_shared<quillon::VelorumDriver>(*brain, *reactor);
            EXPECT_TRUE(driver->Init(config).IsOk());
            if (start) {
                EXPECT_TRUE(driver->Start().IsOk());
            }
        });
    }
    // The last stored state.
    quillon::DriverStateValue::ConstPtr Last()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? nullptr : states.back();
    }
    static const quillon::VelorumSpecificState* Part(const quillon::DriverStateValue::ConstPtr& state)
    {
        return state ? std::get_if<quillon::VelorumSpecificState>(&state->Specific) : nullptr;
    }
    // Waits until a stored state passes the check.
    bool WaitState(const std::function<bool(const quillon::VelorumSpecificState&)>& check,
                   std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            const auto* part = states.empty() ? nullptr : Part(states.back());
            return part && check(*part);
        });
    }
    bool WaitSetups(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return setups.size() >= count; });
    }
    bool WaitResets(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return resets.size() >= count; });
    }
    size_t StateWrites()
    {
        std::lock_guard lock(mutex);
        return states.size();
    }
    // Runs nothing, but returns only after everything queued on the brain thread before it.
    void Settle()
    {
        OnBrain([] {});
    }

    TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<engine_test::TestBrain> brain;
    std::unique_ptr<Network::INetManager> reactor{
        Network::NetFactory::CreateNetManager(L"LinkClient", true, 0, false)};
    quillon::DriverConfig config;
    std::shared_ptr<quillon::VelorumDriver> driver;
    uint64_t subscription = 0;
    std::vector<Sync::EventHandlerId> handlers;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<quillon::DriverStateValue::ConstPtr> states;
    std::vector<Sync::QuillonSetupAbonentServicesEvent> setups;
    std::vector<std::wstring> resets;
};

inline bool BothALinksUp(const quillon::VelorumSpecificState& part)
{
    return part.ConnectionStateA0 == ClientConnectionState::Connected &&
           part.ConnectionStateA1 == ClientConnectionState::Connected;
}

}  // namespace link_test
