/*
 * Converts pairs of 8-bit RGB pixels to packed YUV 4:2:2 groups and back in integer arithmetic,
 * and maps such groups from one colour space to another. A converter's constructor derives real
 * matrices from the luma weights, then scales them into two sets of integer coefficients that the
 * conversions read. The order and layout structs supply byte positions to PairToYuv and
 * GroupToRgb, where both the row loops and the single-group calls end, so a change there reaches
 * both paths. BiColorSpaceConverter combines one converter's inverse matrix with another's direct
 * matrix and has a loop of its own.
 */
#include "media/buffers/color_space_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace image {

namespace {

// Coefficients are held within ±2^21 so that a sum of three products with 8-bit samples, plus rounding,
// always fits 32 bits, whatever weights a converter was built with. Real colour spaces stay far below.
constexpr double kCoefficientLimit = 2097152.0;

// Drops the fraction toward zero, so 16828.87 becomes 16828. The range tests come before the cast
// because converting a NaN or an out-of-range double to an integer is undefined behaviour.
int32_t TruncateCoefficient(double value)
{
    // Must be tested by itself, since comparisons with NaN are false and it would slip past both
    // limits. A kb of 1 with a kr of 0 leads here through zero times infinity.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= kCoefficientLimit) {
        return static_cast<int32_t>(kCoefficientLimit);
    }
    if (value <= -kCoefficientLimit) {
        return -static_cast<int32_t>(kCoefficientLimit);
    }
    return static_cast<int32_t>(value);
}

