// tests/config/abonent_setup_rules_test.cpp
// What a change of a driver's subscriber setups is read as and which setups the driver is given: good ones
// beside the refused, recording folders in a temporary folder outside any working folder.
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "config/abonent_setup_rules.h"
#include "config/driver_state.h"
#include "config/logging_folder.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillon {
namespace {

using config_test::Parse;
using Velorum::Core::ServiceType;

// The detail of the 422, empty when the list is taken.
std::wstring Refusal(const AbonentSetupsTarget& driver, const std::wstring& body)
{
    std::vector<AbonentSetup> setups;
    ErrInfo read = ReadAbonentSetups(Parse(body), setups);
    EXPECT_TRUE(read.IsOk()) << read.GetErrorStr();
    ErrInfo checked = CheckAbonentSetups(driver, setups);
    checked.Silent();
    if (checked.IsOk()) {
        return {};
    }
    EXPECT_EQ(checked.GetErrorCode(), 422u);
    return checked.GetErrorStr();
}

class AbonentSetupRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(root.Path() / "rec");
        file_fixtures::WriteFile(root.Path() / "afile", "not a folder");
    }

    // The absolute path of name below the temporary folder, as a JSON string's content.
    std::wstring Below(const std::string& name) const
    {
        return text::UTF8_UTF16((root.Path() / name).string());
    }

    // A recording subscriber "me" with the settings' other members.
    static std::wstring
    Recording(bool active, const std::wstring& members,
              const std::wstring& format = LR"({"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1})")
    {
        return LR"({"ConsumerId":"me","Settings":{"Type":"Logging","ConsumerId":"me","Active":)" +
               std::wstring(active ? L"true" : L"false") + L"," + members + LR"(,"Format":)" + format + L"}}";
    }

    file_fixtures::TempFolder root;
    const AbonentSetupsTarget recorder{L"rec", ServiceType::Logging, 2, {}};
};

TEST_F(AbonentSetupRules, RecordingSetupsAreTakenUnlessTheyCouldNeverRecord)
{
    const std::wstring rec = LR"("ParentPath":")" + Below("rec") + L"\"";
    const std::wstring none = LR"("ParentPath":")" + Below("none") + L"\"";
    const struct
    {
        const char* name;
        std::wstring body;
        std::wstring refusal;  // the start of the detail; empty: taken
    } cases[] = {
        {"absolute folder outside any working folder",
         L"[" + Recording(true, rec + LR"(,"AbonentDir":"d")") + L"]", L""},
        {"the folder itself, made by the recorder",
         L"[" + Recording(true, none + LR"(,"WriteToRootFolder":true,"FilePrefix":"cam")") + L"]", L""},
        {"clearing setup",
         LR"([{"ConsumerId":"","Settings":{"Type":"Logging","ConsumerId":"","Active":false,"Format":{}}}])",
         L""},
        {"clearing setup naming a path part",
         LR"([{"Settings":{"Type":"Logging","AbonentDir":"../x","Format":{}}}])", L""},
        {"inactive without its folder", L"[" + Recording(false, none + LR"(,"AbonentDir":"d")") + L"]", L""},
        {"inactive without a codec", L"[" + Recording(false, rec, L"{}") + L"]", L""},
        {"settings of no kind", LR"([{"ConsumerId":"a","Settings":{}}])", L""},
        {"active without its folder", L"[" + Recording(true, none + LR"(,"AbonentDir":"d")") + L"]",
         L"\"[0].Settings.ParentPath\": \"" + Below("none") + L"\" is not an existing folder"},
        {"active, nowhere to make the folder",
         L"[" +
             Recording(true, LR"("ParentPath":")" + Below("none/deeper") + LR"(","WriteToRootFolder":true)") +
             L"]",
         L"\"[0].Settings.ParentPath\": \"" + Below("none/deeper") +
             L"\" cannot be made: the folder above it does not exist"},
        {"record folder is a file",
         L"[" + Recording(true, LR"("ParentPath":")" + Below("") + LR"(","AbonentDir":"afile")") + L"]",
         L"\"[0].Settings.AbonentDir\": names \"" + Below("afile") + L"\", which is not a folder"},
        {"active without a codec", L"[" + Recording(true, rec, L"{}") + L"]",
         L"\"[0].Settings.Format.CodecType\": names no codec"},
        {"inactive with a path part that is no plain name",
         L"[" + Recording(false, rec + LR"(,"AbonentDir":"../x")") + L"]",
         LR"("[0].Settings.AbonentDir": "../x" holds "/" and cannot name a file or folder)"},
        {"inactive without a ParentPath", L"[" + Recording(false, LR"("ParentPath":"")") + L"]",
         LR"("[0].Settings.ParentPath": is empty)"},
        {"settings of another kind",
         LR"([{"ConsumerId":"me","Settings":{"Type":"Generator","ConsumerId":"me","Format":{}}}])",
         LR"("[0].Settings.Type": "Generator" does not fit the "Logging" driver "rec")"},
        {"beyond the channels", LR"([{"Settings":{}},{"Settings":{}},{"Settings":{}}])",
         LR"("[2]": the "Logging" driver "rec" has no channel 2 for it (one subscriber per channel))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring refusal = Refusal(recorder, c.body);
        EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
        EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
    }
}

