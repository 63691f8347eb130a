// A recording subscriber whose folder goes while it records: its state entry shows it not running, with
// the reason logged once, while the folder cannot be made, and running again once it records; its
// "Active" stays what the user set throughout, so the state's own list set back meanwhile keeps it
// recording, a setup can still switch it off, and the driver that follows it starts it again.
#include "audio_logger_driver_test_support.h"

#include "common/text/text_convert.h"
#include "config/abonent_setup_rules.h"
#include "config/logging_folder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace recording_test;
using media::AudioCodecType;
using media::AudioFormat;

namespace {

const AudioFormat kOutageWav(AudioCodecType::PCM16Fixed, 48000, 1);

// One subscriber channel on a brain whose thread runs, so that what the services tell the driver from
// the worker reaches the state as it does in the program.
struct LiveRecRig : RecRig
{
    LiveRecRig() : RecRig(1)
    {
        Make();
        EXPECT_TRUE(brain->Start().IsOk());
    }
    ~LiveRecRig()
    {
        OnBrain([this] { driver.reset(); });
    }

    void OnBrain(const std::function<void()>& work) { EXPECT_TRUE(brain->DoVoidFuncSync(work)); }

    // Subscriber 0 in the stored state; a default entry when there is none.
    quillon::AbonentDataT<LoggingDriverInfo> Shown()
    {
        quillon::AbonentDataT<LoggingDriverInfo> shown;
        OnBrain([&] {
            const auto state = quillon::DriverStateValue::Cast(
                brain->GetKeyStorage()->GetAnyTypeValue(quillon::DriverState::GetStorageKey(L"Rec")));
            const auto* list =
                state ? std::get_if<quillon::DriverSpecificStateT<LoggingDriverInfo>>(&state->Specific)
                      : nullptr;
            if (list && !list->Abonents.empty()) {
                shown = list->Abonents[0];
            }
        });
        return shown;
    }
    // Waits until subscriber 0 is shown running or not.
    bool WaitRunning(bool running)
    {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < end;) {
            if (Shown().Running == running) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The state's "Abonents" as GET shows them, read back as a PUT of them would read them.
    std::vector<quillon::AbonentSetup> StateListAsSetups()
    {
        JSON::Value json;
        OnBrain([&] {
            const auto state = quillon::DriverStateValue::Cast(
                brain->GetKeyStorage()->GetAnyTypeValue(quillon::DriverState::GetStorageKey(L"Rec")));
            if (state) {
                state->GetToJson(json);
            }
        });
        std::vector<quillon::AbonentSetup> setups;
        ErrInfo read = quillon::ReadAbonentSetups(json[L"Abonents"], setups);
        EXPECT_TRUE(read.IsOk()) << read.GetErrorStr();
        return setups;
    }
    bool Recording()
    {
        bool started = false;
        OnBrain([&] { started = Service(0) && Service(0)->IsStarted(); });
        return started;
    }

    // One 100 ms block of the subscriber's logger, completed at 10:00 and the second given.
    void PushAt(unsigned second)
    {
        clock.Set(10, 0, second);
        Push(4800, [](unsigned, size_t) { return 0.25f; });
    }

    fsys::path Day() const { return Recordings() / "A17" / "2026-12-14"; }

    // Waits until the subscriber's logger has lost that many bytes: the worker has handled the blocks
    // that failed.
    bool Lost(uint64_t bytes)
    {
        const media::IAudioLogger* logger = nullptr;
        OnBrain([&] { logger = Service(0) ? Service(0)->GetLogger() : nullptr; });
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             logger && std::chrono::steady_clock::now() < end;) {
            if (logger->GetLostBytes() >= bytes) {
                return logger->GetLostBytes() == bytes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits until the worker has written the first block into the file of 10:00:00, so that removing its
    // folder meets no folder or file being made.
    bool FirstBlockWritten() const
    {
        const fsys::path file = Day() / "10-00-00.wav";
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < end;) {
            std::error_code error;
            if (fsys::file_size(file, error) == 44u + 4800u * 2 && !error) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST(AudioLoggerDriverOutage, SubscriberIsShownNotRunningWhileItsFolderCannotBeMadeAndRunningOnceItRecords)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    rig.Event9({SetupOf(Subscriber(L"A17", rig.Parent(), kOutageWav))});
    ASSERT_TRUE(rig.Recording());
    rig.PushAt(0);
    ASSERT_TRUE(rig.WaitRunning(true));
    ASSERT_TRUE(rig.FirstBlockWritten());

    // The subscriber's folder and the one above it go: nothing can be made below them.
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    EXPECT_TRUE(rig.WaitRunning(false)) << "a subscriber that records nothing is shown running";
    EXPECT_TRUE(rig.Shown().Settings.Active) << "the user's \"Active\" was taken for the health";
    const std::wstring failed = L"LoggingDriver: Subscriber 0 (\"A17\") cannot run: AudioLogger: Cannot "
                                L"create folder '" +
                                (rig.Recordings() / "A17").wstring() +
                                L"': 2: No such file or directory; it tries again every second";
    EXPECT_EQ(log.Count(failed, 1), 1u);
    rig.PushAt(2);  // a retry, failing quietly
    EXPECT_TRUE(rig.Recording()) << "the subscriber gave up";
    // The block of the file that went, and the two that found no folder.
    EXPECT_TRUE(rig.Lost(3 * 9600));

    fsys::create_directory(rig.Recordings());
    rig.PushAt(3);
    EXPECT_TRUE(rig.WaitRunning(true)) << "the subscriber records again but is shown not running";
    EXPECT_TRUE(rig.Shown().Settings.Active);
    EXPECT_EQ(log.Count(L"LoggingDriver: Subscriber 0 (\"A17\") runs again", 1), 1u);
    EXPECT_EQ(log.Count(L"cannot run"), 1u) << "the failure was logged again";
    rig.OnBrain([&] { rig.driver.reset(); });
    // The file of the removed folder went with it; the new one holds the block that made it.
    EXPECT_EQ(FilesBelow(rig.Recordings()), std::vector<fsys::path>{rig.Day() / "10-00-03.wav"});
    EXPECT_EQ(fsys::file_size(rig.Day() / "10-00-03.wav"), 44u + 4800u * 2);
}

// The state's own list set back while the subscriber cannot record (what a tool that edits another
// channel does) is no command: the subscriber keeps trying and records once its folder is back. A setup
// that switches it off stops it for good.
TEST(AudioLoggerDriverOutage, StateListSetBackDuringAnOutageKeepsTheSubscriberRecording)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    LoggingDriverInfo a = Subscriber(L"A17", rig.Parent(), kOutageWav);
    rig.Event9({SetupOf(a)});
    rig.PushAt(0);
    ASSERT_TRUE(rig.FirstBlockWritten());
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    ASSERT_TRUE(rig.WaitRunning(false));

    for (int round = 0; round < 2; ++round) {
        rig.Event9(rig.StateListAsSetups());
    }
    EXPECT_TRUE(rig.Recording());
    EXPECT_EQ(log.Count(L"cannot run"), 1u);
    fsys::create_directory(rig.Recordings());
    rig.PushAt(2);
    EXPECT_TRUE(rig.WaitRunning(true)) << "the list set back stopped the subscriber";
    EXPECT_EQ(FilesBelow(rig.Recordings()), std::vector<fsys::path>{rig.Day() / "10-00-02.wav"});

    fsys::remove_all(rig.Recordings());
    rig.PushAt(3);
    ASSERT_TRUE(rig.WaitRunning(false));
    a.Active = false;
    rig.Event9({SetupOf(a)});
    EXPECT_FALSE(rig.Recording());
    EXPECT_FALSE(rig.Shown().Settings.Active);
    fsys::create_directory(rig.Recordings());
    rig.PushAt(4);
    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_FALSE(rig.Shown().Running);
    EXPECT_TRUE(FilesBelow(rig.Recordings()).empty());
    EXPECT_EQ(log.Count(L"runs again"), 1u);
}

// A driver that goes (changed or stopped) while its subscriber cannot record leaves the subscriber's own
// flag in the state and shows nothing running: the next driver starts it, shows it not running while its
// folder cannot be made (the reason logged again, as the start's), and records once it can.
TEST(AudioLoggerDriverOutage, NextDriverStartsTheSubscriberAgainAndRetriesFromItsStart)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    rig.Event9({SetupOf(Subscriber(L"A17", rig.Parent(), kOutageWav))});
    rig.PushAt(0);
    ASSERT_TRUE(rig.FirstBlockWritten());
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    ASSERT_TRUE(rig.WaitRunning(false));

    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_TRUE(rig.Shown().Settings.Active);
    rig.OnBrain([&] { rig.Make(); });
    EXPECT_TRUE(rig.Recording());
    EXPECT_TRUE(rig.WaitRunning(false));
    const std::wstring failed = L"LoggingDriver: Subscriber 0 (\"A17\") cannot run: Can't start AudioLogger: "
                                L"cannot create folder \"" +
                                quillon::ShownPathValue((rig.Recordings() / "A17").wstring()) +
                                L"\": No such file or directory; it tries again every second";
    EXPECT_EQ(log.Count(failed, 1), 1u);

    fsys::create_directory(rig.Recordings());
    rig.PushAt(2);
    EXPECT_TRUE(rig.WaitRunning(true));
    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_FALSE(rig.Shown().Running) << "a driver that went is still shown running";
    EXPECT_EQ(FilesBelow(rig.Recordings()), std::vector<fsys::path>{rig.Day() / "10-00-02.wav"});
}

}  // namespace
