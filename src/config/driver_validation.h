#pragma once

#include "common/err_info.h"
#include "config/driver_config.h"
#include "media/formats/audio_codec_type.h"
#include "net/host_lookup.h"
#include "peer/peer_messages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The outcome of a driver kind's own check of its settings: one error text per problem found or
// repaired, the repaired settings (empty when unchanged) and whether they are unusable as they stand.
template <typename Info> struct DriverValidationInfo
{
    ErrInfo result{"Validate", __FILE__, __LINE__};
    std::shared_ptr<Info> repaired;
    bool unusable = false;
    // When unusable: the member at fault as a path in the stored form ("Remote.RemoteCodec").
    std::wstring member;
};

// The outcome of validating one stored driver configuration.
struct DriverConfigValidationInfo
{
    ErrInfo result{"ValidateDriver", __FILE__, __LINE__};
    DriverConfigValue::Ptr repaired;  // empty when nothing was changed
    bool unusable = false;
};

// How far a check may go. The brain thread (the engine's starts, the start-up walk) takes the defaults:
// no name looked up, no codec set up.
struct DriverCheckOptions
{
    // Host names looked up beforehand, off the brain thread; a name not in it is judged by its text alone
    // and passes. A lookup may take the resolver seconds.
    const Network::HostLookupTable* hosts = nullptr;
    // Whether the stream's codec is set up both ways to see that it takes the parameters: costly, for
    // a check off the brain thread (a REST request, the edit folder).
    bool setUpCodecs = false;
};

template <typename Info>
using DriverValidator = std::function<DriverValidationInfo<Info>(const Info&, const DriverCheckOptions&)>;

// The check of one driver kind's settings. The driver that runs the kind registers it from the program
// entry (a static library drops self-registering objects); a kind without one counts as valid.
template <typename Info> class DriverValidators
{
public:
    static void Register(DriverValidator<Info> validator)
    {
        std::lock_guard lock(_Mutex());
        _Slot() = std::move(validator);
    }
    // A check that takes no options (it looks nothing up).
    static void Register(std::function<DriverValidationInfo<Info>(const Info&)> validator)
    {
        if (!validator) {
            Register(DriverValidator<Info>());
            return;
        }
        Register([validator = std::move(validator)](const Info& info, const DriverCheckOptions&) {
            return validator(info);
        });
    }
    static void Register(std::nullptr_t) { Register(DriverValidator<Info>()); }
    // Empty when none is registered.
    static DriverValidator<Info> Get()
    {
        std::lock_guard lock(_Mutex());
        return _Slot();
    }

private:
    static std::mutex& _Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static DriverValidator<Info>& _Slot()
    {
        static DriverValidator<Info> slot;
        return slot;
    }
};

// The most channels a driver may have: the bound a server's "max-chans" has too. Every channel costs
// buffers and state entries, so a count from outside is checked before anything is made for it.
inline constexpr uint32_t kMaxDriverChannels = Network::Velorum::Core::kMaxPeerChannels;
// The longest audio frame a driver takes, in milliseconds.
inline constexpr uint32_t kMaxDriverFrameLengthMs = 1000;
// The highest sample rate of a driver's or subscriber's format: the highest rate of the family's audio
// devices. Every block of a driver is its frame length at this rate, so the bound also keeps one block of
// kMaxDriverChannels channels within what the engine allocates each cycle.
inline constexpr uint32_t kMaxDriverSampleRate = 384000;

// The codec names there are ("PCM8FixedU, PCM8FixedUP, ..., AC_OTHER"), for a reply that refuses one.
std::wstring CodecNamesText();
// The service type names there are ("Undefined, Logging, ...").
std::wstring ServiceTypeNamesText();

// Refuses a format the engine can not run: no codec, a rate of 0 or above kMaxDriverSampleRate, no channel
// or more than kMaxDriverChannels; with pcmOnly also a codec that is no PCM layout. The text names the
// member below path ("\"Format.SampleFreq\": ...").
ErrInfo CheckAudioFormat(const media::AudioFormat& format, std::wstring_view path, bool pcmOnly);

// Refuses a "GeneratorType" above 5 and a valid "StreamFormat" CheckAudioFormat refuses: no source is made
// of them. The text names the member below path.
ErrInfo CheckGeneratorSettings(const GeneratorDriverInfo& settings, std::wstring_view path);

// Refuses a configuration whose format has more than kMaxDriverChannels channels.
ErrInfo CheckDriverChannelCount(const DriverConfig& config);

// The driver kinds this program runs: the engine adds each kind with its factory row. While none is
// added (a program without the engine, as the REST tests are) every kind with settings counts.
void RegisterRunnableDriverKind(Velorum::Core::ServiceType type);
bool IsRunnableDriverKind(Velorum::Core::ServiceType type);

// Which kinds have a driver: the engine asks its own factory, everyone else IsRunnableDriverKind.
using DriverKindTest = std::function<bool(Velorum::Core::ServiceType)>;

// The codecs an RTP proxy's stream carries, and the refusal of another under "Remote.RemoteCodec" ("\"OPUS\"
// is not a codec an RTP proxy carries; it carries PCM16Fixed, ...").
const std::set<media::AudioCodecType>& RtpProxyCodecs();
std::wstring RtpProxyCodecRefusal(media::AudioCodecType codec);

// What a configuration needs before its driver can start, the one rule for what REST and the edit folder
// take, what the start-up walk passes and what the engine starts: a kind that has a driver, an
// "AudioFrameLength" of at most kMaxDriverFrameLengthMs, at most kMaxDriverChannels channels, settings the
// kind's registered check does not find unusable and, for the kinds the engine runs, a frame of at least
// 1 ms holding a whole sample of a PCM format CheckAudioFormat passes (as the kind's check would repair
// it) and a generator's type and stream format. The error's text names the member at fault
// ("\"AudioFrameLength\": ..."); repairs the kind's check would make are no error here.
ErrInfo CheckDriverStartable(const DriverConfig& config,
                             const DriverKindTest& hasDriver = IsRunnableDriverKind,
                             const DriverCheckOptions& options = {});

// CheckDriverStartable's verdict with the configuration it judged: the one to store, to start and to
// answer with.
struct StartableDriverConfig
{
    ErrInfo result{"CheckDriverStartable", __FILE__, __LINE__};
    // The configuration as the kind's check repairs it; empty when it needs no repair.
    std::optional<DriverConfig> repaired;

    // The configuration to go on with: the repaired one, else the one judged.
    const DriverConfig& Running(const DriverConfig& judged) const { return repaired ? *repaired : judged; }
};
StartableDriverConfig CheckAndRepairDriver(const DriverConfig& config,
                                           const DriverKindTest& hasDriver = IsRunnableDriverKind,
                                           const DriverCheckOptions& options = {});

// Runs the registered check of the configuration's kind. Success without one; an unusable outcome keeps
// the stored configuration; repaired settings come back as a new configuration that copies every other
// field.
DriverConfigValidationInfo ValidateDriverConfig(const DriverConfigValue::ConstPtr& config,
                                                const DriverCheckOptions& options = {});

}  // namespace quillon
