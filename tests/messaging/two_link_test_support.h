#pragma once

#include "common/temp_folder.h"
#include "json_tcp_test_support.h"
#include "messaging/json_double_tcp_client.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/openssl_session.h"
#include "support/reserved_port.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace twolink_test {

using namespace std::chrono_literals;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

// The two addresses of the test server: both loopback.
inline const wchar_t* const kLinkHosts[2] = {L"127.0.0.1", L"127.0.0.2"};

// A CA and a server certificate of that CA for both loopback addresses, made with the openssl command,
// in a folder laid out as the TLS settings want it.
class TwoAddressCertificates
{
public:
    TwoAddressCertificates()
    {
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd '" + _folder.Path() + "' && openssl req -x509" + key +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=TwoLinkCA && openssl req" + key +
            " -keyout server.key -out server.csr -subj /CN=server && printf "
            "'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\n' > server.ext && openssl x509 -req -in server.csr "
            "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile server.ext";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }

    // Makes the process's TLS contexts (listeners and clients, verification on) use these files.
    bool Install() const
    {
        Network::TlsSettings settings;
        settings.certFolder = _folder.Wide();
        settings.verifyPeer = true;
        return jsontcp_test::InstallTlsSettings(settings);
    }

    bool ok = false;

private:
    TempFolder _folder;
};

// The far end of a two-link client: a listener on each loopback address, on a reactor of its own,
// recording what arrives per link. A test may stop a listener and open it again at the port the client
// knows: the ports are reserved ones, which no other process takes meanwhile.
class LinkServer
{
public:
    explicit LinkServer(bool tls) : _tls(tls)
    {
        ok = true;
        for (size_t i = 0; i < 2; ++i) {
            _sides[i].owner = this;
            _sides[i].link = i;
            Network::JsonTcpManagerInfo info;
            info.receiver = &_sides[i];
            _managers[i] =
                Network::JsonTcpFactory::CreateJsonTcpManager({L"LinkServer"}, i, *_reactor, nullptr);
            ok = ok && _managers[i]->Init(info).IsOk() && _managers[i]->Start().IsOk() &&
                 Listen(i, _reserved[i].number);
            _ports[i] = _managers[i]->GetListenAddr().GetPort();
        }
    }
    ~LinkServer()
    {
        for (auto& manager : _managers)
            manager->Stop();
        _reactor->Stop();
    }
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    uint16_t Port(size_t link) const { return _ports[link]; }
    Network::JsonTcpConnectParams Params(size_t link) const
    {
        Network::JsonTcpConnectParams params;
        params.remoteHost = kLinkHosts[link];
        params.remotePort = _ports[link];
        params.secure = _tls;
        return params;
    }
    Network::JsonDoubleTcpClientParams BothLinks() const { return {Params(0), Params(1)}; }

    bool Listen(size_t link, uint16_t port)
    {
        return _managers[link]->StartListen(Network::SockAddr(kLinkHosts[link], port), _tls).IsOk();
    }
    void StopListening(size_t link) { _managers[link]->StopListen(); }

    // Connections accepted so far on a link.
    size_t Accepted(size_t link)
    {
        std::lock_guard lock(_mutex);
        return _accepted[link].size();
    }
    // The n-th connection accepted on a link (from 0), waiting for it.
    Connect WaitAccepted(size_t link, size_t n, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, timeout, [&] { return _accepted[link].size() > n; }))
            return nullptr;
        return _accepted[link][n];
    }
    Connect Latest(size_t link)
    {
        std::lock_guard lock(_mutex);
        return _accepted[link].empty() ? nullptr : _accepted[link].back();
    }
    bool Post(size_t link, const Network::JsonMsg& msg)
    {
        Connect connect = Latest(link);
        return connect && connect->Post(msg).IsOk();
    }
    void PostOnBoth(const Network::JsonMsg& msg)
    {
        Post(0, msg);
        Post(1, msg);
    }
    // Closes the link's latest connection from this end.
    void Drop(size_t link)
    {
        if (Connect connect = Latest(link))
            connect->Disconnect();
    }

    std::vector<uint32_t> Received(size_t link)
    {
        std::lock_guard lock(_mutex);
        return _received[link];
    }
    bool WaitReceived(size_t link, size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _received[link].size() >= count; });
    }

    bool ok = false;

private:
    struct Side : Network::IJsonTcpReceiver
    {
        void OnAccept(const Connect& connect) override { owner->_Accepted(link, connect); }
        void OnConnect(const Connect&) override {}
        void OnDisconnect(const Connect&) override {}
        void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>& msg) override
        {
            owner->_Received(link, msg->GetMsgId());
        }
        void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

        LinkServer* owner = nullptr;
        size_t link = 0;
    };

    void _Accepted(size_t link, const Connect& connect)
    {
        std::lock_guard lock(_mutex);
        _accepted[link].push_back(connect);
        _changed.notify_all();
    }
    void _Received(size_t link, uint32_t id)
    {
        std::lock_guard lock(_mutex);
        _received[link].push_back(id);
        _changed.notify_all();
    }

    const bool _tls;
    const test_ports::ReservedPort _reserved[2] = {test_ports::ReservedPort(test_ports::Protocol::Tcp),
                                                   test_ports::ReservedPort(test_ports::Protocol::Tcp)};
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"LinkServer", true, 0, false)};
    std::array<Side, 2> _sides;
    std::array<std::shared_ptr<Network::IJsonTcpManager>, 2> _managers;
    std::array<uint16_t, 2> _ports{};
    std::mutex _mutex;
    std::condition_variable _changed;
    std::array<std::vector<Connect>, 2> _accepted;
    std::array<std::vector<uint32_t>, 2> _received;
};

// Counts the events a client raises.
class ClientEvents
{
public:
    std::function<void(Network::JsonMsgChanEvent)> Callback()
    {
        return [this](Network::JsonMsgChanEvent event) {
            std::lock_guard lock(_mutex);
            ++_counts[event];
            _changed.notify_all();
        };
    }
    size_t Count(Network::JsonMsgChanEvent event)
    {
        std::lock_guard lock(_mutex);
        return _counts[event];
    }
    bool WaitCount(Network::JsonMsgChanEvent event, size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _counts[event] >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<Network::JsonMsgChanEvent, size_t> _counts;
};

// A manual clock for the duplicate filter that counts its readings.
class CountingClock
{
public:
    Network::JsonMessageFilterClock Function()
    {
        return [this] {
            ++reads;
            return _now.load();
        };
    }
    void AdvanceMs(uint64_t ms) { _now.fetch_add(ms * 1000000); }
    // Waits until the clock is read after this call.
    bool WaitRead()
    {
        const uint64_t seen = reads.load();
        return jsontcp_test::WaitUntil([&] { return reads.load() != seen; });
    }

    std::atomic<uint64_t> reads{0};

private:
    std::atomic<uint64_t> _now{1000000000000};
};

}  // namespace twolink_test