uint8_t ToByte(int32_t value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

struct RgbOrder
{
    static constexpr int r = 0, g = 1, b = 2;
};
struct BgrOrder
{
    static constexpr int r = 2, g = 1, b = 0;
};

// Byte offsets within one group that codes two pixels: a luma sample for each and one shared U and
// V. The a0 and a1 entries carry no data here, but GroupToRgb names them for any layout and would
// not compile without them.
struct YuyvLayout
{
    static constexpr int size = 4, y0 = 0, u = 1, y1 = 2, v = 3;
    static constexpr bool alpha = false;
    static constexpr int a0 = 0, a1 = 0;
};
struct UyvyLayout
{
    static constexpr int size = 4, u = 0, y0 = 1, v = 2, y1 = 3;
    static constexpr bool alpha = false;
    static constexpr int a0 = 0, a1 = 0;
};
struct YuayvaLayout
{
    static constexpr int size = 6, y0 = 0, u = 1, a0 = 2, y1 = 3, v = 4, a1 = 5;
    static constexpr bool alpha = true;
};

// One pixel pair to one group. D is the direct coefficients.
template <class Order, class Layout, int Bpp>
inline void PairToYuv(const int32_t* D, int32_t lumaOffset, uint8_t* dst, const uint8_t* src)
{
    const int32_t r0 = src[Order::r], g0 = src[Order::g], b0 = src[Order::b];
    const int32_t r1 = src[Bpp + Order::r], g1 = src[Bpp + Order::g], b1 = src[Bpp + Order::b];
    // Adding 32768, half of 65536, rounds to nearest. With weights 0.299 and 0.114 in limited
    // range, white sums to 56282 × 255 = 14351910; rounded this gives 219 and luma 235, while a
    // bare shift would give 234.
    const int32_t y0 = ((D[0] * r0 + D[1] * g0 + D[2] * b0 + 32768) >> 16) + lumaOffset;
    const int32_t y1 = ((D[0] * r1 + D[1] * g1 + D[2] * b1 + 32768) >> 16) + lumaOffset;
    // Chroma comes from the mean of the two pixels, with halves rounded up: 10 and 11 give 11.
    const int32_t ra = (r0 + r1 + 1) >> 1;
    const int32_t ga = (g0 + g1 + 1) >> 1;
    const int32_t ba = (b0 + b1 + 1) >> 1;
    // Chroma is signed, so 128 moves its zero to mid-scale. For pure blue in full range, 32768 ×
    // 255 + 32768 is 8388608, which shifts down to 128 and ends at 256.
    const int32_t u = ((D[3] * ra + D[4] * ga + D[5] * ba + 32768) >> 16) + 128;
    const int32_t v = ((D[6] * ra + D[7] * ga + D[8] * ba + 32768) >> 16) + 128;
    // Clamped: full range computes 256 for the chroma of pure blue or red.
    dst[Layout::y0] = ToByte(y0);
    dst[Layout::y1] = ToByte(y1);
    dst[Layout::u] = ToByte(u);
    dst[Layout::v] = ToByte(v);
    // 3-byte pixels have no alpha to read. The source alphas of 4-byte pixels are read after the
    // writes above, so dst must not overlap src.
    if constexpr (Layout::alpha) {
        dst[Layout::a0] = Bpp == 4 ? src[3] : 255;
        dst[Layout::a1] = Bpp == 4 ? src[Bpp + 3] : 255;
    }
}

// Rounds any fraction up, which offsets the truncation of the coefficients. With luma range 219
// the luma coefficient is 76309, so luma 235 gives 219 × 76309 = 16711671, just short of 255 ×
// 65536; adding 65535 before the shift yields 255 instead of 254.
inline uint8_t ToComponent(int32_t t)
{
    if (t < 0) {
        return 0;
    }
    // 16777215 is 256 × 65536 - 1, the largest sum that still shifts down to 255. Beyond it the
    // cast to a byte would wrap.
    if (t + 65535 > 16777215) {
        return 255;
    }
    return static_cast<uint8_t>((t + 65535) >> 16);
}

inline void YuvToPixel(const int32_t* I, int32_t y, int32_t u, int32_t v, uint8_t* r, uint8_t* g, uint8_t* b)
{
    *r = ToComponent(I[0] * y + I[1] * u + I[2] * v);
    *g = ToComponent(I[3] * y + I[4] * u + I[5] * v);
    *b = ToComponent(I[6] * y + I[7] * u + I[8] * v);
}

// One group to one pixel pair. I is the inverse coefficients.
template <class Layout, class Order, int Bpp>
inline void GroupToRgb(const int32_t* I, int32_t lumaOffset, uint8_t* dst, const uint8_t* src)
{
    // Removing the offset can leave a negative value: luma 10 with offset 16 gives -6. The
    // products carry the sign and ToComponent clamps the result.
    const int32_t y0 = src[Layout::y0] - lumaOffset;
    const int32_t y1 = src[Layout::y1] - lumaOffset;
    const int32_t u = src[Layout::u] - 128;
    const int32_t v = src[Layout::v] - 128;
    YuvToPixel(I, y0, u, v, dst + Order::r, dst + Order::g, dst + Order::b);
    YuvToPixel(I, y1, u, v, dst + Bpp + Order::r, dst + Bpp + Order::g, dst + Bpp + Order::b);
    // With 3-byte pixels dst[3] is the second pixel's first byte, so alpha may be stored only for
    // 4-byte pixels.
    if constexpr (Bpp == 4) {
        dst[3] = Layout::alpha ? src[Layout::a0] : 255;
        dst[7] = Layout::alpha ? src[Layout::a1] : 255;
    }
}

// Shifting the bytes out, lowest first, gives the same order on little-endian and big-endian
// machines; copying the integers' memory would not.
void StorePixels(uint8_t* bytes, unsigned p0, unsigned p1)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(p0 >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(p1 >> (8 * i));
    }
}

uint64_t LoadLittleEndian(const uint8_t* bytes, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// For 4-byte layouts only: the local group holds no more, and YuayvaLayout would write past its
// end.
template <class Order, class Layout>
unsigned PairToGroup(const int32_t* D, int32_t off, unsigned p0, unsigned p1)
{
    uint8_t px[8];
    uint8_t group[4];
    StorePixels(px, p0, p1);
    PairToYuv<Order, Layout, 4>(D, off, group, px);
    return static_cast<unsigned>(LoadLittleEndian(group, 4));
}

// Works with 4-byte pixels, so each half of the result has an alpha in its top byte: the group's
// own if the layout has one, otherwise 255.
template <class Layout, class Order> uint64_t GroupToPair(const int32_t* I, int32_t off, const uint8_t* group)
{
    uint8_t px[8];
    GroupToRgb<Layout, Order, 4>(I, off, px, group);
    return LoadLittleEndian(px, 8);
}

uint64_t GroupToPair4(const int32_t* I, int32_t off, unsigned group, bool uyvy, bool bgr)
{
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(group >> (8 * i));
    }
    if (uyvy) {
        return bgr ? GroupToPair<UyvyLayout, BgrOrder>(I, off, bytes)
                   : GroupToPair<UyvyLayout, RgbOrder>(I, off, bytes);
    }
    return bgr ? GroupToPair<YuyvLayout, BgrOrder>(I, off, bytes)
               : GroupToPair<YuyvLayout, RgbOrder>(I, off, bytes);
}

}  // namespace

