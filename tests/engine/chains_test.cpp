/*
 * Links generator drivers to destinations in a mixer and checks which elements are put between
 * them, what audio arrives and what remains when links change. UpdateMediaChains or ConnectDrivers
 * builds a stream context for a link. Each Execute is then one cycle, in which a connected
 * destination is fed a block pulled through its chain from the source. Drivers are stored before
 * the mixer's Init and links are made after it. The tests compare pulls counted at the source with
 * blocks counted at the destination. The analyzer tests also start the brain, since reports reach
 * them as events.
 */
#include "core/core_test_support.h"
#include "engine_test_support.h"

#include "engine/audio_level_events.h"
#include "processors/audio_peak_silence_analyzer.h"
#include "processors/audio_stream_logger.h"
#include "processors/audio_stream_resampler.h"
#include "processors/gain_adjuster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

using namespace engine_test;

namespace {

// Each test gets a fresh rig, with the application configuration stored before any driver is.
struct Chains : testing::Test
{
    Chains()
    {
        rig.StoreAppConfig();
        logs = rig.temp.Wide("logs");
    }

    // Goes one step up the chain, from an element to whatever it pulls from. An element that is no
    // connection point gives null, so a chain that is too short fails the comparison that follows.
    std::shared_ptr<media::IMediaSource> SourceOf(const std::shared_ptr<media::IMediaSource>& element)
    {
        auto point = media::Cast<media::IMediaConnPoint>(element);
        return point ? point->QueryMediaSource() : nullptr;
    }

    // Runs the cycles on the calling thread and without waiting for real time, so the counters can
    // be compared with exact numbers afterwards.
    void Cycles(int count)
    {
        for (int i = 0; i < count; ++i) {
            rig.mixer->Execute();
        }
    }

    MixerRig rig;
    std::wstring logs;
};

// Adds up the sizes of all files below the folder, headers included. A missing folder sets the
// error code and counts as 0 instead of throwing.
uint64_t BytesBelow(const std::filesystem::path& folder)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

}  // namespace

TEST_F(Chains, FullChainRunsInItsOrder)
{
    // The gain adjuster and the analyzer are asked for on the source, and the differing rates,
    // 48000 and 44100 Hz, bring in the resampler.
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 1, [](quillon::DriverConfig& c) {
        c.UseGainAdjuster = true;
        c.PeakAndSilenceMeter = dsp::PeakAndSilenceAnalyzerThresholds{};
    });
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1", 44100, 2, 1);
    // The two flags choose the taps: the source gets the one on its output, the destination the
    // one on its input.
    rig.StoreDebug(L"Gen#1", true, false, logs);
    rig.StoreDebug(L"Rtp#1", false, true, logs);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());

    const auto sink = rig.Sink(L"Rtp#1");
    {
        const auto context = rig.mixer->FindStreamContext(L"Gen#1");
        ASSERT_TRUE(context);
        // source → output tap → gain → analyzer → resampler → input tap → destination
        auto element = sink->QueryMediaSource();
        // The walk begins at the destination, so the elements turn up in the reverse of the order
        // above.
        EXPECT_TRUE(media::Cast<media::IAudioStreamLogger>(element));
        // Both sides are compared as IMediaSource pointers, because an object with several
        // interfaces can have a different address for each.
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(context->GetInputLogger().get()));
        element = SourceOf(element);
        EXPECT_TRUE(media::Cast<media::IAudioStreamResampler>(element));
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(context->GetResampler().get()));
        element = SourceOf(element);
        EXPECT_TRUE(media::Cast<media::IAudioPeakAndSilenceAnalyzer>(element));
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(context->GetAnalyzer().get()));
        element = SourceOf(element);
        EXPECT_TRUE(media::Cast<media::IGainAdjuster>(element));
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(context->GetGainAdjuster().get()));
        element = SourceOf(element);
        EXPECT_TRUE(media::Cast<media::IAudioStreamLogger>(element));
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(context->GetOutputLogger().get()));
        element = SourceOf(element);
        // After the output tap comes the driver itself, so nothing else sits in the chain.
        EXPECT_EQ(element.get(), static_cast<media::IMediaSource*>(rig.Source(L"Gen#1").get()));
    }
    // The destination's block size reaches the resampler: 1 ms at 44.1 kHz.
    Cycles(200);
    EXPECT_EQ(sink->blocks.load(), 200u);
    // 1 ms at 44100 Hz is 44.1 frames and each block holds 44 whole ones, so 200 cycles bring 8800
    // frames.
    EXPECT_EQ(sink->framesSeen.load(), 200u * 44);

    // The taps write under "LogPath" joined with their names, every frame up to the mixer's stop.
    rig.mixer->Stop();
    // 200 blocks of 48 frames with 2 channels of 4 bytes are 76800 bytes of audio. The file has to
    // be larger, since it holds more than samples. The input tap sits behind the resampler and so
    // counts 44 frames a block, 70400 bytes.
    EXPECT_GT(BytesBelow(rig.temp / "logs" / "Output"), 200u * 48 * 2 * 4);
    EXPECT_GT(BytesBelow(rig.temp / "logs" / "Input"), 200u * 44 * 2 * 4);
}

