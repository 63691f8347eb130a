// A program that links the peer area and names none of its stored types: every one of them must still be
// readable from its stored form, already when main starts. Exits 0 when so; prints what is missing.
#include "peer/peer_value_types.h"
#include "storage/value_base.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct Stored
{
    const wchar_t* typeId;
    const char* text;
};

const Stored kStored[] = {
    {L"VelConnectionInfo", R"({"key":"k","type":"VelConnectionInfo","value":{"SelfRtpPort":1}})"},
    {L"DeviceVersion", R"({"key":"k","type":"DeviceVersion","value":{"BuildVersion":"1"}})"},
    {L"ClientRtpParams", R"({"key":"k","type":"ClientRtpParams","value":{"RtpFormat":{}}})"},
    {L"ServerRedundancyConfig", R"({"key":"k","type":"ServerRedundancyConfig","value":{}})"},
    {L"ServerOperationState", R"({"key":"k","type":"ServerOperationState","value":{}})"},
};

int CountMissing(const char* when)
{
    int missing = 0;
    for (const auto& stored : kStored) {
        std::wstring key;
        std::unique_ptr<Storage::ValueBase> value(
            Storage::ValueBase::CreateNewValueFromString(stored.text, &key));
        if (!value || value->GetTypeId() != stored.typeId || key != L"k" || !value->IsPermanent()) {
            std::printf("%s: %ls cannot be read\n", when, stored.typeId);
            ++missing;
        }
    }
    return missing;
}

}  // namespace

int main()
{
    int missing = CountMissing("before the call");
    Velorum::Core::RegisterPeerValueTypes();
    Velorum::Core::RegisterPeerValueTypes();
    missing += CountMissing("after the call");
    return missing == 0 ? 0 : 1;
}
