/*
 * Runs the service brain over a temporary application folder and checks which records
 * initialisation creates, repairs, keeps or refuses, how files of the edit folder are taken in,
 * and how controllers are made and torn down. A test first seeds files or initial values, then
 * lets `ServiceRig` build and initialise the brain, and then reads the results through the live
 * storage or, once `End` has run, from the files themselves. Fake controllers report to a
 * `Journal` that the test owns and that must outlive the brain. Checks registered with
 * `DriverValidators` outlast a brain, so a test that sets one has to clear it again.
 */
#include "common/environment.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_state.h"
#include "config/driver_validation.h"
#include "config/mixer_config.h"
#include "core/controller.h"
#include "core/core_test_support.h"
#include "core/event.h"
#include "peer/peer_value_types.h"
#include "service/vel_brain.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace service_test;
using quillon::ControllerId;
using Velorum::Core::ServiceType;

// What the fake controllers did, in order, from whichever thread.
class Journal
{
public:
    void Add(const std::string& entry)
    {
        std::lock_guard lock(_mutex);
        _entries.push_back(entry);
    }
    // Gives back a copy made under the lock, so a test can compare the list without holding the
    // mutex.
    std::vector<std::string> Entries()
    {
        std::lock_guard lock(_mutex);
        return _entries;
    }

    // These three are not covered by the mutex. The tests read them after `Init` or `End` has
    // returned, when the step that wrote them is over; a test that reads them earlier needs its
    // own ordering.
    std::thread::id setupThread;
    std::thread::id audioDeinitThread;
    std::wstring appIdSeen;

private:
    std::mutex _mutex;
    std::vector<std::string> _entries;
};

// Writes one journal entry for each stage of its life, as a verb and the numeric id, for example
// "setup 2". The expected lists in the tests depend on these exact words.
class FakeController : public Core::Controller<Core::IServiceBrain, ControllerId>
{
public:
    // The id of the settings is asked for during construction, so the brain must already have its
    // settings when it calls a factory. `ControllersFollowTheSwitchesOfTheSettings` checks this
    // through `appIdSeen`.
    FakeController(Core::IServiceBrain& brain, ControllerId id, Journal& journal)
        : Controller(brain, id, Sync::kStartEventId, Sync::kStopEventId), _journal(journal),
          _name(std::to_string(static_cast<uint32_t>(id)))
    {
        _journal.appIdSeen = brain.GetAppId();
        _journal.Add("create " + _name);
    }
    // Written while the brain lets go of its controllers, so the journal must still exist then.
    ~FakeController() override { _journal.Add("destroy " + _name); }

protected:
    void _Setup() override
    {
        _journal.setupThread = std::this_thread::get_id();
        _journal.Add("setup " + _name);
    }
    void _Cleanup() override
    {
        // The entry comes before the base class cleans up, so the journal shows when the cleanup
        // began.
        _journal.Add("cleanup " + _name);
        Controller::_Cleanup();
    }

    Journal& _journal;
    const std::string _name;
};

// Adds the audio engine interface to the plain fake, which lets a test see when and on which
// thread the brain quiets the engine. The inherited entries stay, under the id of
// `ControllerId::Audio`, which is 1 in the journal.
class FakeAudioController : public FakeController, public Core::IAudioEngineController
{
public:
    FakeAudioController(Core::IServiceBrain& brain, Journal& journal)
        : FakeController(brain, ControllerId::Audio, journal)
    {}
    void Deinit() override
    {
        _journal.audioDeinitThread = std::this_thread::get_id();
        _journal.Add("audio deinit");
    }
    // The text is fixed so that a test can find it in the process log after a new-minute event.
    void CollectStatistics(std::wostringstream& out) override { out << L"fake audio statistics 42"; }
};

// Makes one factory per controller id. The factories hold the journal by reference, so it must
// live as long as they can be called and as long as a controller made by them exists. What the
// settings switch off is up to the brain: a factory given here is not a promise that its
// controller is made.
Core::ServiceControllerFactories FakeControllers(Journal& journal)
{
    Core::ServiceControllerFactories factories;
    factories[ControllerId::Audio] = [&journal](Core::IServiceBrain& brain) {
        return std::make_unique<FakeAudioController>(brain, journal);
    };
    for (ControllerId id : {ControllerId::Rest, ControllerId::Http}) {
        // The id is captured by value because the loop variable is gone by the time the brain
        // calls the factory; the journal is captured by reference because the test reads the same
        // object.
        factories[id] = [&journal, id](Core::IServiceBrain& brain) {
            return std::make_unique<FakeController>(brain, id, journal);
        };
    }
    return factories;
}

// A service brain over a temporary application folder, without the one-second tick.
struct ServiceRig
{
    // The peer value types are registered before any brain is built over the folder. `info` and
    // `controllers` may still be changed afterwards, until `Make` hands them to the brain's
    // constructor.
    ServiceRig()
    {
        Velorum::Core::RegisterPeerValueTypes();
        info.root_path = temp.Wide();
    }
    // Covers a test that leaves early through a failed ASSERT: the brain is still stopped and
    // de-initialised before the folder goes.
    ~ServiceRig() { End(); }

    VelQuillon::Brain& Make()
    {
        Core::BaseBrainSeams seams;
        // With this timer doing nothing, minute events do not come by themselves, and a test that
        // needs one fires it.
        seams.armSecondTimer = [](unsigned) {};
        brain = std::make_unique<VelQuillon::Brain>(info, seams, controllers);
        return *brain;
    }
    // Builds a brain only if there is none, so a test may call `Make` first to reach the brain
    // before it is initialised. After `End` the same call builds a new brain over the same folder,
    // which is how the tests play a restart of the service.
    bool Init()
    {
        if (!brain) {
            Make();
        }
        ErrInfo result = brain->Init();
        result.Silent();
        return result.IsOk();
    }
    void Start()
    {
        // A failed ASSERT here returns from `Start` only, not from the test. `started` then stays
        // false and `End` leaves out the `Stop`.
        ASSERT_TRUE(brain->Start().IsOk());
        started = true;
    }
    // Stops and de-initialises the brain, so that every change is in the files.
    void End()
    {
        // Makes a second call harmless to the flow: tests call `End` to read the files, and the
        // destructor calls it again.
        if (!brain) {
            return;
        }
        if (started) {
            brain->Stop();
        }
        // Runs even when `Init` failed or `Start` was not called; only `Stop` depends on a
        // successful start.
        brain->Deinit();
        brain.reset();
        started = false;
    }
    // Needs a brain, so it may be called from `Make` until `End`. Values wanted after `End` have
    // to be fetched before it or read from the files.
    const std::shared_ptr<Storage::IKeyStorage>& Storage() const { return brain->GetKeyStorage(); }
    stdfs::path Root() const { return temp.Path(); }

