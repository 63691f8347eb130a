// The chain builder of the mixer: links of the mixer configuration become stream contexts.
#include "common/debug_log.h"
#include "common/fs/paths.h"
#include "common/text/string_format.h"
#include "config/driver_debug_params.h"
#include "core/service_brain.h"
#include "engine/analyzer_report_relay.h"
#include "engine/engine_error.h"
#include "engine/mixer.h"
#include "processors/audio_logger.h"
#include "processors/audio_peak_silence_analyzer.h"
#include "processors/audio_stream_logger.h"
#include "processors/audio_stream_resampler.h"
#include "processors/gain_adjuster.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace quillon {

namespace {

// Enough pooled events for every channel to report several times before the brain takes them.
size_t ReportEventsPerKind(uint32_t channels)
{
    // Eight events per channel with a floor of 64: 2 channels give 64, 32 channels give 256, and a
    // link whose format is unknown (0 channels) still gets 64. Widening to size_t first keeps the
    // product from wrapping in 32 bits.
    return std::max<size_t>(64, size_t{channels} * 8);
}

}  // namespace

// Works in passes: collect the links with exactly one destination, settle which link wins each
// destination, then reuse or build a context per winner and hand the result to _Install in one go.
// The new table starts empty, so a source that does not make it into the table loses its running
// link as well.
ErrInfo Mixer::UpdateMediaChains(MixerConfigValue::ConstPtr config)
{
    if (!config) {
        return ErrInfo();
    }
    // Held over the whole build, which is what allows _streamContexts to be read below without the
    // cycle's lock.
    std::lock_guard control(_control);

    struct Link
    {
        // Both point at strings inside the configuration, which config keeps alive; config is
        // moved away only after the last link has been handled.
        const std::wstring* source;
        const std::wstring* destination;
    };
    std::vector<Link> links;
    // The order of this walk decides which of several links to the same destination wins. A source
    // with an empty receiver list is passed over without a message.
    for (const auto& [source, receivers] : config->Links) {
        if (receivers.size() == 1) {
            links.push_back({&source, &receivers.front().DriverId});
        } else if (receivers.size() > 1) {
            _LogProblem(wstring_format(L"Link of [%ls] names %zu destinations; it gets no chain",
                                       source.c_str(), receivers.size()));
        }
    }
    // A destination pulls one chain: the one connected last.
    std::unordered_map<std::wstring, size_t> kept;
    for (size_t i = 0; i < links.size(); ++i) {
        // A later link overwrites an earlier one. With 0: A to X, 1: B to Y and 2: C to X, kept
        // ends as X=2 and Y=1, so link 0 is logged below and skipped in the building loop.
        kept[*links[i].destination] = i;
    }
    for (size_t i = 0; i < links.size(); ++i) {
        const size_t winner = kept[*links[i].destination];
        if (winner != i) {
            _LogProblem(L"Link [" + *links[i].source + L"] -> [" + *links[i].destination +
                        L"] is not connected: the destination takes the audio of [" + *links[winner].source +
                        L"]");
        }
    }

    // Stays a success when there is nothing to connect.
    ErrInfo last;
    ContextTable table;
    std::vector<std::shared_ptr<StreamContext>> toConnect;
    for (size_t i = 0; i < links.size(); ++i) {
        if (kept[*links[i].destination] != i) {
            continue;
        }
        const std::wstring& source = *links[i].source;
        const std::wstring& destination = *links[i].destination;
        LinkDrivers drivers;
        // A failure leaves the source out of the table, so a chain it had until now is taken down
        // by _Install. A driver started before the failure keeps running.
        ErrInfo result = _PrepareLink(source, destination, drivers);
        if (!result) {
            _LogProblem(L"Link [" + source + L"] -> [" + destination + L"] is not connected: " +
                        result.GetErrorStr());
            last = std::move(result);
            continue;
        }
        const ChainSettings settings = _ReadChainSettings(source, destination);
        // Contexts are keyed by their source alone, so a source has at most one link at a time.
        const uint64_t key = media::MediaStreamID(source).GetHash();
        const auto old = _streamContexts.find(key);
        // The drivers are compared as objects, not by id: one that was replaced under the same id
        // forces a new chain. The last test asks the destination itself, so a chain it no longer
        // pulls from is rebuilt even when nothing else differs.
        if (old != _streamContexts.end() && old->second->_sourceDriver == drivers.source &&
            old->second->_destinationDriverPtr == drivers.destination && old->second->_settings == settings &&
            drivers.destination->QueryMediaSource() == old->second->_chainEnd) {
            // Unchanged: the running chain and its elements' state stay.
            table[key] = old->second;
        } else {
            auto context = _BuildChain(source, destination, drivers, settings);
            table[key] = context;
            // Only new contexts go on this list; a reused one is still connected to its
            // destination and must not be connected again.
            toConnect.push_back(std::move(context));
        }
        // A success wipes the failure of an earlier link: failed then connected returns success,
        // connected then failed returns the failure.
        last = ErrInfo();
    }
    _Install(std::move(table), toConnect, std::move(config), true);
    return last;
}

