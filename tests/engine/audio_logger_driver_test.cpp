// The recording service's settings, the refusal of folder names from peers, and what the recording
// driver writes for its subscribers as their settings change.
#include "audio_logger_driver_test_support.h"

#include "common/text/text_convert.h"
#include "config/logging_folder.h"
#include "media/wave_test_support.h"
#include "support/allocation_counter.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace recording_test;
using media::AudioCodecType;
using media::AudioFormat;

namespace {

// Both formats use the 48000 Hz that RecRig gives its driver by default, so a subscriber with
// either one asks for the rate its file really gets.
const AudioFormat kWav16(AudioCodecType::PCM16Fixed, 48000, 1);
const AudioFormat kWavFloat(AudioCodecType::PCM32Float, 48000, 1);

// Turns the result's text into UTF-8, so that the tests can compare it with narrow literals and
// search it as a std::string.
std::string ResultText(ErrInfo result)
{
    result.Silent();
    return text::UTF16_UTF8(result.GetErrorStr());
}

// The zero defaults stand for a file that could not be read as WAV: no expected tag, rate or bit
// depth equals 0, so the test fails on the comparison.
struct Wav
{
    unsigned tag = 0;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    std::string data;
};

// Reads the plain 44-byte WAV header by fixed offsets: the format fields from byte 20, the data
// length at byte 40 and the samples from byte 44. Chunk names are not looked at, so a file with
// extra chunks before the data would be misread.
Wav ReadWav(const fsys::path& path)
{
    const std::string bytes = file_fixtures::ReadFile(path);
    Wav wav;
    if (bytes.size() < 44) {
        return wav;
    }
    // The fields are little-endian. The cast to uint8_t keeps a byte of 0x80 or more from being
    // sign-extended and spoiling the upper bits.
    wav.tag = uint8_t(bytes[20]) | uint8_t(bytes[21]) << 8;
    wav.channels = uint8_t(bytes[22]) | uint8_t(bytes[23]) << 8;
    wav.rate = wave_test::ReadLe32(bytes, 24);
    wav.bits = uint8_t(bytes[34]) | uint8_t(bytes[35]) << 8;
    // The length comes from the header, and substr stops at the end of the file. A length left at
    // zero gives empty data and one that is too large gives only what is there, so size checks
    // cover header and contents together.
    wav.data = bytes.substr(44, wave_test::ReadLe32(bytes, 40));
    return wav;
}

// Copies the bytes instead of casting the pointer, because a string's buffer need not be aligned
// for float. A remainder of one to three bytes is dropped by the division.
std::vector<float> Floats(const std::string& data)
{
    std::vector<float> out(data.size() / 4);
    std::memcpy(out.data(), data.data(), out.size() * 4);
    return out;
}

}  // namespace

TEST(AudioLoggerService, TurnsSubscriberSettingsIntoLoggerSettings)
{
    // With rootFolder the parent itself is the folder and the prefix is passed on. Otherwise the
    // folder is the parent plus AbonentDir, or plus ConsumerId when AbonentDir is empty, and the
    // prefix is dropped.
    const struct
    {
        const wchar_t* abonentDir;
        bool rootFolder;
        const wchar_t* prefix;
        const wchar_t* folder;
        const wchar_t* passedPrefix;
    } cases[] = {
        {L"", false, L"", L"/rec/A17", L""},  {L"desk", false, L"", L"/rec/desk", L""},
        {L"", true, L"cam", L"/rec", L"cam"}, {L"", false, L"cam", L"/rec/A17", L""},
        {L"desk", true, L"", L"/rec", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(std::wstring(c.abonentDir) + L"|" + c.prefix) +
                     (c.rootFolder ? " root" : ""));
        LoggingDriverInfo info = Subscriber(L"A17", L"/rec", kWav16);
        info.AbonentDir = c.abonentDir;
        info.WriteToRootFolder = c.rootFolder;
        info.FilePrefix = c.prefix;
        // LocalTime follows rootFolder, so both of its values are covered without a column of
        // their own.
        info.LocalTime = c.rootFolder;
        quillon::AbonentServiceAudioLogger service(info, nullptr, {});
        ASSERT_TRUE(service.Init(info).IsOk());
        ASSERT_NE(service.GetLogger(), nullptr);
        const media::AudioLoggerInfo& logger = service.GetLogger()->GetInfo();
        EXPECT_EQ(logger.parentFolder, c.folder);
        EXPECT_EQ(logger.filePrefix, c.passedPrefix);
        EXPECT_EQ(logger.writeToRootFolder, c.rootFolder);
        EXPECT_EQ(logger.localTime, c.rootFolder);
        EXPECT_TRUE(logger.format == kWav16);
        // Neither the table nor Subscriber() sets these four, so they are what a subscriber gets
        // without asking.
        EXPECT_EQ(logger.filePeriodMinutes, 5u);
        EXPECT_EQ(logger.accumulatorLength, 0u);
        EXPECT_EQ(logger.keepDays, 0u);
        EXPECT_TRUE(logger.fileExtension.empty());
        // The service keeps the settings as they were given: in the fourth row the logger's prefix
        // is empty while GetInfo() still holds "cam".
        EXPECT_TRUE(service.GetInfo() == info);
    }
}