TEST_F(Chains, PlainLinkIsTheSourceItselfAndBitIdentical)
{
    // Source and destination agree in rate, channels and block length, and no processing is asked
    // for, so there is nothing to put between them.
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 10);
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1", 48000, 2, 10);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());

    const auto context = rig.mixer->FindStreamContext(L"Gen#1");
    ASSERT_TRUE(context);
    const auto source = rig.Source(L"Gen#1");
    const auto sink = rig.Sink(L"Rtp#1");
    // The destination pulls straight from the generator, so no element can alter or copy the
    // samples on the way.
    EXPECT_EQ(sink->QueryMediaSource().get(), static_cast<media::IMediaSource*>(source.get()));
    // Equal rates: the resampler step keeps the chain's end.
    EXPECT_EQ(context->GetResampler().get(), static_cast<media::IMediaProcessor*>(source.get()));
    EXPECT_FALSE(context->GetGainAdjuster());
    EXPECT_FALSE(context->GetAnalyzer());
    EXPECT_FALSE(context->GetOutputLogger());
    EXPECT_FALSE(context->GetInputLogger());

    // Has to be set before the first cycle, so that all 300 blocks are compared with the expected
    // ramp.
    sink->checkSamples = true;
    Cycles(300);
    EXPECT_EQ(sink->blocks.load(), 300u);
    EXPECT_EQ(sink->framesSeen.load(), 300u * 480);
    EXPECT_EQ(sink->wrongSamples.load(), 0u);
    // One pull for each cycle: a second pull would skip audio, and a missing one would leave the
    // destination without a block.
    EXPECT_EQ(source->pulls.load(), 300u);
}

TEST_F(Chains, PullWithoutAudioPutsNothing)
{
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    // From here on the source has no audio to give. The cycle must then leave the destination
    // alone instead of handing it an empty or null block.
    rig.Source(L"Gen#1")->fail = true;
    Cycles(5);
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 0u);
    EXPECT_EQ(rig.Sink(L"Rtp#1")->nullBlocks.load(), 0u);

    const auto context = rig.mixer->FindStreamContext(L"Gen#1");
    rig.Sink(L"Rtp#1")->ConnectMediaSource(nullptr);
    // The context is processed directly, because this way the test gets the error text of this one
    // link.
    EXPECT_EQ(context->Process().GetErrorStr(), L"Driver doesn't have media source attached");
}

TEST_F(Chains, DestinationConnectedElsewhereIsFedWhatItPulls)
{
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    Cycles(3);
    // This source belongs to no link and is not in the driver table, as only its configuration is
    // stored and the test creates the object itself.
    auto other = std::make_shared<RampSource>(*rig.brain);
    ASSERT_TRUE(other->Init(rig.StoreDriver(ServiceType::Generator, L"Gen#2")).IsOk());
    // Doubles the samples, so the last value seen by the destination tells which source it came
    // from.
    other->gain = 2.0f;
    rig.Sink(L"Rtp#1")->ConnectMediaSource(other);
    Cycles(2);
    // The link's own source stays at its three pulls: the cycle follows what the destination is
    // connected to, not what the link was built from.
    EXPECT_EQ(rig.Source(L"Gen#1")->pulls.load(), 3u);
    EXPECT_EQ(other->pulls.load(), 2u);
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 5u);
    // Two blocks of 48 frames end with frame 95, and the gain of 2 marks them as the other
    // source's.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->last.load(), RampValue(95, 0) * 2.0f);

    // Its own chain again: the link's source is pulled where it stopped.
    rig.Sink(L"Rtp#1")->ConnectMediaSource(rig.mixer->FindStreamContext(L"Gen#1")->GetChainEnd());
    Cycles(1);
    EXPECT_EQ(rig.Source(L"Gen#1")->pulls.load(), 4u);
    // The fourth block covers frames 144 to 191, so no frame was skipped while the destination
    // pulled elsewhere.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->last.load(), RampValue(191, 0));
}

