/*
 * Sends peer records through a file-backed key storage and checks what comes back, first from
 * files the storage wrote and later from files laid down by hand. Each storage test owns a
 * FilerRig, which holds the storage, its filer and the directories. Values set on the rig have to
 * be synced before their files are checked, and the rig restarted before the values are read
 * again. Files that the first load should meet are written before Start. One test touches no files
 * and builds records from their type ids.
 */
#include "peer/client_rtp_params.h"
#include "peer/connection_info.h"
#include "peer/device_version.h"
#include "peer/server_operation_state.h"
#include "peer/server_redundancy_config.h"
#include "storage/filer_test_support.h"
#include "storage/storage_file_names.h"

#include <gtest/gtest.h>

namespace Velorum::Core {
namespace {

using filer_test::FilerRig;
using filer_test::ReadFile;
using filer_test::WriteFile;
namespace stdfs = std::filesystem;

// Type id and key both go into the name, so a test must pass the same pair the value is stored
// under.
std::string FileName(const wchar_t* typeId, const wchar_t* key)
{
    return text::UTF16_UTF8(Storage::MakeValueFileName(typeId, key));
}

// Callers assert the returned pointer before dereferencing it, so a record that did not load fails
// the test instead of crashing it.
template <typename V> typename V::ConstPtr Read(const Storage::IKeyStorage& storage, const std::wstring& key)
{
    return V::Cast(storage.GetAnyTypeValue(key));
}

TEST(PeerStorage, EachStoredTypeIsWrittenAndReadBackEqual)
{
    ConnectionInfo info;
    info.InitNewStruct();
    info.ServerSecureTcpB = false;
    info.ServerIpAddrB2 = L"10.0.0.4";

    // The last member is left empty so that an empty text goes through the round trip too.
    const DeviceVersion version{L"0.1.0", L"2024-05-06", L"2.10", L""};

    ClientRtpParams rtp;
    rtp.sendTransport.addr1.Set(L"10.0.0.1:5004");
    rtp.receiveTransport.addr2.Set(L"10.0.0.2:6004");
    rtp.useTcp = true;
    rtp.sendTransport.pipeId = L"VelorumDriverTcpAudio.to_tcp.B";
    rtp.delay = 7;
    rtp.frameLengthMs = 5;
    rtp.syncScheme = Network::RtpSyncScheme::PtpOff;
    rtp.resamplerType = dsp::AudioResamplerType::Lg6;
    rtp.format = media::AudioFormat(media::AudioCodecType::PCM24Fixed, 48000, 8);

    // Role B and mode Redundancy differ from a new record (A, Standalone) and from the reading
    // defaults (A, Offline), so losing either on the way breaks the equality below.
    Redundancy::ServerRedundancyConfig config;
    config.Role = Redundancy::RedundancyRole::B;
    config.OperationMode = Redundancy::ServerRunningMode::Redundancy;

    Redundancy::ServerOperationState state;
    state.InitConfig();
    // Must follow InitConfig, which resets RunningState to Stopped.
    state.RunningState = Redundancy::ServerRunningState::Standby;

    FilerRig rig;
    rig.Start();
    rig.Set(L"conn", ConnectionInfoValue::CreateNewValue(info));
    rig.Set(L"ver", DeviceVersionValue::CreateNewValue(version));
    rig.Set(L"rtp", ClientRtpParamsValue::CreateNewValue(rtp));
    rig.Set(Redundancy::GetRedundancyConfigStorageKey(),
            Redundancy::ServerRedundancyConfigValue::CreateNewValue(config));
    rig.Set(Redundancy::GetServerOperationStateStorageKey(),
            Redundancy::ServerOperationStateValue::CreateNewValue(state));
    // The file checks and the restart rely on a finished sync, so a failure here ends the test.
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_TRUE(stdfs::exists(rig.Main(FileName(L"VelConnectionInfo", L"conn"))));
    EXPECT_TRUE(stdfs::exists(rig.Main(FileName(L"ServerOperationState", L"ServerOperationState"))));

    // Reading back before the restart could return the objects set above and would prove nothing
    // about the files.
    rig.Restart();
    EXPECT_TRUE(rig.readResult);
    const auto readInfo = Read<ConnectionInfoValue>(*rig.storage, L"conn");
    const auto readVersion = Read<DeviceVersionValue>(*rig.storage, L"ver");
    const auto readRtp = Read<ClientRtpParamsValue>(*rig.storage, L"rtp");
    // The key is spelled out here but came from the key function when writing, so a changed key,
    // which would orphan stored files, shows up.
    const auto readConfig =
        Read<Redundancy::ServerRedundancyConfigValue>(*rig.storage, L"ServerRedundancyConfig");
    const auto readState = Read<Redundancy::ServerOperationStateValue>(*rig.storage, L"ServerOperationState");
    ASSERT_TRUE(readInfo && readVersion && readRtp && readConfig && readState);
    // The casts compare the plain record part of each stored value with the record that was put
    // in.
    EXPECT_EQ(static_cast<const ConnectionInfo&>(*readInfo), info);
    EXPECT_EQ(static_cast<const DeviceVersion&>(*readVersion), version);
    EXPECT_EQ(static_cast<const ClientRtpParams&>(*readRtp), rtp);
    // Compared separately, so the check does not depend on operator== covering this member.
    EXPECT_EQ(readRtp->sendTransport.pipeId, rtp.sendTransport.pipeId);
    EXPECT_EQ(static_cast<const Redundancy::ServerRedundancyConfig&>(*readConfig), config);
    EXPECT_EQ(static_cast<const Redundancy::ServerOperationState&>(*readState), state);
    for (const auto& value : {rig.storage->GetAnyTypeValue(L"conn"), rig.storage->GetAnyTypeValue(L"rtp")}) {
        EXPECT_TRUE(value->IsPermanent());
    }
}

TEST(PeerStorage, BuildersMakeNewRecords)
{
    const auto made = [](const wchar_t* typeId) {
        // CreateNewValue returns a raw pointer that the caller owns.
        return std::unique_ptr<Storage::ValueBase>(Storage::ValueBase::CreateNewValue(typeId));
    };
    auto info = made(L"VelConnectionInfo");
    ASSERT_TRUE(info);
    // A cast to a reference throws std::bad_cast on a wrong type, which also fails the test.
    EXPECT_EQ(dynamic_cast<const ConnectionInfo&>(*info), ConnectionInfo());
    auto config = made(L"ServerRedundancyConfig");
    ASSERT_TRUE(config);
    // Proves the new-record defaults are used: reading an empty object would leave this address
    // empty.
    EXPECT_EQ(dynamic_cast<const Redundancy::ServerRedundancyConfig&>(*config).RedundancyIpAddrB1,
              L"127.0.0.4");
    auto rtp = made(L"ClientRtpParams");
    ASSERT_TRUE(rtp);
    EXPECT_TRUE(dynamic_cast<const ClientRtpParams&>(*rtp).IsEmpty());
    EXPECT_TRUE(made(L"DeviceVersion"));
    EXPECT_TRUE(made(L"ServerOperationState"));
}

TEST(PeerStorage, StoredClientRtpParamsWithoutFormatIsRejectedAlone)
{
    FilerRig rig;
    // The files are written before the rig starts, so their directories are made first; one call
    // creates both storage and its child copy.
    stdfs::create_directories(rig.temp / "storage" / "copy");
    const std::string bad = FileName(L"ClientRtpParams", L"bad");
    // Well-formed JSON with the right key and type; what it lacks is the RtpFormat member that the
    // good record below has.
    WriteFile(rig.Main(bad), R"({"key":"bad","type":"ClientRtpParams","value":{"UseTcp":true}})");
    const std::string good =
        R"({"key":"good","type":"ClientRtpParams","value":{"RtpFormat":{"CodecType":"PCM16Fixed","NumChans":1,)"
        R"("SampleFreq":8000},"RtpAudioDataLength":20}})";
    WriteFile(rig.Main(FileName(L"ClientRtpParams", L"good")), good);
    WriteFile(rig.Main(FileName(L"DeviceVersion", L"ver")),
              R"({"key":"ver","type":"DeviceVersion","value":{"BuildVersion":"1.0"}})");
    WriteFile(rig.Main(FileName(L"ServerRedundancyConfig", L"ServerRedundancyConfig")),
              R"({"key":"ServerRedundancyConfig","type":"ServerRedundancyConfig","value":{}})");
    rig.Start();

    // One rejected file turns the overall result false, yet the other three records still load.
    EXPECT_FALSE(rig.readResult);
    EXPECT_FALSE(rig.storage->GetAnyTypeValue(L"bad"));
    // The rejected text stays unchanged under the same name with .err added.
    EXPECT_EQ(ReadFile(rig.Main(bad + ".err")),
              R"({"key":"bad","type":"ClientRtpParams","value":{"UseTcp":true}})");

    const auto goodValue = Read<ClientRtpParamsValue>(*rig.storage, L"good");
    ASSERT_TRUE(goodValue);
    EXPECT_EQ(goodValue->frameLengthMs, 20u);
    EXPECT_EQ(goodValue->format.GetSampleFrequency(), 8000u);
    const auto version = Read<DeviceVersionValue>(*rig.storage, L"ver");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->BuildVersion, L"1.0");
    // Read with the reading defaults, not the new-record ones.
    const auto config =
        Read<Redundancy::ServerRedundancyConfigValue>(*rig.storage, L"ServerRedundancyConfig");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->OperationMode, Redundancy::ServerRunningMode::Offline);
    EXPECT_EQ(config->RedundancyIpAddrA0, L"");
}

}  // namespace
}  // namespace Velorum::Core
