/*
 * Checks that a driver with one subscriber per channel keeps its services in step with the
 * subscriber list in its stored state. Setup events (Event9), reset events (Event10) and direct
 * edits (Edit) change that list, and the driver follows by making, initialising, starting,
 * stopping or releasing the service of the channel concerned. PutAudio then hands each service its
 * own channel, and GetAudio collects what the services produce, with silence where none runs. Make
 * has to come before events and edits, since the first start writes the entries they change. The
 * rig's ledger counts what the services go through, which exposes needless work as well as missing
 * work.
 */
#include "multi_abonent_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace engine_test;

TEST(MultiAbonentDriver, FirstStartWritesOneEmptyEntryPerChannel)
{
    MultiRig rig(4);
    auto& driver = rig.Make();
    auto state = rig.State();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->DriverId, L"Gen");
    EXPECT_EQ(state->Type, ServiceType::Generator);
    const auto& list = rig.List().Abonents;
    ASSERT_EQ(list.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // An entry's id is the driver's id, a # and the channel index, so four channels give Gen#0
        // to Gen#3.
        EXPECT_EQ(list[i].Settings.DriverId, L"Gen#" + std::to_wstring(i));
        EXPECT_TRUE(list[i].Settings.ConsumerId.empty());
    }
    // This counts the channels' slots and not live services: it is 4 although no service has been
    // made.
    EXPECT_EQ(driver.GetServiceCount(), 4u);
    EXPECT_EQ(rig.ledger.made.load(), 0);
    EXPECT_EQ(driver.SuggestAudioFormat(media::AudioCodecType::PCM16Fixed, {}),
              media::AudioCodecType::PCM32FloatP);
}

TEST(MultiAbonentDriver, StoredStateBringsItsSubscribersUp)
{
    MultiRig rig(4);
    rig.Make();
    // The first driver was needed only to write the entries. With it gone, nothing reacts to the
    // edit below, so the next driver has to pick the subscriber up from storage.
    rig.driver.reset();
    rig.Edit(1, [](auto& entry) {
        entry.Settings.ConsumerId = L"c1";
        entry.Settings.Active = true;
    });
    auto& driver = rig.Make();
    ASSERT_TRUE(driver.Svc(1));
    EXPECT_TRUE(driver.Svc(1)->IsStarted());
    EXPECT_FALSE(driver.Svc(0));
    // Only channel 1 has a ConsumerId, so only one service is initialised.
    EXPECT_EQ(rig.ledger.inits.load(), 1);
    // The driver is already running. Starting it again must leave the running service alone, which
    // the unchanged init and start counts confirm.
    EXPECT_TRUE(driver.Start().IsOk());
    EXPECT_TRUE(driver.Svc(1)->IsStarted());
    EXPECT_EQ(rig.ledger.inits.load(), 1);
    EXPECT_EQ(rig.ledger.starts.load(), 1);
}