    // Declared first and so destroyed last: the members that work on the folder are gone before it
    // is.
    TempFolder temp;
    Core::BaseBrainInfo info;
    Core::ServiceControllerFactories controllers;
    std::unique_ptr<VelQuillon::Brain> brain;
    bool started = false;
};

// Goes through `AppConfig` itself, so the members not set here get the defaults of the type and
// the text has the form the brain reads.
std::string SettingsJson(ServiceType type, bool analyzer)
{
    quillon::AppConfig config;
    config.Id = L"QUILLON#00000001";
    config.AppServiceType = type;
    config.PeakAndSilenceAnalyzer.Enabled = analyzer;
    JSON::Value json;
    config.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. With "/" to "\/", "a/b" becomes "a\/b" and the search resumes at index 3,
// past the slash just written. `from` must not be empty: an empty text is found at every position
// and the loop would not end.
void Replace(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// The stored files by their "type", with the ids given replaced by their names and the working path (its
// slashes escaped, as the JSON writer puts them) by "<W>/".
std::multimap<std::string, std::string>
StoredByType(const stdfs::path& root, const std::vector<std::pair<std::wstring, std::string>>& ids)
{
    // The path gets a closing slash so that the placeholder swallows the separator too. A path
    // "/w" is searched for as "\/w\/", and "\/w\/audiologs\/x" turns into "<W>/audiologs\/x": the
    // slash after "<W>" comes from the placeholder and is plain, the later one keeps its escape.
    std::string working = text::UTF16_UTF8(Environment()->GetWorkingPath());
    if (working.empty() || working.back() != '/') {
        working += '/';
    }
    Replace(working, "/", "\\/");
    std::multimap<std::string, std::string> byType;
    // Each pair is taken by value, since the replacements below change the text.
    for (auto [name, content] : StoredFiles(root)) {
        JSON::Value json;
        // Parsing comes before the replacements, so the type is read from the record as it was
        // stored.
        EXPECT_TRUE(JSON::Value::Parse(content, json)) << name;
        Replace(content, working, "<W>/");
        for (const auto& [id, placeholder] : ids) {
            Replace(content, text::UTF16_UTF8(id), placeholder);
        }
        // Several records share a type, which is why the result is a multimap; among equal types
        // the order is that in which the files were met.
        byType.emplace(text::UTF16_UTF8(static_cast<const std::wstring&>(json[L"type"])), content);
    }
    return byType;
}

// Parts of the expected JSON that several records share. The seeded settings set neither format
// nor levels, so these numbers are what the defaults lead to; a change of a default has to be made
// here as well.
const char kFormat[] = R"("Format":{"CodecType":"PCM32Float","NumChans":16,"SampleFreq":16000})";
const char kMeter[] =
    R"("PeakAndSilenceMeter":{"LevelCallbackPeriodSamples":16,"SignalActivationLevel":-45.0,)"
    R"("SignalDeactivationCount":3000,"SignalDeactivationLevel":-52.0})";

TEST(ServiceBrain, FreshStorageGetsSettingsButNoDriver)
{
    ServiceRig rig;
    ASSERT_TRUE(rig.Init());
    const auto config = rig.brain->GetConfig();
    ASSERT_TRUE(config);
    // `rfind` from position 0 can match at the start only, so a result of 0 means "begins with".
    // The rest of the id is made by the brain and not known beforehand.
    EXPECT_EQ(config->Id.rfind(L"QUILLON#", 0), 0u);
    EXPECT_EQ(rig.brain->GetId(), config->Id);
    EXPECT_EQ(rig.brain->GetAppId(), config->Id);
    Velorum::Core::DeviceVersion build;
    // The expected version comes from the same function that the brain's build information comes
    // from, so the test does not depend on the build it runs in.
    quillon::Brain::ReadVersionInfo(build);
    EXPECT_EQ(config->DeviceVersion.BuildVersion, build.BuildVersion);
    EXPECT_EQ(config->DeviceVersion.BuildDate, build.BuildDate);
    // Nothing was seeded, so the settings name no service type for which a pair could be made: no
    // driver, and no mixer record to link one.
    EXPECT_TRUE(rig.Storage()->GetValues<quillon::DriverConfigValue>().empty());
    EXPECT_FALSE(rig.Storage()->GetAnyTypeValue(quillon::MixerConfigTypeId));
}

// For each service type the brain must make a service driver and a Velorum driver that name each
// other as nested, debug parameters for both, and a mixer record that links them. The records are
// compared as complete text, so a new, missing or renamed member shows up here.
TEST(ServiceBrain, SettingsWithAServiceTypeGetTheDefaultPair)
{
    // The closing part of the Velorum record, the same for each service type. Its last two braces
    // close the value and the record.
    const std::string velorumTail =
        R"("RtpProtocolVersion":5,"RtpSyncProtocolVersion":1,"ServerConnectionInfo":{"SelfIpAddr1":"127.0.0.1",)"
        R"("SelfIpAddr2":"","SelfRtpPort":17000,"ServerIpAddrA1":"127.0.0.1","ServerIpAddrA2":"",)"
        R"("ServerIpAddrB1":"127.0.0.3","ServerIpAddrB2":"","ServerSecureTcpA":true,"ServerSecureTcpB":true,)"
        R"("ServerTcpPortA":15352,"ServerTcpPortB":15352},"Type":"Velorum","UseGainAdjuster":false}})";
    // The links give the direction of the audio: logging receives from the Velorum driver, a
    // generator sends to it, and the RTP proxy does both and so has two links.
    const struct
    {
        ServiceType type;
        const char* name;
        std::string service;
        std::vector<std::string> links;  // each "source|destination"
    } cases[] = {
        {ServiceType::Logging,
         "Logging",
         std::string(R"({"key":"<S>","type":"DriverConfig","value":{"AbonentDir":"","Active":false,)"
                     R"("AudioFrameLength":1,"ConsumerId":"","DriverId":"<S>","FilePrefix":"",)") +
             kFormat + R"(,"LocalTime":true,"NestedId":"<V>","ParentPath":".",)" + kMeter +
             R"(,"Type":"Logging","UseGainAdjuster":false,"WriteToRootFolder":false}})",
         {"<V>|<S>"}},
        // A generator gets no level meter.
        {ServiceType::Generator,
         "Generator",
         std::string(R"({"key":"<S>","type":"DriverConfig","value":{"Active":false,"AudioFrameLength":1,)"
                     R"("ConsumerId":"","DriverId":"<S>",)") +
             kFormat + R"(,"GeneratorType":0,"NestedId":"<V>","Type":"Generator","UseGainAdjuster":false}})",
         {"<S>|<V>"}},
        // No check of the RTP proxy kind is registered: its settings stay as made.
        {ServiceType::RtpProxy,
         "RtpProxy",
         std::string(
             R"({"key":"<S>","type":"DriverConfig","value":{"AudioFrameLength":1,"DriverId":"<S>",)") +
             kFormat + R"(,"NestedId":"<V>",)" + kMeter +
             R"(,"Remote":{"ListenRtpAddress":"127.0.0.1","ListenRtpPort":50001,"PayloadType":97,)"
             R"("RemoteCodec":"G726","RemoteCodecParams":{"Bitrate":"24Kbit_s","Encoding":"Linear",)"
             R"x("FrameSizeSamples":2736,"Packing":"Left (MSB)"},"RemoteRtpAddress":"127.0.0.1",)x"
             R"("RemoteRtpDelay":30,"RemoteRtpDelayMax":60,"RemoteRtpPort":1234,"RemoteSync":true},)"
             R"("Type":"RtpProxy","UseGainAdjuster":false}})",
         {"<S>|<V>", "<V>|<S>"}},
    };
    for (const auto& c : cases) {
        ServiceRig rig;
        // The analyzer is switched on, which is why the expected records carry a meter. In the
        // generator case the Velorum driver still has one.
        Seed(rig.Root(), L"AppConfig", L"AppConfig", SettingsJson(c.type, true));
        ASSERT_TRUE(rig.Init());
        std::wstring serviceId;
        std::wstring velorumId;
        // The generated ids can not be foreseen, so they are picked up from the storage, told
        // apart by service type, and later replaced by "<S>" and "<V>" in the files.
        for (const auto& [key, config] : rig.Storage()->GetValues<quillon::DriverConfigValue>()) {
            EXPECT_EQ(key, config->DriverId);
            (config->GetServiceType() == ServiceType::Velorum ? velorumId : serviceId) = key;
        }
        EXPECT_EQ(serviceId.rfind(text::UTF8_UTF16(c.name) + L"#", 0), 0u) << c.name;
        EXPECT_EQ(velorumId.rfind(L"Velorum#", 0), 0u);
        // The ids had to be collected before this, because the storage is reached through the
        // brain. From here on the files are what is tested.
        rig.End();

        const auto stored = StoredByType(rig.Root(), {{serviceId, "<S>"}, {velorumId, "<V>"}});
        EXPECT_EQ(stored.count("DriverConfig"), 2u) << c.name;
        EXPECT_EQ(stored.count("Quillon.DriverDebugParams"), 2u) << c.name;
        EXPECT_EQ(stored.count("Quillon.MixerConfig"), 1u) << c.name;
        // Two drivers, two debug records, one mixer record and two settings records make 7; any
        // further record would fail here.
        EXPECT_EQ(stored.size(), 7u) << c.name;  // with the settings and the brain settings

        std::vector<std::string> configs;
        for (auto [it, end] = stored.equal_range("DriverConfig"); it != end; ++it) {
            configs.push_back(it->second);
        }
        const std::string velorum =
            std::string(
                R"({"key":"<V>","type":"DriverConfig","value":{"AudioFrameLength":1,"DriverId":"<V>",)") +
            kFormat + R"(,"NestedId":"<S>","NestedServiceId":"","NestedServiceType":")" + c.name + "\"," +
            kMeter + "," + velorumTail;
        // The file order depends on the generated ids, so the record is looked for in the list and
        // not expected at a fixed place.
        EXPECT_TRUE(std::find(configs.begin(), configs.end(), c.service) != configs.end())
            << c.name << "\n"
            << configs[0] << "\n"
            << configs[1];
        EXPECT_TRUE(std::find(configs.begin(), configs.end(), velorum) != configs.end()) << c.name;

        std::vector<std::string> debug;
        for (auto [it, end] = stored.equal_range("Quillon.DriverDebugParams"); it != end; ++it) {
            debug.push_back(it->second);
        }
        // After the replacement "<S>" sorts before "<V>" whatever the real ids were, which fixes
        // the order for the comparison.
        std::sort(debug.begin(), debug.end());
        EXPECT_EQ(debug,
                  (std::vector<std::string>{
                      R"({"key":"<S>#Debug","type":"Quillon.DriverDebugParams","value":{"DriverId":"<S>",)"
                      R"("LogCodec":"PCM32Float","LogInput":false,"LogOutput":false,)"
                      R"("LogPath":"<W>/audiologs\/<S>","Loopback":false}})",
                      R"({"key":"<V>#Debug","type":"Quillon.DriverDebugParams","value":{"DriverId":"<V>",)"
                      R"("LogCodec":"PCM32Float","LogInput":false,"LogOutput":false,)"
                      R"("LogPath":"<W>/audiologs\/<V>","Loopback":false}})"}));

        std::string expectedLinks;
        std::vector<std::string> parts;
        // The text before the bar is the source and the text behind it the destination. For
        // "<V>|<S>" the bar is at index 3, so `substr(0, 3)` gives "<V>" for "Src" and `substr(4)`
        // gives "<S>" for "DriverId".
        for (const std::string& link : c.links) {
            const size_t cut = link.find('|');
            parts.push_back(R"({"Dst":[{"ChannelMapping":[],"DriverId":")" + link.substr(cut + 1) +
                            R"(","Gain":1.0}],"Src":")" + link.substr(0, cut) + "\"}");
        }
        const std::string mixer = stored.find("Quillon.MixerConfig")->second;
        const auto withLinks = [](const std::vector<std::string>& links) {
            std::string joined;
            for (const auto& link : links) {
                joined += (joined.empty() ? "" : ",") + link;
            }
            return R"({"key":"Quillon.MixerConfig","type":"Quillon.MixerConfig","value":{"Links":[)" +
                   joined + "]}}";
        };
        // Two links may be stored in either order, so both are accepted. With a single link the
        // reversed list is the same list.
        std::vector<std::string> reversed(parts.rbegin(), parts.rend());
        EXPECT_TRUE(mixer == withLinks(parts) || mixer == withLinks(reversed)) << c.name << "\n" << mixer;
    }
}

