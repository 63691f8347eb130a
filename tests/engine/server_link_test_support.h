/*
 * Runs a real driver against scripted servers in one process over loopback addresses, and checks
 * both the messages and the sound that cross the link. FakeServer plays the server's message side
 * and ServerRtp its audio side, while LinkRig owns the brain, the configuration and the driver,
 * and TestCycle feeds and drains the driver's audio. Servers are made first, because PointAt
 * copies their ports into the configuration that Make then stores and hands to the driver.
 * Callbacks and helper threads append what they see to vectors under a mutex and signal a
 * condition variable, which the Wait methods block on. Both audio ends use the same tone formula,
 * so the received samples can be scored against a known frequency per channel.
 */
#pragma once

#include "common/temp_folder.h"
#include "config/abonent_service_events.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "engine/velorum_driver.h"
#include "engine_test_support.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/openssl_session.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "peer/peer_messages.h"
#include "peer/pipe_ids.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io.h"
#include "rtpio/rtp_io_factory.h"
#include "runtime/metrics/family.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <thread>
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
    // Widens the path one char at a time, which is right for plain ASCII paths.
    settings.certFolder = std::wstring(folder.begin(), folder.end());
    settings.verifyPeer = verify;
    // The settings go in before the contexts are rebuilt, so the rebuilt ones use them. They
    // belong to the process, so they also hold for tests that run later in it until the next call.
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
        // -nodes leaves the keys unencrypted, so nothing stops to ask for a passphrase.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The steps are joined with && because each needs the files of the ones before: the CA
        // signs the server's request, and the finished certificate and key are then copied beside
        // the other CA's file. Checking that certificate against foreign/ca.pem must fail, since
        // LinkCA signed it and OtherCA did not.
        const std::string script =
            "cd '" + _folder.Path() + "' && mkdir good foreign && openssl req -x509" + key +
            " -keyout ca.key -out good/ca.pem -days 2 -subj /CN=LinkCA && openssl req -x509" + key +
            " -keyout other.key -out foreign/ca.pem -days 2 -subj /CN=OtherCA && openssl req" + key +
            " -keyout good/server.key -out server.csr -subj /CN=server && printf "
            "'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3\\n' > server.ext && openssl x509 -req "
            "-in "
            "server.csr -CA good/ca.pem -CAkey ca.key -CAcreateserial -days 2 -out good/server.pem -extfile "
            "server.ext && cp good/server.pem good/server.key foreign/";
        // The parentheses make the redirection cover the whole chain rather than its last command.
        // The exit status is 0 only when each step succeeded, so a machine without the openssl
        // command ends with ok false; tests should look at ok before using the folders.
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
        // Handles this one name itself and passes the result of the core factory on unchanged for
        // the rest.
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
    // Port 0 lets the system choose.
    FakeServer(std::vector<std::wstring> hosts, bool tls, uint16_t listenPort = 0)
        : port(listenPort), _hosts(std::move(hosts))
    {
        // Starts as true so that the loop condition can end the loop at the first listener that
        // fails.
        ok = true;
        for (size_t i = 0; i < _hosts.size() && ok; ++i) {
            Network::JsonTcpManagerInfo info;
            info.receiver = this;
            info.msgFactory = &_factory;
            auto manager =
                Network::JsonTcpFactory::CreateJsonTcpManager({L"FakeServer"}, i, *_reactor, nullptr);
            // The && chain keeps the order Init, Start, StartListen and skips the later calls once
            // one has failed.
            ok = manager->Init(info).IsOk() && manager->Start().IsOk() &&
                 manager->StartListen(Network::SockAddr(_hosts[i].c_str(), port), tls).IsOk();
            if (ok && i == 0) {
                port = manager->GetListenAddr().GetPort();
            }
            // A manager that failed to start is kept as well, so the destructor stops it like the
            // others.
            _managers.push_back(std::move(manager));
        }
    }
    // The managers stop before the reactor they run on, and both stop before the members that the
    // callbacks write to are destroyed.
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
            // The lock covers only the copy of the pointer. Posting happens outside it, so
            // callbacks that need _mutex are not held up by a send.
            std::lock_guard lock(_mutex);
            connect = _accepted.empty() ? nullptr : _accepted.back();
        }
        // False when nothing has been accepted yet, as well as when the post fails.
        return connect && connect->Post(msg).IsOk();
    }
    // Every message of that name so far.
    template <typename M> std::vector<std::shared_ptr<M>> All(std::wstring_view name)
    {
        // A message must match by name and also be of type M, so one built as another type is left
        // out here although Count includes it. The pointers are shared with _received, not copies
        // of the messages.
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
    // Counts after OnMsgReceived has dropped the second link's copies, so a message sent on two
    // links counts once.
    size_t Count(std::wstring_view name)
    {
        std::lock_guard lock(_mutex);
        size_t count = 0;
        for (const auto& msg : _received) {
            count += msg->GetName() == name ? 1 : 0;
        }
        return count;
    }
    // The count is a total since the server was made, not of new arrivals: messages already
    // received satisfy it at once. To wait for one more, pass the present Count plus one.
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
    // Counts accepts, not open links: OnDisconnect takes nothing out of _accepted, so a reconnect
    // raises the number and a dropped link does not lower it.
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

    // The server's ends of the links' binary frames: what the driver sends arrives in the receive pipe,
    // what goes into the send pipe leaves on a link.
    Network::PacketPipeManager& Pipes() { return *_pipes; }
    // Both pipe names are built from the driver's own prefix constant. OnAccept and ServerRtp take
    // them from here, so the frames of a link and the audio helper meet in the same pipes.
    static std::wstring SendPipe()
    {
        return Network::GetServerSendPipeId(quillon::VelorumDriverTcpAudioPipePrefix);
    }
    static std::wstring RecvPipe()
    {
        return Network::GetServerRecvPipeId(quillon::VelorumDriverTcpAudioPipePrefix);
    }

    uint16_t port = 0;
    bool ok = false;

private:
    void OnAccept(const Connect& connect) override
    {
        // The pipes are attached before the connection is listed, so once WaitAccepted returns,
        // the links it counted can already carry binary frames.
        connect->SetBinPipes(*_pipes, SendPipe(), RecvPipe());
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
    // A link error does not fail the test by itself; it shows through a wait that times out or a
    // count that stays low.
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }

    std::vector<std::wstring> _hosts;
    ServerSideFactory _factory;
    std::shared_ptr<Network::PacketPipeManager> _pipes = std::make_shared<Network::PacketPipeManager>();
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"FakeServer", true, 0, false)};
    // Declared after _reactor and so destroyed before it, since the managers were created on that
    // reactor.
    std::vector<std::shared_ptr<Network::IJsonTcpManager>> _managers;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Connect> _accepted;
    std::vector<std::shared_ptr<Network::JsonMsg>> _received;
    // Name and id of each message kept so far. If "login" with id 7 comes in on two links, the
    // first insert succeeds and the second is refused. Entries are never removed, so a later
    // message that reuses a name and id is dropped too.
    std::set<std::pair<std::wstring, uint32_t>> _seen;
};

