// tests/config/abonent_setup_rules_test.cpp
// What a change of a driver's subscriber setups is read as and which setups the driver is given: good ones
// beside the refused, recording folders in a temporary folder outside any working folder.
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "config/abonent_setup_rules.h"
#include "config/driver_state.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    const AbonentSetupsTarget recorder{L"rec", ServiceType::Logging, 2};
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

TEST_F(AbonentSetupRules, GeneratorsAndDriversWithoutSubscribers)
{
    const AbonentSetupsTarget generator{L"gen", ServiceType::Generator, 1};
    EXPECT_EQ(Refusal(generator, LR"([{"ConsumerId":"s","Settings":{"Type":"Generator","ConsumerId":"s",)"
                                 LR"("Active":true,"GeneratorType":1,"Frequency":600,"Format":{}}}])"),
              L"");
    // A type no source is made of is refused with a subscriber or without.
    for (const wchar_t* consumer : {L"s", L""}) {
        const std::wstring body = LR"([{"Settings":{"Type":"Generator","ConsumerId":")" +
                                  std::wstring(consumer) + LR"(","GeneratorType":6,"Format":{}}}])";
        EXPECT_EQ(
            Refusal(generator, body).rfind(LR"("[0].Settings.GeneratorType": 6 is not a generator type)", 0),
            0u)
            << consumer;
    }
    EXPECT_EQ(Refusal({L"in", ServiceType::RtpProxy, 1}, L"[]"),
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
