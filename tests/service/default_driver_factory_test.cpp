// The default drivers the start makes are drivers the engine starts: a kind's check that repairs a new
// driver into one the engine refuses gets it refused here, before anything is stored.
#include "config/app_config.h"
#include "config/driver_validation.h"
#include "service/factory.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Velorum::Core::ServiceType;

// Registers a check of the RTP proxy kind that moves every rate to the given one, for the test's life.
struct RepairingRtpCheck
{
    explicit RepairingRtpCheck(uint32_t rate)
    {
        quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(
            [rate](const quillon::RtpProxyDriverInfo& settings) {
                quillon::DriverValidationInfo<quillon::RtpProxyDriverInfo> outcome;
                outcome.result.AddError(L"Driver sampling rate is set to " + std::to_wstring(rate) + L".");
                outcome.repaired = std::make_shared<quillon::RtpProxyDriverInfo>(settings);
                outcome.repaired->Format.SetSampleFrequency(rate);
                return outcome;
            });
    }
    ~RepairingRtpCheck() { quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr); }
};

TEST(DefaultDriverFactory, MakesNoDriverItsKindsRepairLeavesUnstartable)
{
    quillon::AppConfig settings;
    settings.AppServiceType = ServiceType::RtpProxy;
    const struct
    {
        uint32_t repairedRate;
        const wchar_t* refusal;  // nullptr: made
    } cases[] = {
        {8000, nullptr},
        {0,
         LR"(QuillonBrain: the new "RtpProxy" driver fails its check: "Format.SampleFreq": 0 is no sample rate)"},
        {400,
         LR"(QuillonBrain: the new "RtpProxy" driver fails its check: "AudioFrameLength": 1 ms at 400 Hz )"
         LR"(holds no whole sample)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repairedRate);
        const RepairingRtpCheck check(c.repairedRate);
        quillon_test::LogCapture log;
        const quillon::DriverConfigValue::Ptr made =
            quillon::Factory::CreateDriverConfig(settings, settings.AppServiceType);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(made);
            EXPECT_EQ(log.Count(c.refusal, 1), 1u);
            continue;
        }
        ASSERT_TRUE(made);
        EXPECT_TRUE(quillon::CheckDriverStartable(*made).IsOk());
        EXPECT_EQ(made->GetAudioFormatPtr()->GetSampleFrequency(), 8000u);
        EXPECT_EQ(log.Count(L"fails its check"), 0u);
    }
}

}  // namespace