// The settings ask for a logging service, which on an empty storage would bring the default pair.
// One stored driver, even of another type, is enough to prevent that.
TEST(ServiceBrain, StoredDriversAreNeverCompletedWithADefaultPair)
{
    ServiceRig rig;
    Seed(rig.Root(), L"AppConfig", L"AppConfig", SettingsJson(ServiceType::Logging, false));
    Seed(rig.Root(), L"DriverConfig", L"SysAudio#1", R"({"Type":"SysAudio","DriverId":"SysAudio#1"})");
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.Storage()->GetValues<quillon::DriverConfigValue>().size(), 1u);
    EXPECT_FALSE(rig.Storage()->GetAnyTypeValue(quillon::MixerConfigTypeId));
    // The stored driver gets the debug parameters it lacked.
    const auto debug = rig.Storage()->GetValue<quillon::DriverDebugParamsValue>(L"SysAudio#1#Debug");
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->DriverId, L"SysAudio#1");
    // Only the end of the path is compared, as its beginning depends on the working folder of the
    // run.
    const std::wstring suffix = L"/audiologs/SysAudio#1";
    // Guards the subtraction below: with a path shorter than the suffix the unsigned difference
    // would wrap round.
    ASSERT_GT(debug->LogPath.size(), suffix.size());
    EXPECT_EQ(debug->LogPath.substr(debug->LogPath.size() - suffix.size()), suffix);
}

