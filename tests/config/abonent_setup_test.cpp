/*
 * Checks how AbonentSetup and AudioDriverInfo pass through JSON. A missing "Settings" or
 * "Abonents" throws, while "Abonents" of the wrong form makes SetFromJson return false. Objects
 * are written, read into others and then compared whole or by member.
 */
#include "config/abonent_setup.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using config_test::Parse;
using config_test::ReadThrows;
using config_test::Written;
using Velorum::Core::ServiceType;

TEST(AbonentSetup, SettingsAreRequiredAndChooseTheKind)
{
    AbonentSetup setup(ServiceType::Undefined);
    ASSERT_TRUE(setup.SetFromJson(Parse(LR"({"ConsumerId":"a","Settings":{}})")));
    EXPECT_EQ(setup.ConsumerId, L"a");
    EXPECT_EQ(setup.Settings.DriverId, L"");
    // Settings without a "Type" take the first alternative, which holds no kind of driver and
    // writes only its DriverId.
    EXPECT_EQ(setup.Settings.GetSettings().index(), 0u);
    EXPECT_EQ(Written(setup), LR"({"ConsumerId":"a","Settings":{"DriverId":""}})");

    // The message depends on what is there: an object with other members lacks the key, while {}
    // is refused as empty.
    EXPECT_EQ(ReadThrows([&] { setup.SetFromJson(Parse(LR"({"ConsumerId":"a"})")); }),
              "key not found in object{} for item access");
    EXPECT_EQ(ReadThrows([&] { setup.SetFromJson(Parse(L"{}")); }), "access item in empty object{}");

    ASSERT_TRUE(setup.SetFromJson(
        Parse(LR"({"ConsumerId":"b","Settings":{"Type":"Generator","DriverId":"g","Format":{}}})")));
    EXPECT_NE(setup.Settings.GetIf<GeneratorDriverInfo>(), nullptr);
}

TEST(AbonentSetup, WritingReplacesWhatTheTargetHeld)
{
    AbonentSetup setup(ServiceType::Logging);
    setup.ConsumerId = L"c";
    JSON::Value json = Parse(LR"({"Old":1,"ConsumerId":"x"})");
    setup.GetToJson(json);
    // "Old" is gone and "ConsumerId" was overwritten: the target is replaced, not merged into.
    EXPECT_EQ(json.ObjectSize(), 2u);
    EXPECT_EQ(json[L"Settings"][L"Type"].GetString(), LR"("Logging")");

    AbonentSetup read(ServiceType::Undefined);
    ASSERT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, setup);
}

TEST(AudioDriverInfo, AbonentsKeepTheirOrderAndAreRequired)
{
    AudioDriverInfo info;
    info.SampleRateHz = 48000;
    info.Type = ServiceType::Logging;
    info.Abonents = {DriverInfoVar(ServiceType::Logging), DriverInfoVar(ServiceType::Generator)};
    JSON::Value json;
    info.GetToJson(json);

    AudioDriverInfo read;
    ASSERT_TRUE(read.SetFromJson(json));
    ASSERT_EQ(read.Abonents.size(), 2u);
    EXPECT_EQ(read.Abonents[0], info.Abonents[0]);
    EXPECT_EQ(read.Abonents[1], info.Abonents[1]);
    EXPECT_EQ(read.SampleRateHz, 48000u);
    EXPECT_EQ(read.Type, ServiceType::Logging);

    EXPECT_EQ(ReadThrows([&] { read.SetFromJson(Parse(LR"({"Type":"Logging"})")); }),
              "key not found in object{} for item access");
    // An object in place of the array fails without throwing and drops the two elements read
    // before.
    EXPECT_FALSE(read.SetFromJson(Parse(LR"({"Abonents":{}})")));
    EXPECT_TRUE(read.Abonents.empty());
    // The failing element stays in the list.
    EXPECT_FALSE(read.SetFromJson(Parse(LR"({"Abonents":[{"Type":"SysAudio"},{"Type":"Logging"},{}]})")));
    // SysAudio is read, the bare Logging fails and stays, and {} is not reached: 2, not 3.
    EXPECT_EQ(read.Abonents.size(), 2u);
}

}  // namespace
}  // namespace quillon