// The matrices must be computed first, because both scaling steps read them. Limited range puts
// luma in 16 to 235 and chroma in 16 to 240.
ColorSpaceConverter::ColorSpaceConverter(double kr, double kb, bool fullRange)
    : _kr(kr), _kb(kb), _lumaOffset(fullRange ? 0 : 16), _lumaRange(fullRange ? 255 : 219),
      _chromaRange(fullRange ? 255 : 224)
{
    CalculateColorSpaceMatrices();
    CalculateScaledCoefficientsDir();
    CalculateScaledCoefficientsInv();
}

void ColorSpaceConverter::CalculateColorSpaceMatrices()
{
    // The order of these operations fixes the last bits of the matrices, and they decide some truncated
    // coefficients.
    const double kg = (1.0 - _kr) - _kb;
    // Blue minus luma peaks at 1 - kb, so dividing by twice that brings pure blue to 0.5, the
    // constant in the U row. The V row does the same for red with 1 - kr.
    const double g = 1.0 / (2.0 * (1.0 - _kb));
    const double h = 1.0 / (2.0 * (1.0 - _kr));
    _direct.m = {_kr, kg, _kb, -_kr * g, -kg * g, 0.5, 0.5, -kg * h, -_kb * h};
    // Needs _direct complete. Should its determinant be 0, Invert changes nothing and _inverse
    // keeps its earlier values, which are zeros during construction.
    _inverse.Invert(_direct);
}

void ColorSpaceConverter::CalculateScaledCoefficientsDir()
{
    for (unsigned r = 0; r < 3; ++r) {
        const double range = r == 0 ? _lumaRange : _chromaRange;
        // 65536 supplies the 16 fraction bits and range / 255 fits 8-bit RGB into the output
        // range. For limited luma the scale is about 56283.86, so a weight of 0.299 becomes 16828.
        const double scale = range * 65536.0 / 255.0;
        for (unsigned c = 0; c < 3; ++c) {
            _directCoef[3 * r + c] = TruncateCoefficient(_direct(r, c) * scale);
        }
    }
}

void ColorSpaceConverter::CalculateScaledCoefficientsInv()
{
    // The range goes with the column here, not the row, since the columns of the inverse take Y, U
    // and V as input.
    for (unsigned c = 0; c < 3; ++c) {
        const double range = c == 0 ? _lumaRange : _chromaRange;
        // 16711680 is 255 × 65536, so this undoes the direct scaling. For a chroma range of 224
        // the scale is about 74605.71, and a matrix entry of 1.402 becomes 104597.
        const double scale = 16711680.0 / range;
        for (unsigned r = 0; r < 3; ++r) {
            _inverseCoef[3 * r + c] = TruncateCoefficient(_inverse(r, c) * scale);
        }
    }
}

// Checks its arguments before the first write, so a refused row leaves dst as it was; a count of 0
// succeeds and touches nothing. Separate loops make the pixel size a compile-time constant for
// PairToYuv.
template <class Src, class Dst>
bool ColorSpaceConverter::ToYuvRow(void* dst, const void* src, unsigned count, int bpp) const
{
    if (count % 2 != 0 || (bpp != 3 && bpp != 4)) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    const int32_t* D = _directCoef.data();
    const unsigned pairs = count / 2;
    if (bpp == 3) {
        for (unsigned i = 0; i < pairs; ++i) {
            PairToYuv<Src, Dst, 3>(D, _lumaOffset, out + std::size_t{i} * Dst::size, in + std::size_t{i} * 6);
        }
    } else {
        for (unsigned i = 0; i < pairs; ++i) {
            PairToYuv<Src, Dst, 4>(D, _lumaOffset, out + std::size_t{i} * Dst::size, in + std::size_t{i} * 8);
        }
    }
    return true;
}

