/*
 * Creates, sizes, copies and fills video frames, each made of a shared format, a shared memory
 * object and a position. Allocating or setting up with a format goes through _SetupVideoBuffer,
 * which stores the format and restarts the position at frame 0, and then SetDataBufferSize, which
 * sets the data length. Plane sizes and offsets come from the format, so the data must match it;
 * PutVideoPixelsToBuffer and MakeColor call SizeForPicture before writing for that reason.
 */
#include "media/buffers/video_buffer.h"

#include "media/formats/color_space.h"
#include "media/formats/raster_image_layout.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace media {

ObjectPool<VideoBuffer>* _VideoBufferPool = nullptr;

// Reverses the four bytes: 0x11223344 becomes 0x44332211. The middle two need masks because their
// shifts bring neighbouring bytes along.
unsigned int swaby(unsigned int value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

VideoBuffer::VideoBuffer() : _usageCounter("VideoBuffer") {}

// Members go in reverse order: the count first, then the memory and the format.
VideoBuffer::~VideoBuffer() = default;

namespace {

// The compressed and raster types must match the format; another CreateType value asks just for a
// valid format.
bool AcceptsFormat(const VideoFormat& format, VideoBuffer::CreateType type)
{
    if (!format.IsValidVideoFormat()) {
        return false;
    }
    switch (type) {
    case VideoBuffer::Compressed:
        return format.IsCompressedVideoFormat();
    case VideoBuffer::RasterNoData:
    case VideoBuffer::RasterWithData:
        return format.IsRasterVideoFormat();
    default:
        return true;
    }
}

}  // namespace

VideoBufferPtr VideoBuffer::Allocate()
{
    return VideoBufferPtr(new VideoBuffer());
}

// Shares the format and the memory object with source and copies the position; the pixels are not
// duplicated, so a write or resize through one buffer shows in the other.
VideoBufferPtr VideoBuffer::Allocate(const VideoBuffer& source)
{
    VideoBufferPtr buffer(new VideoBuffer());
    buffer->_position = source._position;
    buffer->_format = source._format;
    buffer->_memory = source._memory;
    return buffer;
}

VideoBufferPtr VideoBuffer::Allocate(std::shared_ptr<const VideoFormat> format, CreateType type)
{
    if (!format || !AcceptsFormat(*format, type)) {
        return {};
    }
    // Taken before the format pointer is moved away below. For types other than RasterWithData the
    // buffer starts with no data bytes.
    const uint64_t size = type == RasterWithData ? format->GetRequiredBufferSize() : 0;
    VideoBufferPtr buffer(new VideoBuffer());
    // Setup must come before sizing, because _SetupVideoBuffer sets the data size to 0.
    if (!buffer->_SetupVideoBuffer(std::move(format)) || !buffer->SetDataBufferSize(size)) {
        return {};
    }
    return buffer;
}

// The caller gives the size, because the length of a compressed frame does not follow from its
// format.
VideoBufferPtr VideoBuffer::Allocate(std::shared_ptr<const VideoFormat> format, unsigned long bytes)
{
    if (!format || !format->IsValidVideoFormat() || !format->IsCompressedVideoFormat()) {
        return {};
    }
    VideoBufferPtr buffer(new VideoBuffer());
    if (!buffer->_SetupVideoBuffer(std::move(format)) || !buffer->SetDataBufferSize(bytes)) {
        return {};
    }
    return buffer;
}

// Clones the format so that the buffer does not depend on the lifetime of the caller's object.
VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, CreateType type)
{
    return Allocate(std::shared_ptr<const VideoFormat>(format.Clone()), type);
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, unsigned long bytes)
{
    return Allocate(std::shared_ptr<const VideoFormat>(format.Clone()), bytes);
}