// A test brain that has the packet pipes of a service brain.
class PipeBrain : public engine_test::TestBrain
{
public:
    using engine_test::TestBrain::TestBrain;
    const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const override
    {
        return _pipes;
    }

private:
    // A different manager from the one in FakeServer, so the two ends do not share pipes inside
    // the process and frames have to cross the link.
    std::shared_ptr<Network::PacketPipeManager> _pipes = std::make_shared<Network::PacketPipeManager>();
};

// A started brain holding a server link driver configuration "Link" paired with a four-channel generator
// "Gen"; it follows the stored link state and the events 9 and 10 the driver fires.
struct LinkRig
{
    LinkRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<PipeBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        EXPECT_TRUE(brain->Start().IsOk());
        config = quillon::DriverConfig(quillon::DriverInfoVar(Velorum::Core::ServiceType::Velorum));
        config.SetDriverId(L"Link");
        // Must be the same text as the generator's driver id and the key it is stored under below.
        config.NestedId = L"Gen";
        auto* link = Settings();
        // Rate and channel count equal those of the generator's format below; only the sample type
        // differs.
        link->Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 16000, 4);
        link->AudioFrameLength = 1;
        link->NestedServiceType = Velorum::Core::ServiceType::Generator;
        link->SelfIpAddr1 = L"127.0.0.1";
        link->SelfIpAddr2 = L"127.0.0.1";
        // Server B is absent until PointAt is given one.
        link->ServerIpAddrB1.clear();
        link->ServerIpAddrB2.clear();
        quillon::DriverConfig gen(quillon::DriverInfoVar(Velorum::Core::ServiceType::Generator));
        gen.SetDriverId(L"Gen");
        gen.GetIf<quillon::GeneratorDriverInfo>()->Format =
            media::AudioFormat(media::AudioCodecType::PCM32Float, 16000, 4);
        OnBrain([&] {
            // Only the generator is stored here. The link's own configuration stays in config
            // until Make, so a test can still change it through Settings or PointAt.
            brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(gen),
                                             nullptr);
            subscription = brain->GetKeyStorage()->SubscribeValueChangedByType(
                quillon::DriverStateTypeId, [this](const std::vector<Storage::NotifyStruct>& items) {
                    for (const auto& item : items) {
                        // The subscription covers the states of all drivers of this type id, so
                        // those with another key are passed over. It is set up before a driver
                        // exists, which lets states begin with the first write.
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
                // The cast relies on the handler being registered for this event id alone. The
                // event is copied into setups, so tests can read it after the handler has
                // returned.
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
    // The driver goes first, on the brain thread, while brain and reactor still run. The
    // subscription and the handlers capture this, so they are removed before the brain stops and
    // the members they write to disappear.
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

    // Points into config, so a change made through it reaches the store and a new driver at the
    // next Make.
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
    // Waits for the job, so the job may capture locals by reference. ASSERT_TRUE returns from the
    // enclosing function, which must therefore be void, and a failure leaves only OnBrain: the
    // caller carries on.
    void OnBrain(const std::function<void()>& job) { ASSERT_TRUE(brain->DoVoidFuncSync(job)); }
    // Stores the configuration and makes, initialises and starts the driver on the brain thread.
    void Make(bool start = true)
    {
        OnBrain([&] {
            // Stored before the driver is made, so the stored configuration and the one given to
            // Init are the same.
            brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(config),
                                             nullptr);
            // On a repeated call the new driver is constructed before the assignment lets go of
            // the old one.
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
    // Gives null both for a missing state and for one that holds another driver's part, so a
    // caller has a single case to test.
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
            // Only the newest state is looked at, so a short-lived one can be overwritten before
            // the check sees it. The check runs with the mutex held and must not call Last,
            // StateWrites or another method that locks it.
            const auto* part = states.empty() ? nullptr : Part(states.back());
            return part && check(*part);
        });
    }
    // Counts from the making of the rig, so events that came before the call are included.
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
    // Comparing two readings tells whether the driver's state was written in between.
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

    // Declared before brain and so destroyed after it, because the brain's root path is this
    // folder.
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

// ---- The RTP side of a test server

// Channel c of a server's stream carries a tone of baseHz + c × stepHz.
struct ToneSet
{
    // With the defaults channel 0 carries 300 Hz and channel 3 carries 300 + 3 × 150 = 750 Hz, so
    // swapped channels can be told apart by frequency.
    double baseHz = 300;
    double stepHz = 150;
    double Hz(unsigned channel) const { return baseHz + stepHz * channel; }
};

// Interleaved float frames of the tones, from frame `first` on.
inline void FillTones(float* out, size_t frames, unsigned channels, unsigned rate, const ToneSet& tones,
                      uint64_t first)
{
    for (size_t f = 0; f < frames; ++f) {
        // Time comes from the absolute frame number, so consecutive blocks join without a jump in
        // phase. At 16000 Hz, a second block of 160 frames starts at t = 0.01 s, where the first
        // one ended.
        const double t = double(first + f) / rate;
        for (unsigned c = 0; c < channels; ++c) {
            out[f * channels + c] =
                static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * tones.Hz(c) * t));
        }
    }
}

// Signal-to-residual ratio in dB of the best sine fit at hz to n frames of one channel from frame
// `from`: high only when the channel holds that tone, unbroken, in that window.
inline double ToneSnrDb(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                        unsigned rate, double hz, size_t from, size_t n)
{
    // Fits a·sin + b·cos by least squares. The two weights take up any amplitude and phase, so the
    // delay through the link does not lower the result. The caller must keep from + n within the
    // signal, as nothing here checks it.
    const double step = 2 * std::numbers::pi * hz / rate;
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s = std::sin(step * double(from + i)), c = std::cos(step * double(from + i));
        const double x = interleaved[(from + i) * channels + channel];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x * s;
        xc += x * c;
        xx += x * x;
    }
    // Determinant of the two normal equations. For 300 Hz at 16000 Hz, 160 frames hold 3 whole
    // cycles, so ss and cc are 80, sc is 0 and det is 6400. Windows that cut a cycle leave sc
    // nonzero, which is why the cross term is carried along.
    const double det = ss * cc - sc * sc;
    // Silence gives xx = 0, and a frequency of 0 or an empty window gives det = 0; neither can be
    // fitted.
    if (xx <= 0 || det <= 0) {
        return -100;
    }
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    // Energy explained by the fit; what remains of xx is the residual. If the fit explains 99 % of
    // the energy, the result is 10·log10(0.99 / 0.01), about 20 dB.
    const double fitted = a * xs + b * xc;
    // The floor keeps rounding from making the residual zero or negative, and limits the result to
    // about 150 dB.
    const double residual = std::max(xx - fitted, xx * 1e-15);
    return 10 * std::log10(fitted / residual);
}