TEST(AudioLoggerService, RefusesOrSkipsSettingsItCannotRecord)
{
    // No ParentPath is refused before anything else, even without a subscriber.
    LoggingDriverInfo noPath = Subscriber(L"", L"", kWav16);
    quillon::AbonentServiceAudioLogger first(noPath, nullptr, {});
    ErrInfo refused = first.Init(noPath);
    EXPECT_EQ(ResultText(refused), "Can't initialize AudioLogger: empty output path");

    // An invalid format is accepted and makes no logger, so the service cannot start.
    LoggingDriverInfo noRate = Subscriber(L"A17", L"/rec", AudioFormat(AudioCodecType::PCM16Fixed, 0, 1));
    quillon::AbonentServiceAudioLogger second(noRate, nullptr, {});
    EXPECT_TRUE(second.Init(noRate).IsOk());
    EXPECT_EQ(second.GetLogger(), nullptr);
    // Init succeeded without making a logger, so it is Start that tells the caller nothing can be
    // recorded.
    EXPECT_EQ(ResultText(second.Start()), "Internal audio logger is not initialized");

    // A format no logger writes: the logger's refusal, and a logger that cannot start.
    LoggingDriverInfo opus = Subscriber(L"A17", L"/rec", AudioFormat(AudioCodecType::OPUS, 48000, 1));
    quillon::AbonentServiceAudioLogger third(opus, nullptr, {});
    EXPECT_EQ(ResultText(third.Init(opus)), "Cannot init: unimplemented file format");
    // The text differs from the one for the invalid format because a logger object exists here,
    // although its own initialisation failed.
    EXPECT_EQ(ResultText(third.Start()), "Cannot start: not initialized");

    // Inactive settings leave the configured logger stopped.
    LoggingDriverInfo inactive = Subscriber(L"A17", L"/rec", kWav16, false);
    quillon::AbonentServiceAudioLogger fourth(inactive, nullptr, {});
    EXPECT_TRUE(fourth.Init(inactive).IsOk());
    // Start succeeds without starting anything, so a caller has to ask IsStarted() to learn
    // whether audio is being recorded.
    EXPECT_TRUE(fourth.Start().IsOk());
    EXPECT_FALSE(fourth.IsStarted());
}