// The log folder is named after the driver id, so an id with path steps gets no debug record. The
// driver itself stays stored, the refusal is logged once, and the other driver gets its parameters
// as usual.
TEST(ServiceBrain, DriverIdThatCouldLeaveTheLogFolderGetsNoDebugParameters)
{
    ServiceRig rig;
    // The storage key is a harmless "escape" while the id inside the record is the one with path
    // steps, so the test shows that the id is what gets checked.
    Seed(rig.Root(), L"DriverConfig", L"escape", R"({"Type":"SysAudio","DriverId":"../../etc"})");
    Seed(rig.Root(), L"DriverConfig", L"fine", R"({"Type":"SysAudio","DriverId":"fine"})");
    core_test::ProcessLog log;
    ASSERT_TRUE(rig.Init());
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::DriverConfigValue>(L"escape"));
    EXPECT_FALSE(rig.Storage()->GetAnyTypeValue(L"../../etc#Debug"));
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::DriverDebugParamsValue>(L"fine#Debug"));
    EXPECT_EQ(log.Containing(L"Driver id '../../etc' can not name a folder").size(), 1u);
}

// A stored driver that can never start stays for correction and gets nothing from the walk; the engine
// logs it, once, when it refuses to start it (the program tests show that line).
TEST(ServiceBrain, StoredDriverThatCanNeverStartIsKeptAndTheWalkGoesOnPastIt)
{
    ServiceRig rig;
    // Builds two meters that differ in id and channel count only: 256 channels is the most a
    // driver may have, 100000 is far beyond it.
    const auto meter = [](const char* id, int channels) {
        return std::string(R"({"Type":"Meter","DriverId":")") + id +
               R"(","Format":{"CodecType":"PCM32Float","NumChans":)" + std::to_string(channels) +
               R"(,"SampleFreq":48000}})";
    };
    Seed(rig.Root(), L"DriverConfig", L"big", meter("big", 100000));
    Seed(rig.Root(), L"DriverConfig", L"fine", meter("fine", 256));
    core_test::ProcessLog log;
    ASSERT_TRUE(rig.Init());
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::DriverConfigValue>(L"big"));
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::DriverDebugParamsValue>(L"fine#Debug"));
    // The driver at the limit must not draw a remark just because its neighbour is wrong.
    EXPECT_TRUE(log.Containing(L"Driver [fine]").empty());
}

// Each file holds one driver record. A refused one is renamed with ".err" added and its reason
// logged; an accepted one disappears from the folder. The "AppConfig" case shows that a driver can
// not take over the key of the settings record.
TEST(ServiceBrain, StorageEditFilesPassTheChecksOfARestWrite)
{
    ServiceRig rig;
    const stdfs::path edit = rig.Root() / "storage-edit";
    stdfs::create_directories(edit);
    const struct
    {
        const char* file;
        const char* key;
        const char* value;
        const char* why;  // empty: applied
    } cases[] = {
        {"other.json", "d1", R"({"DriverId":"d2","Type":"Meter"})", "DriverId 'd2' differs from its key"},
        {"noid.json", "x", R"({"DriverId":"","Type":"Meter"})", "Driver id is empty"},
        {"none.json", "n", R"({"DriverId":"n"})", R"("None" driver type is not defined)"},
        {"appconfig.json", "AppConfig", R"({"DriverId":"AppConfig","Type":"Meter"})",
         "Driver id is used by another record"},
        {"wide.json", "w",
         R"({"DriverId":"w","Type":"Meter","Format":{"CodecType":"PCM32Float","NumChans":300,"SampleFreq":48000}})",
         R"("Format.NumChans": Driver [w] has 300 channels; a driver may have at most 256)"},
        {"long.json", "l", R"({"DriverId":"l","Type":"Meter","AudioFrameLength":2000})",
         R"("AudioFrameLength": 2000 ms is out of range: a driver's audio frame is at most 1000 ms)"},
        {"good.json", "g", R"({"DriverId":"g","Type":"Meter"})", ""},
    };
    // The files lie in the folder before the brain is initialised, and this test does not start
    // the brain: the edit folder is served after `Init` alone.
    for (const auto& c : cases) {
        WriteFile(edit / c.file, StoredForm(L"DriverConfig", text::UTF8_UTF16(c.key), c.value));
    }
    core_test::ProcessLog log;
    ASSERT_TRUE(rig.Init());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Both outcomes take the file away from its name, so its absence means that the brain is
        // done with it. The limit turns a file that is not picked up into a failed check instead
        // of a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stdfs::exists(edit / c.file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool applied = *c.why == '\0';
        // The suffix is added to the whole file name: "wide.json" becomes "wide.json.err".
        EXPECT_EQ(stdfs::exists(edit / (std::string(c.file) + ".err")), !applied);
        const std::wstring line =
            L"KvsFiler: edit file refused: " + text::UTF8_UTF16((edit / c.file).string()) + L": " +
            text::UTF8_UTF16(c.why) + L"; renamed to " + text::UTF8_UTF16(c.file) + L".err";
        EXPECT_EQ(log.Containing(line).size(), applied ? 0u : 1u);
    }
    // A new brain over the same folder sees only what reached the files. One driver in total means
    // that none of the six refused records was stored, and the settings record is still an
    // `AppConfig`.
    rig.End();
    ASSERT_TRUE(rig.Init());
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::DriverConfigValue>(L"g"));
    EXPECT_EQ(rig.Storage()->GetValues<quillon::DriverConfigValue>().size(), 1u);
    EXPECT_TRUE(rig.Storage()->GetValue<quillon::AppConfigValue>(L"AppConfig"));
}