// The median over the consecutive windows of 10 ms in the last `seconds` of the signal that carry sound
// of each channel's tone SNR, the lowest over the channels; -100 when fewer than a tenth of the windows
// carry sound. A dropout on a loaded machine leaves silence, which is not counted; what does arrive must
// be the channel's own tone, unbroken.
inline double WorstChannelSnrDb(const std::vector<float>& interleaved, unsigned channels, unsigned rate,
                                const ToneSet& tones, double seconds)
{
    const size_t frames = interleaved.size() / channels;
    const size_t window = rate / 100;
    // A signal shorter than the requested time is used whole.
    const size_t span = std::min(frames, size_t(seconds * rate));
    double worst = 1e9;
    for (unsigned c = 0; c < channels; ++c) {
        std::vector<double> snr;
        size_t windows = 0;
        // Windows are laid from the start of the span, and a remainder shorter than one window at
        // the end is not scored.
        for (size_t from = frames - span; from + window <= frames; from += window) {
            ++windows;
            bool sound = false;
            for (size_t i = from; i < from + window && !sound; ++i) {
                // Silence means samples of exactly zero in this channel. A single nonzero sample
                // makes the window count, so one only partly filled is scored and scores low.
                sound = interleaved[i * channels + c] != 0.0f;
            }
            if (sound) {
                snr.push_back(ToneSnrDb(interleaved, channels, c, rate, tones.Hz(c), from, window));
            }
        }
        // Of 100 windows, 9 with sound give 90 < 100 and fail, while 10 pass. The test for empty
        // also covers a signal too short for a single window, and protects the median below.
        if (snr.empty() || snr.size() * 10 < windows) {
            return -100;
        }
        // Puts just the middle value in its place, which is enough for the median; with an even
        // number of windows it is the upper of the two middle ones.
        std::nth_element(snr.begin(), snr.begin() + snr.size() / 2, snr.end());
        worst = std::min(worst, snr[snr.size() / 2]);
    }
    return worst;
}

