// A recording subscriber whose folder goes while it records: its state shows it inactive, with the reason
// logged once, while the folder cannot be made, and active again once it records; a setup can still
// switch it off meanwhile, and the driver that follows it finds it active.
#include "audio_logger_driver_test_support.h"

#include "common/text/text_convert.h"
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

    // Subscriber 0's "Active" in the stored state.
    bool ShownActive()
    {
        bool active = false;
        OnBrain([&] {
            const auto state = quillon::DriverStateValue::Cast(
                brain->GetKeyStorage()->GetAnyTypeValue(quillon::DriverState::GetStorageKey(L"Rec")));
            const auto* list =
                state ? std::get_if<quillon::DriverSpecificStateT<LoggingDriverInfo>>(&state->Specific)
                      : nullptr;
            active = list && !list->Abonents.empty() && list->Abonents[0].Settings.Active;
        });
        return active;
    }
    bool WaitShown(bool active)
    {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < end;) {
            if (ShownActive() == active) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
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

TEST(AudioLoggerDriverOutage, SubscriberIsShownInactiveWhileItsFolderCannotBeMadeAndActiveOnceItRecords)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    rig.Event9({SetupOf(Subscriber(L"A17", rig.Parent(), kOutageWav))});
    ASSERT_TRUE(rig.Recording());
    rig.PushAt(0);
    ASSERT_TRUE(rig.ShownActive());
    ASSERT_TRUE(rig.FirstBlockWritten());

    // The subscriber's folder and the one above it go: nothing can be made below them.
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    EXPECT_TRUE(rig.WaitShown(false)) << "a subscriber that records nothing is shown active";
    const std::wstring failed = L"LoggingDriver: Subscriber 0 (\"A17\") cannot run and is shown inactive: "
                                L"AudioLogger: Cannot create folder '" +
                                (rig.Recordings() / "A17").wstring() +
                                L"': 2: No such file or directory; it tries again every second";
    EXPECT_EQ(log.Count(failed, 1), 1u);
    rig.PushAt(2);  // a retry, failing quietly
    EXPECT_TRUE(rig.Recording()) << "the subscriber gave up";
    // The block of the file that went, and the two that found no folder.
    EXPECT_TRUE(rig.Lost(3 * 9600));

    fsys::create_directory(rig.Recordings());
    rig.PushAt(3);
    EXPECT_TRUE(rig.WaitShown(true)) << "the subscriber records again but is shown inactive";
    EXPECT_EQ(log.Count(L"LoggingDriver: Subscriber 0 (\"A17\") runs again and is shown active", 1), 1u);
    EXPECT_EQ(log.Count(L"cannot run and is shown inactive"), 1u) << "the failure was logged again";
    rig.OnBrain([&] { rig.driver.reset(); });
    // The file of the removed folder went with it; the new one holds the block that made it.
    EXPECT_EQ(FilesBelow(rig.Recordings()), std::vector<fsys::path>{rig.Day() / "10-00-03.wav"});
    EXPECT_EQ(fsys::file_size(rig.Day() / "10-00-03.wav"), 44u + 4800u * 2);
}

// While the subscriber is shown inactive its service keeps trying: a setup that asks for it active again
// changes nothing (and logs nothing again), one that switches it off stops it for good.
TEST(AudioLoggerDriverOutage, SetupSwitchesOffASubscriberShownInactive)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    LoggingDriverInfo a = Subscriber(L"A17", rig.Parent(), kOutageWav);
    rig.Event9({SetupOf(a)});
    rig.PushAt(0);
    ASSERT_TRUE(rig.FirstBlockWritten());
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    ASSERT_TRUE(rig.WaitShown(false));

    rig.Event9({SetupOf(a)});
    EXPECT_TRUE(rig.WaitShown(false));
    EXPECT_TRUE(rig.Recording());
    EXPECT_EQ(log.Count(L"cannot run and is shown inactive"), 1u);

    a.Active = false;
    rig.Event9({SetupOf(a)});
    EXPECT_FALSE(rig.Recording());
    fsys::create_directory(rig.Recordings());
    rig.PushAt(3);
    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_FALSE(rig.ShownActive());
    EXPECT_TRUE(FilesBelow(rig.Recordings()).empty());
    EXPECT_EQ(log.Count(L"runs again"), 0u);
}

// A driver that goes (changed or stopped) while its subscriber is shown inactive leaves the subscriber's
// own flag in the state: the next driver starts it, shows it inactive while its folder cannot be made
// (the reason logged again, as the start's), and records once it can.
TEST(AudioLoggerDriverOutage, NextDriverFindsTheSubscriberActiveAndRetriesFromItsStart)
{
    quillon_test::LogCapture log;
    LiveRecRig rig;
    rig.Event9({SetupOf(Subscriber(L"A17", rig.Parent(), kOutageWav))});
    rig.PushAt(0);
    ASSERT_TRUE(rig.FirstBlockWritten());
    fsys::remove_all(rig.Recordings());
    rig.PushAt(1);
    ASSERT_TRUE(rig.WaitShown(false));

    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_TRUE(rig.ShownActive());
    rig.OnBrain([&] { rig.Make(); });
    EXPECT_TRUE(rig.Recording());
    EXPECT_TRUE(rig.WaitShown(false));
    EXPECT_EQ(
        log.Count(L"LoggingDriver: Subscriber 0 (\"A17\") cannot run and is shown inactive: Can't start "
                  L"AudioLogger: cannot create folder \"" +
                      quillon::ShownPathValue((rig.Recordings() / "A17").wstring()) +
                      L"\": No such file or directory",
                  1),
        1u);

    fsys::create_directory(rig.Recordings());
    rig.PushAt(2);
    EXPECT_TRUE(rig.WaitShown(true));
    rig.OnBrain([&] { rig.driver.reset(); });
    EXPECT_EQ(FilesBelow(rig.Recordings()), std::vector<fsys::path>{rig.Day() / "10-00-02.wav"});
}

}  // namespace