// A rejected format invalidates the position and sets the data size to 0 but leaves the earlier
// _format in place. An accepted one keeps an existing memory object, so other buffers sharing it
// lose their data length too.
bool VideoBuffer::_SetupVideoBuffer(std::shared_ptr<const VideoFormat> format)
{
    if (!format || !format->IsValidVideoFormat()) {
        _position.SetInvalid();
        if (_memory) {
            _memory->SetDataSize(0);
        }
        return false;
    }
    const ratio::NaturalRatio32 rate = format->GetFrameRate();
    _format = std::move(format);
    if (_memory) {
        _memory->SetDataSize(0);
    } else {
        _memory = std::make_shared<AlignedMemoryBuffer>();
    }
    _position = VideoPosition(0, rate);
    return true;
}

// A null, invalid or non-raster format is refused with the buffer unchanged. The format is passed
// on by copy because its size is still needed afterwards. A type other than the two raster ones
// throws, and by then the new format is already set.
bool VideoBuffer::SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, CreateType type)
{
    if (!format || !format->IsValidVideoFormat() || !format->IsRasterVideoFormat()) {
        return false;
    }
    if (!_SetupVideoBuffer(format)) {
        return false;
    }
    switch (type) {
    case RasterNoData:
        return SetDataBufferSize(0);
    case RasterWithData:
        return SetDataBufferSize(format->GetRequiredBufferSize());
    default:
        throw std::exception();
    }
}

bool VideoBuffer::SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, unsigned long bytes)
{
    if (!format || !format->IsValidVideoFormat() || !format->IsCompressedVideoFormat()) {
        return false;
    }
    return _SetupVideoBuffer(std::move(format)) && SetDataBufferSize(bytes);
}

bool VideoBuffer::SetDataBufferSize(unsigned long bytes)
{
    if (!_memory) {
        _memory = std::make_shared<AlignedMemoryBuffer>();
    }
    return _memory->SetDataSize(bytes);
}

void VideoBuffer::_SetupRasterBuffer()
{
    if (_format) {
        SetDataBufferSize(_format->GetRequiredBufferSize());
    }
}

// Keeps the memory object itself, so a later SetDataBufferSize can use it again, and buffers that
// share it see the change.
void VideoBuffer::ReleaseDataBuffer()
{
    if (_memory) {
        _memory->SetMemorySize(0, true);
    }
}

void VideoBuffer::ResetVideoBuffer()
{
    _format.reset();
    _position.SetInvalid();
    if (_memory) {
        _memory->SetDataSize(0);
    }
}

void VideoBuffer::CleanupVideoBuffer()
{
    _format.reset();
    _position.SetInvalid();
    ReleaseDataBuffer();
}

// Asks for a memory object but not for bytes in it, so a buffer allocated as RasterNoData can
// pass.
bool VideoBuffer::IsValidVideoBuffer() const
{
    return _position.IsValid() && _format && _format->IsValidVideoFormat() && _memory;
}

bool VideoBuffer::IsRasterVideoBuffer() const
{
    return _format && IsRasterVideoType(_format->GetCodecType());
}

bool VideoBuffer::IsCompressedVideoBuffer() const
{
    return _format && IsCompressedVideoType(_format->GetCodecType());
}

VideoCodecType VideoBuffer::GetVideoCodecType() const
{
    return _format ? _format->GetCodecType() : VideoCodecType::Undefined;
}

// Gives 0 unless the whole buffer is valid, so an invalid position hides the width even when the
// format has one.
uint32_t VideoBuffer::GetPixelWidth() const
{
    return IsValidVideoBuffer() ? _format->GetPixelWidth() : 0;
}

uint32_t VideoBuffer::GetPixelHeight() const
{
    return IsValidVideoBuffer() ? _format->GetPixelHeight() : 0;
}

ratio::NaturalRatio32 VideoBuffer::GetFormatFrameRate() const
{
    return _format ? _format->GetFrameRate() : ratio::NaturalRatio32(0, 1);
}

unsigned char* VideoBuffer::GetBufferMemoryPtr() const
{
    return _memory ? _memory->GetMemoryPtr() : nullptr;
}