TEST_F(Chains, RefusedLinksGiveTheirTextsAndNoContext)
{
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::Generator, L"Gen#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    rig.StoreDriver(ServiceType::Logging, L"Log#1");
    rig.StoreDriver(ServiceType::SharedMem, L"Shm#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    const struct
    {
        const wchar_t* source;
        const wchar_t* destination;
        const wchar_t* text;
    } cases[] = {
        {L"Missing", L"Rtp#1", L"No driver config Missing found"},
        {L"Log#1", L"Rtp#1", L"No driver output present"},
        {L"Gen#1", L"Missing", L"No driver config Missing found"},
        {L"Gen#1", L"Gen#2", L"No driver input present"},
        {L"Gen#1", L"Shm#1", L"Shm#1 \"Type\": this service runs no \"SharedMem\" driver"},
    };
    // Every refusal must leave the source without a context, or the mixer would go on to run a
    // half-built link.
    for (const auto& c : cases) {
        EXPECT_EQ(rig.mixer->ConnectDrivers(c.source, c.destination).GetErrorStr(), c.text) << c.source;
        EXPECT_FALSE(rig.mixer->FindStreamContext(c.source)) << c.source;
    }
    // The refusals above leave no trace: Gen#1 was refused three times and can still be connected.
    EXPECT_TRUE(rig.mixer->ConnectDrivers(L"Gen#1", L"Rtp#1").IsOk());
    EXPECT_TRUE(rig.mixer->FindStreamContext(L"Gen#1"));
}

TEST_F(Chains, EveryUnconnectedLinkIsLoggedAndTheOthersRun)
{
    core_test::ProcessLog log;
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::Generator, L"Gen#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#3");
    rig.StoreDriver(ServiceType::Logging, L"Log#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    // Only Gen#2 can be connected. Gen#1 names two destinations, Log#1 has no output and Missing
    // has no configuration.
    const auto config = MixerRig::Links({
        {L"Gen#1", {L"Rtp#1", L"Rtp#2"}},
        {L"Gen#2", {L"Rtp#3"}},
        {L"Log#1", {L"Rtp#1"}},
        {L"Missing", {L"Rtp#2"}},
    });
    // The result is the last connected link's.
    std::wstring last;
    // The table's order is not fixed by the test, so the expected result is worked out by walking
    // the same table. The link with two destinations is passed over, since it does not set the
    // result.
    for (const auto& [source, receivers] : config->Links) {
        last = receivers.size() == 1 ? source : last;
    }
    EXPECT_EQ(rig.mixer->UpdateMediaChains(config).IsOk(), last == L"Gen#2");
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Gen#1"));
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Log#1"));
    const auto running = rig.mixer->FindStreamContext(L"Gen#2");
    ASSERT_TRUE(running);
    EXPECT_EQ(log.Containing(L"Link of [Gen#1] names 2 destinations").size(), 1u);
    EXPECT_EQ(log.Containing(L"Link [Log#1] -> [Rtp#1] is not connected: No driver output present").size(),
              1u);
    EXPECT_EQ(
        log.Containing(L"Link [Missing] -> [Rtp#2] is not connected: No driver config Missing found").size(),
        1u);

    // No configuration: nothing changes.
    EXPECT_TRUE(rig.mixer->UpdateMediaChains(nullptr).IsOk());
    // The same context object as before, so the running chain was neither stopped nor rebuilt.
    EXPECT_EQ(rig.mixer->FindStreamContext(L"Gen#2"), running);
    Cycles(3);
    EXPECT_EQ(rig.Sink(L"Rtp#3")->blocks.load(), 3u);
}

TEST_F(Chains, DestinationOfTwoLinksPullsTheLastConnectedOnce)
{
    core_test::ProcessLog log;
    rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    rig.StoreDriver(ServiceType::Generator, L"Gen#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    const auto config = MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}, {L"Gen#2", {L"Rtp#1"}}});
    // Links are connected in the table's order: the last one wins.
    std::wstring winner;
    std::wstring loser;
    // After the first entry winner holds that source and loser is empty. The second entry moves
    // the first source to loser, whatever order the table has.
    for (const auto& [source, receivers] : config->Links) {
        loser = winner;
        winner = source;
    }
    // The update succeeds even though one of the two links ends up without a context. The log line
    // checked below is what tells of it.
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(config).IsOk());
    EXPECT_TRUE(rig.mixer->FindStreamContext(winner));
    EXPECT_FALSE(rig.mixer->FindStreamContext(loser));

    Cycles(50);
    const auto sink = rig.Sink(L"Rtp#1");
    EXPECT_EQ(rig.Source(winner)->pulls.load(), 50u);
    // The losing source is not pulled at all, so its audio is not used up unheard.
    EXPECT_EQ(rig.Source(loser)->pulls.load(), 0u);
    EXPECT_EQ(sink->blocks.load(), 50u);
    // The samples run on without a jump, which they would not do if two sources took turns.
    EXPECT_EQ(sink->breaks.load(), 0u);
    EXPECT_EQ(log.Containing(L"Link [" + loser +
                             L"] -> [Rtp#1] is not connected: the destination takes the audio of [" + winner +
                             L"]")
                  .size(),
              1u);
}

TEST_F(Chains, GainRampsOverOneSecond)
{
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 1, 1,
                    [](quillon::DriverConfig& c) { c.UseGainAdjuster = true; });
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1", 48000, 1, 1);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    EXPECT_FLOAT_EQ(rig.mixer->GetGain(L"Gen#1"), 1.0f);
    // The destination has no gain adjuster of its own, so its gain reads as 0 and not as the
    // neutral 1.
    EXPECT_EQ(rig.mixer->GetGain(L"Rtp#1"), 0.0f);
    // Setting a gain there must change nothing; the last check would be off by a factor if it
    // reached the audio.
    rig.mixer->SetGain(L"Rtp#1", 0.1f);

    rig.mixer->SetGain(L"Gen#1", 0.5f);
    Cycles(500);
    // 500 cycles of 1 ms are half of the one-second ramp, so the gain is halfway from 1.0 to 0.5.
    // The tolerance leaves room for where within a block it is read.
    EXPECT_NEAR(rig.mixer->GetGain(L"Gen#1"), 0.75f, 1e-3);
    // Brings the total to 1100 cycles, past the end of the ramp, so the gain must have stopped
    // exactly at its target.
    Cycles(600);
    EXPECT_FLOAT_EQ(rig.mixer->GetGain(L"Gen#1"), 0.5f);
    const auto sink = rig.Sink(L"Rtp#1");
    // 1100 blocks of 48 frames end with frame 52799, and the samples themselves must carry the
    // gain that GetGain reports.
    EXPECT_FLOAT_EQ(sink->last.load(), RampValue(1100 * 48 - 1, 0) * 0.5f);
}