// Starts from the running table instead of an empty one, so links that touch neither the source
// nor the destination carry over as the same objects, and _Install leaves them connected.
ErrInfo Mixer::ConnectDrivers(const std::wstring& source, const std::wstring& destination)
{
    std::lock_guard control(_control);
    LinkDrivers drivers;
    if (ErrInfo result = _PrepareLink(source, destination, drivers); !result) {
        return result;
    }
    auto context = _BuildChain(source, destination, drivers, _ReadChainSettings(source, destination));
    ContextTable table;
    for (const auto& [key, other] : _streamContexts) {
        // Leaves out whatever feeds this destination now, since a destination pulls from one chain
        // only.
        if (other->_destinationDriverPtr != drivers.destination) {
            table.emplace(key, other);
        }
    }
    // Assignment rather than emplace: the source's previous link to another destination may just
    // have been copied into the table, and emplace would keep that one.
    table[context->_streamId.GetHash()] = context;
    // No configuration is passed and the flag is false, so the applied mixer configuration stays
    // as it was.
    _Install(std::move(table), {context}, nullptr, false);
    return ErrInfo();
}

// Everything that allocates or compares is prepared before the lock, and the swaps under it only
// exchange contents. Afterwards table, cycle and config hold the old values and are destroyed on
// return, when the lock is already free.
void Mixer::_Install(ContextTable table, const std::vector<std::shared_ptr<StreamContext>>& toConnect,
                     MixerConfigValue::ConstPtr config, bool setConfig)
{
    // Plain pointers for the cycle to walk; the table owns the contexts. The two are swapped under
    // the same lock, so the cycle does not meet a pointer whose owner has gone.
    std::vector<StreamContext*> cycle;
    cycle.reserve(table.size());
    for (const auto& [key, context] : table) {
        cycle.push_back(context.get());
    }
    // The links that go: removed, moved to another destination, replaced or failed.
    std::vector<std::shared_ptr<StreamContext>> dropped;
    for (const auto& [key, context] : _streamContexts) {
        const auto found = table.find(key);
        // Compares the objects and not just the keys. With A:c1, B:c2 running and A:c1, B:c3
        // coming in, c2 is dropped although B still has a link, and the reused c1 is left alone.
        if (found == table.end() || found->second != context) {
            dropped.push_back(context);
        }
    }
    // What the destinations held before, released after the lock.
    std::vector<std::shared_ptr<media::IMediaSource>> displaced;
    // Room for one entry per new link and one per dropped link, to keep allocation out of the
    // locked section.
    displaced.reserve(toConnect.size() + dropped.size());
    {
        ControlHold hold(*this);
        // First: a link rebuilt without elements ends at the same source driver as before, and its
        // destination is connected to that again below.
        _ReleaseDestinations(dropped, displaced);
        for (const auto& context : toConnect) {
            // Taking a reference first means that ConnectMediaSource cannot release the last one
            // to the old chain here, which would run its destructors while the cycle waits.
            displaced.push_back(context->_destinationDriverPtr->QueryMediaSource());
            context->_destinationDriverPtr->ConnectMediaSource(context->_chainEnd);
        }
        _streamContexts.swap(table);
        _cycle.swap(cycle);
        // A separate flag, because ConnectDrivers passes an empty pointer and that must not clear
        // the applied configuration.
        if (setConfig) {
            _mixerConfig.swap(config);
        }
    }
}