std::size_t VideoBuffer::GetBufferSize() const
{
    return _memory ? _memory->GetDataSize() : 0;
}

// The gate for the plane queries: without a raster format they throw instead of giving 0.
const VideoFormat& VideoBuffer::RasterFormat() const
{
    if (!IsRasterVideoBuffer()) {
        throw std::exception();
    }
    return *_format;
}

uint64_t VideoBuffer::GetPlaneLineSize(unsigned int plane) const
{
    return RasterFormat().GetRequiredPlaneLineSize(plane);
}

uint64_t VideoBuffer::GetPlaneSize(unsigned int plane) const
{
    return RasterFormat().GetRequiredPlaneSize(plane);
}

uint64_t VideoBuffer::GetFormatBufferSize() const
{
    return RasterFormat().GetRequiredBufferSize();
}

// Throws through RasterFormat without a raster format, but gives null when there are no data bytes
// or the plane would start at or past their end. Only the start is checked, not that the whole
// plane fits.
unsigned char* VideoBuffer::GetPlaneMemoryPtr(unsigned int plane) const
{
    const VideoFormat& format = RasterFormat();
    if (!_memory || !_memory->GetMemoryPtr() || _memory->GetDataSize() == 0) {
        return nullptr;
    }
    const uint64_t offset = format.GetPlaneOffset(plane);
    return offset < _memory->GetDataSize() ? _memory->GetMemoryPtr() + offset : nullptr;
}

// One frame at the format's rate, whatever the position holds. A zero on either side of the rate
// gives a default position instead.
VideoPosition VideoBuffer::GetBufferDuration() const
{
    if (!_format) {
        return {};
    }
    const ratio::NaturalRatio32 rate = _format->GetFrameRate();
    if (rate.numerator == 0 || rate.denominator == 0) {
        return {};
    }
    return VideoPosition(1, rate);
}

VideoPosition VideoBuffer::GetEndingVideoPosition() const
{
    return _position.IsValid() ? _position + FrameCounter{1} : VideoPosition();
}

// Leaves the target untouched unless codec type, width and height agree. The position is not
// copied.
void VideoBuffer::CopyVideoPixelsFrom(const VideoBuffer& source)
{
    if (GetVideoCodecType() != source.GetVideoCodecType() || GetPixelWidth() != source.GetPixelWidth() ||
        GetPixelHeight() != source.GetPixelHeight()) {
        return;
    }
    if (!source._memory) {
        SetDataBufferSize(0);
        return;
    }
    const std::size_t n = source._memory->GetDataSize();
    // Buffers that share one memory object already hold the same bytes.
    if (!SetDataBufferSize(n) || n == 0 || _memory == source._memory) {
        return;
    }
    std::memcpy(_memory->GetMemoryPtr(), source._memory->GetMemoryPtr(), n);
}

bool VideoBuffer::SizeForPicture()
{
    const uint64_t size = _format->GetRequiredBufferSize();
    // Writing into memory that could not be sized would run past its end.
    return SetDataBufferSize(size) && _memory->GetDataSize() >= size &&
           (size == 0 || _memory->GetMemoryPtr());
}