// Values from peers that would name a folder or file outside their place are refused where they are
// used, and only there.
TEST(AudioLoggerService, RefusesPathValuesThatLeaveTheirFolder)
{
    // Dot names, both kinds of separator and control characters, including 0x7f and 0x85. The
    // entry with a NUL states its length of 3, since a string built from the literal alone would
    // end after the "a".
    const std::wstring values[] = {L".",         L"..",    L"a/b",         L"/etc",    L"a\\b",
                                   {L"a\0b", 3}, L"a\x01", L"line\nbreak", L"del\x7f", L"c1\x85"};
    enum Field
    {
        Consumer,
        Dir,
        Prefix
    };
    for (const Field field : {Consumer, Dir, Prefix}) {
        for (const std::wstring& value : values) {
            SCOPED_TRACE(std::to_string(field) + " " + text::UTF16_UTF8(value));
            LoggingDriverInfo info = Subscriber(L"A17", L"/rec", kWav16);
            // Holds the same bad value as info, but with another setting that keeps the value from
            // being used. Init must refuse info and accept this one.
            LoggingDriverInfo unused = info;
            const char* name = "";
            switch (field) {
            case Consumer:
                // ConsumerId names the folder only while AbonentDir is empty, so setting "desk"
                // makes the bad value harmless.
                info.ConsumerId = value;
                unused.ConsumerId = value;
                unused.AbonentDir = L"desk";
                name = "ConsumerId";
                break;
            case Dir:
                info.AbonentDir = value;
                unused.AbonentDir = value;
                // Recording into the root folder leaves AbonentDir out of the path.
                unused.WriteToRootFolder = true;
                name = "AbonentDir";
                break;
            case Prefix:
                // A prefix is used only in the root folder, so here it is info that needs the
                // switch, while unused keeps it off.
                info.WriteToRootFolder = true;
                info.FilePrefix = value;
                unused.FilePrefix = value;
                name = "FilePrefix";
                break;
            }
            quillon::AbonentServiceAudioLogger service(info, nullptr, {});
            const std::string error = ResultText(service.Init(info));
            // rfind with position 0 can match only at the very start, so this checks that the text
            // begins with the name of the offending setting.
            EXPECT_EQ(error.rfind(std::string("Can't initialize AudioLogger: ") + name, 0), 0u) << error;
            // The message must not carry these characters over from the value, or a peer could
            // break up log lines with it.
            EXPECT_EQ(error.find_first_of(std::string("\n\x01\x7f", 3)), std::string::npos);
            EXPECT_EQ(service.GetLogger(), nullptr);
            // The same service object is initialised again, so a refusal must not stick to it.
            EXPECT_TRUE(service.Init(unused).IsOk());
        }
    }
    // An empty ConsumerId cannot name the folder; with AbonentDir it names nothing and is skipped.
    LoggingDriverInfo empty = Subscriber(L"", L"/rec", kWav16);
    quillon::AbonentServiceAudioLogger service(empty, nullptr, {});
    EXPECT_EQ(ResultText(service.Init(empty)),
              "Can't initialize AudioLogger: empty ConsumerId cannot name the subscriber's folder");
    empty.AbonentDir = L"desk";
    EXPECT_TRUE(service.Init(empty).IsOk());
    // Success without a logger is how a place with no subscriber looks, even though "desk" would
    // name a folder.
    EXPECT_EQ(service.GetLogger(), nullptr);
}

// The setup check takes for an active subscriber exactly the codecs whose loggers the service can make.
TEST(AudioLoggerService, WritesExactlyTheCodecsTheSetupCheckTakes)
{
    // Walks the codec values upwards from 1 and stops at the first invalid one, so a codec
    // numbered after a gap would not be tried.
    for (uint32_t value = 1; media::IsValidAudioType(AudioCodecType(value)); ++value) {
        const auto codec = AudioCodecType(value);
        SCOPED_TRACE(text::UTF16_UTF8(media::AudioCodecTypeToName(codec)));
        LoggingDriverInfo info = Subscriber(L"A17", L"/rec", AudioFormat(codec, 48000, 2));
        quillon::AbonentServiceAudioLogger service(info, nullptr, {});
        ErrInfo initialised = service.Init(info);
        initialised.Silent();
        // Comparing the two answers checks both directions: a codec the check takes must
        // initialise, and one it rejects must fail.
        EXPECT_EQ(initialised.IsOk(), quillon::RecorderWritesCodec(codec)) << ResultText(initialised);
    }
}

