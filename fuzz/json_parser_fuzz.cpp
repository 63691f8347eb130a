// libFuzzer target: any bytes through the text conversion, the text parser, the writer and the stream
// parser. A text that parses must write and read back to the same text, and the stream parser must give
// the same trees however the bytes are split.
#include "common/json/json_stream_parser.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::wstring> StreamTrees(const std::string& bytes, size_t cut)
{
    JSON::StreamParser parser(nullptr);
    std::vector<std::wstring> trees;
    for (const std::string piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
        ErrInfo err(__func__, __FILE__, __LINE__);
        parser.SetUtf8Stream(piece.data(), piece.size());
        while (const JSON::Value* v = parser.GetValue(err)) {
            trees.push_back(v->GetString());
        }
        err.Silent();
    }
    return trees;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    JSON::Value value;
    if (JSON::Value::Parse(input, value)) {
        const std::wstring text = value.GetString();
        JSON::Value back;
        if (!JSON::Value::Parse(text, back) || back.GetString() != text) {
            std::abort();
        }
        const JSON::Value copy(value);
        if (copy.GetString() != text) {
            std::abort();
        }
    }

    // The same bytes as wide characters, four at a time, reach the character classes above U+007F.
    std::wstring wide;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t ch = 0;
        for (size_t k = 0; k < 4; ++k) {
            ch = ch << 8 | data[i + k];
        }
        wide.push_back(static_cast<wchar_t>(ch));
    }
    JSON::Value fromWide;
    if (JSON::Value::Parse(wide, fromWide)) {
        (void)fromWide.GetString();
    }

    // Whatever the decoding gives (characters or the ASCII fallback) encodes and decodes back unchanged.
    const std::wstring decoded = text::UTF8_UTF16(input);
    if (text::UTF8_UTF16(text::UTF16_UTF8(decoded)) != decoded) {
        std::abort();
    }

    const std::string bytes(input);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (StreamTrees(bytes, cut) != StreamTrees(bytes, 0)) {
        std::abort();
    }
    return 0;
}
