/*
 * Runs the mixer through its life cycle on a MixerRig: driver configurations are stored first,
 * Init or StartDriver turns them into drivers, UpdateMediaChains links a source to its
 * destinations, and Execute is called by hand to run a cycle. The order matters, because a link
 * needs its drivers to be running and audio flows only over a link. Counters on the rig and on its
 * source and sink (drivers made, stops, blocks, sync errors) show what happened and how often. The
 * last test covers the factory that makes drivers by kind.
 */
#include "core/core_test_support.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace engine_test;

TEST(Mixer, InitWithoutAppConfigStartsNothing)
{
    MixerRig rig;
    // A perfectly startable driver is stored, so a count of zero drivers made below shows that
    // Init gives up on the missing AppConfig before it makes any.
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    ErrInfo result = rig.mixer->Init();
    EXPECT_EQ(result.GetErrorStr(), L"Can't read AppConfig");
    EXPECT_FALSE(rig.mixer->IsStarted());
    EXPECT_EQ(rig.created.load(), 0);
    EXPECT_FALSE(rig.worker->Started());
    // Not started: the cycle and the other cycle-side calls do nothing.
    rig.mixer->Execute();
    rig.mixer->OnSyncError();
    rig.mixer->Stop();
    // The Execute call above returned before the cycle figures, so it is not counted as a cycle
    // either.
    EXPECT_EQ(rig.mixer->GetCycleFigures().cycles, 0u);
}

TEST(Mixer, InitStartsEveryStartableDriverAndLogsEachFailure)
{
    MixerRig rig;
    core_test::ProcessLog log;
    rig.StoreAppConfig(0);
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    rig.StoreDriver(ServiceType::SharedMem, L"Shm#1");
    rig.StoreDriver(ServiceType::Aes67, L"Aes#1");
    // Init succeeds although two of the four drivers cannot run: a driver's failure goes to the
    // log and does not keep the others from starting.
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    EXPECT_TRUE(rig.mixer->IsStarted());
    EXPECT_TRUE(rig.worker->Started());
    EXPECT_TRUE(rig.Source(L"Gen#1"));
    EXPECT_TRUE(rig.Sink(L"Rtp#1"));
    EXPECT_FALSE(rig.mixer->FindDriver(L"Shm#1"));
    // Both failures are logged, not only the last one.
    EXPECT_EQ(
        log.Containing(L"Driver [Shm#1] is not started: \"Type\": this service runs no \"SharedMem\" driver")
            .size(),
        1u);
    EXPECT_EQ(
        log.Containing(L"Driver [Aes#1] is not started: \"Type\": this service runs no \"Aes67\" driver")
            .size(),
        1u);
}

TEST(Mixer, InitKeepsTheFirstOfTwoConfigurationsOfOneDriverId)
{
    MixerRig rig;
    core_test::ProcessLog log;
    rig.StoreAppConfig();
    const auto config = rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    // The same configuration is stored under a second key, so the clash is in the DriverId inside
    // the value and not in the storage key.
    rig.Storage()->SetValue(L"Gen#1-copy", quillon::DriverConfigValue::CreateNewValue(config), nullptr);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    // One driver made for two configurations: the second is refused before the factory is asked
    // for a driver.
    EXPECT_EQ(rig.created.load(), 1);
    EXPECT_TRUE(rig.Source(L"Gen#1"));
    EXPECT_EQ(log.Containing(L"Driver [Gen#1] is not started: Driver already exists").size(), 1u);
}

TEST(Mixer, StartDriverRefusesARunningDriverIdBeforeMakingASecondDriver)
{
    MixerRig rig;
    const auto config = rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    // StartDriver works here without a stored AppConfig and without a call to Init.
    ASSERT_TRUE(rig.mixer->StartDriver(config).IsOk());
    const auto first = rig.Source(L"Gen#1");
    ErrInfo again = rig.mixer->StartDriver(config);
    EXPECT_EQ(again.GetErrorStr(), L"Driver already exists");
    EXPECT_EQ(rig.created.load(), 1);
    // The same pointer as before: the refused start neither replaced nor dropped the running
    // driver.
    EXPECT_EQ(rig.Source(L"Gen#1"), first);

    const auto unknown = rig.StoreDriver(ServiceType::SharedMem, L"Shm#1");
    EXPECT_EQ(rig.mixer->StartDriver(unknown).GetErrorStr(),
              L"\"Type\": this service runs no \"SharedMem\" driver");
    // The last argument is the frame length, 2000 ms against a limit of 1000 ms; rate and channel
    // count are ordinary, so only the length can be the cause of the refusal.
    const auto tooLong = rig.StoreDriver(ServiceType::Generator, L"Gen#2", 48000, 2, 2000);
    EXPECT_EQ(rig.mixer->StartDriver(tooLong).GetErrorStr(),
              L"\"AudioFrameLength\": 2000 ms is out of range: a driver's audio frame is at most 1000 ms");
    EXPECT_FALSE(rig.mixer->FindDriver(L"Gen#2"));
    // Refused before a driver is made: it would allocate per channel.
    const auto wide = rig.StoreDriver(ServiceType::Generator, L"Gen#3", 48000, 100000);
    EXPECT_EQ(rig.mixer->StartDriver(wide).GetErrorStr(),
              L"\"Format.NumChans\": Driver [Gen#3] has 100000 channels; a driver may have at most 256");
    // None of the three made a driver.
    EXPECT_EQ(rig.created.load(), 1);
    EXPECT_FALSE(rig.mixer->FindDriver(L"Gen#3"));
}

