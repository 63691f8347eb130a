// libFuzzer target: the readers of stored and received item data. The first byte picks the reader, the rest
// is its input. Text readers must never throw; the JSON list reader may throw JSON::Exception only for a
// container or "RMT" member that is not an object.
#include "common/json/json_value.h"
#include "common/text_convert.h"
#include "fuzz_support.h"
#include "items/rmt_elem.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void RmtText(std::string_view input)
{
    media::RmtList list;
    media::RmtListFromString(std::string(input), list);
    // What was read writes a text that reads back as the same number of elements.
    std::string written;
    media::RmtListToString(list, written);
    media::RmtList again;
    media::RmtListFromString(written, again);
    Check(again.size() == list.size());
}

void Hex(std::string_view input)
{
    const std::wstring text = text::UTF8_UTF16(input);
    const std::string utf8 = text::UTF16_UTF8(text);
    const std::size_t skipped = utf8.rfind("0x", 0) == 0 ? 2 : 0;
    Check(media::RmtElem::HexToBytes(text).size() == (utf8.size() - skipped + 1) / 2);
}

void RmtJson(std::string_view input)
{
    JSON::Value v;
    if (!JSON::Value::Parse(input, v)) {
        return;
    }
    media::RmtList list;
    try {
        if (media::RmtListFromJson(v, list)) {
            JSON::Value out = JSON::Object();
            media::RmtListToJson(out, list);
            media::RmtList again;
            Check(media::RmtListFromJson(out, again) && again.size() == list.size());
        }
    } catch (const JSON::Exception&) {
        const bool notObject = v.Type() != JSON::ObjectType_t::Object;
        Check(notObject || v[L"RMT"].Type() != JSON::ObjectType_t::Object);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        RmtText(input);
        break;
    case 1:
        Hex(input);
        break;
    default:
        RmtJson(input);
        break;
    }
    return 0;
}
