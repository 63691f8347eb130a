// Number text against the standard library's <charconv>, run side by side on the same inputs.
#include "common/text/float_text.h"
#include "common/text/int_text.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Builds each input batch from a fixed seed before timing starts, then passes two lambdas that
// walk the same batch to RunSideBySide, which sums the time of each and publishes nanoseconds per
// value and their ratio as counters. The seeds are constant, so repeated runs convert the same
// inputs. The published figures divide by kBatch, so both batch makers must return exactly that
// many entries.
constexpr std::size_t kBatch = 4096;

// Doubles as the JSON writer meets them: arbitrary values, integers and short decimals.
std::vector<double> MakeDoubles()
{
    std::mt19937_64 random(7);
    std::vector<double> values;
    while (values.size() < kBatch) {
        double v = 0;
        // The kind follows from the current size, so a draw rejected below leaves the size as it
        // was and the same kind is drawn again; the three kinds keep a strict rotation.
        switch (values.size() % 3) {
        case 0:
            v = std::bit_cast<double>(random());
            break;
        case 1:
            v = static_cast<double>(static_cast<std::int32_t>(random()));
            break;
        default:
            // The remainder runs from 0 to 1999999, giving at most three decimals: 1234567 becomes
            // 1234.567.
            v = static_cast<double>(static_cast<std::int32_t>(random() % 2000000)) / 1000.0;
            break;
        }
        if (std::isfinite(v)) {
            values.push_back(v);
        }
    }
    return values;
}

// Decimal texts of every length, signed and unsigned alike.
std::vector<std::string> MakeIntegerTexts(bool withSign)
{
    std::mt19937_64 random(11);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kBatch; ++i) {
        // A shift of 0 to 31 spreads the lengths: 0 can leave ten digits, 31 leaves just 0 or 1.
        // In the signed case a minus needs shift 0 and the top bit set.
        const auto bits = static_cast<std::uint32_t>(random()) >> (random() % 32);
        texts.push_back(withSign ? std::to_string(static_cast<std::int32_t>(bits)) : std::to_string(bits));
    }
    return texts;
}

// Times both sides on the whole batch in every iteration so that noise hits them alike.
template <typename Ours, typename Reference>
void RunSideBySide(benchmark::State& state, Ours ours, Reference reference)
{
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        reference();
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    // After 100 iterations this is 1 / 409600, so a total of 4.096 ms comes out as 10 ns per
    // value.
    const double perValue = 1.0 / (static_cast<double>(state.iterations()) * kBatch);
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() * perValue;
    const double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() * perValue;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = referenceNs;
    state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0;
}

void FloatToText(benchmark::State& state)
{
    const auto values = MakeDoubles();
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // to_chars has room to spare.
    char buffer[32];
    RunSideBySide(
        state,
        [&] {
            for (double v : values) {
                benchmark::DoNotOptimize(cmn::float2ch(v, buffer));
                benchmark::ClobberMemory();
            }
        },
        [&] {
            for (double v : values) {
                auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
                benchmark::DoNotOptimize(result.ptr);
                benchmark::ClobberMemory();
            }
        });
}
BENCHMARK(FloatToText);

// Text to integer: the strict parser on NUL-terminated text, from_chars on the same characters.
template <typename T> void TextToInteger(benchmark::State& state, bool (*parse)(T&, const char*))
{
    const auto texts = MakeIntegerTexts(std::is_signed_v<T>);
    RunSideBySide(
        state,
        [&] {
            for (const auto& t : texts) {
                T value = 0;
                benchmark::DoNotOptimize(parse(value, t.c_str()));
                benchmark::DoNotOptimize(value);
            }
        },
        [&] {
            for (const auto& t : texts) {
                T value = 0;
                benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), value).ptr);
                benchmark::DoNotOptimize(value);
            }
        });
}
// The cast fixes the signature from which T is deduced as int, and that T in turn selects signed
// texts.
BENCHMARK_CAPTURE(TextToInteger, ch2int, static_cast<bool (*)(int&, const char*)>(cmn::ch2int));
BENCHMARK_CAPTURE(TextToInteger, ch2uint, static_cast<bool (*)(unsigned&, const char*)>(cmn::ch2uint));

}  // namespace

BENCHMARK_MAIN();