// An active subscriber records only in a format the recorder writes; an inactive one is looked at when it
// is set active.
TEST_F(AbonentSetupRules, ActiveRecordingNeedsAFormatTheRecorderWrites)
{
    const std::wstring rec = LR"("ParentPath":")" + Below("rec") + L"\"";
    const std::set<std::wstring> writes = {L"PCM8FixedU", L"PCM16Fixed", L"PCM24Fixed", L"PCM32Fixed",
                                           L"PCM32Float", L"PCM64Float", L"MP3"};
    const std::wstring listed =
        L"PCM8FixedU, PCM16Fixed, PCM24Fixed, PCM32Fixed, PCM32Float, PCM64Float and MP3";
    size_t refused = 0;
    for (uint32_t value = 1; media::IsValidAudioType(media::AudioCodecType(value)); ++value) {
        const std::wstring name = media::AudioCodecTypeToName(media::AudioCodecType(value));
        SCOPED_TRACE(text::UTF16_UTF8(name));
        const std::wstring format = LR"({"CodecType":")" + name + LR"(","SampleFreq":8000,"NumChans":2})";
        const bool written = writes.count(name) != 0;
        EXPECT_EQ(Refusal(recorder, L"[" + Recording(true, rec, format) + L"]"),
                  written ? L""
                          : L"\"[0].Settings.Format.CodecType\": \"" + name +
                                L"\" is not a format the recorder writes; it writes " + listed);
        EXPECT_EQ(Refusal(recorder, L"[" + Recording(false, rec, format) + L"]"), L"");
        refused += written ? 0 : 1;
    }
    EXPECT_EQ(refused, 23u);
}

// Names the file system cannot hold are refused, active or not, naming the member that makes them; the
// longest it holds are taken. Lengths count UTF-8 bytes.
TEST_F(AbonentSetupRules, NamesTheFileSystemCannotHoldAreRefused)
{
    const std::wstring rec = LR"("ParentPath":")" + Below("rec") + L"\",";
    const std::wstring name255 = std::wstring(253, L'n') + L"\u00e9";
    const std::wstring name256 = name255 + L"n";
    const std::wstring shown = L"\"" + std::wstring(64, L'n') + L"...\" ";
    // Parents of 4054 and 4068 bytes in folders of 100: the first leaves room for a folder of 12 bytes
    // and the files below it, the second none.
    std::wstring deep;
    for (int i = 0; i < 40; ++i) {
        deep += L"/" + std::wstring(99, L'd');
    }
    const std::wstring deeper = deep + L"/" + std::wstring(67, L'd');
    deep += L"/" + std::wstring(53, L'd');
    // A subscriber whose ConsumerId is id, with the settings' other members.
    const auto subscriber = [](bool active, const std::wstring& id, const std::wstring& members) {
        return LR"([{"Settings":{"Type":"Logging","Active":)" + std::wstring(active ? L"true" : L"false") +
               LR"(,"ConsumerId":")" + id + L"\"," + members +
               LR"("Format":{"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1}}}])";
    };
    const struct
    {
        const char* name;
        std::wstring body;
        std::wstring refusal;  // the detail; empty: taken
    } cases[] = {
        {"ConsumerId of 255 bytes", subscriber(true, name255, rec), L""},
        {"ConsumerId of 256 bytes, inactive", subscriber(false, name256, rec),
         L"\"[0].Settings.ConsumerId\": " + shown +
             L"is 256 bytes long: a folder name holds at most 255 bytes"},
        {"ConsumerId of 256 bytes, not naming the folder",
         subscriber(true, name256, rec + LR"("AbonentDir":"d",)"), L""},
        {"AbonentDir of 255 bytes", subscriber(true, L"me", rec + LR"("AbonentDir":")" + name255 + L"\","),
         L""},
        {"AbonentDir of 256 bytes", subscriber(true, L"me", rec + LR"("AbonentDir":")" + name256 + L"\","),
         L"\"[0].Settings.AbonentDir\": " + shown +
             L"is 256 bytes long: a folder name holds at most 255 bytes"},
        {"FilePrefix of 227 bytes",
         subscriber(true, L"me",
                    rec + LR"("WriteToRootFolder":true,"FilePrefix":")" + std::wstring(227, L'p') + L"\","),
         L""},
        {"FilePrefix of 228 bytes",
         subscriber(true, L"me",
                    rec + LR"("WriteToRootFolder":true,"FilePrefix":")" + std::wstring(228, L'p') + L"\","),
         L"\"[0].Settings.FilePrefix\": \"" + std::wstring(64, L'p') +
             L"...\" is 228 bytes long: with the date and time it names files, so it holds at most 227 "
             L"bytes"},
        {"FilePrefix of 300 bytes, unused",
         subscriber(true, L"me", rec + LR"("FilePrefix":")" + std::wstring(300, L'p') + L"\","), L""},
        {"a folder that fits below a deep parent",
         subscriber(false, L"me", LR"("ParentPath":")" + deep + LR"(","AbonentDir":"twelve_bytes",)"), L""},
        {"a folder one byte too long for the path",
         subscriber(false, L"me", LR"("ParentPath":")" + deep + LR"(","AbonentDir":"thirteen_byte",)"),
         L"\"[0].Settings.AbonentDir\": \"thirteen_byte\" makes paths of 4096 bytes to its files: a path "
         L"holds "
         L"at most 4095 bytes"},
        {"a parent that leaves no room", subscriber(false, L"me", LR"("ParentPath":")" + deeper + L"\","),
         L"\"[0].Settings.ParentPath\": \"/" + std::wstring(63, L'd') +
             L"...\" makes paths of 4099 bytes to its files: a path holds at most 4095 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Refusal(recorder, c.body), c.refusal);
    }
}

