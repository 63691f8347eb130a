/*
 * Builds a running brain and mixer for a test and tears them down with it. Driver configurations
 * written to the brain's key storage go in through the rig, and stream state events come back
 * through a handler that appends them to a list. That list is shared between the handler and the
 * waiting test, so both touch it under one mutex.
 */
#pragma once

// RTP proxy drivers in a mixer over a test brain, with the real peers of rtp_relay_support.h.
#include "engine/messages/rtp_input_stream_events.h"
#include "engine/rtp_proxy_driver.h"
#include "engine_test_support.h"
#include "media/library_init.h"
#include "rtp_relay_support.h"

#include <gtest/gtest.h>

namespace proxy_test {

using namespace engine_test;

// A mixer whose only driver kind is the real RTP proxy, on a reactor of its own, with the brain's
// event 8 recorded.
struct ProxyRig
{
    ProxyRig()
    {
        info.root_path = temp.Wide();
        info.disable_time_events = true;
        brain = std::make_unique<TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        worker = std::make_shared<os::BackgroundWorker>(L"ProxyTest");
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        mixer = std::make_unique<quillon::Mixer>(*brain, net, worker, std::move(factory));
        quillon::AppConfig config;
        config.ProcThreadsCount = 1;
        brain->GetKeyStorage()->SetValue(quillon::AppConfigTypeId,
                                         quillon::AppConfigValue::CreateNewValue(config), nullptr);
        EXPECT_TRUE(brain->Start().IsOk());
        // Registered after Start, so an event raised during start-up is not recorded. The lambda
        // captures this, which ties it to the rig's lifetime.
        handler =
            brain->AddEventHandler(Sync::kRtpInputStreamStateChangedEventId, [this](const Sync::Event& e) {
                std::lock_guard lock(mutex);
                events.push_back(static_cast<const Sync::RtpInputStreamStateChangedEvent&>(e).data);
                changed.notify_all();
            });
    }
    ~ProxyRig()
    {
        // The mixer was built on a reference to the brain, so it goes first. The handler is
        // removed next, because the mutex, condition variable and list it uses are declared after
        // the brain and destroyed before it.
        mixer->Stop();
        mixer.reset();
        brain->RemoveEventHandler(handler);
        brain->Stop();
        net->Stop();
    }

    void Store(const quillon::DriverConfig& config)
    {
        brain->GetKeyStorage()->SetValue(config.DriverId, quillon::DriverConfigValue::CreateNewValue(config),
                                         nullptr);
    }
    // Waits for event 8 of the driver with that state.
    bool WaitEvent(const std::wstring& driverId, bool ok, std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            // Searches the whole history, which is never cleared: after true then false for one
            // driver, waiting for true still succeeds at once. On timeout the result is false.
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& e) { return e.DriverId == driverId && e.StreamOk == ok; });
        });
    }

    media::impl::LibraryInitTerm library;
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<Network::INetManager> net{
        Network::NetFactory::CreateNetManager(L"ProxyTest", true, 1, false)};
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
    Sync::EventHandlerId handler;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sync::RtpInputStreamStateChangedEventData> events;
};

}  // namespace proxy_test
