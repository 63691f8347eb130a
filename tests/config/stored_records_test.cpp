/*
 * Checks that configuration records survive a trip through a storage on disk, and which driver ids
 * are fit to become part of a file name. Records are made by type id or by hand, handed to a
 * FilerRig, and read back after a restart; files holding values the record types cannot read are
 * planted before the rig starts. The rig's storage belongs to a single test or table row, so a
 * failed read cannot spill into the next. The id check is a plain table and touches no storage.
 */
#include "config/app_config.h"
#include "config/config_value_types.h"
#include "config/driver_config.h"
#include "config/driver_debug_params.h"
#include "config/driver_id.h"
#include "config/driver_state.h"
#include "config/mixer_config.h"
#include "storage/filer_test_support.h"
#include "storage/storage_file_names.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillon {
namespace {

using filer_test::FilerRig;
using filer_test::WriteFile;
namespace stdfs = std::filesystem;

// Uses the storage's own naming function, so a planted file bears the name a real record of that
// type and key would have.
std::string FileName(const std::wstring& typeId, const std::wstring& key)
{
    return text::UTF16_UTF8(Storage::MakeValueFileName(typeId, key));
}

TEST(StoredRecords, BuildersMakeNewRecords)
{
    // The records below are created from their type id strings, so the types have to be registered
    // first.
    RegisterConfigValueTypes();
    const auto made = [](const wchar_t* typeId) {
        // Takes ownership of the new record, which is then freed even when an ASSERT leaves the
        // test early.
        return std::unique_ptr<Storage::ValueBase>(Storage::ValueBase::CreateNewValue(typeId));
    };
    const auto app = made(L"AppConfig");
    ASSERT_TRUE(app);
    // The cast is to a reference, so a record of the wrong class throws std::bad_cast and fails
    // the test.
    EXPECT_EQ(dynamic_cast<const AppConfig&>(*app).AudioSampleRate, 16000u);
    EXPECT_TRUE(app->IsPermanent());
    const auto config = made(L"DriverConfig");
    ASSERT_TRUE(config);
    EXPECT_EQ(dynamic_cast<const DriverConfig&>(*config).GetServiceType(),
              Velorum::Core::ServiceType::Undefined);
    const auto debug = made(L"Quillon.DriverDebugParams");
    ASSERT_TRUE(debug);
    EXPECT_EQ(dynamic_cast<const DriverDebugParams&>(*debug).LogPath, L"");
    EXPECT_TRUE(made(L"Quillon.MixerConfig"));
    EXPECT_TRUE(made(L"DriverState"));
}

// Each file a storage must refuse, with the record type and key it claims.
TEST(StoredRecords, StorageRefusesWhatTheRecordsCannotRead)
{
    const struct
    {
        const wchar_t* type;
        const wchar_t* key;
        // Each value is well-formed JSON, so a refusal cannot be put down to broken syntax.
        const char* value;
    } cases[] = {
        {L"AppConfig", L"AppConfig", R"({"PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":[]}})"},
        {L"DriverConfig", L"RtpProxy#1", R"({"Type":"RtpProxy","Format":{}})"},
        {L"DriverConfig", L"Logging#1", R"({"Type":"Logging","DriverId":"Logging#1"})"},
        {L"Quillon.MixerConfig", L"Quillon.MixerConfig", R"({"Links":{}})"},
        {L"DriverState", L"State#L", R"({"Type":"Logging"})"},
        {L"DriverState", L"State#V", R"({"Type":"Velorum","RtpFormat":{}})"},
    };
    for (const auto& c : cases) {
        FilerRig rig;
        // Folders and file must be in place before Start, because that is when the storage reads
        // them.
        stdfs::create_directories(rig.temp / "storage" / "copy");
        const std::string name = FileName(c.type, c.key);
        WriteFile(rig.Main(name), "{\"key\":\"" + text::UTF16_UTF8(c.key) + "\",\"type\":\"" +
                                      text::UTF16_UTF8(c.type) + "\",\"value\":" + c.value + "}");
        rig.Start();
        EXPECT_FALSE(rig.readResult) << name;
        EXPECT_FALSE(rig.storage->GetAnyTypeValue(c.key)) << name;
    }
}

TEST(StoredRecords, EveryRecordIsWrittenAndReadBack)
{
    AppConfig app;
    app.InitForNew();
    app.AppServiceType = Velorum::Core::ServiceType::Logging;
    // The id that config has after construction ties the records together: debug and state copy
    // it, the mixer links from it, and config is stored under it.
    DriverConfig config{DriverInfoVar(Velorum::Core::ServiceType::Generator)};
    config.NestedId = L"other";
    DriverDebugParams debug;
    debug.DriverId = config.DriverId;
    debug.LogOutput = true;
    MixerConfig mixer;
    mixer.AddLink(config.DriverId, L"other");
    DriverState state;
    state.DriverId = config.DriverId;
    state.Type = Velorum::Core::ServiceType::Logging;
    state.Specific = DriverSpecificStateT<LoggingDriverInfo>{};

    FilerRig rig;
    rig.Start();
    // The application and mixer records go under their type ids, one of each per storage; the
    // other three have keys of their own.
    rig.Set(AppConfigTypeId, AppConfigValue::CreateNewValue(app));
    rig.Set(config.DriverId, DriverConfigValue::CreateNewValue(config));
    rig.Set(debug.GetStorageKey(), DriverDebugParamsValue::CreateNewValue(debug));
    rig.Set(MixerConfigTypeId, MixerConfigValue::CreateNewValue(mixer));
    rig.Set(state.GetStorageKey(), DriverStateValue::CreateNewValue(state));
    // Without this wait the restart could read the folder before the queued writes have reached
    // it.
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Restart();
    EXPECT_TRUE(rig.readResult);

    const auto readApp = rig.storage->GetValue<AppConfigValue>(AppConfigTypeId);
    const auto readConfig = rig.storage->GetValue<DriverConfigValue>(config.DriverId);
    const auto readDebug = rig.storage->GetValue<DriverDebugParamsValue>(debug.GetStorageKey());
    const auto readMixer = rig.storage->GetValue<MixerConfigValue>(MixerConfigTypeId);
    const auto readState = rig.storage->GetValue<DriverStateValue>(state.GetStorageKey());
    ASSERT_TRUE(readApp && readConfig && readDebug && readMixer && readState);
    EXPECT_EQ(readApp->Id, app.Id);
    EXPECT_EQ(static_cast<const DriverConfig&>(*readConfig), config);
    // Checked by itself too, so the result does not hinge on the comparison above covering
    // NestedId.
    EXPECT_EQ(readConfig->NestedId, L"other");
    EXPECT_TRUE(readDebug->LogOutput);
    EXPECT_EQ(readMixer->Links.at(config.DriverId).at(0).DriverId, L"other");
    EXPECT_EQ(static_cast<const DriverState&>(*readState), state);
}

TEST(DriverId, PathSafety)
{
    // Limits, worked out: 194 letters plus the 6 of "State#" make 200 bytes. The accented letter
    // takes two bytes in UTF-8, so 97 of them also give 200 and 98 give 202. For the percent
    // signs, 107 become 214 characters and 108 become 216, so the rest of that file name takes 40
    // or 41.
    const struct
    {
        // A string rather than a pointer, so an id can hold a NUL: built with length 3, "a\0b"
        // stays whole, where a bare literal would end after "a".
        std::wstring id;
        bool safe;
    } cases[] = {
        {L"RtpProxy#0A1B2C3D", true},
        {L"a.b c", true},
        {L"..a", true},
        // "State#" + id must stay a key of at most 200 bytes.
        {std::wstring(194, L'x'), true},
        {std::wstring(97, L'\u00e9'), true},
        // Escaped to two characters each, the debug parameters' file name must fit in 255 bytes.
        {std::wstring(107, L'%'), true},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"a/b", false},
        {L"/", false},
        {L"a\\b", false},
        {L"a\tb", false},
        {std::wstring(L"a\0b", 3), false},
        {L"a\u0085", false},
        {std::wstring(195, L'x'), false},
        {std::wstring(200, L'x'), false},
        {std::wstring(98, L'\u00e9'), false},
        {std::wstring(108, L'%'), false},
        {std::wstring(200, L'%'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPathSafeDriverId(c.id), c.safe) << PrintableDriverId(c.id);
    }
}

}  // namespace
}  // namespace quillon