// One RTP datagram as a server got it.
struct RtpDatagram
{
    uint16_t seq = 0;
    uint8_t pt = 0;
    std::vector<uint8_t> payload;
};

inline bool ParseRtp(const uint8_t* data, size_t bytes, RtpDatagram& out)
{
    // The length is tested first, so data[0] is read only when a whole header is there. The top
    // two bits are the RTP version: a first byte of 0x80 gives 2. On false, out is left untouched.
    if (bytes < Network::RtpHeader::Size || (data[0] >> 6) != 2) {
        return false;
    }
    const auto* header = reinterpret_cast<const Network::RtpHeader*>(data);
    out.seq = header->SeqNum();
    out.pt = static_cast<uint8_t>(header->PayloadType());
    // Whatever follows the header's Size bytes counts as payload; a header extension or padding
    // would stay in it.
    out.payload.assign(data + Network::RtpHeader::Size, data + bytes);
    return true;
}

// The float samples of 32-bit float payloads in sequence order, duplicates (one copy per network)
// dropped: the interleaved stream as the server would play it.
inline std::vector<float> FloatStream(std::vector<RtpDatagram> datagrams)
{
    std::vector<float> out;
    // Sequence numbers have 16 bits, so the input must stay within one turn of 65536 numbers;
    // after that a new datagram looks like a duplicate. ServerRtp::Clear starts a fresh stretch.
    std::set<uint16_t> seen;
    for (const auto& datagram : datagrams) {
        if (!seen.insert(datagram.seq).second) {
            continue;
        }
        const size_t at = out.size();
        // A 256-byte payload adds 64 floats, and odd bytes at the end are left out. memcpy is used
        // because a byte vector's contents are not floats to read in place.
        out.resize(at + datagram.payload.size() / 4);
        std::memcpy(out.data() + at, datagram.payload.data(), (out.size() - at) * 4);
    }
    return out;
}

