/*
 * Describes one video stream and works out how a raster picture of it lies in memory. Whatever
 * changes the codec type or size stores the new fields first and then calls
 * _RecalcBufferByteSizes, which alone fills the plane records, the plane count and the buffer
 * size. The plane accessors only read those results, and a plane count of 0 means there is no
 * geometry. JSON reading sets the fields directly and recalculates at its end or before
 * rethrowing.
 */
#include "media/formats/video_format.h"

#include "common/json/json_value.h"
#include "media/codec/codec_parameters.h"

#include <algorithm>
#include <exception>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace media {

VideoFormat::VideoFormat() : MediaFormat(MediaType::Video) {}

VideoFormat::~VideoFormat() = default;

std::shared_ptr<VideoFormat> VideoFormat::Clone() const
{
    return std::make_shared<VideoFormat>(*this);
}

std::shared_ptr<CodecParameters> VideoFormat::CreateCodecParameters(VideoCodecType)
{
    return nullptr;
}

bool VideoFormat::operator==(const VideoFormat& other) const
{
    if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
        !(_frameRate == other._frameRate) || _width != other._width || _height != other._height) {
        return false;
    }
    // Two formats without parameters match, and parameters on one side only make them differ. Past
    // this test both pointers are set, so the dereference below is valid.
    if (!_codecParams || !other._codecParams) {
        return !_codecParams && !other._codecParams;
    }
    return _codecParams->IsEqualTo(*other._codecParams);
}

bool VideoFormat::IsValidVideoFormat() const
{
    return GetMediaType() == MediaType::Video && IsValidVideoType(_codecType) && _width != 0 &&
           _height != 0 && _frameRate.numerator != 0 && _frameRate.denominator != 0;
}

bool VideoFormat::IsRasterVideoFormat() const
{
    return GetMediaType() == MediaType::Video && IsRasterVideoType(_codecType);
}

bool VideoFormat::IsCompressedVideoFormat() const
{
    return GetMediaType() == MediaType::Video && IsCompressedVideoType(_codecType);
}

const RasterImageLayoutInfo& VideoFormat::GetRasterImageLayoutInfo() const
{
    // The namespace qualifier is needed: the bare name would find this member function, which
    // takes no argument.
    return media::GetRasterImageLayoutInfo(_codecType);
}

void VideoFormat::SetCodecType(VideoCodecType type)
{
    // A size rounded up for one type is not restored by the next: a width of 1919 that became 1920
    // under a factor of 2 stays 1920 under a type with factor 1.
    _codecType = type;
    _RecalcBufferByteSizes();
}

void VideoFormat::SetWidth(unsigned int width)
{
    _width = width;
    _RecalcBufferByteSizes();
}

void VideoFormat::SetHeight(unsigned int height)
{
    _height = height;
    _RecalcBufferByteSizes();
}

void VideoFormat::SetImageSize(const RectSize& size)
{
    _width = size.width;
    _height = size.height;
    _RecalcBufferByteSizes();
}

void VideoFormat::Setup(VideoCodecType type, const ratio::NaturalRatio32& rate, unsigned int width,
                        unsigned int height, ColorSpace space)
{
    // All fields are stored before the single recalculation, so the previous size is never rounded
    // for the new type.
    _codecType = type;
    _frameRate = rate;
    _width = width;
    _height = height;
    _colorSpace = space;
    _RecalcBufferByteSizes();
}

RasterPlaneInfo VideoFormat::GetRasterPlaneInfo(unsigned int plane) const
{
    // The count is 0 for compressed types and for an empty size, so every index throws then.
    if (plane >= _numPlanes) {
        throw std::exception();
    }
    return _planes[plane];
}

uint64_t VideoFormat::GetRequiredPlaneLineSize(unsigned int plane) const
{
    return plane < _numPlanes ? _planes[plane].lineSize : 0;
}

uint64_t VideoFormat::GetRequiredPlaneSize(unsigned int plane) const
{
    return plane < _numPlanes ? _planes[plane].planeSize : 0;
}

uint64_t VideoFormat::GetPlaneOffset(unsigned int plane) const
{
    if (plane >= _numPlanes) {
        throw std::exception();
    }
    // Planes follow each other without gaps: after planes of 2073600 and 518400 bytes, plane 2
    // starts at 2592000. The sum cannot wrap, because the total of all planes was checked when
    // they were computed.
    uint64_t offset = 0;
    for (unsigned int i = 0; i < plane; ++i) {
        offset += _planes[i].planeSize;
    }
    return offset;
}