// Like `SettingsJson`, but for tests of the audio cycle. The id and channel count have defaults,
// so a case names them only when they are what it is about.
std::string CycleSettingsJson(ServiceType type, uint32_t cycleMs, uint32_t rate,
                              const wchar_t* id = L"QUILLON#00000001", uint32_t channels = 16)
{
    quillon::AppConfig config;
    config.Id = id;
    config.AppServiceType = type;
    config.AudioCycleTime = cycleMs;
    config.AudioSampleRate = rate;
    config.Channels = channels;
    JSON::Value json;
    config.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

const char kStoredDriver[] = R"({"Type":"SysAudio","DriverId":"SysAudio#1"})";

// The cycle of stored drivers may go beyond a driver's bounds (each runs by its own frame), said once;
// the default pair is made of the cycle, so a start that would make it refuses such a cycle.
TEST(ServiceBrain, CycleBeyondADriversBoundsRunsStoredDriversButMakesNoDefaultPair)
{
    const std::wstring remarks[] = {
        LR"(QuillonBrain: AppConfig "AudioCycleTime" 2000 ms is longer than a driver's audio frame can be )"
        LR"((1000 ms); the audio clock runs by it)",
        LR"(QuillonBrain: AppConfig "AudioSampleRate" 768000 Hz is above a driver's highest rate (384000 Hz); )"
        LR"(the audio clock runs by it)"};
    for (const bool drivers : {true, false}) {
        SCOPED_TRACE(drivers ? "drivers stored" : "no driver stored");
        ServiceRig rig;
        // Both values are beyond a driver's bounds: 2000 ms against 1000 ms and 768000 Hz against
        // 384000 Hz.
        Seed(rig.Root(), L"AppConfig", L"AppConfig", CycleSettingsJson(ServiceType::Logging, 2000, 768000));
        if (drivers) {
            Seed(rig.Root(), L"DriverConfig", L"SysAudio#1", kStoredDriver);
        }
        core_test::ProcessLog log;
        rig.Make();
        // `Init` is called on the brain directly, since `ServiceRig::Init` gives back only success
        // or failure and the error text is needed here.
        ErrInfo result = rig.brain->Init();
        result.Silent();
        EXPECT_EQ(result.IsOk(), drivers) << result.GetErrorStr();
        for (const std::wstring& remark : remarks) {
            // The remarks belong to a start that goes ahead; a refused start gives its reason in
            // the result instead.
            EXPECT_EQ(log.Containing(remark).size(), drivers ? 1u : 0u);
        }
        if (!drivers) {
            // Although the rate is too high as well, the whole error text is about the cycle time.
            EXPECT_EQ(
                result.GetErrorStr(),
                LR"(AppConfig "AudioCycleTime": 2000 ms is out of range: the audio cycle is 1 to 1000 ms)");
            // The failed brain is closed first, so that the files show whether a part of the pair
            // was written before the refusal.
            rig.End();
            EXPECT_EQ(StoredByType(rig.Root(), {}).count("DriverConfig"), 0u);
            continue;
        }
        EXPECT_EQ(rig.Storage()->GetValues<quillon::DriverConfigValue>().size(), 1u);
        const auto config = rig.brain->GetConfig();
        ASSERT_TRUE(config);
        // The values are kept as they were stored, not cut down to the bounds of a driver.
        EXPECT_EQ(config->AudioCycleTime, 2000u);
        EXPECT_EQ(config->AudioSampleRate, 768000u);
    }
}

// An "AppConfig" dropped into the edit folder gets the check the next start gives it, so that an edit can
// not keep the service from coming back: a refused one is set aside with its reason, the stored one stays.
TEST(ServiceBrain, EditedSettingsGetTheNextStartsCheck)
{
    // The settings in force before any edit. They name no service type, so a start with them makes
    // no default pair.
    const std::string kept = CycleSettingsJson(ServiceType::Undefined, 1, 16000);
    struct Edit
    {
        const char* file;
        const wchar_t* key;
        std::string value;
        const char* why;  // empty: applied
    };
    // What is allowed depends on what the next start would do. 1 ms at 999 Hz is 0.999 of a sample
    // and refused, while 2 ms gives 1.998 and holds one. 2000 ms is refused where a pair would be
    // made, but taken when the type is undefined or a driver is stored. At 384000 Hz the limit of
    // 11184 ms gives a product of 4,294,656,000, just below 2^32; 11185 ms would give
    // 4,295,040,000.
    const struct
    {
        const char* name;
        bool drivers;             // a driver is stored
        std::vector<Edit> edits;  // at most one applied, which the storage then holds
    } rigs[] = {
        {"no driver stored",
         false,
         {{"sample.json", L"AppConfig", CycleSettingsJson(ServiceType::Undefined, 1, 999),
           R"(AppConfig "AudioCycleTime": 1 ms at "AudioSampleRate" 999 Hz holds no whole sample: at 999 )"
           R"(Hz the cycle is at least 2 ms)"},
          // The next start would make the default pair of these.
          {"paircycle.json", L"AppConfig", CycleSettingsJson(ServiceType::Logging, 2000, 48000),
           R"(AppConfig "AudioCycleTime": 2000 ms is out of range: the audio cycle is 1 to 1000 ms)"},
          {"pairchannels.json", L"AppConfig",
           CycleSettingsJson(ServiceType::Generator, 1, 48000, L"QUILLON#00000001", 257),
           R"(AppConfig "Channels": 257 is out of range: the default drivers have 1 to 256 channels)"},
          {"nopair.json", L"AppConfig", CycleSettingsJson(ServiceType::Undefined, 2000, 768000), ""}}},
        {"a driver stored",
         true,
         {{"clock.json", L"AppConfig", CycleSettingsJson(ServiceType::Undefined, 20000, 384000),
           R"(AppConfig "AudioCycleTime": 20000 ms at "AudioSampleRate" 384000 Hz is more than the audio )"
           R"(clock counts: at 384000 Hz the cycle is at most 11184 ms)"},
          {"noid.json", L"AppConfig", CycleSettingsJson(ServiceType::Undefined, 1, 48000, L""),
           R"(AppConfig "Id" is empty: the next start would make a new record)"},
          {"key.json", L"Settings", CycleSettingsJson(ServiceType::Undefined, 1, 48000),
           R"(AppConfig is stored under the key "AppConfig" only)"},
          // Stored drivers run by their own frames: the clock runs the cycle.
          {"long.json", L"AppConfig", CycleSettingsJson(ServiceType::Logging, 2000, 768000), ""}}},
        // The next start corrects a 0 and makes the pair of what it uses.
        {"a zero to correct",
         false,
         {{"zero.json", L"AppConfig", CycleSettingsJson(ServiceType::Generator, 0, 48000), ""}}},
    };
    for (const auto& r : rigs) {
        SCOPED_TRACE(r.name);
        ServiceRig rig;
        Seed(rig.Root(), L"AppConfig", L"AppConfig", kept);
        if (r.drivers) {
            Seed(rig.Root(), L"DriverConfig", L"SysAudio#1", kStoredDriver);
        }
        const stdfs::path edit = rig.Root() / "storage-edit";
        stdfs::create_directories(edit);
        core_test::ProcessLog log;
        ASSERT_TRUE(rig.Init());
        rig.Start();
        // Each file appears whole, as an editor saving by rename makes it.
        for (const Edit& e : r.edits) {
            WriteFile(edit / "edit.part", StoredForm(L"AppConfig", e.key, e.value));
            stdfs::rename(edit / "edit.part", edit / e.file);
        }
        // Starts as the value of the last edit and is set again by the edit that is applied. In
        // these rigs the applied edit is the last one, so the refused ones before it must leave no
        // trace.
        std::string result = r.edits.back().value;
        for (const Edit& e : r.edits) {
            SCOPED_TRACE(e.file);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (stdfs::exists(edit / e.file) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Stops the test here, because the checks below would only report the same delay
            // again.
            ASSERT_FALSE(stdfs::exists(edit / e.file)) << "the edit pass never took the file";
            const bool applied = *e.why == '\0';
            EXPECT_EQ(stdfs::exists(edit / (std::string(e.file) + ".err")), !applied);
            const std::wstring line =
                L"KvsFiler: edit file refused: " + text::UTF8_UTF16((edit / e.file).string()) + L": " +
                text::UTF8_UTF16(e.why) + L"; renamed to " + text::UTF8_UTF16(e.file) + L".err";
            EXPECT_EQ(log.Containing(line).size(), applied ? 0u : 1u);
            if (applied) {
                result = e.value;
            }
        }
        rig.End();
        const auto stored = StoredFiles(rig.Root());
        // The record is looked up by the file name that belongs to its type and key, so settings
        // stored under another key would not be taken for it.
        const auto file = stored.find(StoredFileName(L"AppConfig", L"AppConfig"));
        ASSERT_NE(file, stored.end());
        JSON::Value json;
        JSON::Value want;
        ASSERT_TRUE(JSON::Value::Parse(file->second, json));
        ASSERT_TRUE(JSON::Value::Parse(result, want));
        // An edit is stored as written: for "zero.json" the file still holds a cycle time of 0 at
        // this point, and the correction is left to the next start.
        for (const wchar_t* member : {L"Id", L"AppServiceType", L"AudioCycleTime", L"AudioSampleRate"}) {
            EXPECT_EQ(json[L"value"][member].GetString(), want[member].GetString())
                << text::UTF16_UTF8(member);
        }
        // The edit with the key "Settings" must not have made a second settings record beside the
        // real one.
        EXPECT_FALSE(stdfs::exists(rig.Root() / "storage" / StoredFileName(L"AppConfig", L"Settings")));
        // The service comes back with what the edits left.
        EXPECT_TRUE(rig.Init());
    }
}

// A check of the RTP proxy kind: MP3 is refused, any rate but 8000 is repaired.
quillon::DriverValidationInfo<quillon::RtpProxyDriverInfo>
CheckRtpProxy(const quillon::RtpProxyDriverInfo& settings)
{
    // An outcome left as it is means that the settings pass. The codec is looked at first: MP3 at
    // 16000 Hz is unusable and gets no repaired copy, while G726 at 16000 Hz gets one with 8000
    // Hz.
    quillon::DriverValidationInfo<quillon::RtpProxyDriverInfo> outcome;
    if (settings.RemoteCodec == media::AudioCodecType::MP3) {
        outcome.result.AddError(L"Unsupported external RTP codec type.");
        outcome.unusable = true;
    } else if (settings.Format.GetSampleFrequency() != 8000) {
        outcome.result.AddError(L"Driver sampling rate is set to 8000 due to G.726 codec limitations.");
        // The settings come in as const, so the repair is made on a copy and the caller decides
        // what to store.
        outcome.repaired = std::make_shared<quillon::RtpProxyDriverInfo>(settings);
        outcome.repaired->Format.SetSampleFrequency(8000);
    }
    return outcome;
}

// Keeps the check registered for the length of a scope. Other tests expect the RTP proxy kind to
// have no check, so it has to be taken away even after a failed ASSERT. Declare it before the rig:
// it is then destroyed after the brain that uses it.
struct RegisteredRtpCheck
{
    RegisteredRtpCheck() { quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(CheckRtpProxy); }
    ~RegisteredRtpCheck() { quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr); }
};

quillon::DriverConfigValue::Ptr RtpDriver(const std::wstring& id, media::AudioCodecType codec, unsigned rate)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::RtpProxy)};
    config.SetDriverId(id);
    // Points into `config`, which was just made as an RTP proxy, so the pointer is not null and
    // the two assignments change the record that is returned.
    auto* rtp = config.GetIf<quillon::RtpProxyDriverInfo>();
    rtp->RemoteCodec = codec;
    rtp->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, rate, 1);
    return quillon::DriverConfigValue::CreateNewValue(config);
}

