// Parses and writes a stored-configuration-like document of about 100 KB with the project's JSON
// code and with nlohmann::json in the same run; "ratio" is the reference's time over ours (above 1:
// we are faster).
#include "common/json/json_value.h"
#include "common/text/text_convert.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string MakeDocument()
{
    std::string doc = "{\"AppConfig\":{\"Name\":\"Quillon media service\",\"Version\":3,\"Drivers\":[";
    char buffer[512];
    for (int i = 0; doc.size() < 100 * 1024; ++i) {
        if (i > 0) {
            doc += ",";
        }
        std::snprintf(buffer, sizeof buffer,
                      "{\"Id\":%d,\"Name\":\"Driver \\u00e9 %d\",\"Enabled\":%s,\"Gain\":%.3f,\"Latency\":%d,"
                      "\"Address\":\"239.1.%d.%d\",\"Port\":%d,\"Codec\":\"opus\",\"Channels\":[%d,%d],"
                      "\"Params\":{\"Bitrate\":%d,\"Frame\":20.0,\"Note\":\"line\\nnext \\\"quoted\\\"\"},"
                      "\"Peer\":null}",
                      i, i, (i % 3) ? "true" : "false", i * 0.125 - 3.5, 20 + i % 7, i / 256, i % 256,
                      5000 + i, i % 8, (i + 1) % 8, 64000 + 1000 * (i % 5));
        doc += buffer;
    }
    doc += "]}}";
    return doc;
}

const std::string& Document()
{
    static const std::string doc = MakeDocument();
    return doc;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void Report(benchmark::State& state, double ours, double reference)
{
    const double bytes = static_cast<double>(Document().size()) * static_cast<double>(state.iterations());
    state.counters["MB/s"] = bytes / ours / 1e6;
    state.counters["ref_MB/s"] = bytes / reference / 1e6;
    state.counters["ratio"] = reference / ours;
}

// With utf8 false ours parses the text already converted to wide characters: the tree work alone.
void JsonParse(benchmark::State& state, bool utf8)
{
    const std::string& doc = Document();
    const std::wstring wide = text::UTF8_UTF16(doc);
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        JSON::Value value;
        const bool ok = utf8 ? JSON::Value::Parse(std::string_view(doc), value)
                             : JSON::Value::Parse(std::wstring_view(wide), value);
        benchmark::DoNotOptimize(ok);
        value.Clear();
        const auto t1 = Clock::now();
        nlohmann::json ref = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(ref);
        ref = nullptr;
        const auto t2 = Clock::now();
        ours += Seconds(t1 - t0);
        reference += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t1 - t0));
        if (!ok) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    Report(state, ours, reference);
}

void BM_JsonParse(benchmark::State& state)
{
    JsonParse(state, true);
}

void BM_JsonParseWideText(benchmark::State& state)
{
    JsonParse(state, false);
}

// With utf8 false ours stops at the wide text.
void JsonWrite(benchmark::State& state, bool utf8)
{
    JSON::Value value;
    JSON::Value::Parse(std::string_view(Document()), value);
    const nlohmann::json ref = nlohmann::json::parse(Document());
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::wstring wide = value.GetString();
        const std::string text = utf8 ? text::UTF16_UTF8(wide) : std::string();
        benchmark::DoNotOptimize(wide.data());
        benchmark::DoNotOptimize(text.data());
        const auto t1 = Clock::now();
        const std::string refText = ref.dump();
        benchmark::DoNotOptimize(refText.data());
        const auto t2 = Clock::now();
        ours += Seconds(t1 - t0);
        reference += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t1 - t0));
    }
    Report(state, ours, reference);
}

void BM_JsonWrite(benchmark::State& state)
{
    JsonWrite(state, true);
}

void BM_JsonWriteWideText(benchmark::State& state)
{
    JsonWrite(state, false);
}

}  // namespace

BENCHMARK(BM_JsonParse)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParseWideText)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonWriteWideText)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Keep freed memory in the process for both sides: on these virtual machines every page that goes
// back to the system costs a fault when it returns, which would measure the kernel, not the parsers.
int main(int argc, char** argv)
{
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