namespace {

uint32_t Factor(uint32_t subsampling)
{
    return subsampling == 0 ? 1 : subsampling;
}

// n rounded up to a multiple of m (m > 0); false when that leaves 32 bits.
bool RoundUp32(uint32_t n, uint32_t m, uint32_t& out)
{
    // The sum is formed in 64 bits because it could wrap in 32 for an n near the limit. With n =
    // 1919 and m = 2 it gives 1920 / 2 * 2 = 1920.
    const uint64_t rounded = (uint64_t{n} + m - 1) / m * m;
    if (rounded > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    out = static_cast<uint32_t>(rounded);
    return true;
}

uint32_t DivideUp(uint32_t n, uint32_t d)
{
    // For d of at least 1 the quotient never exceeds n, so the cast loses nothing.
    return static_cast<uint32_t>((uint64_t{n} + d - 1) / d);
}

}  // namespace

void VideoFormat::_RecalcBufferByteSizes()
{
    // Clearing first means that each early return below leaves no geometry instead of that of the
    // former type or size.
    _requiredBufferSize = 0;
    _numPlanes = 0;
    std::fill(std::begin(_planes), std::end(_planes), RasterPlaneInfo{});
    if (GetMediaType() != MediaType::Video || !IsRasterVideoType(_codecType) || _width == 0 || _height == 0) {
        return;
    }
    const RasterImageLayoutInfo& layout = media::GetRasterImageLayoutInfo(_codecType);
    const uint32_t planeCount = std::min<uint32_t>(layout.numPlanes, 4);
    if (planeCount == 0) {
        return;
    }
    // The size is rounded to the largest factors of any plane, so that the coarsest plane covers
    // whole groups: factors of 2 and 2 turn 1919x1079 into 1920x1080.
    uint32_t hMax = 1;
    uint32_t vMax = 1;
    for (uint32_t i = 0; i < planeCount; ++i) {
        hMax = std::max(hMax, Factor(layout.planes[i].horzSubsampling));
        vMax = std::max(vMax, Factor(layout.planes[i].vertSubsampling));
    }
    // A size that cannot be rounded up within 32 bits has no geometry (and is left as it is).
    uint32_t width = _width;
    uint32_t height = _height;
    if (!RoundUp32(_width, hMax, width) || !RoundUp32(_height, vMax, height)) {
        return;
    }
    // Written back only once both roundings have succeeded, so a height that fails does not leave
    // a changed width behind.
    _width = width;
    _height = height;

    // Results collect in a local array and reach the members only when every plane fits, so a
    // return from inside the loop exposes no partial geometry.
    RasterPlaneInfo planes[4] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < planeCount; ++i) {
        const RasterPlaneLayout& p = layout.planes[i];
        RasterPlaneInfo& info = planes[i];
        // For 1920x1080, a plane with factors 2 and 2 and one byte per group gets 960 groups and
        // 540 lines, hence 518400 bytes if lines are not aligned.
        info.groupsPerLine = p.horzSubsampling <= 1 ? width : DivideUp(width, p.horzSubsampling);
        info.lines = p.vertSubsampling <= 1 ? height : DivideUp(height, p.vertSubsampling);
        // A product of two 32-bit values plus a 32-bit alignment still fits 64 bits, so only the
        // plane size and the total need overflow checks.
        uint64_t lineSize = uint64_t{info.groupsPerLine} * p.bytesPerSampleGroup;
        if (p.lineAlignment > 1) {
            lineSize = (lineSize + p.lineAlignment - 1) / p.lineAlignment * p.lineAlignment;
        }
        info.lineSize = lineSize;
        // A picture whose byte size leaves 64 bits has no geometry, rather than a wrapped one.
        if (__builtin_mul_overflow(uint64_t{info.lines}, lineSize, &info.planeSize) ||
            __builtin_add_overflow(total, info.planeSize, &total)) {
            return;
        }
    }
    std::copy(std::begin(planes), std::end(planes), std::begin(_planes));
    _numPlanes = planeCount;
    _requiredBufferSize = total;
}

