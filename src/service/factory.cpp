/*
 * Builds default driver, mixer and debug-parameter values from the settings and hands them to the
 * caller, storing nothing itself. A driver is made for its type, filled with the settings' format
 * and cycle time, put through its kind's check (generators skip this), given a level meter if
 * enabled, and last tested for whether the engine would start it. A refusal at either check is
 * logged and gives an empty pointer. The service pair is two such drivers that hold each other's
 * ids, with mixer links derived from their audio directions. Callers must test the results for
 * empty.
 */
#include "service/factory.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/paths.h"
#include "config/driver_id.h"
#include "config/driver_validation.h"
#include "media/formats/audio_format.h"
#include "peer/peer_types.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillon::Factory {

using Velorum::Core::ServiceType;

namespace {

void FactoryLogRecord(std::wstring text, int level)
{
    // Without a debug log the text is dropped, so a refusal then shows only in the empty result.
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::move(text), level);
    }
}

// What is stored is what the engine starts: a new driver it would refuse is never made.
DriverConfigValue::Ptr Startable(DriverConfigValue::Ptr value, const std::wstring& prefix)
{
    if (ErrInfo startable = CheckDriverStartable(*value); !startable.IsOk()) {
        startable.Silent();
        FactoryLogRecord(prefix + L"fails its check: " + startable.GetErrorStr(), 0);
        return {};
    }
    return value;
}

}  // namespace

DriverConfigValue::Ptr CreateDriverConfig(const AppConfig& settings, ServiceType type)
{
    DriverConfigValue::Ptr value = DriverConfigValue::CreateNewValue(DriverConfig());
    if (!value) {
        return {};
    }
    value->InitNew(type);
    const std::wstring prefix =
        L"QuillonBrain: the new \"" + Velorum::Core::ServiceTypeToStr(type) + L"\" driver ";
    const media::AudioFormat format(media::AudioCodecType::PCM32Float, settings.AudioSampleRate,
                                    settings.Channels);
    // At most one branch runs, and a kind without a branch goes to the check with what InitNew
    // gave it.
    if (auto* velorum = value->GetIf<VelorumDriverInfo>()) {
        velorum->NestedServiceType = settings.AppServiceType;
        velorum->AudioFrameLength = settings.AudioCycleTime;
        velorum->Format = format;
    } else if (auto* logging = value->GetIf<LoggingDriverInfo>()) {
        // A folder that InitNew has already set is kept; only an empty one becomes the current
        // directory.
        if (logging->ParentPath.empty()) {
            logging->ParentPath = L".";
        }
        logging->Format = format;
        logging->AudioFrameLength = settings.AudioCycleTime;
    } else if (auto* generator = value->GetIf<GeneratorDriverInfo>()) {
        // A generator gets no kind's check and no level meter.
        generator->Format = format;
        generator->AudioFrameLength = settings.AudioCycleTime;
        return Startable(std::move(value), prefix);
    } else if (auto* rtp = value->GetIf<RtpProxyDriverInfo>()) {
        rtp->Format = format;
        rtp->AudioFrameLength = settings.AudioCycleTime;
        rtp->RemoteCodec = media::AudioCodecType::G726;
        rtp->RemoteCodecParams = media::AudioFormat::CreateCodecParameters(media::AudioCodecType::G726);
        rtp->ListenRtpAddress = L"127.0.0.1";
        rtp->ListenRtpPort = 50001;
        rtp->RemoteRtpAddress = L"127.0.0.1";
        rtp->RemoteRtpPort = 1234;
        rtp->RemoteRtpDelay = 30;
        rtp->RemoteRtpDelayMax = 60;
        rtp->PayloadType = 97;
    }

    // The outcome holds three things used below: the texts, a refusal, and a repaired value that
    // may replace this one. The texts are joined with blanks into one reason, so "a" and "b" are
    // logged as "a b".
    DriverConfigValidationInfo outcome = ValidateDriverConfig(value);
    std::vector<std::wstring> texts;
    outcome.result.GetErrorsStrList(texts);
    outcome.result.Silent();
    std::wstring reason;
    for (const std::wstring& text : texts) {
        reason += (reason.empty() ? L"" : L" ") + text;
    }
    // The refusal is tested before the repair is taken, so an unusable driver is dropped even if a
    // repaired value came with it.
    if (outcome.unusable) {
        FactoryLogRecord(prefix + L"fails its check: " + reason, 0);
        return {};
    }
    if (!reason.empty()) {
        // The defaults meet what the kind needs (a G.726 proxy runs at 8000 Hz, one channel): a normal
        // event of a first start, not an error.
        FactoryLogRecord(prefix + L"is adjusted: " + reason, 1);
    }
    if (outcome.repaired) {
        value = outcome.repaired;
    }

    if (settings.PeakAndSilenceAnalyzer.Enabled) {
        value->PeakAndSilenceMeter = settings.PeakAndSilenceAnalyzer.Thresholds;
        // The rate comes from the value, not from the settings, because a repair may have changed
        // it. With a 20 ms cycle, a proxy repaired to 8000 Hz needs 160 frames, where 48000 Hz
        // settings would give 960.
        const auto driverFormat = value->GetAudioFormatPtr();
        const uint64_t period = media::FramesFromMilliseconds(
            settings.AudioCycleTime, driverFormat ? driverFormat->GetSampleFrequency() : 0);
        // The cap comes before the narrowing: a period of 4294967296 becomes 4294967295, where a
        // bare cast would wrap it to 0.
        value->LevelCallbackPeriodSamples =
            static_cast<uint32_t>(std::min<uint64_t>(period, std::numeric_limits<uint32_t>::max()));
    }
    // This test comes last so that it sees the repaired value with its meter fields.
    return Startable(std::move(value), prefix);
}

