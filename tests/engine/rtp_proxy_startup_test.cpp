// The service's start-up with the RTP proxy's settings check registered: the default RTP proxy driver it
// creates is repaired as the check says, each repair is logged, and the repaired settings are stored.
#include "config/app_config.h"
#include "config/config_value_types.h"
#include "config/driver_config.h"
#include "config/driver_validation.h"
#include "core/core_test_support.h"
#include "engine/rtp_proxy_driver.h"
#include "engine/velorum_driver.h"
#include "peer/peer_value_types.h"
#include "service/service_test_support.h"
#include "service/vel_brain.h"

#include <gtest/gtest.h>

using Velorum::Core::ServiceType;

namespace {

std::string RtpProxyAppConfig()
{
    quillon::AppConfig config;
    config.Id = L"QUILLON#00000001";
    config.AppServiceType = ServiceType::RtpProxy;
    config.Channels = 1;
    config.AudioSampleRate = 16000;
    JSON::Value json;
    config.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

// Reads the stored RTP proxy configuration through a fresh brain over the same folder.
const quillon::RtpProxyDriverInfo* StoredRtpProxy(VelQuillon::Brain& brain,
                                                  std::vector<quillon::DriverConfigValue::ConstPtr>& keep)
{
    for (const auto& [key, config] : brain.GetKeyStorage()->GetValues<quillon::DriverConfigValue>()) {
        keep.push_back(config);
        if (const auto* rtp = config->GetIf<quillon::RtpProxyDriverInfo>()) {
            return rtp;
        }
    }
    return nullptr;
}

}  // namespace

TEST(RtpProxyStartUp, DefaultDriverIsRepairedLoggedAndStored)
{
    Velorum::Core::RegisterPeerValueTypes();
    quillon::RegisterConfigValueTypes();
    // The pair's kinds, as the program has them: a default driver this process has no kind for is not made.
    quillon::RegisterRtpProxyDriverKind();
    quillon::RegisterVelorumDriverKind();
    service_test::TempFolder temp;
    service_test::Seed(temp.Path(), L"AppConfig", L"AppConfig", RtpProxyAppConfig());
    Core::BaseBrainInfo info;
    info.root_path = temp.Wide();
    Core::BaseBrainSeams seams;
    seams.armSecondTimer = [](unsigned) {};
    Core::ServiceControllerFactories none;
    {
        core_test::ProcessLog log;
        VelQuillon::Brain brain(info, seams, none);
        ErrInfo result = brain.Init();
        ASSERT_TRUE(result.IsOk()) << text::UTF16_UTF8(result.GetErrorText());
        std::vector<quillon::DriverConfigValue::ConstPtr> keep;
        const auto* rtp = StoredRtpProxy(brain, keep);
        ASSERT_NE(rtp, nullptr);
        EXPECT_EQ(rtp->Format.GetSampleFrequency(), 8000u);
        EXPECT_EQ(
            log.Containing(L"Driver sampling rate is set to 8000 due to G.726 codec limitations.").size(),
            1u);
        brain.Deinit();
    }
    VelQuillon::Brain again(info, seams, none);
    ASSERT_TRUE(again.Init().IsOk());
    std::vector<quillon::DriverConfigValue::ConstPtr> keep;
    const auto* stored = StoredRtpProxy(again, keep);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Format, media::AudioFormat(media::AudioCodecType::PCM32Float, 8000, 1));
    EXPECT_EQ(stored->RemoteCodec, media::AudioCodecType::G726);
    // Settled: the stored settings pass the check as they stand.
    auto outcome = quillon::RtpProxyDriver::Validate(*stored);
    EXPECT_TRUE(outcome.result.IsOk()) << text::UTF16_UTF8(outcome.result.GetErrorText());
    outcome.result.Silent();
    again.Deinit();
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr);
}