// An unusable driver is kept as stored and never started; the drivers after it are repaired as usual.
TEST(ServiceBrain, DriverValidationRepairsEveryDriverAndKeepsAnUnusableOneAsStored)
{
    // `a` and `c` need a repair of their rate. `b` already has 8000 Hz, so its codec is the only
    // thing wrong with it, and it sits between the others to show that the walk does not end
    // there.
    RegisteredRtpCheck check;
    ServiceRig rig;
    // Written in this order, so the walk meets them in this order.
    rig.info.initial_values = {{L"a", RtpDriver(L"a", media::AudioCodecType::G726, 16000)},
                               {L"b", RtpDriver(L"b", media::AudioCodecType::MP3, 8000)},
                               {L"c", RtpDriver(L"c", media::AudioCodecType::G726, 16000)}};
    core_test::ProcessLog log;
    ASSERT_TRUE(rig.Init());
    const auto a = rig.Storage()->GetValue<quillon::DriverConfigValue>(L"a");
    const auto b = rig.Storage()->GetValue<quillon::DriverConfigValue>(L"b");
    const auto c = rig.Storage()->GetValue<quillon::DriverConfigValue>(L"c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->GetIf<quillon::RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
    EXPECT_EQ(b->GetIf<quillon::RtpProxyDriverInfo>()->RemoteCodec, media::AudioCodecType::MP3);
    EXPECT_EQ(c->GetIf<quillon::RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
    // The unusable driver gets debug parameters too: its id is a valid folder name, and the failed
    // check does not leave it out.
    for (const wchar_t* debug : {L"a#Debug", L"b#Debug", L"c#Debug"}) {
        EXPECT_TRUE(rig.Storage()->GetAnyTypeValue(debug));
    }
    // One line each for `a` and `c`.
    EXPECT_EQ(log.Containing(L"Driver sampling rate is set to 8000").size(), 2u);
    // The engine says it, with the id, when it refuses to start it.
    EXPECT_TRUE(log.Containing(L"Unsupported external RTP codec type.").empty());
}

// A file of the edit folder is stored as the kind's check repairs it, as a REST write is and as the engine
// starts it.
TEST(ServiceBrain, AStorageEditFileIsStoredAsTheKindsCheckRepairsIt)
{
    RegisteredRtpCheck check;
    ServiceRig rig;
    const stdfs::path edit = rig.Root() / "storage-edit";
    stdfs::create_directories(edit);
    JSON::Value json;
    // The record is written with 48000 Hz, and the check registered above turns that into 8000 Hz
    // before it is stored.
    RtpDriver(L"r", media::AudioCodecType::G726, 48000)->GetToJson(json);
    WriteFile(edit / "r.json", StoredForm(L"DriverConfig", L"r", text::UTF16_UTF8(json.GetString())));
    ASSERT_TRUE(rig.Init());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stdfs::exists(edit / "r.json") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(stdfs::exists(edit / "r.json")) << "the edit file was not applied within 10 s";
    EXPECT_FALSE(stdfs::exists(edit / "r.json.err"));
    std::shared_ptr<const quillon::DriverConfigValue> stored;
    // The call is synchronous, so `stored`, captured by reference, is filled when it returns. The
    // ASSERT tells a call that did not run from a record that was not found.
    ASSERT_TRUE(rig.brain->DoVoidFuncSync(
        [&] { stored = rig.Storage()->GetValue<quillon::DriverConfigValue>(L"r"); }));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->GetIf<quillon::RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
}

// The Velorum half of the pair has nothing wrong with it, but it is of no use without its service
// driver. So neither driver, nor their debug parameters, nor a mixer record may be left behind.
TEST(ServiceBrain, UnusableDefaultDriverFailsInitAndStoresNeitherOfThePair)
{
    // A check that refuses every RTP proxy: the default pair loses its service driver.
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register([](const quillon::RtpProxyDriverInfo&) {
        quillon::DriverValidationInfo<quillon::RtpProxyDriverInfo> outcome;
        outcome.result.AddError(L"Remote codec type is not valid.");
        outcome.unusable = true;
        return outcome;
    });
    ServiceRig rig;
    Seed(rig.Root(), L"AppConfig", L"AppConfig", SettingsJson(ServiceType::RtpProxy, false));
    core_test::ProcessLog log;
    // The brain is made and initialised directly to get at the error text. The result names the
    // step that failed, and the log gives the reason from the check.
    ErrInfo result = rig.Make().Init();
    // Cleared before the first assertion, so that no way out of the test can leave the check
    // behind for the next one.
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr);
    EXPECT_FALSE(result.IsOk());
    EXPECT_NE(result.GetErrorText().find(L"Can't create service driver"), std::wstring::npos);
    result.Silent();
    EXPECT_EQ(log.Containing(L"the new \"RtpProxy\" driver fails its check: Remote codec type is not valid.")
                  .size(),
              1u);
    EXPECT_TRUE(rig.Storage()->GetValues<quillon::DriverConfigValue>().empty());
    EXPECT_TRUE(rig.Storage()->GetValues<quillon::DriverDebugParamsValue>().empty());
    EXPECT_FALSE(rig.Storage()->GetAnyTypeValue(quillon::MixerConfigTypeId));
}

// A state left in the files by an earlier run is dropped by `Init`, and one set during the run can
// be read until the end but does not reach the files.
TEST(ServiceBrain, DriverStatesLiveForOneRunOnly)
{
    ServiceRig rig;
    Seed(rig.Root(), L"DriverState", L"State#old", R"({"DriverId":"old","Type":"SysAudio","Active":true})");
    ASSERT_TRUE(rig.Init());
    EXPECT_FALSE(rig.Storage()->GetAnyTypeValue(L"State#old"));
    rig.Start();
    quillon::DriverState state;
    state.DriverId = L"new";
    // `GetStorageKey` puts "State#" before the driver id, so the value is read back below as
    // "State#new".
    rig.brain->SetValueProxyT<quillon::DriverStateValue>(
        state.GetStorageKey(), quillon::DriverStateValue::CreateNewValue(state), nullptr);
    EXPECT_TRUE(rig.brain->GetValueProxyT<quillon::DriverStateValue>(L"State#new"));
    rig.End();
    for (const auto& [name, content] : StoredFiles(rig.Root())) {
        // A search in the raw text; it relies on the JSON being written without blanks, as in the
        // expected records above.
        EXPECT_EQ(content.find("\"type\":\"DriverState\""), std::string::npos) << name;
    }
}

// Audio (1) is made in each case, while REST (2) and HTTP (3) follow their own switches. Factories
// for the three are given each time, so a controller that is absent was left out because of the
// settings.
TEST(ServiceBrain, ControllersFollowTheSwitchesOfTheSettings)
{
    const struct
    {
        bool rest;
        bool http;
        std::vector<uint32_t> ids;
    } cases[] = {{true, true, {1, 2, 3}}, {false, true, {1, 3}}, {true, false, {1, 2}}, {false, false, {1}}};
    for (const auto& c : cases) {
        // Declared before the rig and so destroyed after it: the controllers still write to it
        // while the brain goes down.
        Journal journal;
        ServiceRig rig;
        rig.controllers = FakeControllers(journal);
        quillon::AppConfig config;
        config.Id = L"QUILLON#0000000A";
        config.RestServer.Enabled = c.rest;
        config.HttpServer.Enabled = c.http;
        rig.info.initial_values = {{L"AppConfig", quillon::AppConfigValue::CreateNewValue(config)}};
        ASSERT_TRUE(rig.Init());
        std::vector<uint32_t> ids;
        for (uint32_t id : {1u, 2u, 3u}) {
            if (rig.brain->GetController(id)) {
                ids.push_back(id);
            }
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(journal.appIdSeen, L"QUILLON#0000000A");
    }
}

TEST(ServiceBrain, StopQuietsTheAudioEngineOnTheBrainThreadBeforeAnyCleanup)
{
    Journal journal;
    ServiceRig rig;
    rig.controllers = FakeControllers(journal);
    ASSERT_TRUE(rig.Init());
    rig.Start();
    // An empty synchronous call makes the test wait until the brain has come round to running it.
    // The log is opened only after that, so it catches what the minute event brings.
    rig.brain->DoVoidFuncSync([] {});
    core_test::ProcessLog log;
    // The rig has no tick, so the minute is announced by hand. The statistics must be in the log
    // once the call has returned.
    rig.brain->FireSyncEvent(Sync::kNewMinuteEventId);
    EXPECT_EQ(log.Containing(L"fake audio statistics 42").size(), 1u);

    // Another thread reads the settings' id through the proxy.
    std::wstring idFromThread;
    std::thread reader([&] { idFromThread = rig.brain->GetAppId(); });
    // After the join the string written by the thread can be read without a lock.
    reader.join();
    EXPECT_EQ(idFromThread, rig.brain->GetAppId());
    EXPECT_FALSE(idFromThread.empty());

    rig.End();
    // The engine falls silent before the first cleanup, and the cleanups are complete before the
    // first controller is destroyed. Within a stage the controllers go by ascending id.
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"create 1", "create 2", "create 3", "setup 1", "setup 2", "setup 3",
                                        "audio deinit", "cleanup 1", "cleanup 2", "cleanup 3", "destroy 1",
                                        "destroy 2", "destroy 3"}));
    EXPECT_EQ(journal.audioDeinitThread, journal.setupThread);
    // The equality above would also hold if setup and stop both ran on the thread of the test, so
    // that is ruled out separately.
    EXPECT_NE(journal.audioDeinitThread, std::this_thread::get_id());
}