ErrInfo Mixer::DisconnectDrivers(const DriverConfig&, const DriverConfig&)
{
    std::lock_guard control(_control);
    auto stored = _brain.GetKeyStorage()->GetValue<MixerConfigValue>(MixerConfigTypeId);
    // Noted before the swap, after which stored holds the previous configuration. That one is
    // released at the end of the call, outside the cycle's lock. With nothing stored, the applied
    // configuration becomes empty and the call returns a failure.
    const bool found = static_cast<bool>(stored);
    {
        ControlHold hold(*this);
        _mixerConfig.swap(stored);
    }
    return found ? ErrInfo()
                 : EngineFailure("DisconnectDrivers", L"Can't disconnect drivers: mixer config not found");
}

// Succeeds when the storage yields a mixer configuration; the links in it are not looked at.
ErrInfo Mixer::_validateLinks()
{
    if (!_brain.GetKeyStorage()->GetValue<MixerConfigValue>(MixerConfigTypeId)) {
        return EngineFailure("_validateLinks", L"Can't read mixer config from storage");
    }
    return ErrInfo();
}

// Both configurations and both directions are checked before either driver is started, so a link
// refused on its configuration starts nothing. When the destination fails to start, the source is
// already running and set in drivers; callers use drivers only after a success.
ErrInfo Mixer::_PrepareLink(const std::wstring& source, const std::wstring& destination, LinkDrivers& drivers)
{
    const auto& storage = _brain.GetKeyStorage();
    const auto sourceConfig = storage->GetValue<DriverConfigValue>(source);
    if (!sourceConfig) {
        return EngineFailure("ConnectDrivers", L"No driver config " + source + L" found");
    }
    if (!Velorum::Core::IsAudioOutputPresent(sourceConfig->GetServiceType(), false)) {
        return EngineFailure("ConnectDrivers", L"No driver output present");
    }
    const auto destinationConfig = storage->GetValue<DriverConfigValue>(destination);
    if (!destinationConfig) {
        return EngineFailure("ConnectDrivers", L"No driver config " + destination + L" found");
    }
    if (!Velorum::Core::IsAudioInputPresent(destinationConfig->GetServiceType(), false)) {
        return EngineFailure("ConnectDrivers", L"No driver input present");
    }
    CheckedDriver checked = _checkAndStartDriver(source);
    if (!checked.result) {
        return checked.result;
    }
    drivers.source = std::move(checked.driver);
    checked = _checkAndStartDriver(destination);
    if (!checked.result) {
        return checked.result;
    }
    drivers.destination = std::move(checked.driver);
    return ErrInfo();
}

// Takes one snapshot of what shapes a link's chain. UpdateMediaChains compares it with the
// snapshot of the running chain, so a new setting that affects the chain has to be added here and
// to that comparison, or changing it would leave the old chain running.
ChainSettings Mixer::_ReadChainSettings(const std::wstring& source, const std::wstring& destination) const
{
    const auto& storage = _brain.GetKeyStorage();
    ChainSettings settings;
    if (const auto config = storage->GetValue<DriverConfigValue>(source)) {
        settings.useGainAdjuster = config->UseGainAdjuster;
        // The levels and the callback period are read only with the meter present, so changing the
        // period while there is no meter does not rebuild the chain.
        if (config->PeakAndSilenceMeter) {
            settings.analyzer = true;
            settings.activationLevel = config->PeakAndSilenceMeter->signalActivationLevel;
            settings.deactivationLevel = config->PeakAndSilenceMeter->signalDeactivationLevel;
            settings.deactivationCount = config->PeakAndSilenceMeter->signalDeactivationCount;
            settings.levelCallbackPeriod = config->LevelCallbackPeriodSamples.value_or(0);
        }
    }
    // The source's debug parameters control the log of its output, the destination's the log of
    // its input. Path and codec are taken only when logging is on, so editing them while it is off
    // keeps the chain.
    if (const auto debug =
            storage->GetValue<DriverDebugParamsValue>(DriverDebugParams::GetStorageKey(source));
        debug && debug->LogOutput) {
        settings.logOutput = true;
        settings.outputLogPath = debug->LogPath;
        settings.outputLogCodec = debug->LogCodec;
    }
    if (const auto debug =
            storage->GetValue<DriverDebugParamsValue>(DriverDebugParams::GetStorageKey(destination));
        debug && debug->LogInput) {
        settings.logInput = true;
        settings.inputLogPath = debug->LogPath;
        settings.inputLogCodec = debug->LogCodec;
    }
    return settings;
}