// The RTP end of a test server: keeps every datagram the driver sends it, by UDP at its host or as
// binary frames of its links, and streams a tone per channel to the driver the same way.
class ServerRtp : public Network::IPacketPipeReceiver
{
public:
    // UDP on a port of its own at host.
    ServerRtp(Network::INetManager& reactor, const std::wstring& host) : _reactor(reactor), _host(host)
    {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, std::string(host.begin(), host.end()).c_str(), &addr.sin_addr);
        // The port in addr is still 0, so the system picks a free one, which getsockname then
        // reads back for the test to configure.
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
        _thread = std::thread([this] {
            // Large enough for any UDP datagram, so recv does not cut one short.
            std::vector<uint8_t> buffer(65536);
            while (!_stop.load()) {
                pollfd p{_fd, POLLIN, 0};
                // The 20 ms limit lets the loop look at _stop regularly, so the destructor's join
                // does not hang when no datagram arrives.
                if (poll(&p, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    Keep(buffer.data(), size_t(n));
                }
            }
        });
    }
    // Binary frames of the server's links.
    ServerRtp(Network::INetManager& reactor, FakeServer& server) : _reactor(reactor), _server(&server)
    {
        // This variant has no socket and no thread: _fd stays -1, which the destructor checks. The
        // same kUser takes the pipe, registers the receiver and releases the pipe later. The
        // server must outlive this object.
        _pipe = server.Pipes().GetPipe(FakeServer::RecvPipe(), kUser);
        _pipe->AddReceiver(kUser, this);
    }
    // The receiving thread is joined before the socket is closed, so it cannot poll a descriptor
    // that is closed or already reused.
    ~ServerRtp()
    {
        StopSending();
        _stop.store(true);
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_fd >= 0) {
            close(_fd);
        }
        if (_pipe) {
            _pipe->Release(kUser);
        }
    }
    ServerRtp(const ServerRtp&) = delete;
    ServerRtp& operator=(const ServerRtp&) = delete;

    // Streams the tones in blocks of frameMs to the driver's RTP port (UDP) or into the send pipe.
    bool StartSending(const media::AudioFormat& format, uint32_t frameMs, const ToneSet& tones,
                      uint16_t driverPort = 0)
    {
        _io = Network::RtpIoFactory::CreateRtpStretchTransceiver(_registry, _reactor, L"ServerRtp");
        Network::RtpIoInfo info;
        info.format = format;
        info.frameLengthMs = frameMs;
        info.name = L"ServerRtp";
        info.serverSide = true;
        // Incoming datagrams are kept raw by Keep, so the transceiver only sends.
        info.receiveEnabled = false;
        if (_server) {
            info.sendTransport.Init(&_server->Pipes(), FakeServer::SendPipe());
        } else {
            info.sendTransport.Init(L"127.0.0.1", L"", driverPort);
            // From the server's own host, which the driver's receiver checks.
            info.receiveTransport.Init(_host, L"", 0);
        }
        if (!_io->Init(info).IsOk() || !_io->Start().IsOk()) {
            return false;
        }
        const unsigned rate = format.GetSampleFrequency(), channels = format.GetNumberOfChannels();
        // Frames per block, for example 16000 × 20 / 1000 = 320 for 20 ms.
        const size_t frames = size_t(rate) * frameMs / 1000;
        // Blocks are filled as floats whatever format goes on the wire; info.format carries that
        // one.
        _block = media::AudioBuffer::Allocate(
            media::AudioFormat(media::AudioCodecType::PCM32Float, rate, channels),
            media::SampleCounter(frames));
        _sending = std::make_unique<std::thread>([this, frames, rate, channels, tones, frameMs] {
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t n = 0; !_stopSending.load(); ++n) {
                FillTones(reinterpret_cast<float*>(_block->GetMemoryPtr()), frames, channels, rate, tones,
                          n * frames);
                _io->SendAudio(*_block);
                // Each deadline is counted from the start rather than from the last send, so
                // delays do not add up; after a late block the next ones follow without a pause
                // until the schedule is met.
                std::this_thread::sleep_until(start + std::chrono::microseconds((n + 1) * frameMs * 1000));
            }
        });
        return true;
    }
    // The thread uses _io, so it is joined before _io is dropped. Calling this twice, or without a
    // started stream, does no harm. The flag is not set back, so one object streams once.
    void StopSending()
    {
        _stopSending.store(true);
        if (_sending && _sending->joinable()) {
            _sending->join();
        }
        _io.reset();
    }

    size_t Count()
    {
        std::lock_guard lock(_mutex);
        return _datagrams.size();
    }
    // Counts from construction or from the last Clear.
    bool WaitCount(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _datagrams.size() >= count; });
    }
    std::vector<RtpDatagram> Datagrams()
    {
        std::lock_guard lock(_mutex);
        return _datagrams;
    }
    void Clear()
    {
        std::lock_guard lock(_mutex);
        _datagrams.clear();
    }

    uint16_t port = 0;