TEST(MultiAbonentDriver, SetupEventStoresOnlyRealChangesForItsDriver)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    // Make has already written the state, so the test compares against this figure and not against
    // zero.
    const int writes = rig.stateWrites;

    // The setup itself would apply to channel 0; only the other driver id keeps it out.
    rig.Event9(L"Other", {MultiRig::Setup(L"c0", L"Gen#0", true)});
    EXPECT_EQ(rig.stateWrites, writes);

    // Settings of the other kind leave entry 0 alone; setup 1 applies; a third setup has no entry.
    quillon::AbonentSetup logging(ServiceType::Logging);
    logging.Settings.GetIf<quillon::LoggingDriverInfo>()->ConsumerId = L"x";
    // Setups are matched to entries by position: index 0 is of the wrong kind, index 1 fits, and
    // index 2 lies past the two channels.
    rig.Event9(L"Gen",
               {logging, MultiRig::Setup(L"c1", L"Gen#1", true), MultiRig::Setup(L"c2", L"Gen#2", true)});
    // One write for the whole event, however many setups it carries.
    EXPECT_EQ(rig.stateWrites, writes + 1);
    EXPECT_TRUE(rig.List().Abonents[0].Settings.ConsumerId.empty());
    EXPECT_EQ(rig.List().Abonents[1].Settings.ConsumerId, L"c1");
    EXPECT_FALSE(driver.Svc(0));
    ASSERT_TRUE(driver.Svc(1));
    EXPECT_TRUE(driver.Svc(1)->IsStarted());

    // The same again stores nothing; fewer setups than entries leave the rest as they are.
    rig.Event9(L"Gen", {MultiRig::Setup(L"", L"Gen#0", false), MultiRig::Setup(L"c1", L"Gen#1", true)});
    // Entry 1 is not mentioned here and keeps its subscriber, so a short list does not mean that
    // the remaining subscribers are gone.
    rig.Event9(L"Gen", {MultiRig::Setup(L"", L"Gen#0", false)});
    EXPECT_EQ(rig.stateWrites, writes + 1);
    // Since nothing changed in the stored state, the running service was not initialised again.
    EXPECT_EQ(rig.ledger.inits.load(), 1);
}

TEST(MultiAbonentDriver, ResetEventClearsEverySubscriberWithOneWrite)
{
    MultiRig rig(3);
    auto& driver = rig.Make();
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true), MultiRig::Setup(L"c1", L"Gen#1", false),
                        MultiRig::Setup(L"c2", L"Gen#2", true)});
    // The inactive subscriber c1 has a service too; Active decides only whether the service runs.
    EXPECT_EQ(rig.ledger.made.load(), 3);
    const int writes = rig.stateWrites;
    rig.Event10(L"Other");
    EXPECT_EQ(rig.stateWrites, writes);
    rig.Event10(L"Gen");
    // All three entries are cleared in a single write, so the driver never has to follow a
    // half-cleared list.
    EXPECT_EQ(rig.stateWrites, writes + 1);
    for (const auto& entry : rig.List().Abonents) {
        EXPECT_TRUE(entry.Settings.ConsumerId.empty());
    }
    // The slots remain after the reset and only their services are gone, so the channel count
    // still holds for later setups.
    EXPECT_EQ(driver.GetServiceCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(driver.Svc(i));
    }
    EXPECT_EQ(rig.ledger.released.load(), 3);
    // Three services were released but only two stopped, because c1 was never started.
    EXPECT_EQ(rig.ledger.stops.load(), 2);
}

TEST(MultiAbonentDriver, ActiveFlagStopsAndStartsWithoutReinitialising)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true)});
    // This reference is compared with the driver's own after each step, to show that the service
    // is kept and not made anew.
    auto service = driver.Svc(0);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->IsStarted());

    rig.Edit(0, [](auto& entry) { entry.Settings.Active = false; });
    // Deactivating stops the service but leaves it in its slot, ready to be started again.
    EXPECT_EQ(driver.Svc(0), service);
    EXPECT_FALSE(service->IsStarted());
    EXPECT_FALSE(service->IsActive());
    // A deactivated subscriber stays off across the driver's own restart.
    EXPECT_TRUE(driver.Stop().IsOk());
    EXPECT_TRUE(driver.Start().IsOk());
    EXPECT_FALSE(service->IsStarted());

    rig.Edit(0, [](auto& entry) { entry.Settings.Active = true; });
    EXPECT_EQ(driver.Svc(0), service);
    EXPECT_TRUE(service->IsStarted());
    // Still the one initialisation from the setup event: a change of Active alone only stops or
    // starts.
    EXPECT_EQ(rig.ledger.inits.load(), 1);

    // Changed settings re-initialise the same service.
    rig.Edit(0, [](auto& entry) { entry.Settings.AudioFrameLength = 10; });
    EXPECT_EQ(rig.ledger.inits.load(), 2);
    EXPECT_EQ(driver.Svc(0), service);
    // The second initialisation was done on the existing service; no other one was made.
    EXPECT_EQ(rig.ledger.made.load(), 1);

    // Switched off and on again together with new settings: the new settings are what runs.
    for (const bool active : {false, true}) {
        // ConsumerId and Active change in one edit. The service has to take the new id even in the
        // round that switches it off, or it would hold outdated settings while stopped.
        rig.Edit(0, [&](auto& entry) {
            entry.Settings.ConsumerId = active ? L"c9" : L"c8";
            entry.Settings.Active = active;
        });
        EXPECT_EQ(service->IsStarted(), active);
        EXPECT_EQ(service->GetInfo().ConsumerId, active ? L"c9" : L"c8");
    }
    // Two initialisations before the loop and one in each of its two rounds, including the round
    // that leaves the service stopped.
    EXPECT_EQ(rig.ledger.inits.load(), 4);
    EXPECT_EQ(driver.Svc(0), service);

    EXPECT_TRUE(driver.StopAbonentService(0).IsOk());
    EXPECT_FALSE(service->IsStarted());
    // Channel 1 has no subscriber and so no service; stopping it is a success and not an error.
    EXPECT_TRUE(driver.StopAbonentService(1).IsOk());
}

