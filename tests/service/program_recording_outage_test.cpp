// The service program records a test tone while its recording folder goes away: a removed folder is made
// again within about a second and the recording goes on in a new file, the state showing the subscriber
// running throughout; while the folder cannot be made (the folder above it gone) the state shows it not
// running, the reason logged once, its "Active" as the user set it, so that the state's list PUT back
// meanwhile changes nothing; it runs again once the folder can be made and it records.
#include "common/file_fixtures.h"
#include "program_runner.h"
#include "recording_outage_support.h"
#include "service_test_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace recording_outage;

// Polls until done answers true, at most for the limit.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

int UtcSecondOfDay()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return int(std::chrono::duration_cast<std::chrono::seconds>(now).count() % 86400);
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ProgramRecordingOutage, RemovedFolderIsMadeAgainAndAFolderThatCannotBeIsShownUntilItCan)
{
    ASSERT_FALSE(Shell("command -v curl").empty() || Shell("command -v sox").empty())
        << "curl and sox are needed: run scripts/install-deps";
    const test_ports::ReservedPort rest(test_ports::Protocol::Tcp);
    file_fixtures::TempFolder folder;
    std::filesystem::create_hard_link(service_test::BuiltProgram(), folder / "quillon");
    SeedProgram(folder.Path(), rest.number);
    service_test::RunningProgram program(folder / "quillon", folder.Path());
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    ASSERT_TRUE(Subscribe(rest.number)) << program.Output();
    const stdfs::path mine = folder / "recs" / "me";
    const auto recordingFor = [&](double seconds) {
        return Within(10s, [&] {
            const auto files = Recordings(mine);
            return !files.empty() && stdfs::file_size(files.back()) >= 44 + uintmax_t(seconds * 16000);
        });
    };
    ASSERT_TRUE(recordingFor(0.5)) << "nothing recorded\n" << program.Output();

    // The subscriber's folder goes: made again, a new file within about a second, shown running throughout.
    const stdfs::path first = Recordings(mine).back();
    stdfs::remove_all(mine);
    const int removedAt = UtcSecondOfDay();
    bool shownStopped = false;
    EXPECT_TRUE(Within(10s, [&] {
        shownStopped = shownStopped || ShownRunning(rest.number) != true;
        const auto files = Recordings(mine);
        return !files.empty() && files.back() != first;
    })) << "no new file after the folder went";
    EXPECT_FALSE(shownStopped);
    const auto resumed = Recordings(mine);
    ASSERT_EQ(resumed.size(), 1u);
    // Named for the block that found the file gone, within about a second of the removal (a day's turn
    // aside).
    const int late = (SecondOfDay(resumed[0]) - removedAt + 86400) % 86400;
    EXPECT_LE(late, 3) << resumed[0];

    // The folder above goes too: nothing can be made; the subscriber is shown not running and keeps trying.
    stdfs::remove_all(folder / "recs");
    EXPECT_TRUE(Within(10s, [&] { return ShownRunning(rest.number) == false; }))
        << "a subscriber that records nothing is shown running";
    const auto shown = ShownWithList(rest.number);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->first.active) << "the user's \"Active\" was taken for the health";
    // The state's own list PUT back meanwhile is taken and changes nothing.
    EXPECT_EQ(PutStateListBack(rest.number), "200");
    // A few of its retries pass, shown not running, each failing without another record.
    EXPECT_FALSE(Within(2500ms, [&] { return ShownRunning(rest.number) != false; }));
    EXPECT_EQ(PutStateListBack(rest.number), "200");
    stdfs::create_directory(folder / "recs");
    EXPECT_TRUE(Within(10s, [&] { return ShownRunning(rest.number) == true; }))
        << "the subscriber did not come back";
    EXPECT_TRUE(recordingFor(0.5)) << "nothing recorded after the folder came back";
    EXPECT_EQ(program.Stop(), 0);

    const std::string out = program.Output();
    EXPECT_EQ(
        Count(out, "LoggingDriver: Subscriber 0 (\"me\") cannot run: AudioLogger: Cannot create folder '"),
        1u)
        << out;
    EXPECT_EQ(Count(out, "LoggingDriver: Subscriber 0 (\"me\") runs again"), 1u) << out;
    EXPECT_EQ(Count(out, "' is no longer there; up to "), 2u) << out;
    const auto files = Recordings(mine);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(SoxSeconds(files[0]), 0.5) << files[0];
    EXPECT_EQ(Shell("sox --i -r '" + files[0].string() + "'"), "8000\n");
    EXPECT_EQ(Shell("sox --i -b '" + files[0].string() + "'"), "16\n");
}

}  // namespace
