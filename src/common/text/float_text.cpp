// src/common/text/float_text.cpp
#include "common/text/float_text.h"

#include <bit>
#include <cstring>

namespace cmn {
namespace impl {

// Generated exactly with big-integer arithmetic; tests re-check every entry.
const std::uint64_t kCachedPowers_F[kCachedPowersCount] = {
    0xFA8FD5A0081C0288, 0xBAAEE17FA23EBF76, 0x8B16FB203055AC76, 0xCF42894A5DCE35EA, 0x9A6BB0AA55653B2D,
    0xE61ACF033D1A45DF, 0xAB70FE17C79AC6CA, 0xFF77B1FCBEBCDC4F, 0xBE5691EF416BD60C, 0x8DD01FAD907FFC3C,
    0xD3515C2831559A83, 0x9D71AC8FADA6C9B5, 0xEA9C227723EE8BCB, 0xAECC49914078536D, 0x823C12795DB6CE57,
    0xC21094364DFB5637, 0x9096EA6F3848984F, 0xD77485CB25823AC7, 0xA086CFCD97BF97F4, 0xEF340A98172AACE5,
    0xB23867FB2A35B28E, 0x84C8D4DFD2C63F3B, 0xC5DD44271AD3CDBA, 0x936B9FCEBB25C996, 0xDBAC6C247D62A584,
    0xA3AB66580D5FDAF6, 0xF3E2F893DEC3F126, 0xB5B5ADA8AAFF80B8, 0x87625F056C7C4A8B, 0xC9BCFF6034C13053,
    0x964E858C91BA2655, 0xDFF9772470297EBD, 0xA6DFBD9FB8E5B88F, 0xF8A95FCF88747D94, 0xB94470938FA89BCF,
    0x8A08F0F8BF0F156B, 0xCDB02555653131B6, 0x993FE2C6D07B7FAC, 0xE45C10C42A2B3B06, 0xAA242499697392D3,
    0xFD87B5F28300CA0E, 0xBCE5086492111AEB, 0x8CBCCC096F5088CC, 0xD1B71758E219652C, 0x9C40000000000000,
    0xE8D4A51000000000, 0xAD78EBC5AC620000, 0x813F3978F8940984, 0xC097CE7BC90715B3, 0x8F7E32CE7BEA5C70,
    0xD5D238A4ABE98068, 0x9F4F2726179A2245, 0xED63A231D4C4FB27, 0xB0DE65388CC8ADA8, 0x83C7088E1AAB65DB,
    0xC45D1DF942711D9A, 0x924D692CA61BE758, 0xDA01EE641A708DEA, 0xA26DA3999AEF774A, 0xF209787BB47D6B85,
    0xB454E4A179DD1877, 0x865B86925B9BC5C2, 0xC83553C5C8965D3D, 0x952AB45CFA97A0B3, 0xDE469FBD99A05FE3,
    0xA59BC234DB398C25, 0xF6C69A72A3989F5C, 0xB7DCBF5354E9BECE, 0x88FCF317F22241E2, 0xCC20CE9BD35C78A5,
    0x98165AF37B2153DF, 0xE2A0B5DC971F303A, 0xA8D9D1535CE3B396, 0xFB9B7CD9A4A7443C, 0xBB764C4CA7A44410,
    0x8BAB8EEFB6409C1A, 0xD01FEF10A657842C, 0x9B10A4E5E9913129, 0xE7109BFBA19C0C9D, 0xAC2820D9623BF429,
    0x80444B5E7AA7CF85, 0xBF21E44003ACDD2D, 0x8E679C2F5E44FF8F, 0xD433179D9C8CB841, 0x9E19DB92B4E31BA9,
    0xEB96BF6EBADF77D9, 0xAF87023B9BF0EE6B,
};
// Must stay parallel to kCachedPowers_F. Entry 44 stands for 10^(-348 + 44 * 8) = 10^4:
// 0x9C40000000000000 × 2^-50 = 10000.
const std::int16_t kCachedPowers_E[kCachedPowersCount] = {
    -1220, -1193, -1166, -1140, -1113, -1087, -1060, -1034, -1007, -980, -954, -927, -901, -874, -847,
    -821,  -794,  -768,  -741,  -715,  -688,  -661,  -635,  -608,  -582, -555, -529, -502, -475, -449,
    -422,  -396,  -369,  -343,  -316,  -289,  -263,  -236,  -210,  -183, -157, -130, -103, -77,  -50,
    -24,   3,     30,    56,    83,    109,   136,   162,   189,   216,  242,  269,  295,  322,  348,
    375,   402,   428,   455,   481,   508,   534,   561,   588,   614,  641,  667,  694,  720,  747,
    774,   800,   827,   853,   880,   907,   933,   960,   986,   1013, 1039, 1066,
};

// DigitGen takes a digit's weight from here and scales distances with it; 10^9 is the largest
// power that fits 32 bits.
const std::uint32_t kPow10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

const char charDigitsPairs[200] = {
    '0', '0', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', '0', '8', '0', '9',
    '1', '0', '1', '1', '1', '2', '1', '3', '1', '4', '1', '5', '1', '6', '1', '7', '1', '8', '1', '9',
    '2', '0', '2', '1', '2', '2', '2', '3', '2', '4', '2', '5', '2', '6', '2', '7', '2', '8', '2', '9',
    '3', '0', '3', '1', '3', '2', '3', '3', '3', '4', '3', '5', '3', '6', '3', '7', '3', '8', '3', '9',
    '4', '0', '4', '1', '4', '2', '4', '3', '4', '4', '4', '5', '4', '6', '4', '7', '4', '8', '4', '9',
    '5', '0', '5', '1', '5', '2', '5', '3', '5', '4', '5', '5', '5', '6', '5', '7', '5', '8', '5', '9',
    '6', '0', '6', '1', '6', '2', '6', '3', '6', '4', '6', '5', '6', '6', '6', '7', '6', '8', '6', '9',
    '7', '0', '7', '1', '7', '2', '7', '3', '7', '4', '7', '5', '7', '6', '7', '7', '7', '8', '7', '9',
    '8', '0', '8', '1', '8', '2', '8', '3', '8', '4', '8', '5', '8', '6', '8', '7', '8', '8', '8', '9',
    '9', '0', '9', '1', '9', '2', '9', '3', '9', '4', '9', '5', '9', '6', '9', '7', '9', '8', '9', '9',
};

namespace {

constexpr int kSignificandBits = 52;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kSignificandBits;
constexpr std::uint64_t kSignificandMask = kHiddenBit - 1;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
// Includes the 52 significand bits, so the significand can be treated as an integer: 1.0 has the
// exponent field 1023 and becomes 2^52 × 2^(1023 - 1075).
constexpr int kExponentBias = 1023 + kSignificandBits;

// Shifts the top set bit up to bit 63 and lowers the exponent to match, so the value is unchanged.
// f must not be zero: the shift would then be 64, which is undefined. Grisu2 handles zero before
// it gets here.
DiyFp Normalize(DiyFp v)
{
    const int shift = std::countl_zero(v.f);
    return {v.f << shift, v.e - shift};
}

// Upper 64 bits of the 128-bit product, rounded.
DiyFp Multiply(DiyFp a, DiyFp b)
{
    __extension__ using Uint128 = unsigned __int128;
    const Uint128 product = static_cast<Uint128>(a.f) * b.f;
    std::uint64_t high = static_cast<std::uint64_t>(product >> 64);
    // Adds the highest bit of the dropped half, which rounds to nearest instead of cutting.
    high += static_cast<std::uint64_t>(product) >> 63;
    // Dropping 64 low bits divides by 2^64, and the exponent makes up for it.
    return {high, a.e + b.e + 64};
}

// The cached power that brings the scaled upper boundary's exponent into [-60, -32]; K receives
// the negated decimal exponent of that power.
DiyFp CachedPower(int e, int* K)
{
    // e lies within [-1137, 961] for every bit pattern, so dk is a small positive number.
    const double dk = (-61 - e) * 0.30102999566398114 + 347;
    // dk is positive, so the cast rounds down and the increment below turns that into rounding up.
    // For 1.0 the boundary exponent is -63, dk is about 347.6 and k becomes 348.
    int k = static_cast<int>(dk);
    if (dk - k > 0.0) {
        ++k;
    }
    // The table advances eight decades per entry. k = 348 gives index 44, the power 10^4 and K =
    // -4; the scaled exponent is then -63 - 50 + 64 = -49, inside the wanted range.
    const int index = k / 8 + 1;
    *K = -(-348 + index * 8);
    return {kCachedPowers_F[index], kCachedPowers_E[index]};
}

// Gives 1 for zero. The result is the starting kappa of DigitGen, so TakeDigit's first divisor
// matches the leading digit.
int DecimalDigitCount(std::uint32_t n)
{
    if (n < 100000) {
        return n < 10 ? 1 : n < 100 ? 2 : n < 1000 ? 3 : n < 10000 ? 4 : 5;
    }
    return n < 1000000 ? 6 : n < 10000000 ? 7 : n < 100000000 ? 8 : n < 1000000000 ? 9 : 10;
}

// Splits off the digit at position kappa - 1; constant divisors let the compiler avoid division.
std::uint32_t TakeDigit(std::uint32_t& n, int kappa)
{
    // n must be below 10^kappa, or d would exceed 9. n keeps the remainder: 4072 with kappa 4
    // yields 4 and leaves 72.
    std::uint32_t d = 0;
    // clang-format off
    switch (kappa) {
    case 10: d = n / 1000000000; n %= 1000000000; break;
    case 9: d = n / 100000000; n %= 100000000; break;
    case 8: d = n / 10000000; n %= 10000000; break;
    case 7: d = n / 1000000; n %= 1000000; break;
    case 6: d = n / 100000; n %= 100000; break;
    case 5: d = n / 10000; n %= 10000; break;
    case 4: d = n / 1000; n %= 1000; break;
    case 3: d = n / 100; n %= 100; break;
    case 2: d = n / 10; n %= 10; break;
    default: d = n; n = 0; break;
    }
    // clang-format on
    return d;
}

// Moves the last digit down towards the scaled value w while the candidate stays inside the interval
// and gets no farther from w.
void WeedLastDigit(char* digits, int length, std::uint64_t delta, std::uint64_t rest, std::uint64_t tenKappa,
                   std::uint64_t distanceToW)
{
    // rest is how far the candidate lies below the upper boundary, and distanceToW is how far w
    // does. A step must start above w, stay within delta, and end either still above w or no
    // farther below it than it was above. With delta 100, distanceToW 50, tenKappa 30 and rest 10,
    // one step goes to 40; the next would reach 70, 20 past w instead of 10 short, so the loop
    // stops.
    while (rest < distanceToW && delta - rest >= tenKappa &&
           (rest + tenKappa < distanceToW || distanceToW - rest >= rest + tenKappa - distanceToW)) {
        --digits[length - 1];
        rest += tenKappa;
    }
}

// Produces digits of the upper boundary from the highest down and stops once the remainder fits
// within delta, since the digits so far, filled up with zeros, then lie inside the interval. That
// keeps the text short. K arrives holding the negated power of CachedPower, and the decimal
// positions left unwritten are added to it.
void DigitGen(DiyFp w, DiyFp mPlus, std::uint64_t delta, char* digits, int* length, int* K)
{
    // The exponent range set by CachedPower puts shift between 32 and 60, so the integral part
    // fits 32 bits and the fraction can be multiplied by ten within 64.
    const int shift = -mPlus.e;
    const std::uint64_t one = std::uint64_t{1} << shift;
    // The subtraction is valid because both numbers have the same exponent.
    const std::uint64_t distanceToW = mPlus.f - w.f;
    auto integral = static_cast<std::uint32_t>(mPlus.f >> shift);
    std::uint64_t fraction = mPlus.f & (one - 1);
    int kappa = DecimalDigitCount(integral);
    *length = 0;

    while (kappa > 0) {
        const std::uint32_t d = TakeDigit(integral, kappa);
        if (d != 0 || *length != 0) {
            digits[(*length)++] = static_cast<char>('0' + d);
        }
        --kappa;
        // What is left of the boundary after the digits taken so far, in the same fixed-point
        // units as delta.
        const std::uint64_t rest = (static_cast<std::uint64_t>(integral) << shift) + fraction;
        if (rest <= delta) {
            *K += kappa;
            // kappa has already been lowered, so 10^kappa is the weight of the digit just written.
            WeedLastDigit(digits, *length, delta, rest, static_cast<std::uint64_t>(kPow10[kappa]) << shift,
                          distanceToW);
            return;
        }
    }

    // Fraction digits; neither fraction nor delta can overflow, both stay below `one` × 10.
    for (;;) {
        // Scaling the remainder and the interval width together keeps their comparison valid while
        // the next digit moves above the binary point.
        fraction *= 10;
        delta *= 10;
        const auto d = static_cast<char>(fraction >> shift);
        if (d != 0 || *length != 0) {
            digits[(*length)++] = static_cast<char>('0' + d);
        }
        fraction &= one - 1;
        --kappa;
        if (fraction < delta) {
            *K += kappa;
            // Past eight fraction positions the distance would need more than 10^9: leave the digits.
            const int positions = -kappa;
            // distanceToW was not scaled in the loop, so it catches up here by one factor of ten
            // per fraction position. Zero makes WeedLastDigit's first test fail at once.
            const std::uint64_t scaledDistance = positions <= 8 ? distanceToW * kPow10[positions] : 0;
            // In the scaled units the last digit written weighs exactly one.
            WeedLastDigit(digits, *length, delta, fraction, one, scaledDistance);
            return;
        }
    }
}

}  // namespace

// Takes the interval of numbers that round to value, scales it by a cached power of ten so that
// its integral part fits 32 bits, and lets DigitGen pick a short decimal inside it. The digits
// read back exactly, but the method does not guarantee the shortest possible text. For 1.0 the
// scaled value is 10000 with K = -4; DigitGen stops after "1" with four positions left, so K ends
// at 0.
void Grisu2(double value, char* digits, int* length, int* K)
{
    // The sign is dropped here; WriteFloat has already written it.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value) & ~kSignBit;
    if (bits == 0) {
        digits[0] = '0';
        *length = 1;
        *K = 0;
        return;
    }
    // Infinities and NaN take the all-ones exponent field as an ordinary one.
    const auto biased = static_cast<int>(bits >> kSignificandBits);
    const std::uint64_t significand = bits & kSignificandMask;
    // A zero exponent field marks a subnormal: it has no hidden bit and uses the exponent of field
    // value 1. The smallest double is therefore 1 × 2^-1074.
    DiyFp v = biased != 0 ? DiyFp{significand | kHiddenBit, biased - kExponentBias}
                          : DiyFp{significand, 1 - kExponentBias};

    // The midpoint to the next larger double: (2f + 1) × 2^(e - 1).
    const DiyFp mPlus = Normalize({(v.f << 1) + 1, v.e - 1});
    // The gap below is half as wide when v is the smallest significand of a binade above the first.
    DiyFp mMinus =
        significand == 0 && biased > 1 ? DiyFp{(v.f << 2) - 1, v.e - 2} : DiyFp{(v.f << 1) - 1, v.e - 1};
    // Brings the lower boundary to the upper one's exponent. Normalize(v) ends at that exponent
    // too, so after scaling by the same power all three can be subtracted directly.
    mMinus.f <<= mMinus.e - mPlus.e;
    mMinus.e = mPlus.e;

    const DiyFp power = CachedPower(mPlus.e, K);
    const DiyFp w = Multiply(Normalize(v), power);
    DiyFp upper = Multiply(mPlus, power);
    DiyFp lower = Multiply(mMinus, power);
    // Shrink the interval by the multiplication's possible error so every candidate reads back.
    ++lower.f;
    --upper.f;
    DigitGen(w, upper, upper.f - lower.f, digits, length, K);

    // Equality cases at the phase boundary may leave a zero last digit; keep the digits minimal.
    while (*length > 1 && digits[*length - 1] == '0') {
        --*length;
        ++*K;
    }
}

}  // namespace impl

namespace {

// Writes no NUL and returns the position after the last digit. Exponents are not padded, so -7
// gives "e-7".
char* WriteExponent(char* p, int exponent)
{
    *p++ = 'e';
    if (exponent < 0) {
        *p++ = '-';
        exponent = -exponent;
    }
    if (exponent >= 100) {
        *p++ = static_cast<char>('0' + exponent / 100);
        exponent %= 100;
        // The pair table supplies the inner zero: 308 is written as "3" and then "08".
        std::memcpy(p, impl::charDigitsPairs + 2 * exponent, 2);
        return p + 2;
    }
    if (exponent >= 10) {
        std::memcpy(p, impl::charDigitsPairs + 2 * exponent, 2);
        return p + 2;
    }
    *p++ = static_cast<char>('0' + exponent);
    return p;
}

// Writes the narrow text and returns the position of its NUL.
char* WriteFloat(double value, char* p)
{
    // The sign comes from the bit, not from a comparison, so negative zero and negative NaN show
    // theirs.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if ((bits >> 63) != 0) {
        *p++ = '-';
    }
    if (value != value) {
        std::memcpy(p, "nan", 4);
        return p + 3;
    }
    // The shift pushes the sign out, so both zeros match.
    if ((bits << 1) == 0) {
        std::memcpy(p, "0.0", 4);
        return p + 3;
    }

