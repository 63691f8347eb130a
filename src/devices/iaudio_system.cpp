/*
 * Holds the process-wide pointer and mutex of the audio system, the names of the device types, and
 * the reading of its configuration from JSON. InitInfo reads the routers first and the sine tone
 * second, and returns at the first error with the failing part added to it.
 */
#include "devices/iaudio_system.h"

#include "common/json/json_value.h"

#include <string>

namespace media {

namespace {
const char* const kIaudioSystemSource = "src/devices/iaudio_system.cpp";
}

// constinit guarantees initialisation before any constructor of a global object runs, so such code
// can already use the pointer and the mutex.
constinit std::atomic<IAudioSystem*> obj_ptr{nullptr};
constinit SingletonMutexAllocator obj_mutex;

const cmn::EnumConvert<AudioDeviceType> AUDIO_DEVICE_TYPE_CONV({
    {AudioDeviceType::Undefined, L"Undefined"},
    {AudioDeviceType::Capture, L"Capture"},
    {AudioDeviceType::Playback, L"Playback"},
});

ErrInfo SinusGeneratorInfo::FromJson(const JSON::Value& json)
{
    Frequency = json.TryGet<unsigned int>(L"Frequency", Frequency);
    GainDb = json.TryGet<double>(L"GainDb", GainDb);
    return ErrInfo("FromJson", kIaudioSystemSource, __LINE__);
}

ErrInfo IAudioSystem::InitInfo::FromJson(const JSON::Value& json)
{
    ErrInfo err("FromJson", kIaudioSystemSource, __LINE__);
    // Configuration is outside data: a wrong shape is an error, not an exception.
    if (json.Type() != JSON::ObjectType_t::Object) {
        err.StrError(L"InitInfo node should be object type");
        return err;
    }
    // Both nodes are optional; a missing one leaves its field as it was.
    if (const JSON::Value* routers = json.Find(L"Routers")) {
        if (routers->Type() != JSON::ObjectType_t::Array) {
            err.StrError(L"Routers node should be array type");
            return err;
        }
        const size_t count = routers->ArraySize();
        // Sets the count to that of the array, dropping surplus entries. If router 1 of 3 fails,
        // router 0 is already loaded and router 2 is not, so the object is incomplete after an
        // error.
        Routers.resize(count);
        for (size_t i = 0; i < count; ++i) {
            ErrInfo element = Routers[i].FromJson((*routers)[i]);
            if (!element) {
                element.AddError(L"Can not load router " + std::to_wstring(i));
                return element;
            }
        }
    }
    if (const JSON::Value* sine = json.Find(L"SinusGeneratorInfo")) {
        ErrInfo element = SinusGeneratorInfo.FromJson(*sine);
        if (!element) {
            element.AddError(L"Can not load SinusGeneratorInfo");
            return element;
        }
    }
    return err;
}

}  // namespace media