TEST(MultiAbonentDriver, RefusesBadBlocks)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    const std::wstring push = L"Number of input data channels doesn't match to expected configuration";
    const std::wstring pull = L"Number of output data channels doesn't match to expected configuration";
    const std::wstring empty = L"Wrong parameters - empty buffer";
    // Each call is wrapped in a function so that it runs inside the loop below, under the trace
    // that names its case.
    const struct
    {
        const char* what;
        std::function<ErrInfo()> call;
        std::wstring text;
    } cases[] = {
        {"pull none", [&] { return driver.GetAudio(nullptr); }, empty},
        {"push none", [&] { return driver.PutAudio(nullptr); }, empty},
        {"pull 3 channels", [&] { return driver.GetAudio(Block(media::AudioCodecType::PCM32FloatP, 3, 48)); },
         pull},
        {"pull 1 channel", [&] { return driver.GetAudio(Block(media::AudioCodecType::PCM16Fixed, 1, 48)); },
         pull},
        {"push 3 channels", [&] { return driver.PutAudio(Block(media::AudioCodecType::PCM32FloatP, 3, 48)); },
         push},
        {"push 1 channel", [&] { return driver.PutAudio(Block(media::AudioCodecType::PCM32Float, 1, 48)); },
         push},
        {"raw null", [&] { return driver.PutAudio(nullptr, 48); }, empty},
        {"raw zero",
         [&]() -> ErrInfo {
             // The buffer is valid, so the zero length is the only reason for the refusal.
             float samples[4] = {};
             return driver.PutAudio(samples, 0);
         },
         empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ErrInfo result = c.call();
        EXPECT_FALSE(result.IsOk());
        // The expected text is searched for within the error text, so the driver may add details
        // around it.
        EXPECT_NE(result.GetErrorText().find(c.text), std::wstring::npos) << result.GetErrorText();
    }
    EXPECT_EQ(rig.ledger.processed.load(), 0);
}

TEST(MultiAbonentDriver, RawSamplesNeedAPcmFormat)
{
    MultiRig rig(2, media::AudioCodecType::MP3);
    TestMultiDriver driver(*rig.brain, rig.ledger);
    // Init accepts a compressed format; the refusal comes only when raw samples arrive.
    ASSERT_TRUE(driver.Init(rig.config).IsOk());
    float samples[4] = {};
    // Four floats are two frames of two channels, so buffer and length are in order and only the
    // format can be at fault.
    ErrInfo result = driver.PutAudio(samples, 2);
    EXPECT_NE(result.GetErrorText().find(L"Invalid internal format"), std::wstring::npos);
}