// The longest names the check takes are names the file system holds: a folder of 255 bytes, a prefix
// of 227 with the date and time after it. One byte more is refused where the names are used.
TEST(AudioLoggerDriver, RecordsUnderTheLongestNamesTheFileSystemHolds)
{
    RecRig rig(2);
    rig.Make();
    // The last letter takes two bytes in UTF-8, so the name has 254 characters but 253 + 2 = 255
    // bytes. A limit counted in characters would pass here and fail on the disk.
    LoggingDriverInfo folder = Subscriber(std::wstring(253, L'c') + L"\u00e9", rig.Parent(), kWav16);
    LoggingDriverInfo prefixed = Subscriber(L"B2", rig.Parent(), kWav16);
    prefixed.WriteToRootFolder = true;
    // The date, time and extension add 24 bytes, which makes a file name of 227 + 24 = 251 bytes.
    prefixed.FilePrefix = std::wstring(227, L'p');
    rig.Event9({SetupOf(folder), SetupOf(prefixed)});
    ASSERT_TRUE(rig.Service(0) && rig.Service(0)->IsStarted());
    ASSERT_TRUE(rig.Service(1) && rig.Service(1)->IsStarted());
    rig.Push(4800, [](unsigned, size_t) { return 0.25f; });
    // Resetting the services closes their files, so it has to come before the folder is read.
    rig.Event10();
    EXPECT_EQ(FilesBelow(rig.Recordings()),
              (std::vector<fsys::path>{
                  rig.Recordings() / (std::string(253, 'c') + "\xc3\xa9") / "2026-12-14" / "10-00-00.wav",
                  rig.Recordings() / (std::string(227, 'p') + "_2026-12-14_10-00-00.wav")}));
    EXPECT_TRUE(rig.clock.Reports().empty());

    // One more single-byte letter makes 256 bytes for the folder and 228 for the prefix, the first
    // lengths that are refused.
    folder.ConsumerId += L"c";
    prefixed.FilePrefix += L"p";
    for (const LoggingDriverInfo& info : {folder, prefixed}) {
        quillon::AbonentServiceAudioLogger service(info, nullptr, {});
        // The service is called without a driver, which gives the test the text of Init itself.
        const std::string error = ResultText(service.Init(info));
        EXPECT_NE(error.find(info.WriteToRootFolder
                                 ? " is 228 bytes long: with the date and time it names "
                                   "files, so it holds at most 227 bytes"
                                 : " is 256 bytes long: a folder name holds at most 255 bytes"),
                  std::string::npos)
            << error;
    }
}

TEST(AudioLoggerDriver, IsOnlyADestination)
{
    RecRig rig;
    auto& driver = rig.Make();
    EXPECT_TRUE(driver.GetMediaData().IsNull());
    EXPECT_EQ(driver.SuggestAudioFormat(AudioCodecType::PCM16Fixed, {}), AudioCodecType::PCM32FloatP);
    std::wostringstream statistics;
    driver.CollectStatistics(statistics);
    EXPECT_TRUE(statistics.str().empty());

    quillon::DriverFactory factory;
    factory.AddKind(ServiceType::Logging, quillon::CreateAudioLoggerDriver);
    std::shared_ptr<os::BackgroundWorker> none;
    std::shared_ptr<Network::INetManager> net;
    // The two Create calls differ only in the worker: without one the factory gives no driver,
    // while an empty network manager does not matter.
    EXPECT_EQ(factory.Create(ServiceType::Logging, {*rig.brain, none, net}), nullptr);
    auto made = factory.Create(ServiceType::Logging, {*rig.brain, rig.worker, net});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetServiceType(), ServiceType::Logging);
}

