// libFuzzer target: any JSON (through the common parser) into the readers of the stored service records
// "AppConfig", "DriverConfig", "DriverState" and "Quillon.MixerConfig". Only the documented reading errors
// may be thrown (the member access errors and the codec parameters' errors); what a record writes must
// read again without one and write the same again.
#include "common/json/json_value.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "config/mixer_config.h"
#include "json_records.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fuzzsupport::Parsed;
using fuzzsupport::Written;

// Reads the record; false when the reader raised one of the errors it documents.
template <typename R> bool Read(R& record, const JSON::Value& in)
{
    try {
        record.SetFromJson(in);
        return true;
    } catch (const JSON::Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return false;
}

// Reads the input, then what the record wrote: that must read, and from then on write the same text.
template <typename R> void RoundTrip(const JSON::Value& in)
{
    R first;
    if (!Read(first, in)) {
        return;
    }
    R second;
    Check(Read(second, Parsed(Written(first))));
    fuzzsupport::CheckRewritesSame(second, Read<R>);
}

// The links in a form whose order does not depend on the hash map.
std::map<std::wstring, std::vector<std::tuple<std::wstring, float, std::vector<uint32_t>>>>
Links(const quillon::MixerConfig& mixer)
{
    std::map<std::wstring, std::vector<std::tuple<std::wstring, float, std::vector<uint32_t>>>> links;
    for (const auto& [source, receivers] : mixer.Links) {
        for (const auto& receiver : receivers) {
            links[source].emplace_back(receiver.DriverId, receiver.Gain, receiver.ChannelMapping);
        }
    }
    return links;
}

void Mixer(const JSON::Value& in)
{
    quillon::MixerConfig first;
    if (!first.SetFromJson(in)) {
        Check(first.Links.empty());
        return;
    }
    quillon::MixerConfig second;
    Check(second.SetFromJson(Parsed(Written(first))));
    // A NaN gain never compares equal; only the links' shape is checked then.
    const auto a = Links(first);
    const auto b = Links(second);
    Check(a.size() == b.size());
    bool finite = true;
    for (const auto& [source, receivers] : a) {
        for (const auto& receiver : receivers) {
            finite = finite && std::get<1>(receiver) == std::get<1>(receiver);
        }
    }
    Check(!finite || a == b);
}

void DriverConfig(const JSON::Value& in)
{
    RoundTrip<quillon::DriverConfig>(in);
    quillon::DriverConfig config;
    if (Read(config, in)) {
        (void)config.GetAudioFormatPtr();
        quillon::DriverConfig copy = config;
        (void)(copy == config);
    }
}

void DriverState(const JSON::Value& in)
{
    RoundTrip<quillon::DriverState>(in);
    quillon::DriverState state;
    if (Read(state, in)) {
        quillon::DriverState copy = state;
        (void)(copy == state);
        if (const auto* link = std::get_if<quillon::VelorumSpecificState>(&state.Specific)) {
            (void)link->ShouldReconfigureRtp(quillon::VelorumSpecificState());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value json;
    if (!fuzzsupport::ParseInput(data, size, json)) {
        return 0;
    }
    RoundTrip<quillon::AppConfig>(json);
    DriverConfig(json);
    DriverState(json);
    Mixer(json);
    return 0;
}