private:
    static constexpr uint64_t kUser = 0x5e4e7;

    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        // Keep copies the bytes out, so the packet can be released right after.
        Keep(reinterpret_cast<const uint8_t*>(packet->GetDataPtr()), packet->GetDataSize());
        packet.reset();
    }
    // Shared by the socket thread and the pipe callback. Data that does not parse as RTP is
    // dropped without a trace, so Count and WaitCount see only RTP. Parsing is done before the
    // lock is taken, to hold it briefly.
    void Keep(const uint8_t* data, size_t bytes)
    {
        RtpDatagram datagram;
        if (!ParseRtp(data, bytes, datagram)) {
            return;
        }
        std::lock_guard lock(_mutex);
        _datagrams.push_back(std::move(datagram));
        _changed.notify_all();
    }

    Network::INetManager& _reactor;
    std::wstring _host;
    FakeServer* _server = nullptr;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::shared_ptr<Network::PacketPipe> _pipe;
    metrics::Registry _registry;
    // Declared after _registry and so destroyed before it, as the transceiver was created with
    // that registry.
    std::shared_ptr<Network::IRtpIo> _io;
    media::AudioBufferPtr _block;
    std::atomic<bool> _stopSending{false};
    std::unique_ptr<std::thread> _sending;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<RtpDatagram> _datagrams;
};