// Channel i goes to subscriber i only, at the rate of the driver's blocks whatever the subscriber's
// format says (logged once), in the day-folder layout below the subscriber's folder.
TEST(AudioLoggerDriver, RecordsEachChannelIntoItsSubscribersFile)
{
    // Created before the rig, so it is listening when the driver is made and the subscribers are
    // set up.
    quillon_test::LogCapture log;
    RecRig rig;
    rig.Make();
    LoggingDriverInfo a = Subscriber(L"A17", rig.Parent(), kWavFloat);
    LoggingDriverInfo b = Subscriber(L"B2", rig.Parent(), AudioFormat(AudioCodecType::PCM16Fixed, 16000, 1));
    b.AbonentDir = L"desk";
    rig.Event9({SetupOf(a), SetupOf(b)});
    ASSERT_TRUE(rig.Service(0) && rig.Service(0)->IsStarted());
    ASSERT_TRUE(rig.Service(1) && rig.Service(1)->IsStarted());
    // Channel 0 is a ramp that repeats after 1000 frames, so a lost or shifted frame shows up.
    // Channel 1 is constant and negative, so mixed-up channels show at once.
    rig.Push(48000, [](unsigned c, size_t f) { return c == 0 ? float(f % 1000) / 1000.0f : -0.5f; });
    rig.Event10();
    EXPECT_EQ(rig.Service(0), nullptr);

    const auto aFile = rig.Recordings() / "A17" / "2026-12-14" / "10-00-00.wav";
    const auto bFile = rig.Recordings() / "desk" / "2026-12-14" / "10-00-00.wav";
    EXPECT_EQ(FilesBelow(rig.Recordings()), (std::vector<fsys::path>{aFile, bFile}));
    const Wav aWav = ReadWav(aFile);
    // In a WAV header tag 3 means IEEE float samples, and tag 1 would mean integer PCM.
    EXPECT_EQ(aWav.tag, 3u);
    EXPECT_EQ(aWav.channels, 1u);
    EXPECT_EQ(aWav.rate, 48000u);
    const auto samples = Floats(aWav.data);
    ASSERT_EQ(samples.size(), 48000u);
    for (size_t f = 0; f < samples.size(); ++f) {
        // Exact equality holds because the samples go from float blocks into a float file with no
        // conversion on the way.
        ASSERT_EQ(samples[f], float(f % 1000) / 1000.0f) << f;
    }
    const Wav bWav = ReadWav(bFile);
    EXPECT_EQ(bWav.rate, 48000u);
    EXPECT_EQ(bWav.bits, 16u);
    // One second at 48000 Hz with two bytes per sample. At the 16000 Hz the subscriber asked for
    // it would be 32000 bytes.
    ASSERT_EQ(bWav.data.size(), 96000u);
    // -0.5 scaled by 32768 is -16384.
    EXPECT_EQ(int16_t(uint8_t(bWav.data[0]) | uint8_t(bWav.data[1]) << 8), -16384);
    EXPECT_EQ(log.Count(L"LoggingDriver: Subscriber B2 asks for 16000 Hz; its files are recorded at the "
                        L"driver's 48000 Hz"),
              1u);
    EXPECT_TRUE(rig.clock.Reports().empty());
}