// Starts with the source driver as the chain and lets each element wrap the one before: output
// logger, gain adjuster, analyzer, resampler, input logger. A step that fails is logged and left
// out, so a context always comes back. The destination is not connected here; _Install does that
// with _chainEnd.
std::shared_ptr<StreamContext> Mixer::_BuildChain(const std::wstring& source, const std::wstring& destination,
                                                  const LinkDrivers& drivers, const ChainSettings& settings)
{
    const media::MediaStreamID id(source);
    auto context = std::make_shared<StreamContext>(id, drivers.source);
    const std::shared_ptr<media::AudioFormat> in = drivers.source->GetAudioFormat();
    const std::shared_ptr<media::AudioFormat> out = drivers.destination->GetAudioFormat();
    std::shared_ptr<media::IMediaSource> chain = drivers.source;

    // Puts a successfully attached element at the chain's end; a failed step leaves the chain as it was.
    const auto take = [&](ChainStep& step, std::shared_ptr<media::IMediaProcessor>& member,
                          const std::wstring& done) {
        if (!step.result) {
            _LogChain(0, step.result.GetErrorStr());
            return false;
        }
        // The same chain coming back as a success means the step had nothing to add, so no member
        // is set and no message written.
        if (step.chain == chain) {
            return false;
        }
        step.chain->SuggestAudioBufferSampleSize(0, id);
        member = media::Cast<media::IMediaProcessor>(step.chain);
        chain = step.chain;
        _LogChain(2, done);
        return true;
    };

    if (settings.logOutput) {
        // Attached first, so it records the driver's audio at the source's rate, before gain or
        // resampling.
        ChainStep step = _attachAudioLogger(chain, id, source, in->GetSampleFrequency(),
                                            in->GetNumberOfChannels(), L"Output");
        take(step, context->_outputLogger,
             L"AudioLogger is successfully attached to the output of [" + source + L"]");
    }
    if (settings.useGainAdjuster) {
        ChainStep step = _attachGainAdjuster(id, chain);
        take(step, context->_gainAdjuster,
             L"Gain adjuster is successfully attached to the output of [" + source + L"]");
    }
    // Follows the gain adjuster, so levels and silence are judged on the adjusted audio.
    if (settings.analyzer) {
        ChainStep step = _attachPeakAndSilenceAnalyzer(id, chain, context->_reports);
        take(step, context->_analyzer,
             L"Peak and silence analyzer is successfully attached to the output of [" + source + L"]");
    }
    {
        ChainStep step = _attachResampler(id, in, out, chain);
        if (step.result) {
            // The destination is asked for its block size, and the chain's end is then told to
            // work with it.
            const media::SampleCounter frames = drivers.destination->SuggestAudioBufferSampleSize(0, id);
            step.chain->SuggestAudioBufferSampleSize(frames, id);
            context->_resampler = media::Cast<media::IMediaProcessor>(step.chain);
            chain = step.chain;
            _LogChain(2,
                      wstring_format(L"Resampler %u->%u Hz is successfully attached to the output of [%ls]",
                                     in->GetSampleFrequency(), out->GetSampleFrequency(), source.c_str()));
        } else {
            _LogChain(0, L"Resampler [" + source + L"] -> [" + destination + L"]");
        }
    }
    // Comes after the resampler and therefore uses the destination's rate and channel count.
    if (settings.logInput) {
        ChainStep step = _attachAudioLogger(chain, id, destination, out->GetSampleFrequency(),
                                            out->GetNumberOfChannels(), L"Input");
        if (take(step, context->_inputLogger,
                 L"AudioLogger is successfully attached to input of [" + destination + L"]")) {
            drivers.destination->SelectStreamToProcess(id, media::MediaType::Audio);
        }
    }
    context->_destination = drivers.destination;
    context->_destinationDriver = drivers.destination.get();
    context->_destinationDriverPtr = drivers.destination;
    // What _Install connects to the destination, and what UpdateMediaChains later expects the
    // destination to return.
    context->_chainEnd = chain;
    // Set only when no element was attached and the chain still is the source driver. The cast
    // makes both sides of the comparison pointers to the same base, as the driver's own address
    // may differ from that of its IMediaSource part.
    context->_directSource = chain.get() == static_cast<media::IMediaSource*>(drivers.source.get())
                                 ? drivers.source.get()
                                 : nullptr;
    context->_settings = settings;
    const media::SampleCounter frame = drivers.source->SuggestAudioBufferSampleSize(0, id);
    _LogChain(2, wstring_format(
                     L"Driver [%ls] is successfully assigned as media source to [%ls], frame size is %lld",
                     source.c_str(), destination.c_str(), static_cast<long long>(frame)));
    return context;
}