TEST_F(Chains, UnchangedLinksKeepTheirChains)
{
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 1,
                    [](quillon::DriverConfig& c) { c.UseGainAdjuster = true; });
    rig.StoreDriver(ServiceType::Generator, L"Gen#2");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#2");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    const auto context = rig.mixer->FindStreamContext(L"Gen#1");
    rig.mixer->SetGain(L"Gen#1", 0.5f);
    Cycles(100);
    // Read while the ramp is still under way, after 100 of its 1000 cycles. A rebuilt chain would
    // begin again at 1.0 and so be noticed.
    const float gain = rig.mixer->GetGain(L"Gen#1");

    ASSERT_TRUE(
        rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}, {L"Gen#2", {L"Rtp#2"}}}))
            .IsOk());
    EXPECT_EQ(rig.mixer->FindStreamContext(L"Gen#1"), context);
    EXPECT_FLOAT_EQ(rig.mixer->GetGain(L"Gen#1"), gain);
    Cycles(10);
    // 100 blocks from before the update and 10 from after it: the old link lost no cycle while the
    // new one was added.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 110u);
    EXPECT_EQ(rig.Sink(L"Rtp#2")->blocks.load(), 10u);

    // A changed setting builds the link anew.
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 1);
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    const auto rebuilt = rig.mixer->FindStreamContext(L"Gen#1");
    // The test still holds the old context, so a new one cannot have been given the same address
    // by chance.
    EXPECT_NE(rebuilt, context);
    EXPECT_FALSE(rebuilt->GetGainAdjuster());
    // Gen#2 is not in the latest table, and a link that is left out of it is dropped.
    EXPECT_FALSE(rig.mixer->FindStreamContext(L"Gen#2"));
}

