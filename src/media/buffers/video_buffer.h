#pragma once

#include "common/numbers/rational.h"
#include "common/usage_counter.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/pool_shared_ptr.h"
#include "media/formats/video_codec_type.h"
#include "media/formats/video_format.h"
#include "media/library_init.h"
#include "media/media_position.h"

#include <cstdint>
#include <memory>

namespace media {

class VideoBuffer;
using VideoBufferPtr = pool_shared_ptr<VideoBuffer>;

// One video frame: a raster picture whose planes lie one after another in one aligned memory block, or the
// bytes of one compressed frame, with the frame's position and a shared, unchanging format. Made by the
// Allocate factories; used by one thread at a time. Buffers made by Allocate(const VideoBuffer&) share
// their memory object with the source. A buffer holds a media library reference for its whole life.
class VideoBuffer : private impl::LibraryInitTerm
{
public:
    enum CreateType : uint32_t
    {
        Unspecified = 0,     // any valid format, no data
        Compressed = 1,      // a compressed format, no data
        RasterNoData = 2,    // a raster format, no data
        RasterWithData = 3,  // a raster format, sized for one picture
    };

    VideoBuffer();
    virtual ~VideoBuffer();
    VideoBuffer(const VideoBuffer&) = delete;
    VideoBuffer& operator=(const VideoBuffer&) = delete;

    // Each returns an empty pointer when it refuses.
    static VideoBufferPtr Allocate();
    // Shares the source's format and memory objects and copies its position.
    static VideoBufferPtr Allocate(const VideoBuffer& source);
    // A type above 3 counts as Unspecified.
    static VideoBufferPtr Allocate(std::shared_ptr<const VideoFormat> format, CreateType type);
    // A compressed format with that many data bytes.
    static VideoBufferPtr Allocate(std::shared_ptr<const VideoFormat> format, unsigned long bytes);
    // These two work on their own copy of the format.
    static VideoBufferPtr Allocate(const VideoFormat& format, CreateType type);
    static VideoBufferPtr Allocate(const VideoFormat& format, unsigned long bytes);

    // Takes a valid format with position 0 at its frame rate and data size 0; a missing or invalid format
    // leaves the position invalid and the data size 0.
    bool _SetupVideoBuffer(std::shared_ptr<const VideoFormat> format);
    // For raster formats; throws std::exception for a type other than RasterNoData or RasterWithData once
    // the format has been taken.
    bool SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, CreateType type);
    // For compressed formats.
    bool SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, unsigned long bytes);
    bool SetDataBufferSize(unsigned long bytes);
    void _SetupRasterBuffer();
    void ReleaseDataBuffer();
    // Forgets format and position; keeps the memory and its capacity.
    void ResetVideoBuffer();
    // Forgets format and position and frees owned memory.
    void CleanupVideoBuffer();

    bool IsValidVideoBuffer() const;
    bool IsRasterVideoBuffer() const;
    bool IsCompressedVideoBuffer() const;
    VideoCodecType GetVideoCodecType() const;
    // 0 unless the buffer is valid.
    uint32_t GetPixelWidth() const;
    uint32_t GetPixelHeight() const;
    std::shared_ptr<const VideoFormat> GetVideoFormatPtr() const { return _format; }
    // 0/1 without a format.
    ratio::NaturalRatio32 GetFormatFrameRate() const;
    std::shared_ptr<AlignedMemoryBuffer> GetBufferPtr() const { return _memory; }
    unsigned char* GetBufferMemoryPtr() const;
    std::size_t GetBufferSize() const;

    // These four throw std::exception without a raster format.
    uint64_t GetPlaneLineSize(unsigned int plane) const;
    uint64_t GetPlaneSize(unsigned int plane) const;
    uint64_t GetFormatBufferSize() const;
    // Null without data or when the plane starts beyond the data; throws for a plane the format lacks.
    unsigned char* GetPlaneMemoryPtr(unsigned int plane) const;

    // One frame at the format's frame rate; invalid without a usable rate.
    VideoPosition GetBufferDuration() const;
    const VideoPosition& GetVideoPosition() const { return _position; }
    double GetVideoPositionSeconds() const { return _position.GetSeconds(); }
    int64_t GetVideoPositionMillisecs() const { return _position.GetMillisecs(); }
    int64_t GetVideoPositionMicrosecs() const { return _position.GetMicrosecs(); }
    FrameCounter GetVideoPositionCounter() const { return _position.GetCounter(); }
    void SetVideoPositionCounter(const FrameCounter& counter) { _position.SetCounter(counter); }
    void AddVideoPositionCounter(const FrameCounter& counter)
    {
        _position.SetCounter(_position.GetCounter() + counter);
    }
    // Other rates and periods are converted to the buffer's period.
    bool SetVideoPosition(const VideoPosition& position) { return _position.Set(position); }
    bool SetVideoPosition(const AudioPosition& position) { return _position.Set(position); }
    bool SetVideoPosition(double seconds) { return _position.SetSeconds(seconds); }
    const VideoPosition& AddVideoPosition(const VideoPosition& position) { return _position += position; }
    const VideoPosition& AddVideoPosition(const AudioPosition& position) { return _position += position; }
    const VideoPosition& AddVideoPosition(double seconds) { return _position.AddSeconds(seconds); }
    // The next frame's position; invalid for an invalid position.
    VideoPosition GetEndingVideoPosition() const;

    // Copies the data of a buffer of the same codec type and size; anything else changes nothing. The
    // position stays.
    void CopyVideoPixelsFrom(const VideoBuffer& source);
    // Places a rectangle of source planes with its top-left pixel at column x, line y (either may be
    // negative), cutting off what lies outside the frame. False for a request it cannot place (wrong type,
    // missing planes, a rectangle off the subsampling grid, memory that cannot hold the frame); true when
    // it lies outside the frame and writes nothing.
    bool PutVideoPixelsToBuffer(VideoCodecType type, const unsigned char* const* planes,
                                unsigned int* strides, unsigned int width, unsigned int height, int x, int y,
                                bool align);
    // Fills the picture with a colour: blue in bits 0-7, green 8-15, red 16-23, alpha 24-31.
    void MakeColor(unsigned int colour);
    void MakeBlack() { MakeColor(0); }

private:
    // The format's geometry, for a raster format.
    const VideoFormat& RasterFormat() const;
    // Sizes the data for the whole picture; false when the memory cannot hold it.
    bool SizeForPicture();

    VideoPosition _position;
    std::shared_ptr<const VideoFormat> _format;
    std::shared_ptr<AlignedMemoryBuffer> _memory;
    cmn::UsageCounter<VideoBuffer> _usageCounter;
};

// Null while the media library is not initialised.
extern ObjectPool<VideoBuffer>* _VideoBufferPool;

// The four bytes in reverse order.
unsigned int swaby(unsigned int value);

}  // namespace media