// Only the rates decide: 48000 to 48000 returns the chain as it came, 8000 to 48000 puts a
// resampler on it. The chain is moved into the resampler after the setup has succeeded, so the
// failure path can still return it intact.
Mixer::ChainStep Mixer::_attachResampler(media::MediaStreamID id, std::shared_ptr<media::AudioFormat> in,
                                         std::shared_ptr<media::AudioFormat> out,
                                         std::shared_ptr<media::IMediaSource> chain)
{
    if (in->GetSampleFrequency() == out->GetSampleFrequency()) {
        return {ErrInfo(), std::move(chain)};
    }
    auto resampler = media::CreateAudioStreamResampler();
    resampler->SelectStreamToProcess(id, media::MediaType::Audio);
    resampler->SuggestAudioFormat(out->GetCodecType(), id);
    if (!resampler->SetupResampling(in->GetNumberOfChannels(), in->GetSampleFrequency(),
                                    out->GetSampleFrequency())) {
        return {EngineFailure("_attachResampler", L"Can't setup resampler"), std::move(chain)};
    }
    resampler->ConnectMediaSource(std::move(chain));
    return {ErrInfo(), std::move(resampler)};
}

Mixer::ChainStep Mixer::_attachGainAdjuster(const media::MediaStreamID& id,
                                            std::shared_ptr<media::IMediaSource> chain)
{
    // Read again from the storage by the stream id, which is the source driver's id. If the
    // adjuster has been switched off since the settings were read, the chain goes back unchanged.
    const auto config = _brain.GetKeyStorage()->GetValue<DriverConfigValue>(id.GetStreamId());
    if (!config) {
        return {EngineFailure("_attachGainAdjuster", L"Driver config not found"), std::move(chain)};
    }
    if (!config->UseGainAdjuster) {
        return {ErrInfo(), std::move(chain)};
    }
    auto gain = media::CreateGainAdjuster();
    if (!gain) {
        return {ErrInfo(), std::move(chain)};
    }
    // Passed as a copy because chain is still needed below; the adjuster now keeps everything
    // before it alive.
    gain->ConnectMediaSource(chain);
    gain->SelectStreamToProcess(id, media::MediaType::Audio);
    chain->SuggestAudioBufferSampleSize(0, id);
    return {ErrInfo(), std::move(gain)};
}