TEST(Mixer, RemoveDriverStopsItAndTakesItsLinks)
{
    MixerRig rig;
    rig.StoreAppConfig();
    const auto gen = rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    ASSERT_TRUE(rig.mixer->FindStreamContext(L"Gen#1"));
    // Keeping a reference lets the stop count be read after the removal. It also keeps the old
    // object's address in use, so the later comparison with the new driver cannot match by chance.
    const auto source = rig.Source(L"Gen#1");

    // Removing a driver that is configured but was never started counts as success, so callers
    // need not check first whether it runs.
    EXPECT_TRUE(rig.mixer->RemoveDriver(rig.StoreDriver(ServiceType::Generator, L"Nobody")).IsOk());
    EXPECT_TRUE(rig.mixer->RemoveDriver(gen).IsOk());
    EXPECT_EQ(source->stops.load(), 1);
    EXPECT_FALSE(rig.mixer->FindDriver(L"Gen#1"));
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Gen#1"));
    // The destination lets the removed driver go: held there, it would outlive its removal.
    EXPECT_FALSE(rig.Sink(L"Rtp#1")->QueryMediaSource());
    rig.mixer->Execute();
    // No cycle ran before the removal and the one after it finds no link, so the sink has received
    // nothing at all.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 0u);

    // A new driver under the same id; its link comes back with the next configuration.
    ASSERT_TRUE(rig.mixer->StartDriver(gen).IsOk());
    EXPECT_NE(rig.Source(L"Gen#1"), source);
    // Starting the driver does not bring its old link back; the mixer needs another
    // UpdateMediaChains for that.
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Gen#1"));
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    rig.mixer->Execute();
    // Exactly one block, from the single Execute since the link was restored.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 1u);
}

TEST(Mixer, StopStopsDriversAndClearsLinksButKeepsDrivers)
{
    MixerRig rig;
    rig.StoreAppConfig();
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->Start().IsOk());
    // Init has already started the mixer, so both Start calls are repeats, and a repeated start
    // has to succeed.
    ASSERT_TRUE(rig.mixer->Start().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    rig.mixer->Stop();
    EXPECT_FALSE(rig.mixer->IsStarted());
    EXPECT_FALSE(rig.worker->Started());
    // The driver can still be found after the stop, which is what sets Stop apart from
    // RemoveDriver; each driver was stopped once.
    EXPECT_EQ(rig.Source(L"Gen#1")->stops.load(), 1);
    EXPECT_EQ(rig.Sink(L"Rtp#1")->stops.load(), 1);
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Gen#1"));
    // A second stop does nothing.
    rig.mixer->Stop();
    // Still 1: the second Stop does not reach the drivers again.
    EXPECT_EQ(rig.Source(L"Gen#1")->stops.load(), 1);
    rig.mixer->Execute();
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 0u);
}

TEST(Mixer, SyncErrorsAndStatisticsReachEveryDriver)
{
    MixerRig rig;
    rig.StoreAppConfig();
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    rig.mixer->OnSyncError();
    // One error reported to the mixer is passed on once to each driver, source and sink alike.
    EXPECT_EQ(rig.Source(L"Gen#1")->syncErrors.load(), 1);
    EXPECT_EQ(rig.Sink(L"Rtp#1")->syncErrors.load(), 1);

    std::wostringstream out;
    rig.mixer->CollectStatistics(out);
    const std::wstring text = out.str();
    // Each header starts with the process log's line end.
    const std::wstring lineBreak = Environment()->DebugLog()->lineBreak;
    EXPECT_NE(text.find(lineBreak + L"STATISTICS: [Gen#1L] ramp at 0"), std::wstring::npos) << text;
    EXPECT_NE(text.find(lineBreak + L"STATISTICS: [Rtp#1L] sink 0"), std::wstring::npos) << text;
    // The two searches above accept either order of the drivers. The total length then rules out
    // any further text: two line breaks and the two entries account for every character.
    EXPECT_EQ(text.size(), 2 * lineBreak.size() + std::wstring(L"STATISTICS: [Gen#1L] ramp at 0").size() +
                               std::wstring(L"STATISTICS: [Rtp#1L] sink 0").size());
}

TEST(DriverFactory, MakesOnlyRegisteredKinds)
{
    MixerRig rig;
    quillon::DriverFactory factory;
    const quillon::DriverFactoryArgs args{*rig.brain, rig.worker, nullptr};
    // A kind nobody registered yields an empty pointer, so a caller has to test the result before
    // using it.
    EXPECT_FALSE(factory.Create(ServiceType::Generator, args));
    factory.AddKind(ServiceType::Generator, [](const quillon::DriverFactoryArgs& a) {
        return std::make_shared<RampSource>(a.brain);
    });
    EXPECT_TRUE(factory.HasKind(ServiceType::Generator));
    EXPECT_TRUE(std::dynamic_pointer_cast<RampSource>(factory.Create(ServiceType::Generator, args)));
    EXPECT_FALSE(factory.Create(ServiceType::Logging, args));

    // This registration goes into the shared factory that GetRegisteredDriverFactory returns,
    // separate from the local one above, and the test does not take it out again.
    quillon::RegisterDriverKind(ServiceType::Meter, [](const quillon::DriverFactoryArgs& a) {
        return std::make_shared<RampSink>(a.brain);
    });
    EXPECT_TRUE(quillon::GetRegisteredDriverFactory().HasKind(ServiceType::Meter));
}