// A recording setup that asks for what its channel holds (its "DriverId" aside) is taken as it is, even
// while its folder cannot be made; any change of it is looked at as a new setup.
TEST_F(AbonentSetupRules, ASetupAskingForWhatItsChannelHoldsIsTakenAsItIs)
{
    AbonentSetupsTarget riding = recorder;
    riding.recording.resize(2);
    LoggingDriverInfo& held = riding.recording[1];
    held.DriverId = L"rec#1";
    held.ConsumerId = L"me";
    held.Active = true;
    held.ParentPath = Below("gone");
    held.AbonentDir = L"d";
    held.Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 8000, 1);
    held.LocalTime = false;
    const std::wstring same = LR"("ParentPath":")" + Below("gone") + LR"(","AbonentDir":"d")";
    const std::wstring gone =
        L"\"[1].Settings.ParentPath\": \"" + Below("gone") + L"\" is not an existing folder";

    EXPECT_EQ(Refusal(riding, LR"([{"Settings":{}},)" + Recording(true, same) + L"]"), L"");
    EXPECT_EQ(Refusal(riding, LR"([{"Settings":{}},)" +
                                  Recording(true, same + LR"(,"DriverId":"rec#1","LocalTime":false)") + L"]"),
              L"");
    EXPECT_EQ(Refusal(recorder, LR"([{"Settings":{}},)" + Recording(true, same) + L"]"), gone);
    EXPECT_EQ(
        Refusal(riding, LR"([{"Settings":{}},)" + Recording(true, same + LR"(,"LocalTime":true)") + L"]"),
        gone);
    // By channel: the same settings on another channel are a new setup there.
    EXPECT_EQ(Refusal(riding, L"[" + Recording(true, same) + L"]"),
              L"\"[0].Settings.ParentPath\": \"" + Below("gone") + L"\" is not an existing folder");
}

TEST_F(AbonentSetupRules, GeneratorsAndDriversWithoutSubscribers)
{
    const AbonentSetupsTarget generator{L"gen", ServiceType::Generator, 1, {}};
    EXPECT_EQ(Refusal(generator, LR"([{"ConsumerId":"s","Settings":{"Type":"Generator","ConsumerId":"s",)"
                                 LR"("Active":true,"GeneratorType":1,"Frequency":600,"Format":{}}}])"),
              L"");
    // An active subscriber needs a type a source is made of; an inactive one, or none, does not.
    const std::wstring needsType =
        LR"("[0].Settings.GeneratorType": an active subscriber needs a generator )"
        LR"(type (1 sine, 2 crooked sine, 3 silence, 4 white noise, 5 pink noise): )"
        LR"(with none it plays nothing)";
    const struct
    {
        const wchar_t* members;
        bool taken;
    } types[] = {
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":0)", false},
        {LR"("ConsumerId":"s","Active":true)", false},
        {LR"("ConsumerId":"s","Active":false,"GeneratorType":0)", true},
        {LR"("ConsumerId":"s","Active":false)", true},
        {LR"("ConsumerId":"","Active":true,"GeneratorType":0)", true},
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":1)", true},
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":2)", true},
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":3)", true},
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":4)", true},
        {LR"("ConsumerId":"s","Active":true,"GeneratorType":5,"GainFactor":0.5)", true},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(text::UTF16_UTF8(t.members));
        EXPECT_EQ(Refusal(generator, LR"([{"Settings":{"Type":"Generator",)" + std::wstring(t.members) +
                                         LR"(,"Format":{}}}])"),
                  t.taken ? L"" : needsType);
    }
    // A type no source is made of is refused with a subscriber or without.
    for (const wchar_t* consumer : {L"s", L""}) {
        const std::wstring body = LR"([{"Settings":{"Type":"Generator","ConsumerId":")" +
                                  std::wstring(consumer) + LR"(","GeneratorType":6,"Format":{}}}])";
        EXPECT_EQ(
            Refusal(generator, body).rfind(LR"("[0].Settings.GeneratorType": 6 is not a generator type)", 0),
            0u)
            << consumer;
    }
    EXPECT_EQ(Refusal({L"in", ServiceType::RtpProxy, 1, {}}, L"[]"),
              LR"(The "RtpProxy" driver "in" serves no subscribers)");
}