Mixer::ChainStep Mixer::_attachPeakAndSilenceAnalyzer(const media::MediaStreamID& id,
                                                      std::shared_ptr<media::IMediaSource> chain,
                                                      std::shared_ptr<LinkReports>& reports)
{
    const auto config = _brain.GetKeyStorage()->GetValue<DriverConfigValue>(id.GetStreamId());
    if (!config) {
        return {EngineFailure("_attachPeakAndSilenceAnalyzer", L"Driver config not found"), std::move(chain)};
    }
    if (!config->PeakAndSilenceMeter) {
        return {ErrInfo(), std::move(chain)};
    }
    auto analyzer = media::CreateAudioPeakAndSilenceAnalyzer();
    if (!analyzer) {
        return {ErrInfo(), std::move(chain)};
    }
    const auto format = config->GetAudioFormatPtr();
    // Without a format the analyzer is set up with 0 channels, and its Setup decides whether that
    // is accepted.
    const uint32_t channels = format ? format->GetNumberOfChannels() : 0;
    if (ErrInfo result = analyzer->Setup(id.GetStreamId(), channels, *config->PeakAndSilenceMeter); !result) {
        return {std::move(result), std::move(chain)};
    }
    analyzer->ConnectMediaSource(chain);
    analyzer->SelectStreamToProcess(id, media::MediaType::Audio);
    chain->SuggestAudioBufferSampleSize(0, id);
    // The reports leave the audio cycle as pooled events, without allocating or locking.
    reports = std::make_shared<LinkReports>(_reports, id.GetStreamId(), ReportEventsPerKind(channels));
    // Each callback owns a reference to the reports, so they last as long as the analyzer may
    // call, even once the context is gone. The stream id argument is ignored because the reports
    // were created with it.
    analyzer->SetLevelChangedCallback(
        config->LevelCallbackPeriodSamples.value_or(0),
        [reports = reports](unsigned long channel, float level, const media::MediaStreamID&) {
            reports->PostLevel(channel, level);
        });
    analyzer->SetSilenceChangedCallback(
        [reports = reports](unsigned long channel, bool silent, const media::MediaStreamID&) {
            reports->PostSilence(channel, silent);
        });
    return {ErrInfo(), std::move(analyzer)};
}

// Serves both ends of a link: driverId selects whose debug parameters apply and name becomes the
// subfolder, so a LogPath of logs gives logs/Output for a source. The stream id is the source's in
// both cases.
Mixer::ChainStep Mixer::_attachAudioLogger(std::shared_ptr<media::IMediaSource> chain,
                                           const media::MediaStreamID& id, const std::wstring& driverId,
                                           unsigned sampleRate, unsigned channels, const std::wstring& name)
{
    const auto debug =
        _brain.GetKeyStorage()->GetValue<DriverDebugParamsValue>(DriverDebugParams::GetStorageKey(driverId));
    if (!debug) {
        return {EngineFailure("_attachAudioLogger", L"Driver debug config not found"), std::move(chain)};
    }
    auto logger = media::CreateAudioStreamLogger(_worker);
    if (!logger) {
        return {ErrInfo(), std::move(chain)};
    }
    media::AudioLoggerInfo info;
    info.format = media::AudioFormat(debug->LogCodec, sampleRate, channels);
    info.parentFolder = fs::JoinPaths(debug->LogPath, name);
    if (!fs::IsFileSystemPathExists(info.parentFolder)) {
        fs::CreateFoldersForPath(info.parentFolder);
    }
    info.filePeriodMinutes = 5;
    info.accumulatorLength = 0;
    info.keepDays = 0;
    info.localTime = true;
    info.writeToRootFolder = false;
    if (ErrInfo result = logger->Setup(info); !result) {
        return {std::move(result), std::move(chain)};
    }
    // The logger gets a copy, so a failed Start can still return the original chain; the logger is
    // then released here and the link runs without it.
    logger->ConnectMediaSource(chain);
    logger->SelectStreamToProcess(id, media::MediaType::Audio);
    if (ErrInfo result = logger->Start(); !result) {
        return {std::move(result), std::move(chain)};
    }
    return {ErrInfo(), std::move(logger)};
}

}  // namespace quillon
