#pragma once

#include "common/numbers/rational.h"
#include "media/formats/color_space.h"
#include "media/formats/media_format.h"
#include "media/formats/raster_image_layout.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

class CodecParameters;

// Geometry of one plane of a raster picture.
struct RasterPlaneInfo
{
    uint32_t groupsPerLine;
    uint32_t lines;
    uint64_t lineSize;   // bytes
    uint64_t planeSize;  // bytes
};

struct RectSize
{
    uint32_t width;
    uint32_t height;
};

// One video stream: codec type, frame period, picture size, colour space and codec parameters. For the
// raster types it also holds the memory geometry of one picture, whose planes lie one after another
// without gaps; it is recomputed whenever the codec type or the size changes, which may round the size up
// to the layout's subsampling.
class VideoFormat : public MediaFormat
{
public:
    VideoFormat();
    ~VideoFormat() override;

    // A copy of every field; the codec parameters object is shared, not copied.
    std::shared_ptr<VideoFormat> Clone() const;
    // No video codec type has parameters: always empty.
    static std::shared_ptr<CodecParameters> CreateCodecParameters(VideoCodecType type);
    std::shared_ptr<CodecParameters> GetCodecSpecificParameters() const { return _codecParams; }
    void SetCodecSpecificPars(std::shared_ptr<CodecParameters> params) { _codecParams = std::move(params); }

    // Media type, codec type, frame rate by value, size and parameters; colour space and geometry take no
    // part.
    bool operator==(const VideoFormat& other) const;

    bool IsValidVideoFormat() const;
    bool IsRasterVideoFormat() const;
    bool IsCompressedVideoFormat() const;
    const RasterImageLayoutInfo& GetRasterImageLayoutInfo() const;
    ChromaSubsampling GetChromaSubsampling() const { return GetRasterImageLayoutInfo().chromaSubsampling; }
    RasterLayout GetRasterLayout() const { return GetRasterImageLayoutInfo().rasterLayout; }

    VideoCodecType GetCodecType() const { return _codecType; }
    // The duration of one picture in seconds: 1/25 for 25 pictures a second.
    ratio::NaturalRatio32 GetFrameRate() const { return _frameRate; }
    uint32_t GetPixelWidth() const { return _width; }
    uint32_t GetPixelHeight() const { return _height; }
    ColorSpace GetColorSpace() const { return _colorSpace; }
    RectSize GetPixelSize() const { return {_width, _height}; }

    void SetCodecType(VideoCodecType type);
    void SetWidth(unsigned int width);
    void SetHeight(unsigned int height);
    void SetImageSize(const RectSize& size);
    void SetFrameRate(ratio::NaturalRatio32 rate) { _frameRate = rate; }
    void SetColorSpace(ColorSpace space) { _colorSpace = space; }
    // Keeps the codec parameters.
    void Setup(VideoCodecType type, const ratio::NaturalRatio32& rate, unsigned int width,
               unsigned int height, ColorSpace space);

    uint32_t GetNumberOfPlanes() const { return _numPlanes; }
    // Throws std::exception for a plane not in use.
    RasterPlaneInfo GetRasterPlaneInfo(unsigned int plane) const;
    // 0 for a plane not in use.
    uint64_t GetRequiredPlaneLineSize(unsigned int plane) const;
    uint64_t GetRequiredPlaneSize(unsigned int plane) const;
    // Throws std::exception for a plane not in use.
    uint64_t GetPlaneOffset(unsigned int plane) const;
    uint64_t GetRequiredBufferSize() const { return _requiredBufferSize; }

    // One line: codec, size, frame rate and the layout or the codec parameters; empty for an invalid
    // codec type.
    std::wstring GetCodecDecriptionString() const;

    void GetToJson(JSON::Value& value) const override;
    // Missing or unreadable members take their defaults. A value that is not an object, or a frame rate
    // term outside 32 bits, throws JSON::Exception; the format is left consistent.
    bool SetFromJson(const JSON::Value& value) override;
    operator VideoFormat*() override { return this; }

private:
    void _RecalcBufferByteSizes();

    VideoCodecType _codecType = VideoCodecType::Undefined;
    ratio::NaturalRatio32 _frameRate{0, 0};
    uint32_t _width = 0;
    uint32_t _height = 0;
    ColorSpace _colorSpace = ColorSpace::Undefined;
    std::shared_ptr<CodecParameters> _codecParams;
    uint64_t _requiredBufferSize = 0;
    RasterPlaneInfo _planes[4] = {};
    uint32_t _numPlanes = 0;
};

}  // namespace media