// Copies a picture into the frame at x, y and cuts off what falls outside. A picture wholly
// outside counts as success and leaves the memory alone; a wrong type, a missing plane or a
// misaligned position gives false.
bool VideoBuffer::PutVideoPixelsToBuffer(VideoCodecType type, const unsigned char* const* planes,
                                         unsigned int* strides, unsigned int width, unsigned int height,
                                         int x, int y, bool align)
{
    if (!IsValidVideoBuffer() || !IsRasterVideoType(GetVideoCodecType()) || type != GetVideoCodecType() ||
        planes == nullptr || strides == nullptr) {
        return false;
    }
    if (width == 0 || height == 0) {
        return true;
    }
    const RasterImageLayoutInfo& layout = media::GetRasterImageLayoutInfo(type);
    if (layout.numPlanes == 0 || layout.numComponents == 0) {
        return false;
    }
    const uint32_t layoutPlanes = std::min<uint32_t>(layout.numPlanes, 4);
    // A stored factor of 0 counts as 1, which keeps the divisions and remainders below from
    // dividing by zero.
    auto factor = [](uint32_t f) { return f == 0 ? 1u : f; };

    // Counts the leading planes that have both a pointer and a stride, stopping at the first gap;
    // the total must then equal layoutPlanes.
    uint32_t counted = 0;
    if (planes[0] != nullptr && strides[0] != 0) {
        counted = 1;
        while (counted < layoutPlanes && planes[counted] != nullptr && strides[counted] != 0) {
            ++counted;
        }
    }
    int64_t hMax = 1;
    int64_t vMax = 1;
    for (uint32_t i = 0; i < counted; ++i) {
        hMax = std::max<int64_t>(hMax, factor(layout.planes[i].horzSubsampling));
        vMax = std::max<int64_t>(vMax, factor(layout.planes[i].vertSubsampling));
    }
    int64_t w = width;
    int64_t h = height;
    // Trims the size to whole sample groups: with a largest factor of 2, width 101 becomes 100.
    // The position is not adjusted, so an odd x is still refused below.
    if (align) {
        w -= w % hMax;
        h -= h % vMax;
    }
    if (counted != layoutPlanes || w % hMax != 0 || x % hMax != 0 || h % vMax != 0 || y % vMax != 0) {
        return false;
    }
    const int64_t frameW = GetPixelWidth();
    const int64_t frameH = GetPixelHeight();
    if (w == 0 || h == 0 || frameW == 0 || frameH == 0) {
        return true;
    }
    int64_t left = x;
    int64_t top = y;
    // A negative position skips that much of the source: x of -4 with width 100 skips 4 columns,
    // moves left to 0 and leaves at most 96 to copy. The test above has made the skip a multiple
    // of the largest factor.
    const int64_t skipX = left < 0 ? -left : 0;
    const int64_t skipY = top < 0 ? -top : 0;
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    if (skipX >= w || skipY >= h || left >= frameW || top >= frameH) {
        return true;
    }
    const int64_t copyW = std::min(w - skipX, frameW - left);
    const int64_t copyH = std::min(h - skipY, frameH - top);

    // Comes after the checks, so a refused picture does not resize the memory.
    if (!SizeForPicture()) {
        return false;
    }
    const VideoFormat& format = *_format;
    unsigned char* const memory = _memory->GetMemoryPtr();
    uint64_t planeStart = 0;
    for (uint32_t i = 0; i < layoutPlanes; ++i) {
        const RasterPlaneLayout& p = layout.planes[i];
        const int64_t bytes = p.bytesPerSampleGroup;
        const int64_t hs = factor(p.horzSubsampling);
        const int64_t vs = factor(p.vertSubsampling);
        const uint64_t lineSize = format.GetRequiredPlaneLineSize(i);
        // Dividing by the subsampling before multiplying by the bytes lands on whole sample
        // groups. With left 8, top 4, both factors 2 and 1 byte a group, the plane is entered 2
        // lines down and 4 bytes in.
        unsigned char* dst = memory + planeStart + static_cast<uint64_t>(top / vs) * lineSize +
                             static_cast<uint64_t>(left / hs * bytes);
        const unsigned char* src = planes[i] + skipX / hs * bytes + skipY / vs * int64_t{strides[i]};
        const auto lineBytes = static_cast<std::size_t>(copyW / hs * bytes);
        for (int64_t line = 0; line < copyH / vs; ++line) {
            std::memcpy(dst, src, lineBytes);
            dst += lineSize;
            src += strides[i];
        }
        // Planes lie one after another, so each starts at the sum of the sizes before it.
        planeStart += format.GetRequiredPlaneSize(i);
    }
    return true;
}