// Without readable settings the brain can not know which controllers to make. `Init` fails, and
// the journal must not hold even a "create" entry.
TEST(ServiceBrain, FailedInitMakesNoController)
{
    Journal journal;
    ServiceRig rig;
    rig.controllers = FakeControllers(journal);
    stdfs::create_directories(rig.Root() / "storage" / "copy");
    // The text breaks off after the first colon, so it is not valid JSON. The "copy" folder beside
    // it stays empty.
    WriteFile(rig.Root() / "storage" / "AppConfig-AppConfig.json", "{\"key\":");
    EXPECT_FALSE(rig.Init());
    EXPECT_TRUE(journal.Entries().empty());
}

// Uses `quillon::Brain` directly, without controllers and with default seams; the rig only lends
// the folder and its `info`. The new settings must be written once and complete, not stored first
// and supplemented with the version afterwards.
TEST(ServiceBrain, PlainBrainStoresNewSettingsOnce)
{
    ServiceRig rig;
    auto brain = std::make_unique<quillon::Brain>(rig.info, Core::BaseBrainSeams{},
                                                  Core::ServiceControllerFactories{});
    int changes = 0;
    std::wstring operation;
    // Subscribed before `Init`, since the record is created there. Only notes that carry an
    // operation are counted, and the name of the last one is kept.
    brain->GetKeyStorage()->SubscribeValueChangedByKey(
        quillon::AppConfigTypeId, [&](const std::vector<Storage::NotifyStruct>& notes) {
            for (const auto& note : notes) {
                if (note.operationInfo) {
                    ++changes;
                    operation = note.operationInfo->operationName;
                }
            }
        });
    ErrInfo result = brain->Init();
    ASSERT_TRUE(result.IsOk());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(operation, L"CreateQuillonAppConfig");
    const auto config = brain->GetValueT<quillon::AppConfigValue>();
    ASSERT_TRUE(config);
    // Together with the count of 1 this shows that the version was already in the record when it
    // was written.
    EXPECT_FALSE(config->DeviceVersion.BuildVersion.empty());
    // `ServiceRig::End` knows only the brain that the rig made, so this one is de-initialised
    // here.
    brain->Deinit();
}

