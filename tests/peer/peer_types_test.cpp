/*
 * Checks the conversions between peer enumerations and their texts, and the predicates built on
 * those enumerations, by running tables and loops over raw numbers. Known pairs are converted in
 * both directions, then unknown texts and unnamed numbers show the fallbacks: the plain functions
 * return a default, the optional ones return nothing. Predicates are compared with expectations
 * worked out from the number itself, so renumbering an enumerator breaks these tests even when the
 * names stay the same. The tests share just the constant device table and can run in any order.
 */
#include "peer/peer_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velorum::Core {
namespace {

// Pairs an enumerator with its exact text. The text is not owned, so rows should point at string
// literals, which outlive every copy of the row.
template <typename E> struct Row
{
    E value;
    const wchar_t* text;
};

// Row order is the numeric order of the enumeration: None is 0, QM404 is 1 and QUILLON is 27. A
// new type belongs at its own number, not in alphabetical place.
const std::vector<Row<DeviceType>> kDeviceTypes = {
    {DeviceType::None, L"None"},       {DeviceType::QM404, L"QM404"},       {DeviceType::QM407, L"QM407"},
    {DeviceType::Desktop, L"Desktop"}, {DeviceType::QM401, L"QM401"},       {DeviceType::QM402, L"QM402"},
    {DeviceType::QM403, L"QM403"},     {DeviceType::QM403BP, L"QM403BP"},   {DeviceType::QM405, L"QM405"},
    {DeviceType::QM406, L"QM406"},     {DeviceType::QM406M, L"QM406M"},     {DeviceType::QM406M2, L"QM406M2"},
    {DeviceType::QM408, L"QM408"},     {DeviceType::QM410, L"QM410"},       {DeviceType::QM412, L"QM412"},
    {DeviceType::QM416, L"QM416"},     {DeviceType::QM416S, L"QM416S"},     {DeviceType::QM420, L"QM420"},
    {DeviceType::QM424, L"QM424"},     {DeviceType::QM440, L"QM440"},       {DeviceType::QM440T, L"QM440T"},
    {DeviceType::QM432, L"QM432"},     {DeviceType::SipProxy, L"SipProxy"}, {DeviceType::Trunk, L"Trunk"},
    {DeviceType::Ingest, L"Ingest"},   {DeviceType::Virtual, L"Virtual"},   {DeviceType::DECT, L"DECT"},
    {DeviceType::QUILLON, L"QUILLON"},
};

TEST(PeerTypes, DeviceTypesConvertBothWays)
{
    for (size_t i = 0; i < kDeviceTypes.size(); ++i) {
        const auto& row = kDeviceTypes[i];
        // Pins the number of each type. ASSERT stops at the first misplaced row, since the rows
        // after it would be shifted as well.
        ASSERT_EQ(static_cast<size_t>(row.value), i);
        EXPECT_EQ(DeviceTypeToStr(row.value), row.text);
        EXPECT_EQ(StrToDeviceType(row.text), row.value) << row.text;
        EXPECT_EQ(StrToDeviceTypeOpt(row.text), row.value) << row.text;
        EXPECT_EQ(StrOptToDeviceTypeOpt(std::wstring(row.text)), row.value) << row.text;
        EXPECT_EQ(StrOptToDeviceType(std::wstring(row.text)), row.value) << row.text;
    }
    // 28 is one past QUILLON. Numbers without a name give the text None here, whereas service
    // types and systems give an empty text.
    EXPECT_EQ(DeviceTypeToStr(static_cast<DeviceType>(28)), L"None");
    EXPECT_EQ(DeviceTypeToStr(static_cast<DeviceType>(0xFFFFFFFF)), L"None");
    // Wrong case, an empty text and a trailing space all count as unknown: matching is exact, with
    // no trimming.
    for (const wchar_t* unknown : {L"qm404", L"", L"QM404 ", L"Quillon"}) {
        EXPECT_EQ(StrToDeviceType(unknown), DeviceType::None) << unknown;
        EXPECT_FALSE(StrToDeviceTypeOpt(unknown)) << unknown;
        EXPECT_FALSE(StrOptToDeviceTypeOpt(std::wstring(unknown))) << unknown;
        EXPECT_EQ(StrOptToDeviceType(std::wstring(unknown)), DeviceType::None) << unknown;
    }
    // An absent text behaves like an unknown one.
    EXPECT_FALSE(StrOptToDeviceTypeOpt(std::nullopt));
    EXPECT_EQ(StrOptToDeviceType(std::nullopt), DeviceType::None);
    // Ties the converter to the table above: a type added to the converter raises this count and
    // needs a row too.
    EXPECT_EQ(DEVICE_TYPE_CONV.Forward().size(), 28u);
}

TEST(PeerTypes, ServiceTypesAndSystemNamesConvertBothWays)
{
    const Row<ServiceType> services[] = {
        {ServiceType::Undefined, L"Undefined"},
        {ServiceType::Logging, L"Logging"},
        {ServiceType::Generator, L"Generator"},
        {ServiceType::RtpProxy, L"RtpProxy"},
        {ServiceType::SharedMem, L"SharedMem"},
        {ServiceType::Aes67, L"Aes67"},
        {ServiceType::SysAudio, L"SysAudio"},
        {ServiceType::Velorum, L"Velorum"},
        {ServiceType::HttpStreamer, L"HttpStreamer"},
        {ServiceType::VoiceRecognition, L"VoiceRecognition"},
        {ServiceType::Meter, L"Meter"},
    };
    for (const auto& row : services) {
        EXPECT_EQ(ServiceTypeToStr(row.value), row.text);
        EXPECT_EQ(StrToServiceType(row.text), row.value) << row.text;
    }
    // An unnamed number gives an empty text, not Undefined, so writing it and reading it back ends
    // at Undefined.
    EXPECT_EQ(ServiceTypeToStr(static_cast<ServiceType>(11)), L"");
    EXPECT_EQ(StrToServiceType(L"velorum"), ServiceType::Undefined);
    // None is a device type text and means nothing among service types.
    EXPECT_EQ(StrToServiceType(L"None"), ServiceType::Undefined);

    const Row<SystemName> systems[] = {
        {SystemName::Undefined, L"Undefined"}, {SystemName::Windows, L"Windows"},
        {SystemName::Linux, L"Linux"},         {SystemName::FreeBSD, L"FreeBSD"},
        {SystemName::macOS, L"macOS"},         {SystemName::iOS, L"iOS"},
        {SystemName::Android, L"Android"},
    };
    for (const auto& row : systems) {
        EXPECT_EQ(SystemNameToStr(row.value), row.text);
        EXPECT_EQ(StrToSystemName(row.text), row.value) << row.text;
    }
    EXPECT_EQ(SystemNameToStr(static_cast<SystemName>(7)), L"");
    EXPECT_EQ(StrToSystemName(L"linux"), SystemName::Undefined);
    // Holds on a Linux build; running these tests on another system needs a different expectation.
    EXPECT_EQ(GetSystemName(), SystemName::Linux);
}

TEST(PeerTypes, TestModesConvertBothWays)
{
    const Row<ETestMode> modes[] = {
        {ETestMode::Off, L"Off"},
        {ETestMode::Tone, L"Tone"},
        {ETestMode::Loop, L"Loop"},
        {ETestMode::LoopAndTone, L"LoopAndTone"},
        {ETestMode::LoopBack, L"LoopBack"},
        {ETestMode::Tone2, L"Tone2"},
        {ETestMode::LoopAndTone2, L"LoopAndTone2"},
        {ETestMode::ToneServer, L"ToneServer"},
        {ETestMode::Tone2Server, L"Tone2Server"},
        {ETestMode::ToneAll, L"ToneAll"},
        {ETestMode::Tone2All, L"Tone2All"},
        {ETestMode::PlayAudioFile, L"PlayAudioFile"},
        {ETestMode::NotSet, L"NotSet"},
    };
    for (const auto& row : modes) {
        EXPECT_EQ(TestModeToStr(row.value), row.text);
        EXPECT_EQ(StrToTestMode(row.text), row.value) << row.text;
        EXPECT_EQ(StrToTestModeOpt(row.text), row.value) << row.text;
        EXPECT_EQ(StrOptToTestModeOpt(std::wstring(row.text)), row.value) << row.text;
    }
    // The numbers have gaps: NotSet sits at 255, while 11 has no mode and gives an empty text.
    EXPECT_EQ(static_cast<uint32_t>(ETestMode::NotSet), 255u);
    EXPECT_EQ(TestModeToStr(static_cast<ETestMode>(11)), L"");
    for (const wchar_t* unknown : {L"", L"off", L"Loop "}) {
        // The plain function turns unknown text into Off, so a caller who must tell a real Off
        // from a bad text needs the optional one.
        EXPECT_EQ(StrToTestMode(unknown), ETestMode::Off) << unknown;
        EXPECT_FALSE(StrToTestModeOpt(unknown)) << unknown;
    }
    EXPECT_FALSE(StrOptToTestModeOpt(std::nullopt));
}

TEST(PeerTypes, LinkStatesHaveTheirOwnFallbacks)
{
    EXPECT_EQ(ClientConnectionStateToStr(ClientConnectionState::Disconnected), L"Disconnected");
    EXPECT_EQ(ClientConnectionStateToStr(ClientConnectionState::Connected), L"Connected");
    EXPECT_EQ(ClientConnectionStateToStr(ClientConnectionState::NotConfigured), L"NotConfigured");
    // An unnamed number becomes NotConfigured here rather than an empty text.
    EXPECT_EQ(ClientConnectionStateToStr(static_cast<ClientConnectionState>(7)), L"NotConfigured");

    // The two readers disagree on NotConfigured: the plain one returns it, the optional one
    // returns nothing, just as for unknown text. Connected and Disconnected come through both.
    const struct
    {
        const wchar_t* text;
        ClientConnectionState plain;
        std::optional<ClientConnectionState> optional;
    } cases[] = {
        {L"Connected", ClientConnectionState::Connected, ClientConnectionState::Connected},
        {L"Disconnected", ClientConnectionState::Disconnected, ClientConnectionState::Disconnected},
        {L"NotConfigured", ClientConnectionState::NotConfigured, std::nullopt},
        {L"", ClientConnectionState::NotConfigured, std::nullopt},
        {L"connected", ClientConnectionState::NotConfigured, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToClientConnectionState(c.text), c.plain) << c.text;
        EXPECT_EQ(StrOptToClientConnectionStateOpt(std::wstring(c.text)), c.optional) << c.text;
    }
    EXPECT_FALSE(StrOptToClientConnectionStateOpt(std::nullopt));

    // The converter object carries its own default, Disconnected, while StrToClientConnectionState
    // falls back to NotConfigured. Swapping one for the other changes how a bad text is read.
    EXPECT_EQ(ClientConnectionStateString.defaultValue, ClientConnectionState::Disconnected);
    // STREQ compares the characters; EXPECT_EQ on a C string would compare addresses.
    EXPECT_STREQ(ClientConnectionStateString.defaultText, L"Disconnected");
    EXPECT_EQ(ClientConnectionStateString.fromStr(L"Connected"), ClientConnectionState::Connected);
    EXPECT_EQ(ClientConnectionStateString.toStr(ClientConnectionState::Connected), L"Connected");
}

TEST(PeerTypes, DevicePredicatesOverEveryDeviceType)
{
    // Per device type 0 .. 28: QM4 series, gateway, virtual, intercom.
    const char* expected[] = {
        "----", "-g--", "-g--", "---i", "q--i", "q--i", "q--i", "q--i", "q--i", "----",
        "----", "----", "q--i", "q--i", "q--i", "q--i", "q--i", "q--i", "q--i", "q--i",
        "q--i", "q---", "---i", "---i", "----", "--v-", "--v-", "----", "----",
    };
    // The array index is the device number. Entry 21, QM432, is "q---": in the QM4 series but no
    // intercom. The last entry, 28, lies one past QUILLON and must satisfy none of the predicates.
    for (uint32_t v = 0; v < std::size(expected); ++v) {
        const auto device = static_cast<DeviceType>(v);
        // Joining the four answers into one text, in the order q, g, v, i, shows the whole
        // classification of a device in a single failure message.
        const std::string got =
            std::string(IsDeviceTypeQm4xx(device) ? "q" : "-") + (IsGatewayDevice(device) ? "g" : "-") +
            (IsVirtualDevice(device) ? "v" : "-") + (IsIntercomDevice(device) ? "i" : "-");
        EXPECT_EQ(got, expected[v]) << "device " << v;
    }
    // The mask test must not shift past its width.
    EXPECT_FALSE(IsIntercomDevice(static_cast<DeviceType>(32)));
    EXPECT_FALSE(IsIntercomDevice(static_cast<DeviceType>(0xFFFFFFFF)));
}

TEST(PeerTypes, ServiceDeviceIsThisServiceAsRecorderOrGenerator)
{
    for (uint32_t d = 0; d <= 28; ++d) {
        for (uint32_t s = 0; s <= 11; ++s) {
            // 27 is QUILLON. Service 0 is accepted along with recorder (1) and generator (2), so
            // the condition is wider than those two roles.
            const bool expected = d == 27 && s <= 2;
            EXPECT_EQ(IsServiceDevice(static_cast<DeviceType>(d), static_cast<ServiceType>(s)), expected)
                << d << "/" << s;
        }
    }
    // A signed comparison with 2 would read this number as -1 and accept it.
    EXPECT_FALSE(IsServiceDevice(DeviceType::QUILLON, static_cast<ServiceType>(0xFFFFFFFF)));
}

TEST(PeerTypes, AudioDirectionsOverEveryServiceType)
{
    for (uint32_t s = 0; s <= 11; ++s) {
        const auto service = static_cast<ServiceType>(s);
        for (bool swapped : {false, true}) {
            // Services other than 1 and 2 keep both directions, and swapping changes nothing for
            // them.
            bool input = true;
            bool output = true;
            // A recorder has input alone; swapped, it has output alone. The generator below is its
            // mirror image, so a swapped generator answers like a plain recorder.
            if (s == 1) {  // recorder
                input = !swapped;
                output = swapped;
            } else if (s == 2) {  // generator
                input = swapped;
                output = !swapped;
            }
            // The message joins the service number and the flag: "20" means service 2, not
            // swapped.
            EXPECT_EQ(IsAudioInputPresent(service, swapped), input) << s << swapped;
            EXPECT_EQ(IsAudioOutputPresent(service, swapped), output) << s << swapped;
        }
    }
}

TEST(PeerTypes, LoopModes)
{
    // Numbers 2, 3 and 6 count as loops. Running up to 255 covers NotSet and the unnamed numbers
    // before it; the counter is wider than 8 bits, as an 8-bit one would wrap at 255 and loop
    // forever.
    for (uint32_t m = 0; m <= 255; ++m) {
        EXPECT_EQ(IsTestModeLoop(static_cast<ETestMode>(m)), m == 2 || m == 3 || m == 6) << m;
    }
    EXPECT_FALSE(IsCircularDefined());
}

}  // namespace
}  // namespace Velorum::Core
