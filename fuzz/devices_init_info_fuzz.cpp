// libFuzzer target: any JSON text as the audio system's configuration. The reader must answer with an
// error or OK and never let an exception out; a value that is not an object is always refused.
#include "common/json/json_value.h"
#include "devices/iaudio_system.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    JSON::Value value;
    if (!JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) {
        return 0;
    }
    media::IAudioSystem::InitInfo info;
    const ErrInfo err = info.FromJson(value);
    err.Silent();
    if (value.Type() != JSON::ObjectType_t::Object) {
        Check(!err.IsOk());
    }
    if (err.IsOk()) {
        // An accepted configuration reads the same way a second time.
        media::IAudioSystem::InitInfo again;
        const ErrInfo second = again.FromJson(value);
        second.Silent();
        Check(second.IsOk());
        Check(again.SinusGeneratorInfo.Frequency == info.SinusGeneratorInfo.Frequency);
        Check(again.Routers.size() == info.Routers.size());
    }
    return 0;
}