// The lowest byte of colour is blue, then green, red and alpha: 0x00FF0000 is red, stored as 00 00
// FF in BGR24 and as FF 00 00 in RGB24. Without a raster format, or if the memory cannot be sized,
// nothing is written.
void VideoBuffer::MakeColor(unsigned int colour)
{
    if (!_format || !IsRasterVideoType(_format->GetCodecType()) || !SizeForPicture()) {
        return;
    }
    unsigned char* const data = _memory->GetMemoryPtr();
    const std::size_t size = static_cast<std::size_t>(_format->GetRequiredBufferSize());
    if (size == 0) {
        return;
    }
    const unsigned char b0 = colour & 0xFF;
    const unsigned char b1 = (colour >> 8) & 0xFF;
    const unsigned char b2 = (colour >> 16) & 0xFF;
    const unsigned char b3 = (colour >> 24) & 0xFF;
    auto fillPixels = [&](const unsigned char* pixel, std::size_t pixelSize) {
        // The bound keeps the last copy inside the data; a tail shorter than one pixel stays as it
        // was.
        for (std::size_t at = 0; at + pixelSize <= size; at += pixelSize) {
            std::memcpy(data + at, pixel, pixelSize);
        }
    };
    using T = VideoCodecType;
    const T type = _format->GetCodecType();
    switch (type) {
    case T::BGR24:
    case T::RGB24: {
        // Equal bytes read the same in either order, so one memset can replace the pixel loop.
        if (b0 == b1 && b1 == b2) {
            std::memset(data, b0, size);
            break;
        }
        const unsigned char bgr[3] = {b0, b1, b2};
        const unsigned char rgb[3] = {b2, b1, b0};
        fillPixels(type == T::BGR24 ? bgr : rgb, 3);
        break;
    }
    case T::BGRA32:
    case T::RGBA32: {
        if (b0 == b1 && b1 == b2 && b2 == b3) {
            std::memset(data, b0, size);
            break;
        }
        const unsigned char bgra[4] = {b0, b1, b2, b3};
        // The layout's own order: red, green, blue, alpha.
        const unsigned char rgba[4] = {b2, b1, b0, b3};
        fillPixels(type == T::BGRA32 ? bgra : rgba, 4);
        break;
    }
    case T::YUYV422: {
        // Passing the colour twice gives both pixels the same luma, so one group repeated fills
        // the picture.
        const unsigned p = BGR2YUYV(_format->GetColorSpace(), colour, colour);
        const unsigned char group[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p >> 16),
                                        static_cast<unsigned char>(p >> 24)};
        fillPixels(group, 4);
        break;
    }
    case T::YUV444P:
    case T::YUV422P:
    case T::YUV420P:
    case T::YUV411P:
    case T::YUV410P: {
        const unsigned p = BGR2YUYV(_format->GetColorSpace(), colour, colour);
        // Bytes 0, 1 and 3 of the group are Y, U and V; byte 2 is the second luma, a repeat of the
        // first. Each plane gets one constant, so its subsampling does not matter.
        const unsigned char values[3] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                                         static_cast<unsigned char>(p >> 24)};
        const uint32_t planeCount = std::min<uint32_t>(_format->GetNumberOfPlanes(), 3);
        for (uint32_t i = 0; i < planeCount; ++i) {
            std::memset(data + _format->GetPlaneOffset(i), values[i],
                        static_cast<std::size_t>(_format->GetRequiredPlaneSize(i)));
        }
        break;
    }
    default:
        // The semi-planar layouts: zero, whatever the colour.
        std::memset(data, 0, size);
        break;
    }
}

namespace impl {

// Pair each call with term_module_video_buffer: a second call without it would overwrite the
// pointer to the earlier pool.
void init_module_video_buffer()
{
    _VideoBufferPool = new ObjectPool<VideoBuffer>();
}

void term_module_video_buffer()
{
    delete _VideoBufferPool;
    _VideoBufferPool = nullptr;
}

}  // namespace impl
}  // namespace media