// The "Abonents" of a recording driver's state, GET as it comes, PUT back: every entry reads as the
// settings it holds (the engine then finds nothing changed), and the list is taken as it is, wrapped in
// setups or not.
TEST_F(AbonentSetupRules, AStateListPutBackIsReadAsItsOwnSettingsAndTaken)
{
    DriverState state;
    state.DriverId = L"rec";
    state.Type = ServiceType::Logging;
    auto& list = state.Specific.emplace<DriverSpecificStateT<LoggingDriverInfo>>();
    list.Abonents.resize(2);
    list.Abonents[0].Settings.DriverId = L"rec#0";  // an empty slot: no codec, no subscriber
    LoggingDriverInfo& shown = list.Abonents[1].Settings;
    shown.DriverId = L"rec#1";
    shown.ConsumerId = L"me";
    shown.Active = true;
    shown.ParentPath = Below("rec");
    shown.Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 8000, 1);
    list.Abonents[1].InputGain = 0.5f;
    list.Abonents[1].Running = true;  // shown beside the settings, no part of them
    JSON::Value json;
    state.GetToJson(json);
    const JSON::Value& abonents = json[L"Abonents"];

    JSON::Value wrapped;
    wrapped.SetTypeArray();
    wrapped.SetArraySize(abonents.ArraySize(), JSON::ObjectType_t::Object);
    for (unsigned long i = 0; i < abonents.ArraySize(); ++i) {
        wrapped[i][L"ConsumerId"] = abonents[i][L"ConsumerId"];
        wrapped[i][L"Settings"] = abonents[i];
    }
    for (const JSON::Value* body : std::vector<const JSON::Value*>{&abonents, &wrapped}) {
        SCOPED_TRACE(body->GetString());
        std::vector<AbonentSetup> setups;
        ErrInfo read = ReadAbonentSetups(*body, setups);
        ASSERT_TRUE(read.IsOk()) << read.GetErrorStr();
        ASSERT_EQ(setups.size(), 2u);
        for (size_t i = 0; i < setups.size(); ++i) {
            const auto* settings = setups[i].Settings.GetIf<LoggingDriverInfo>();
            ASSERT_NE(settings, nullptr);
            EXPECT_EQ(*settings, list.Abonents[i].Settings);
            EXPECT_EQ(setups[i].ConsumerId, list.Abonents[i].Settings.ConsumerId);
        }
        ErrInfo checked = CheckAbonentSetups(recorder, setups);
        checked.Silent();
        EXPECT_TRUE(checked.IsOk()) << checked.GetErrorStr();
    }

    // An element without "Settings" whose "Type" names no kind is no state entry either.
    std::vector<AbonentSetup> setups;
    ErrInfo read = ReadAbonentSetups(Parse(LR"([{"ConsumerId":"me","Type":"Bogus"}])"), setups);
    read.Silent();
    EXPECT_EQ(read.GetErrorStr(), LR"("[0].Settings" is missing)");
}

}  // namespace
}  // namespace quillon