    char digits[20];
    int n = 0;
    int K = 0;
    impl::Grisu2(value, digits, &n, &K);
    // The number of digits before the decimal point; zero or less means that zeros follow the
    // point first. 2.5 has the digits "25", K = -1 and point 1.
    const int point = n + K;

    // Integers. 1e15 has point 16 and is written out in full, 1e16 has point 17 and goes to the
    // exponential form. With K = 0 no zeros are filled in, so even 17 digits are written as they
    // are.
    if (K == 0 || (K > 0 && point <= 16)) {
        std::memcpy(p, digits, n);
        p += n;
        std::memset(p, '0', K);
        p += K;
        std::memcpy(p, ".0", 3);
        return p + 2;
    }
    // The point falls inside the digits, so they are written in two parts around it.
    if (K < 0 && point > 0) {
        std::memcpy(p, digits, point);
        p += point;
        *p++ = '.';
        std::memcpy(p, digits + point, n - point);
        p += n - point;
        *p = '\0';
        return p;
    }
    // 0.000001 has K = -6 and point -5, giving five zeros after "0."; 1e-7 has point -6 and falls
    // through.
    if (point <= 0 && point >= -5) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', -point);
        p += -point;
        std::memcpy(p, digits, n);
        p += n;
        *p = '\0';
        return p;
    }
    // Exponential form: very small values, and large ones past sixteen integer digits.
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, n - 1);
        p += n - 1;
    }
    // One digit stands before the point, so the exponent is one less than point.
    p = WriteExponent(p, point - 1);
    *p = '\0';
    return p;
}

}  // namespace

char* float2ch(double value, char* buffer)
{
    WriteFloat(value, buffer);
    return buffer;
}

wchar_t* float2ch(double value, wchar_t* buffer)
{
    // The longest text is a sign, "0.", five zeros and 17 digits: 25 characters and the NUL.
    char narrow[32];
    const char* end = WriteFloat(value, narrow);
    // Includes end itself, which copies the NUL. The text is plain ASCII, so a cast widens each
    // character.
    for (const char* p = narrow; p <= end; ++p) {
        buffer[p - narrow] = static_cast<wchar_t>(*p);
    }
    return buffer;
}

std::string float2str(double value)
{
    char narrow[32];
    const char* end = WriteFloat(value, narrow);
    return std::string(narrow, static_cast<std::size_t>(end - narrow));
}

std::wstring float2wstr(double value)
{
    char narrow[32];
    const char* end = WriteFloat(value, narrow);
    // Gives both iterators the type const char*, as the range constructor requires; it widens each
    // character.
    const char* begin = narrow;
    return std::wstring(begin, end);
}

}  // namespace cmn