// The audio cycle of a test: every period it puts a block of tones into the driver and pulls one from
// it, keeping what it pulled; it measures how long each cycle took.
class TestCycle
{
public:
    TestCycle(quillon::VelorumDriver& driver, unsigned rate, unsigned channels, uint32_t frameMs,
              const ToneSet& tones)
        : _channels(channels), _frames(size_t(rate) * frameMs / 1000)
    {
        const media::AudioFormat format(media::AudioCodecType::PCM32Float, rate, channels);
        _out = media::AudioBuffer::Allocate(format, media::SampleCounter(_frames));
        _in = media::AudioBuffer::Allocate(format, media::SampleCounter(_frames));
        // The driver is captured by reference, so this object must be stopped or destroyed before
        // the driver is.
        _thread = std::thread([this, &driver, rate, channels, frameMs, tones] {
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t n = 0; !_stop.load(); ++n) {
                FillTones(reinterpret_cast<float*>(_out->GetMemoryPtr()), _frames, channels, rate, tones,
                          n * _frames);
                // Only the two driver calls are timed; making the tones, copying the result and
                // waiting for the lock stay outside the measurement.
                const auto began = std::chrono::steady_clock::now();
                driver.PutAudio(_out).Silent();
                // Errors of both calls are ignored and _in is appended either way, so Received
                // grows by one block per cycle whatever the driver returned.
                driver.GetAudio(_in).Silent();
                const auto took = std::chrono::steady_clock::now() - began;
                {
                    std::lock_guard lock(_mutex);
                    const auto* samples = reinterpret_cast<const float*>(_in->GetMemoryPtr());
                    _received.insert(_received.end(), samples, samples + _frames * _channels);
                    _durations.push_back(took);
                    ++_cycles;
                }
                _ran.notify_all();
                std::this_thread::sleep_until(start + std::chrono::microseconds((n + 1) * frameMs * 1000));
            }
        });
    }
    ~TestCycle() { Stop(); }
    TestCycle(const TestCycle&) = delete;
    TestCycle& operator=(const TestCycle&) = delete;

    // May be called again: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing.
    void Stop()
    {
        _stop.store(true);
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // Returns once count more cycles ran.
    bool WaitCycles(uint64_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(_mutex);
        // Relative to the moment of the call, unlike the totals the other helpers wait for: with
        // 40 cycles done, a count of 10 returns at 50.
        const uint64_t target = _cycles + count;
        return _ran.wait_for(lock, timeout, [&] { return _cycles >= target; });
    }
    std::vector<float> Received()
    {
        std::lock_guard lock(_mutex);
        return _received;
    }
    // Leaves the durations and the cycle count alone, so Durations still covers the time since the
    // start.
    void ClearReceived()
    {
        std::lock_guard lock(_mutex);
        _received.clear();
    }
    std::vector<std::chrono::nanoseconds> Durations()
    {
        std::lock_guard lock(_mutex);
        return _durations;
    }

private:
    unsigned _channels;
    size_t _frames;
    media::AudioBufferPtr _out;
    media::AudioBufferPtr _in;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _ran;
    std::vector<float> _received;
    std::vector<std::chrono::nanoseconds> _durations;
    uint64_t _cycles = 0;
    std::thread _thread;
};

}  // namespace link_test
