#pragma once

#include "media/buffers/matrix3x3.h"

#include <array>
#include <cstdint>

namespace image {

// Fixed-point conversion of 8-bit pixels between RGB or BGR (3 or 4 bytes a pixel) and packed YUV 4:2:2
// (YUYV, UYVY, and YUAYVA with one alpha byte a pixel) for one colour space, given by its luma weights and
// range. Immutable after construction, so one converter serves any number of threads.
//
// Pixels and 4-byte groups passed as 32-bit values hold their first byte in memory order in the lowest
// bits (an RGB pixel is R + G·2^8 + B·2^16 + A·2^24); two pixels returned as a 64-bit value put the first
// pixel in the lower half. Row operations take a pixel count (not bytes) and 3 or 4 bytes a pixel; an odd
// count or another pixel size writes nothing and gives false.
class ColorSpaceConverter
{
public:
    ColorSpaceConverter(double kr, double kb, bool fullRange);

    void CalculateColorSpaceMatrices();
    void CalculateScaledCoefficientsDir();
    void CalculateScaledCoefficientsInv();

    bool RGB2YUYV(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool BGR2YUYV(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool RGB2UYVY(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool BGR2UYVY(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    // Alpha comes from the fourth byte of 4-byte pixels and is 255 for 3-byte pixels.
    bool RGB2YUAYVA(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool BGR2YUAYVA(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;

    // 4-byte output pixels get alpha 255 from YUYV and UYVY, the group's alpha from YUAYVA.
    bool YUYV2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool UYVY2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool YUAYVA2RGB(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;
    bool YUAYVA2BGR(void* dst, const void* src, unsigned pixelCount, int bytesPerPixel) const;

    unsigned RGB2YUYV(unsigned pixel0, unsigned pixel1) const;
    unsigned BGR2YUYV(unsigned pixel0, unsigned pixel1) const;
    unsigned RGB2UYVY(unsigned pixel0, unsigned pixel1) const;
    unsigned BGR2UYVY(unsigned pixel0, unsigned pixel1) const;

    uint64_t YUYV2RGB(unsigned group) const;
    uint64_t YUYV2BGR(unsigned group) const;
    uint64_t UYVY2RGB(unsigned group) const;
    uint64_t UYVY2BGR(unsigned group) const;

    // Writes one 6-byte group; the alphas are the pixels' top bytes.
    void RGB2YUAYVA(unsigned pixel0, unsigned pixel1, void* dst) const;
    void BGR2YUAYVA(unsigned pixel0, unsigned pixel1, void* dst) const;
    uint64_t YUAYVA2RGB(const void* group) const;
    uint64_t YUAYVA2BGR(const void* group) const;

    double GetKr() const { return _kr; }
    double GetKb() const { return _kb; }
    int32_t GetLumaOffset() const { return _lumaOffset; }
    int32_t GetLumaRange() const { return _lumaRange; }
    int32_t GetChromaRange() const { return _chromaRange; }
    // RGB in 0..1 to Y in 0..1 and U, V in -0.5..0.5, and its inverse.
    const math::Matrix3x3& GetDirectMatrix() const { return _direct; }
    const math::Matrix3x3& GetInverseMatrix() const { return _inverse; }
    // Row-major, 16 fraction bits, scaled to the 8-bit ranges.
    const std::array<int32_t, 9>& GetDirectCoefficients() const { return _directCoef; }
    const std::array<int32_t, 9>& GetInverseCoefficients() const { return _inverseCoef; }

private:
    template <class Src, class Dst> bool ToYuvRow(void* dst, const void* src, unsigned count, int bpp) const;
    template <class Src, class Dst> bool ToRgbRow(void* dst, const void* src, unsigned count, int bpp) const;

    double _kr;
    double _kb;
    int32_t _lumaOffset;
    int32_t _lumaRange;
    int32_t _chromaRange;
    math::Matrix3x3 _direct;
    math::Matrix3x3 _inverse;
    std::array<int32_t, 9> _directCoef{};
    std::array<int32_t, 9> _inverseCoef{};
};

// Converts packed YUYV or UYVY from one colour space into another. Ranges are not rescaled. Holds both
// converters by reference: they must outlive it.
class BiColorSpaceConverter
{
public:
    BiColorSpaceConverter(const ColorSpaceConverter& output, const ColorSpaceConverter& input);

    void CalculateScaledCoefficients();

    // False (nothing written) for an odd pixel count; dst may equal src.
    bool YUYV2YUYV(void* dst, const void* src, unsigned pixelCount) const;
    bool UYVY2UYVY(void* dst, const void* src, unsigned pixelCount) const;

    const std::array<int32_t, 9>& GetCoefficients() const { return _coef; }

private:
    template <class Layout> bool Convert(void* dst, const void* src, unsigned count) const;

    const ColorSpaceConverter& _output;
    const ColorSpaceConverter& _input;
    std::array<int32_t, 9> _coef{};
};

}  // namespace image
