// tests/dsp/sample_test_util.cpp
#include "dsp/sample_test_util.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

namespace dsptest {

// Writes integers low byte first. The value is the raw code, so silence in unsigned 8-bit is 128
// and not 0.
Bytes Encode(Format f, double v)
{
    Bytes b(SizeOf(f));
    if (f.isFloat && f.bits == 32) {
        const float x = static_cast<float>(v);
        std::memcpy(b.data(), &x, 4);
    } else if (f.isFloat) {
        std::memcpy(b.data(), &v, 8);
    } else {
        // The step through a signed 64-bit integer keeps negative values defined: -1 becomes
        // 0xFFFFFFFF, and a 24-bit sample takes its low three bytes FF FF FF.
        const auto x = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(x >> (8 * i));
        }
    }
    return b;
}

double Decode(Format f, const std::uint8_t* p)
{
    if (f.isFloat && f.bits == 32) {
        float x;
        std::memcpy(&x, p, 4);
        return x;
    }
    if (f.isFloat) {
        double x;
        std::memcpy(&x, p, 8);
        return x;
    }
    if (f.bits == 8) {
        return p[0];
    }
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < SizeOf(f); ++i) {
        x |= std::uint32_t{p[i]} << (8 * i);
    }
    const unsigned shift = 32 - f.bits;
    // Moving the sample to the top of the word and back extends its sign: 0xFFFFFF becomes
    // 0xFFFFFF00, then -1.
    return static_cast<int>(x << shift) >> shift;
}

std::vector<short> Iota(std::size_t n, short first)
{
    std::vector<short> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Integer formats keep the random bytes as they are, since every pattern is a valid sample. The
// generator is advanced by reference, so the result depends on the draws made before.
Bytes RandomSamples(Format f, std::size_t count, std::mt19937& rng)
{
    Bytes b(count * SizeOf(f));
    std::uniform_int_distribution<int> byte(0, 255);
    // four bytes from every draw: long buffers stay cheap
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t word = rng();
        for (std::size_t k = 0; k < 4 && i + k < b.size(); ++k) {
            b[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
        }
    }
    if (f.isFloat) {
        std::uniform_real_distribution<double> val(-1.5, 1.5);
        const double specials[] = {NAN, INFINITY, -INFINITY, 1.0, -1.0, 0.0, -0.0, 1e30, -1e30};
        for (std::size_t i = 0; i < count; ++i) {
            // Of 256 picks, 0 to 15 choose a special value, 16 to 23 keep the random bits, and the
            // rest give a value from -1.5 to 1.5, which also covers input beyond full scale.
            const int pick = byte(rng);
            double v = pick < 16 ? specials[pick % 9] : val(rng);
            if (pick >= 16 && pick < 24) {
                // keep the random bit pattern: payload NaNs, huge and tiny values
                continue;
            }
            const Bytes e = Encode(f, v);
            std::memcpy(b.data() + i * SizeOf(f), e.data(), e.size());
        }
    }
    return b;
}

namespace {

// Hides the sample types behind byte pointers so that all pairs fit one function table. The copies
// through memcpy allow unaligned addresses.
template <class D, class S, dsp::NanRule Nan> void ConvertOne(std::uint8_t* dst, const std::uint8_t* src)
{
    S x;
    std::memcpy(&x, src, sizeof x);
    const D y = dsp::ConvertSample<D, S, Nan>(x);
    std::memcpy(dst, &y, sizeof y);
}

std::size_t Index(Format f)
{
    for (std::size_t i = 0; i < std::size(kAllFormats); ++i) {
        if (kAllFormats[i].bits == f.bits && kAllFormats[i].isFloat == f.isFloat) {
            return i;
        }
    }
    // The size of the list stands for "not found", and ScalarRule tests for it.
    return std::size(kAllFormats);
}

}  // namespace

// Returns the one-sample converter for a pair of formats, or null when either is not in
// kAllFormats. The table is built once, on the first call.
ConvertOneFn ScalarRule(Format d, Format s, dsp::NanRule rule)
{
    static const auto table = [] {
        // [rule][destination][source], in the order of kAllFormats
        std::array<std::array<std::array<ConvertOneFn, 6>, 6>, 2> t{};
        std::size_t i = 0;
        ForEachTypePair([&](auto dt, auto st) {
            using D = typename decltype(dt)::type;
            using S = typename decltype(st)::type;
            // Pairs must arrive with the source changing fastest: pair 8 is destination 1, source
            // 2.
            t[0][i / 6][i % 6] = ConvertOne<D, S, dsp::NanRule::Contiguous>;
            t[1][i / 6][i % 6] = ConvertOne<D, S, dsp::NanRule::Strided>;
            ++i;
        });
        return t;
    }();
    const std::size_t di = Index(d), si = Index(s);
    if (di >= 6 || si >= 6) {
        return nullptr;
    }
    return table[rule == dsp::NanRule::Strided ? 1 : 0][di][si];
}

void PutSilence(Format f, std::uint8_t* p)
{
    // Unsigned 8-bit rests at its midpoint 128, while for the other formats all-zero bytes mean 0.
    std::memset(p, f.bits == 8 && !f.isFloat ? 128 : 0, SizeOf(f));
}

}  // namespace dsptest