VelorumService CreateVelorumService(const AppConfig& settings)
{
    VelorumService made;
    made.service = CreateDriverConfig(settings, settings.AppServiceType);
    made.velorum = CreateDriverConfig(settings, ServiceType::Velorum);
    // Both drivers must exist before either can name the other. If one is empty, the other is
    // still returned, without a NestedId or mixer set here, so the caller has to check both.
    if (made.service && made.velorum) {
        made.service->NestedId = made.velorum->DriverId;
        made.velorum->NestedId = made.service->DriverId;
        made.mixer = ConnectDrivers(*made.velorum, *made.service);
    }
    return made;
}

namespace {

void Connect(MixerConfigValue::Ptr& mixer, const DriverConfig& a, const DriverConfig& b)
{
    // The mixer value is made at the first allowed link and reused by later ones, so it stays
    // empty when nothing may be linked.
    const auto link = [&mixer](const DriverConfig& from, const DriverConfig& to) {
        if (!mixer) {
            mixer = MixerConfigValue::CreateNewValue(MixerConfig());
        }
        if (mixer) {
            mixer->AddLink(from.DriverId, to.DriverId);
        }
    };
    const ServiceType typeA = a.GetServiceType();
    const ServiceType typeB = b.GetServiceType();
    // Each direction is tested by itself: two drivers with both input and output get two links,
    // while an output-only a and an input-only b get just a to b.
    if (Velorum::Core::IsAudioOutputPresent(typeA, false) &&
        Velorum::Core::IsAudioInputPresent(typeB, false)) {
        link(a, b);
    }
    if (Velorum::Core::IsAudioOutputPresent(typeB, false) &&
        Velorum::Core::IsAudioInputPresent(typeA, false)) {
        link(b, a);
    }
}

}  // namespace

MixerConfigValue::Ptr ConnectDrivers(const DriverConfig& a, const DriverConfig& b)
{
    MixerConfigValue::Ptr mixer;
    Connect(mixer, a, b);
    return mixer;
}

MixerConfigValue::Ptr ConnectDrivers(const DriverConfig& a, const std::vector<const DriverConfig*>& list)
{
    MixerConfigValue::Ptr mixer;
    // All links collect in the same mixer value; null entries are skipped, and an empty list gives
    // an empty result.
    for (const DriverConfig* b : list) {
        if (b != nullptr) {
            Connect(mixer, a, *b);
        }
    }
    return mixer;
}

DriverDebugParamsValue::Ptr CreateDriverDebugParams(const std::wstring& driverId)
{
    // The id becomes a folder name: one that could leave the log folder gets no parameters at all.
    if (!IsPathSafeDriverId(driverId)) {
        return {};
    }
    DriverDebugParamsValue::Ptr value = DriverDebugParamsValue::CreateNewValue(DriverDebugParams());
    if (!value) {
        return {};
    }
    value->DriverId = driverId;
    std::wstring path = Environment()->GetWorkingPath();
    // The slash must be there before the folder name is appended: "/srv/q" has to give
    // "/srv/q/audiologs/d1", not "/srv/qaudiologs/d1".
    fs::EnsureTrailingSlash(path);
    value->LogPath = path + L"audiologs/" + driverId;
    return value;
}

}  // namespace quillon::Factory
