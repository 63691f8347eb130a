/*
 * Turns the mixer's link table into JSON and back, and holds the one rule by which a receiver
 * joins a source. Reading passes every stored receiver through AddLink, so duplicates in a file
 * collapse just as links added by code do. Below the top level reading is lenient: an unreadable
 * link is skipped, and a bad channel number only ends its own list.
 */
#include "config/mixer_config.h"

#include <exception>

namespace quillon {

void AudioReceiverInfo::GetToJson(JSON::Value& out) const
{
    out[L"DriverId"] = DriverId;
    out[L"Gain"] = static_cast<double>(Gain);
    JSON::Value& mapping = out[L"ChannelMapping"];
    mapping.Clear();
    mapping.SetTypeArray();
    mapping.SetArraySize(ChannelMapping.size());
    for (size_t i = 0; i < ChannelMapping.size(); ++i) {
        mapping[static_cast<unsigned long>(i)] = ChannelMapping[i];
    }
}

bool AudioReceiverInfo::SetFromJson(const JSON::Value& in)
{
    DriverId = in.TryGet<std::wstring>(L"DriverId", {});
    Gain = in.TryGet<float>(L"Gain", 1.0f);
    ChannelMapping.clear();
    const JSON::Value* mapping = in.FindEx(L"ChannelMapping").second;
    if (mapping == nullptr || mapping->Type() != JSON::ObjectType_t::Array) {
        return true;
    }
    // Stops at the first bad element instead of skipping it, because a channel's position counts:
    // [0, 1, "x", 3] gives {0, 1}, while skipping would move 3 from index 3 to index 2.
    for (size_t i = 0; i < mapping->ArraySize(); ++i) {
        try {
            ChannelMapping.push_back(static_cast<unsigned int>((*mapping)[static_cast<unsigned long>(i)]));
        } catch (const JSON::Exception&) {
            break;
        }
    }
    return true;
}

void MixerConfig::GetToJson(JSON::Value& out) const
{
    JSON::Value& links = out[L"Links"];
    links.Clear();
    links.SetTypeArray();
    links.SetArraySize(Links.size(), JSON::ObjectType_t::Object);
    unsigned long index = 0;
    for (const auto& [source, receivers] : Links) {
        JSON::Value& link = links[index++];
        link[L"Src"] = source;
        JSON::Value& destinations = link[L"Dst"];
        destinations.SetTypeArray();
        destinations.SetArraySize(receivers.size(), JSON::ObjectType_t::Object);
        for (size_t i = 0; i < receivers.size(); ++i) {
            receivers[i].GetToJson(destinations[static_cast<unsigned long>(i)]);
        }
    }
}

bool MixerConfig::SetFromJson(const JSON::Value& in)
{
    // Cleared before anything can fail, so a false return leaves no links rather than the previous
    // ones.
    Links.clear();
    size_t count = 0;
    const JSON::Value* links = nullptr;
    try {
        links = &in[L"Links"];
        count = links->ArraySize();
    } catch (const JSON::Exception&) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& link = (*links)[static_cast<unsigned long>(i)];
        const std::wstring source = link.TryGet<std::wstring>(L"Src", {});
        const JSON::Value* destinations = link.FindEx(L"Dst").second;
        if (destinations == nullptr) {
            continue;
        }
        // Collected apart first: if "Dst" throws halfway, none of its receivers reach Links. A
        // link whose "Dst" is empty makes no AddLink call, so its source gets no entry either.
        std::vector<AudioReceiverInfo> receivers;
        try {
            const size_t n = destinations->ArraySize();
            for (size_t j = 0; j < n; ++j) {
                AudioReceiverInfo receiver;
                receiver.SetFromJson((*destinations)[static_cast<unsigned long>(j)]);
                receivers.push_back(std::move(receiver));
            }
        } catch (const std::exception&) {
            continue;
        }
        for (const AudioReceiverInfo& receiver : receivers) {
            AddLink(source, receiver);
        }
    }
    return true;
}

ErrInfo MixerConfig::AddLink(const std::wstring& source, const AudioReceiverInfo& receiver)
{
    ErrInfo result("AddLink", __FILE__, __LINE__);
    // Creates the source's empty list on its first link.
    std::vector<AudioReceiverInfo>& receivers = Links[source];
    for (AudioReceiverInfo& entry : receivers) {
        if (entry.DriverId == receiver.DriverId) {
            entry.Gain = receiver.Gain;
            entry.ChannelMapping = receiver.ChannelMapping;
            return result;
        }
    }
    receivers.push_back(receiver);
    return result;
}

ErrInfo MixerConfig::AddLink(const std::wstring& source, const std::wstring& destination,
                             const std::optional<std::vector<uint32_t>>& channelMapping)
{
    // The receiver built here has a gain of 1.0, so linking an existing destination again resets
    // its gain, and without a mapping also empties its ChannelMapping.
    return AddLink(source, AudioReceiverInfo(destination, channelMapping));
}

}  // namespace quillon