std::wstring VideoFormat::GetCodecDecriptionString() const
{
    if (!IsValidVideoType(_codecType)) {
        return {};
    }
    std::wostringstream out;
    // The classic locale keeps digit grouping out, so a width prints as 1920 whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    out << VideoCodecTypeToName(_codecType) << L' ' << _width << L'x' << _height << L' ';
    // Testing both terms here also keeps the division below from meeting a zero numerator.
    if (_frameRate.numerator == 0 || _frameRate.denominator == 0) {
        out << L"*invalid* FPS ";
    } else if (_frameRate.numerator == 1) {
        // The rate is the duration of one picture, so its denominator is the frequency: 1/25
        // prints as 25Hz.
        out << _frameRate.denominator << L"Hz ";
    } else {
        // Precision and showpoint stay set on a stream, so a separate one keeps them away from the
        // rest of the text.
        std::wostringstream rate;
        rate.imbue(std::locale::classic());
        rate << std::setprecision(2) << std::showpoint
             << static_cast<double>(_frameRate.denominator) / static_cast<double>(_frameRate.numerator);
        out << rate.str() << L"Hz ";
    }
    const RasterImageLayoutInfo& layout = GetRasterImageLayoutInfo();
    if (IsRgbPixelVideoType(_codecType)) {
        out << L"RGB raster " << layout.numPlanes << L"planes " << layout.numComponents << L"components ";
    } else if (IsYuvPixelVideoType(_codecType)) {
        out << L"YUV raster " << ChromaSubsamplingToStr(layout.chromaSubsampling) << L' '
            << ColorSpaceToStr(_colorSpace) << L' ' << RasterLayoutToStr(layout.rasterLayout) << L' '
            << layout.numPlanes << L"planes " << layout.numComponents << L"components ";
    } else if (_codecParams) {
        const std::wstring params = _codecParams->GetCodecParamsDecriptionString();
        if (!params.empty()) {
            out << L": " << params;
        }
    }
    return out.str();
}

void VideoFormat::GetToJson(JSON::Value& value) const
{
    value.SetTypeObject();
    value[L"CodecType"] = VideoCodecTypeToName(_codecType);
    _frameRate.GetToJson(value[L"FrameRate"]);
    value[L"Width"] = _width;
    value[L"Height"] = _height;
    value[L"ColorsSp"] = ColorSpaceToStr(_colorSpace);
    // Without parameters the CodecPars member is not written, and SetFromJson accepts its absence.
    if (_codecParams) {
        _codecParams->GetToJson(value[L"CodecPars"]);
    }
}

bool VideoFormat::SetFromJson(const JSON::Value& value)
{
    // Fields are assigned directly rather than through the setters, which would recalculate with a
    // mix of old and new values.
    _codecType = VideoCodecNameToType(value.TryGet<std::wstring>(L"CodecType", L"Undefined"));
    _frameRate = {0, 0};
    try {
        // Throws for a value that is not an object, and for a term outside 32 bits.
        if (const JSON::Value* member = value.Find(L"FrameRate")) {
            // Reading into a temporary keeps the rate at 0/0 when the member is refused.
            ratio::NaturalRatio32 rate;
            if (rate.SetFromJson(*member)) {
                _frameRate = rate;
            }
        }
    } catch (...) {
        // The geometry must match the codec type already read.
        _RecalcBufferByteSizes();
        throw;
    }
    _width = value.TryGet<unsigned int>(L"Width", 0u);
    _height = value.TryGet<unsigned int>(L"Height", 0u);
    _colorSpace = StrToColorSpace(value.TryGet<std::wstring>(L"ColorsSp", L"Undefined"));
    // Dropped before the new ones are looked for, so parameters of the former codec type cannot
    // survive a load.
    _codecParams.reset();
    bool result = true;
    if (const JSON::Value* member = value.Find(L"CodecPars")) {
        // CreateCodecParameters returns null for every type, so a CodecPars member is skipped and
        // the result stays true.
        if (auto params = CreateCodecParameters(_codecType)) {
            result = params->SetFromJson(*member);
            _codecParams = std::move(params);
        }
    }
    // Has to follow the type, width and height, and may round the loaded size up.
    _RecalcBufferByteSizes();
    return result;
}

namespace impl {

// This unit keeps no global state, so there is nothing to build here or to release in the
// counterpart below.
void init_module_video_format() {}

void term_module_video_format() {}

}  // namespace impl
}  // namespace media