// Output advances by two pixels, 6 or 8 bytes, while the source advances by a group of 4 or 6, so
// the room needed at dst follows from the pixel size and not from the source length.
template <class Src, class Dst>
bool ColorSpaceConverter::ToRgbRow(void* dst, const void* src, unsigned count, int bpp) const
{
    if (count % 2 != 0 || (bpp != 3 && bpp != 4)) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    const int32_t* I = _inverseCoef.data();
    const unsigned pairs = count / 2;
    if (bpp == 3) {
        for (unsigned i = 0; i < pairs; ++i) {
            GroupToRgb<Src, Dst, 3>(I, _lumaOffset, out + std::size_t{i} * 6,
                                    in + std::size_t{i} * Src::size);
        }
    } else {
        for (unsigned i = 0; i < pairs; ++i) {
            GroupToRgb<Src, Dst, 4>(I, _lumaOffset, out + std::size_t{i} * 8,
                                    in + std::size_t{i} * Src::size);
        }
    }
    return true;
}

bool ColorSpaceConverter::RGB2YUYV(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<RgbOrder, YuyvLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::BGR2YUYV(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<BgrOrder, YuyvLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::RGB2UYVY(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<RgbOrder, UyvyLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::BGR2UYVY(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<BgrOrder, UyvyLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::RGB2YUAYVA(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<RgbOrder, YuayvaLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::BGR2YUAYVA(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToYuvRow<BgrOrder, YuayvaLayout>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::YUYV2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToRgbRow<YuyvLayout, RgbOrder>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::UYVY2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToRgbRow<UyvyLayout, RgbOrder>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::YUAYVA2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToRgbRow<YuayvaLayout, RgbOrder>(dst, src, pixelCount, bytesPerPixel);
}

bool ColorSpaceConverter::YUAYVA2BGR(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const
{
    return ToRgbRow<YuayvaLayout, BgrOrder>(dst, src, pixelCount, bytesPerPixel);
}

unsigned ColorSpaceConverter::RGB2YUYV(unsigned pixel0, unsigned pixel1) const
{
    return PairToGroup<RgbOrder, YuyvLayout>(_directCoef.data(), _lumaOffset, pixel0, pixel1);
}

unsigned ColorSpaceConverter::BGR2YUYV(unsigned pixel0, unsigned pixel1) const
{
    return PairToGroup<BgrOrder, YuyvLayout>(_directCoef.data(), _lumaOffset, pixel0, pixel1);
}

unsigned ColorSpaceConverter::RGB2UYVY(unsigned pixel0, unsigned pixel1) const
{
    return PairToGroup<RgbOrder, UyvyLayout>(_directCoef.data(), _lumaOffset, pixel0, pixel1);
}

unsigned ColorSpaceConverter::BGR2UYVY(unsigned pixel0, unsigned pixel1) const
{
    return PairToGroup<BgrOrder, UyvyLayout>(_directCoef.data(), _lumaOffset, pixel0, pixel1);
}

// The last two arguments are uyvy and bgr, in that order; swapped by mistake they would still
// compile and mix up the bytes.
uint64_t ColorSpaceConverter::YUYV2RGB(unsigned group) const
{
    return GroupToPair4(_inverseCoef.data(), _lumaOffset, group, false, false);
}

uint64_t ColorSpaceConverter::YUYV2BGR(unsigned group) const
{
    return GroupToPair4(_inverseCoef.data(), _lumaOffset, group, false, true);
}

uint64_t ColorSpaceConverter::UYVY2RGB(unsigned group) const
{
    return GroupToPair4(_inverseCoef.data(), _lumaOffset, group, true, false);
}

uint64_t ColorSpaceConverter::UYVY2BGR(unsigned group) const
{
    return GroupToPair4(_inverseCoef.data(), _lumaOffset, group, true, true);
}

// Writes straight to dst, which needs room for 6 bytes, because PairToGroup's local buffer holds
// only 4.
void ColorSpaceConverter::RGB2YUAYVA(unsigned pixel0, unsigned pixel1, void* dst) const
{
    uint8_t px[8];
    StorePixels(px, pixel0, pixel1);
    PairToYuv<RgbOrder, YuayvaLayout, 4>(_directCoef.data(), _lumaOffset, static_cast<uint8_t*>(dst), px);
}

void ColorSpaceConverter::BGR2YUAYVA(unsigned pixel0, unsigned pixel1, void* dst) const
{
    uint8_t px[8];
    StorePixels(px, pixel0, pixel1);
    PairToYuv<BgrOrder, YuayvaLayout, 4>(_directCoef.data(), _lumaOffset, static_cast<uint8_t*>(dst), px);
}

uint64_t ColorSpaceConverter::YUAYVA2RGB(const void* group) const
{
    return GroupToPair<YuayvaLayout, RgbOrder>(_inverseCoef.data(), _lumaOffset,
                                               static_cast<const uint8_t*>(group));
}

uint64_t ColorSpaceConverter::YUAYVA2BGR(const void* group) const
{
    return GroupToPair<YuayvaLayout, BgrOrder>(_inverseCoef.data(), _lumaOffset,
                                               static_cast<const uint8_t*>(group));
}

BiColorSpaceConverter::BiColorSpaceConverter(const ColorSpaceConverter& output,
                                             const ColorSpaceConverter& input)
    : _output(output), _input(input)
{
    CalculateScaledCoefficients();
}

void BiColorSpaceConverter::CalculateScaledCoefficients()
{
    math::Matrix3x3 product;
    // Read from right to left: the input's inverse takes its YUV to RGB, then the output's direct
    // matrix takes that RGB to the new YUV. Reversing the operands would give a different mapping.
    product.Multiply(_output.GetDirectMatrix(), _input.GetInverseMatrix());
    for (unsigned i = 0; i < 9; ++i) {
        // Scaled by 65536 alone, with no range factor. A full-range grey of 255 sent to a
        // limited-range output is therefore cut to 219 in Convert, not compressed.
        _coef[i] = TruncateCoefficient(product.m[i] * 65536.0);
    }
}

template <class Layout> bool BiColorSpaceConverter::Convert(void* dst, const void* src, unsigned count) const
{
    if (count % 2 != 0) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    const int32_t* M = _coef.data();
    const int32_t inOffset = _input.GetLumaOffset();
    const int32_t inRange = _input.GetLumaRange();
    const int32_t outOffset = _output.GetLumaOffset();
    const int32_t outRange = _output.GetLumaRange();
    // Half the range on either side of 128: 16 to 240 for a range of 224, and 1 to 255 for a range
    // of 255, since 255 / 2 is 127.
    const int32_t chromaLow = 128 - _output.GetChromaRange() / 2;
    const int32_t chromaHigh = 128 + _output.GetChromaRange() / 2;
    // Expects luma with the input offset removed and adds the output offset last, after the shift
    // has dropped the fraction and the value is held within the output range.
    auto luma = [&](int32_t y, int32_t u, int32_t v) {
        const int32_t s = M[0] * y + M[1] * u + M[2] * v;
        const int32_t value = s < 0 ? 0 : s >> 16;
        return static_cast<uint8_t>(outOffset + std::min(value, outRange));
    };
    for (unsigned i = 0; i < count / 2; ++i) {
        // Every byte is read before any is written, so the conversion may run in place.
        const uint8_t* g = in + std::size_t{i} * 4;
        uint8_t* o = out + std::size_t{i} * 4;
        // Luma outside the input range is clamped before the products, so 10 with offset 16 counts
        // as 0 and not as -6.
        const int32_t y0 = std::clamp(g[Layout::y0] - inOffset, 0, inRange);
        const int32_t y1 = std::clamp(g[Layout::y1] - inOffset, 0, inRange);
        const int32_t u = g[Layout::u] - 128;
        const int32_t v = g[Layout::v] - 128;
        const int32_t outU =
            std::clamp(((M[3] * y0 + M[4] * u + M[5] * v) >> 16) + 128, chromaLow, chromaHigh);
        const int32_t outV =
            std::clamp(((M[6] * y1 + M[7] * u + M[8] * v) >> 16) + 128, chromaLow, chromaHigh);
        o[Layout::y0] = luma(y0, u, v);
        o[Layout::y1] = luma(y1, u, v);
        o[Layout::u] = static_cast<uint8_t>(outU);
        o[Layout::v] = static_cast<uint8_t>(outV);
    }
    return true;
}

bool BiColorSpaceConverter::YUYV2YUYV(void* dst, const void* src, unsigned pixelCount) const
{
    return Convert<YuyvLayout>(dst, src, pixelCount);
}

bool BiColorSpaceConverter::UYVY2UYVY(void* dst, const void* src, unsigned pixelCount) const
{
    return Convert<UyvyLayout>(dst, src, pixelCount);
}

}  // namespace image