TEST(MultiAbonentDriver, HandsEachSubscriberItsChannel)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true), MultiRig::Setup(L"c1", L"Gen#1", true)});

    // Interleaved 16-bit stereo is converted; channel 1 reaches service 1.
    auto pcm16 = Block(media::AudioCodecType::PCM16Fixed, 2, 4);
    auto* samples = reinterpret_cast<int16_t*>(pcm16->GetMemoryPtr());
    for (int i = 0; i < 4; ++i) {
        samples[2 * i] = 0;
        // Channel 1 sits at the odd positions. Full scale for 16 bits is 32768, so 16384 becomes
        // 0.5 after the conversion to float.
        samples[2 * i + 1] = 16384;
    }
    EXPECT_TRUE(driver.PutAudio(pcm16).IsOk());
    EXPECT_FLOAT_EQ(driver.Svc(0)->lastIn, 0.0f);
    EXPECT_FLOAT_EQ(driver.Svc(1)->lastIn, 0.5f);

    // Raw interleaved float in the driver's format.
    float raw[4] = {0.25f, -0.25f, 0.25f, -0.25f};
    // The length is given in frames per channel: four interleaved floats in two channels make 2.
    EXPECT_TRUE(driver.PutAudio(raw, 2).IsOk());
    EXPECT_FLOAT_EQ(driver.Svc(0)->lastIn, 0.25f);
    EXPECT_FLOAT_EQ(driver.Svc(1)->lastIn, -0.25f);

    // Pulled planar: each plane holds its service's mark.
    auto planar = Block(media::AudioCodecType::PCM32FloatP, 2, 3);
    EXPECT_TRUE(driver.GetAudio(planar).IsOk());
    const auto* planes = reinterpret_cast<const float*>(planar->GetMemoryPtr());
    // Planar data holds one channel after the other: samples 0 to 2 are service 0's mark, 1, and
    // samples 3 to 5 are service 1's mark, 2.
    EXPECT_EQ(std::vector<float>(planes, planes + 6), (std::vector<float>{1, 1, 1, 2, 2, 2}));
}

TEST(MultiAbonentDriver, SubscribersWithoutARunningServiceGetSilence)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    // Only channel 0 gets a subscriber, so channel 1 has no service at all, while channel 0 later
    // has one that is stopped. Both cases must give silence.
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true)});
    const struct
    {
        const char* what;
        media::AudioCodecType codec;
    } cases[] = {{"planar", media::AudioCodecType::PCM32FloatP},
                 {"interleaved", media::AudioCodecType::PCM32Float}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = Block(c.codec, 2, 3);
        // The second round pulls into the same block after service 0 was switched off and on, and
        // must find its mark back.
        for (int round = 0; round < 2; ++round) {
            auto* samples = reinterpret_cast<float*>(block->GetMemoryPtr());
            // No service writes 9 here, so any sample the driver leaves untouched shows up in the
            // comparison.
            std::fill(samples, samples + 6, 9.0f);
            EXPECT_TRUE(driver.GetAudio(block).IsOk());
            std::vector<float> got(samples, samples + 6);
            if (c.codec == media::AudioCodecType::PCM32FloatP) {
                EXPECT_EQ(got, (std::vector<float>{1, 1, 1, 0, 0, 0}));
            } else {
                // Interleaved, the same two channels alternate: service 0's mark at the even
                // positions and silence at the odd ones.
                EXPECT_EQ(got, (std::vector<float>{1, 0, 1, 0, 1, 0}));
            }
            // Once service 0 stops, its plane turns silent too instead of repeating the last block.
            rig.Edit(0, [](auto& entry) { entry.Settings.Active = false; });
            std::fill(samples, samples + 6, 9.0f);
            EXPECT_TRUE(driver.GetAudio(block).IsOk());
            EXPECT_EQ(std::vector<float>(samples, samples + 6), std::vector<float>(6, 0.0f));
            rig.Edit(0, [](auto& entry) { entry.Settings.Active = true; });
        }
    }
}