// The text is a name, a version, a date and more, parted by blanks. The expected dates agree with
// taking four pieces after the version: "Jan  5 2026" has an empty piece between its two blanks
// and is complete with four, while "Dec 14 2026" has three and takes the time as the fourth. A
// text that ends early gives what there is.
TEST(ServiceBrain, VersionComesFromTheReleaseText)
{
    const struct
    {
        const wchar_t* release;
        const wchar_t* version;
        const wchar_t* date;
    } cases[] = {
        {L"quillon_main 0.1.0 Jan  5 2026 12:34:56 Linux g++ 12.2.0", L"0.1.0", L"Jan  5 2026"},
        // Without a double blank the date runs on to the end of the time.
        {L"quillon_main 1.2.3 Dec 14 2026 05:11:14 Linux g++ 12.2.0", L"1.2.3", L"Dec 14 2026 05:11:14"},
        {L"quillon_main 1.2.3 Dec 14 2026", L"1.2.3", L"Dec 14 2026"},
        {L"quillon_main 2.0", L"2.0", L""},
        {L"quillon_main", L"", L""},
    };
    for (const auto& c : cases) {
        Velorum::Core::DeviceVersion version;
        version.HwFirmware = L"hw";
        // The result tells whether version or date changed. Both start out empty, so a text
        // without either gives false, and the second call with the same text below finds nothing
        // new and gives false as well. The hardware firmware is not part of the text and must stay
        // as it was.
        EXPECT_EQ(quillon::Brain::ReadVersionInfo(c.release, version), *c.version || *c.date) << c.release;
        EXPECT_EQ(version.BuildVersion, c.version);
        EXPECT_EQ(version.BuildDate, c.date);
        EXPECT_EQ(version.HwFirmware, L"hw");
        EXPECT_FALSE(quillon::Brain::ReadVersionInfo(c.release, version));
    }
}

}  // namespace