// Deactivation closes a whole file and reactivation opens another; a restart of the driver leaves a
// deactivated subscriber off; a cleared ConsumerId releases the service. Two subscribers in one folder
// never write over each other's files, even when their names fall on the same second.
TEST(AudioLoggerDriver, FollowsTheSubscribersLifecycle)
{
    RecRig rig(3);
    auto& driver = rig.Make();
    LoggingDriverInfo a = Subscriber(L"A17", rig.Parent(), kWav16);
    LoggingDriverInfo b = Subscriber(L"B2", rig.Parent(), kWav16);
    LoggingDriverInfo c = Subscriber(L"C3", rig.Parent(), kWav16);
    b.AbonentDir = L"shared";
    c.AbonentDir = L"shared";
    rig.Event9({SetupOf(a), SetupOf(b), SetupOf(c)});
    // The channels hold 0.125, 0.25 and 0.375, which are 4096, 8192 and 12288 in 16 bits, so a
    // file's first sample tells whose recording it is.
    const auto level = [](unsigned channel, size_t) { return 0.125f * float(channel + 1); };
    rig.Push(4800, level);

    a.Active = false;
    // The event carries the settings of all three subscribers again. Only the first has changed,
    // and the other two must go on recording into their open files.
    rig.Event9({SetupOf(a), SetupOf(b), SetupOf(c)});
    ASSERT_NE(rig.Service(0), nullptr);
    EXPECT_FALSE(rig.Service(0)->IsStarted());
    const auto day = rig.Recordings() / "A17" / "2026-12-14";
    ASSERT_EQ(FilesBelow(day), std::vector<fsys::path>{day / "10-00-00.wav"});
    // All 4800 frames must be in the file while the driver is still running, so deactivation
    // itself has to write out the rest and complete the header.
    EXPECT_EQ(ReadWav(day / "10-00-00.wav").data.size(), 4800u * 2);

    // The clock still stands at 10:00:00, so the new files of B2 and C3 ask for the names their
    // first files already have.
    ASSERT_TRUE(driver.Stop().IsOk());
    ASSERT_TRUE(driver.Start().IsOk());
    EXPECT_FALSE(rig.Service(0)->IsStarted()) << "a restart revived a deactivated subscriber";

    // Moves the clock by one second, which gives the first subscriber's second file a name of its
    // own.
    rig.clock.Set(10, 0, 1);
    a.Active = true;
    rig.Event9({SetupOf(a), SetupOf(b), SetupOf(c)});
    EXPECT_TRUE(rig.Service(0)->IsStarted());
    rig.Push(2400, level);
    a.ConsumerId.clear();
    rig.Event9({SetupOf(a), SetupOf(b), SetupOf(c)});
    EXPECT_EQ(rig.Service(0), nullptr);
    EXPECT_EQ(FilesBelow(day), (std::vector<fsys::path>{day / "10-00-00.wav", day / "10-00-01.wav"}));
    EXPECT_EQ(ReadWav(day / "10-00-01.wav").data.size(), 2400u * 2);

    // Destroying the driver closes the two files still open in the shared folder, which must
    // happen before they are read.
    rig.driver.reset();
    // Two runs of two subscribers in one folder, the restart between them: four whole files.
    const auto files = FilesBelow(rig.Recordings() / "shared" / "2026-12-14");
    ASSERT_EQ(files.size(), 4u);
    std::map<int16_t, size_t> frames;
    for (const auto& file : files) {
        const Wav wav = ReadWav(file);
        ASSERT_GE(wav.data.size(), 2u) << file;
        // Adds up the frames per first sample, so the result does not depend on which file got
        // which name. Each subscriber has 4800 frames from before the restart and 2400 from after
        // it, 7200 in all.
        frames[int16_t(uint8_t(wav.data[0]) | uint8_t(wav.data[1]) << 8)] += wav.data.size() / 2;
    }
    EXPECT_EQ(frames, (std::map<int16_t, size_t>{{8192, 7200}, {12288, 7200}}));
    EXPECT_TRUE(rig.clock.Reports().empty());
}

// The cycle's side of a recording allocates nothing while the loggers fill their blocks.
TEST(AudioLoggerDriver, PushesAllocateNothingBetweenFullBlocks)
{
    RecRig rig;
    auto& driver = rig.Make();
    rig.Event9({SetupOf(Subscriber(L"A17", rig.Parent(), kWav16)),
                SetupOf(Subscriber(L"B2", rig.Parent(), kWavFloat))});
    // One block is reused for all pushes. RecRig::Push allocates a buffer for each block and would
    // spoil the count.
    auto block = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, 48000, 2),
                                              media::SampleCounter(480));
    std::fill_n(reinterpret_cast<float*>(block->GetMemoryPtr()), 960, 0.1f);
    // Ten pushes of 10 ms complete the loggers' first blocks; the next nine only fill the second ones.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(driver.PutAudio(block).IsOk());
    }
    // Counts this thread only, so what the worker's threads allocate while writing is left out.
    const uint64_t before = quillon_test::AllocationsOfThisThread();
    for (int i = 0; i < 9; ++i) {
        // No test macro runs in the counted stretch, so the difference holds only what PutAudio
        // and its result allocate here.
        ErrInfo pushed = driver.PutAudio(block);
    }
    EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
}