TEST_F(Chains, DisconnectDriversOnlyTakesTheStoredConfiguration)
{
    const auto gen = rig.StoreDriver(ServiceType::Generator, L"Gen#1");
    const auto rtp = rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->ConnectDrivers(L"Gen#1", L"Rtp#1").IsOk());
    // ConnectDrivers stores no mixer configuration, so there is none yet for this call to take.
    EXPECT_EQ(rig.mixer->DisconnectDrivers(gen, rtp).GetErrorStr(),
              L"Can't disconnect drivers: mixer config not found");
    rig.Storage()->SetValue(quillon::MixerConfigTypeId, MixerRig::Links({}), nullptr);
    EXPECT_TRUE(rig.mixer->DisconnectDrivers(gen, rtp).IsOk());
    Cycles(2);
    // The call succeeded, yet the link goes on running and the destination gets a block in both
    // cycles.
    EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 2u);
}

// However a link goes, its former destination lets the chain go: a source no link uses is then held by
// the driver table alone, and a removed or replaced driver is gone with its sockets.
TEST(LinkRelease, TheDestinationOfALinkThatGoesLetsItsSourceGo)
{
    // The ways a destination can lose its link: through a new table, through a link that itself
    // fails, or through a direct ConnectDrivers call.
    enum class Change
    {
        Unlinked,
        DestinationMoved,
        DestinationTakenByAFailingLink,
        SourceConnectedElsewhere
    };
    const struct
    {
        const char* name;
        Change change;
        bool sourceStillLinked;
    } cases[] = {
        {"links dropped", Change::Unlinked, false},
        {"link moved to another destination", Change::DestinationMoved, true},
        {"destination named by a link that fails", Change::DestinationTakenByAFailingLink, false},
        {"source connected to another destination", Change::SourceConnectedElsewhere, true},
    };
    for (const auto& c : cases) {
        // Direct, and through a resampler that holds the source as well.
        for (const unsigned rate : {48000u, 16000u}) {
            SCOPED_TRACE(std::string(c.name) + ", source at " + std::to_string(rate) + " Hz");
            // A new rig for each combination, so block counts and reference counts start afresh.
            MixerRig rig;
            rig.StoreAppConfig();
            rig.StoreDriver(ServiceType::Generator, L"Gen#1", rate);
            rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1");
            rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#2");
            rig.StoreDriver(ServiceType::Logging, L"Log#1");
            ASSERT_TRUE(rig.mixer->Init().IsOk());
            // A weak pointer lets the test read the use count without adding to it. The shared
            // pointer returned by Source() is gone at the end of this statement.
            const std::weak_ptr<RampSource> source = rig.Source(L"Gen#1");
            // The count before any link exists, which is what it must come back to once no link
            // uses the source.
            const long unlinked = source.use_count();
            ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
            // This one cycle gives Rtp#1 its only block, which is why its count must still be 1 at
            // the end.
            rig.mixer->Execute();
            ASSERT_TRUE(rig.Sink(L"Rtp#1")->QueryMediaSource());
            ASSERT_GT(source.use_count(), unlinked);

            switch (c.change) {
            case Change::Unlinked:
                // The result is not checked here or in the next two cases, as what counts is who
                // still holds the source afterwards.
                rig.mixer->UpdateMediaChains(MixerRig::Links({}));
                break;
            case Change::DestinationMoved:
                rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#2"}}}));
                break;
            case Change::DestinationTakenByAFailingLink:
                // Log#1 has no output, so this link cannot be made. Gen#1 is missing from the new
                // table, so Rtp#1 must let it go all the same.
                rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Log#1", {L"Rtp#1"}}}));
                break;
            case Change::SourceConnectedElsewhere:
                // Connects the source directly, without a new table, so ConnectDrivers itself has
                // to release the former destination.
                EXPECT_TRUE(rig.mixer->ConnectDrivers(L"Gen#1", L"Rtp#2").IsOk());
                break;
            }
            EXPECT_FALSE(rig.Sink(L"Rtp#1")->QueryMediaSource());
            // A further cycle shows where audio still goes: nothing more to Rtp#1, and one block
            // to Rtp#2 if the source is still linked.
            rig.mixer->Execute();
            EXPECT_EQ(rig.Sink(L"Rtp#1")->blocks.load(), 1u);
            if (c.sourceStillLinked) {
                EXPECT_EQ(rig.Sink(L"Rtp#2")->blocks.load(), 1u);
            } else {
                // A count above the starting one would mean that the old destination, a context or
                // a resampler still keeps the source alive.
                EXPECT_EQ(source.use_count(), unlinked) << "something besides the driver table holds it";
            }
        }
    }
}