TEST(MultiAbonentDriver, LongerStoredListAppliesTheEntriesThatFit)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    // The change is made on a copy and stored as a whole, so the driver sees it as one write to
    // its state.
    auto state = rig.State()->Clone();
    auto& list = std::get<quillon::DriverSpecificStateT<GenInfo>>(state->Specific);
    // One entry more than the driver has channels. All three name an active subscriber, so the
    // third is left out for its position alone.
    list.Abonents.resize(3);
    for (auto& entry : list.Abonents) {
        entry.Settings.ConsumerId = L"c";
        entry.Settings.Active = true;
    }
    rig.brain->GetKeyStorage()->SetAnyTypeValue(L"State#Gen", state, nullptr);
    EXPECT_EQ(driver.GetServiceCount(), 2u);
    // Entries 0 and 1 got their services; the surplus entry neither made one nor kept the others
    // from applying.
    EXPECT_EQ(rig.ledger.made.load(), 2);
}

TEST(MultiAbonentDriver, DeInitReleasesServicesAndDetaches)
{
    MultiRig rig(2);
    auto& driver = rig.Make();
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true), MultiRig::Setup(L"c1", L"Gen#1", false)});
    std::wostringstream stats;
    driver.CollectStatistics(stats);
    // Both services report, in channel order, although svc1 is not running.
    EXPECT_EQ(stats.str(), L"svc0;svc1;");
    driver.DeInit();
    // The service that was never started is released as well.
    EXPECT_EQ(rig.ledger.released.load(), 2);
    EXPECT_EQ(driver.GetServiceCount(), 2u);
    // Neither events nor state writes reach it any more.
    rig.Event10(L"Gen");
    // While the driver was attached this setup would have brought channel 0 a service; the count
    // of services made stays at 2.
    rig.Event9(L"Gen", {MultiRig::Setup(L"c0", L"Gen#0", true)});
    EXPECT_EQ(rig.ledger.made.load(), 2);
}

// A configuration that changed kind: the new driver's state names its kind at once, whatever the one before
// left; a kind without a state of its own finds none, and a driver that goes shows nothing running.
TEST(MultiAbonentDriver, StateFollowsTheKindOfTheDriverNow)
{
    MultiRig rig(2);
    quillon::DriverState left;
    left.DriverId = L"Gen";
    left.Type = ServiceType::Logging;
    // The leftover list has as many entries as the driver has channels, so its kind is what marks
    // it as unusable.
    left.Specific.emplace<quillon::DriverSpecificStateT<quillon::LoggingDriverInfo>>().Abonents.resize(2);
    rig.brain->GetKeyStorage()->SetAnyTypeValue(L"State#Gen", quillon::DriverStateValue::CreateNewValue(left),
                                                nullptr);
    rig.Make();
    ASSERT_TRUE(rig.State());
    EXPECT_EQ(rig.State()->Type, ServiceType::Generator);
    EXPECT_EQ(rig.List().Abonents.size(), 2u);

    // Gone with the configuration unchanged: the state stays for the next driver, nothing shown running.
    rig.Edit(0, [](auto& entry) { entry.Running = true; });
    rig.driver.reset();
    ASSERT_TRUE(rig.State());
    EXPECT_FALSE(rig.List().Abonents.at(0).Running);

    // Gone because the configuration names another kind now: the state of this kind goes with it.
    rig.Make();
    quillon::DriverConfig proxy(quillon::DriverInfoVar(ServiceType::RtpProxy));
    proxy.SetDriverId(L"Gen");
    // The configuration has to change while the driver still exists: as it goes, it finds another
    // kind configured under its id and takes its state along. In the opposite order the state
    // would stay, as in the step before.
    rig.brain->GetKeyStorage()->SetValue(L"Gen", quillon::DriverConfigValue::CreateNewValue(proxy), nullptr);
    rig.driver.reset();
    EXPECT_FALSE(rig.State());
}

}  // namespace