TEST(AnalyzerReports, ReachTheBrainAsPooledEvents)
{
    MixerRig rig;
    rig.StoreAppConfig();
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 1, [](quillon::DriverConfig& c) {
        c.PeakAndSilenceMeter = dsp::PeakAndSilenceAnalyzerThresholds{};
    });
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1", 48000, 2, 1);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());

    // Guards the counters below, which the event handler changes while the test thread waits for
    // them.
    std::mutex mutex;
    std::condition_variable arrived;
    int levels = 0;
    bool wrong = false;
    ASSERT_TRUE(rig.brain->Start().IsOk());
    // Registered before the first cycle, so no report can come before there is a handler to count
    // it.
    rig.brain->AddEventHandler(Sync::kQuillonAudioLevelChangedEventId, [&](const Sync::Event& event) {
        const auto& level = static_cast<const Sync::QuillonAudioLevelChangedEvent&>(event);
        std::lock_guard lock(mutex);
        // Once set, the flag stays set, so one bad event among hundreds is enough to fail the
        // test. The negated comparison also catches a level that is not a number.
        wrong = wrong || level.DriverId != L"Gen#1" || level.Channel > 1 || !(level.Level > 0.0f);
        ++levels;
        arrived.notify_all();
    });
    // Period 0: a report per channel and block. Far more reports than pooled events pass, so the
    // events come back once handled.
    for (int cycle = 1; cycle <= 300; ++cycle) {
        rig.mixer->Execute();
        std::unique_lock lock(mutex);
        // Waits for both channels' reports before the next cycle, so they never pile up. After
        // cycle 3, for example, at least 6 must have been handled.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return levels >= 2 * cycle; }));
    }
    EXPECT_FALSE(wrong);
    // 300 cycles with two channels each, and no report more.
    EXPECT_EQ(levels, 600);
    EXPECT_EQ(rig.mixer->GetCycleFigures().droppedReports, 0u);
}

TEST(AnalyzerReports, SilenceTurnsIntoSilenceEvents)
{
    MixerRig rig;
    rig.StoreAppConfig();
    rig.StoreDriver(ServiceType::Generator, L"Gen#1", 48000, 2, 10, [](quillon::DriverConfig& c) {
        c.PeakAndSilenceMeter = dsp::PeakAndSilenceAnalyzerThresholds{};
        // With a period of 48000 samples, one second at this rate, level reports no longer come
        // with each block and do not crowd the silence events.
        c.LevelCallbackPeriodSamples = 48000;
    });
    rig.StoreDriver(ServiceType::RtpProxy, L"Rtp#1", 48000, 2, 10);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Gen#1", {L"Rtp#1"}}})).IsOk());
    // Set before the first cycle, so the analyzer hears nothing but zeros from the start.
    rig.Source(L"Gen#1")->gain = 0.0f;

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<uint64_t, bool>> changes;
    bool foreign = false;
    ASSERT_TRUE(rig.brain->Start().IsOk());
    rig.brain->AddEventHandler(Sync::kQuillonAudioSilenceStateChangedEventId, [&](const Sync::Event& event) {
        const auto& silence = static_cast<const Sync::QuillonAudioSilenceStateChangedEvent&>(event);
        std::lock_guard lock(mutex);
        foreign = foreign || silence.DriverId != L"Gen#1";
        changes.emplace_back(silence.Channel, silence.Silent);
        arrived.notify_all();
    });
    // Digital silence for longer than the deactivation count: both channels turn silent.
    for (int cycle = 0; cycle < 100; ++cycle) {
        rig.mixer->Execute();
    }
    std::unique_lock lock(mutex);
    // Two changes are awaited, one for each channel. The predicate is checked before waiting, so
    // events that arrived during the cycles count as well.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return changes.size() >= 2; }));
    EXPECT_FALSE(foreign);
    // The lock taken for the wait is still held here, so the handler cannot add to the list while
    // it is being read.
    for (const auto& [channel, silent] : changes) {
        EXPECT_LT(channel, 2u);
        EXPECT_TRUE(silent);
    }
}
