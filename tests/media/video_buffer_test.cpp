/*
 * Exercises the container for one video frame: allocation, setup in place, time position, pixel
 * copies, placing a picture inside a frame and filling with a colour. The format decides the plane
 * layout and the byte count, while the bytes lie in a separate memory object that two frames can
 * share. Frames allocated without data get their memory when pixels are first copied or filled in.
 * Two helpers carry most tests: one builds a format, the other takes a snapshot of a frame's bytes
 * for comparison as a whole.
 */
#include "media/buffers/video_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <vector>

namespace {

using media::ColorSpace;
using media::VideoBuffer;
using media::VideoBufferPtr;
using media::VideoCodecType;
using media::VideoFormat;
using Bytes = std::vector<unsigned char>;

// The frame period is fixed at 1/25 s, and the expected counters, seconds and milliseconds in the
// position tests are worked out from it.
std::shared_ptr<const VideoFormat> Format(VideoCodecType type, uint32_t w, uint32_t h,
                                          ColorSpace cs = ColorSpace::BT_601)
{
    auto f = std::make_shared<VideoFormat>();
    f->Setup(type, {1, 25}, w, h, cs);
    return f;
}

// Copies as many bytes as the current data size, not the reserved capacity. The result is
// independent of the buffer, so it can serve as a "before" picture, and comparing two results
// compares their sizes too.
Bytes Data(const VideoBuffer& b)
{
    return Bytes(b.GetBufferMemoryPtr(), b.GetBufferMemoryPtr() + b.GetBufferSize());
}

TEST(VideoBuffer, DefaultPointerHoldsNothing)
{
    VideoBufferPtr empty;
    EXPECT_FALSE(empty);
    VideoBufferPtr copy = empty;
    EXPECT_FALSE(copy);

    // Unlike the empty pointer above, this is a live object that merely has no format. Its getters
    // answer with invalid or zero values, but asking for a plane throws.
    const auto bare = VideoBuffer::Allocate();
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->IsValidVideoBuffer());
    EXPECT_FALSE(bare->GetBufferPtr());
    EXPECT_FALSE(bare->GetVideoPosition().IsValid());
    EXPECT_EQ(bare->GetFormatFrameRate(), ratio::NaturalRatio32(0, 1));
    // The denominator is 1 and not 0, so the ratio of a buffer without format can still be divided
    // out.
    EXPECT_EQ(bare->GetFormatFrameRate().denominator, 1u);
    EXPECT_FALSE(bare->GetBufferDuration().IsValid());
    EXPECT_THROW(bare->GetPlaneSize(0), std::exception);
}

TEST(VideoBuffer, AllocateRasterWithData)
{
    const auto format = Format(VideoCodecType::YUV420P, 640, 480);
    const auto b = VideoBuffer::Allocate(format, VideoBuffer::RasterWithData);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->IsValidVideoBuffer());
    EXPECT_TRUE(b->IsRasterVideoBuffer());
    EXPECT_EQ(b->GetBufferSize(), b->GetFormatBufferSize());
    // Luma takes 640 * 480 = 307200 bytes and each chroma plane 320 * 240 = 76800, together
    // 460800.
    EXPECT_EQ(b->GetBufferSize(), 640u * 480 * 3 / 2);
    EXPECT_EQ(b->GetVideoPositionCounter(), 0);
    EXPECT_EQ(b->GetVideoPosition().GetFramePeriod(), ratio::NaturalRatio32(1, 25));
    EXPECT_EQ(b->GetPlaneMemoryPtr(1), b->GetBufferMemoryPtr() + 640 * 480);
    // The third plane follows luma and one quarter-size chroma plane: 307200 + 76800 = 384000,
    // which is 5/4 of the luma size.
    EXPECT_EQ(b->GetPlaneMemoryPtr(2), b->GetBufferMemoryPtr() + 640 * 480 * 5 / 4);
    EXPECT_EQ(b->GetPlaneLineSize(1), 320u);
    // Past the last plane the size is 0, but the address throws, since no pointer value could
    // stand for a missing plane.
    EXPECT_EQ(b->GetPlaneSize(3), 0u);
    EXPECT_THROW(b->GetPlaneMemoryPtr(3), std::exception);
    EXPECT_EQ(b->GetPixelWidth(), 640u);
    // The buffer holds the caller's format object.
    EXPECT_EQ(b->GetVideoFormatPtr(), format);
}

TEST(VideoBuffer, AllocateAcceptsByCreateType)
{
    const auto raster = Format(VideoCodecType::RGB24, 4, 2);
    const auto h264 = Format(VideoCodecType::H264AVC, 1920, 1080);
    // These create types attach the format without reserving memory, and the number 4 is accepted
    // in the same way. The frame is valid, yet its size is 0 and its plane pointer null until
    // something fills it.
    for (auto type :
         {VideoBuffer::RasterNoData, VideoBuffer::Unspecified, static_cast<VideoBuffer::CreateType>(4)}) {
        const auto b = VideoBuffer::Allocate(raster, type);
        ASSERT_TRUE(b) << type;
        EXPECT_TRUE(b->IsValidVideoBuffer());
        EXPECT_EQ(b->GetBufferSize(), 0u);
        EXPECT_EQ(b->GetPlaneMemoryPtr(0), nullptr);
    }
    // A refusal is reported as an empty pointer, not as an exception. The create type has to fit
    // the kind of format: raster types refuse H264, and the compressed type refuses RGB.
    EXPECT_FALSE(VideoBuffer::Allocate(h264, VideoBuffer::RasterNoData));
    EXPECT_FALSE(VideoBuffer::Allocate(raster, VideoBuffer::Compressed));
    EXPECT_TRUE(VideoBuffer::Allocate(h264, VideoBuffer::Compressed));
    // Unspecified accepts either kind of format, but not a width of 0 or a missing format.
    EXPECT_FALSE(VideoBuffer::Allocate(Format(VideoCodecType::RGB24, 0, 2), VideoBuffer::Unspecified));
    EXPECT_FALSE(VideoBuffer::Allocate(std::shared_ptr<const VideoFormat>(), VideoBuffer::Unspecified));

    // A compressed format has no plane geometry to derive a size from, so this overload takes the
    // byte count from the caller. A raster format is refused here because its size follows from
    // the picture.
    const auto compressed = VideoBuffer::Allocate(h264, 1000ul);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->GetBufferSize(), 1000u);
    EXPECT_TRUE(compressed->IsCompressedVideoBuffer());
    EXPECT_THROW(compressed->GetPlaneSize(0), std::exception);
    EXPECT_FALSE(VideoBuffer::Allocate(raster, 1000ul));

    // The twins work on a copy of the format.
    const auto copied = VideoBuffer::Allocate(*raster, VideoBuffer::RasterWithData);
    ASSERT_TRUE(copied);
    // A different address proves the copy. Changing the caller's format afterwards cannot reach
    // this buffer.
    EXPECT_NE(copied->GetVideoFormatPtr(), raster);
    EXPECT_EQ(copied->GetBufferSize(), 24u);
    EXPECT_TRUE(VideoBuffer::Allocate(*h264, 10ul));
}

TEST(VideoBuffer, SetupVideoBuffer)
{
    const auto raster = Format(VideoCodecType::RGB24, 4, 2);
    const auto b = VideoBuffer::Allocate();
    // The exception comes after the format and position have been stored, so a caller that catches
    // it holds a buffer with the new format, counter 0 and no data.
    EXPECT_THROW(b->SetupVideoBuffer(raster, VideoBuffer::Unspecified), std::exception);
    EXPECT_EQ(b->GetVideoFormatPtr(), raster);
    EXPECT_EQ(b->GetVideoPositionCounter(), 0);
    EXPECT_EQ(b->GetBufferSize(), 0u);

    EXPECT_TRUE(b->SetupVideoBuffer(raster, VideoBuffer::RasterWithData));
    EXPECT_EQ(b->GetBufferSize(), 24u);
    // A counter other than 0 makes it visible that the refused setup below drops the position.
    b->SetVideoPositionCounter(7);
    // A refused format leaves the format, but not the position or the data.
    EXPECT_FALSE(b->_SetupVideoBuffer(Format(VideoCodecType::RGB24, 0, 0)));
    EXPECT_EQ(b->GetVideoFormatPtr(), raster);
    EXPECT_FALSE(b->GetVideoPosition().IsValid());
    EXPECT_EQ(b->GetBufferSize(), 0u);
    // The same H264 format fails with a raster create type and succeeds with a byte count, so the
    // second argument decides which check applies.
    EXPECT_FALSE(b->SetupVideoBuffer(Format(VideoCodecType::H264AVC, 8, 8), VideoBuffer::RasterNoData));
    EXPECT_TRUE(b->SetupVideoBuffer(Format(VideoCodecType::H264AVC, 8, 8), 33ul));
    EXPECT_EQ(b->GetBufferSize(), 33u);

    // Reset forgets the format and sets the data size to 0 but keeps the reserved memory, which a
    // later setup can use again. Cleanup gives that memory back as well.
    b->ResetVideoBuffer();
    EXPECT_FALSE(b->GetVideoFormatPtr());
    EXPECT_EQ(b->GetBufferSize(), 0u);
    // At least 33 and not exactly 33, because the memory object may reserve more than was asked
    // for.
    EXPECT_GE(b->GetBufferPtr()->GetMemorySize(), 33u);
    b->CleanupVideoBuffer();
    EXPECT_EQ(b->GetBufferPtr()->GetMemorySize(), 0u);
}

TEST(VideoBuffer, Positions)
{
    const auto b = VideoBuffer::Allocate(Format(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterNoData);
    // The duration of a frame is one period: counter 1 at 1/25 s, or 0.04 s.
    EXPECT_EQ(b->GetBufferDuration(), media::VideoPosition(1, {1, 25}));
    EXPECT_DOUBLE_EQ(b->GetBufferDuration().GetSeconds(), 0.04);
    b->SetVideoPositionCounter(41);
    // The end of a frame is the start of the next one, 41 + 1, counted in the same period.
    EXPECT_EQ(b->GetEndingVideoPosition().GetCounter(), 42);
    EXPECT_EQ(b->GetEndingVideoPosition().GetFramePeriod(), ratio::NaturalRatio32(1, 25));
    // 96000 samples at 48000 Hz are 2 s, and 2 s at 25 frames per second are frame 50.
    EXPECT_TRUE(b->SetVideoPosition(media::AudioPosition(96000, 48000)));
    EXPECT_EQ(b->GetVideoPositionCounter(), 50);
    // The argument is in seconds, so 1.0 adds 25 frames. The next call counts frames directly: 75
    // - 5 = 70, and 70 * 40 ms = 2800 ms.
    b->AddVideoPosition(1.0);
    EXPECT_EQ(b->GetVideoPositionCounter(), 75);
    b->AddVideoPositionCounter(-5);
    EXPECT_EQ(b->GetVideoPositionMillisecs(), 2800);

    const auto bare = VideoBuffer::Allocate();
    // Without a format there is no frame period, so an end cannot be computed and a time cannot be
    // turned into a counter.
    EXPECT_FALSE(bare->GetEndingVideoPosition().IsValid());
    EXPECT_FALSE(bare->SetVideoPosition(1.0));
}

TEST(VideoBuffer, CopyVideoPixelsFrom)
{
    const auto src = VideoBuffer::Allocate(Format(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterWithData);
    std::memset(src->GetBufferMemoryPtr(), 0x5A, src->GetBufferSize());
    src->SetVideoPositionCounter(9);

    // Each target differs from the source in one respect: byte order, width or height. The copy
    // reports nothing to the caller, so the size that stays 0 is the sign that it was skipped.
    for (const auto& other : {Format(VideoCodecType::BGR24, 4, 2), Format(VideoCodecType::RGB24, 6, 2),
                              Format(VideoCodecType::RGB24, 4, 4)}) {
        const auto dst = VideoBuffer::Allocate(other, VideoBuffer::RasterNoData);
        dst->CopyVideoPixelsFrom(*src);
        EXPECT_EQ(dst->GetBufferSize(), 0u);
    }
    // With an equal format the target gets its memory during the copy: 4 * 2 * 3 = 24 bytes.
    const auto dst = VideoBuffer::Allocate(Format(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterNoData);
    dst->CopyVideoPixelsFrom(*src);
    EXPECT_EQ(Data(*dst), Bytes(24, 0x5A));
    // Pixels alone are copied. The source stands at 9, and the target keeps its own position.
    EXPECT_EQ(dst->GetVideoPositionCounter(), 0);

    // A buffer sharing the memory sees writes and size changes.
    const auto shared = VideoBuffer::Allocate(*src);
    // Allocating from another buffer takes over its position and refers to the same memory, in
    // contrast to the pixel copy above.
    EXPECT_EQ(shared->GetVideoPositionCounter(), 9);
    shared->GetBufferMemoryPtr()[0] = 1;
    EXPECT_EQ(src->GetBufferMemoryPtr()[0], 1);
    // The data size belongs to the shared memory object and not to either frame, so shrinking it
    // through one shrinks it for both.
    shared->SetDataBufferSize(3);
    EXPECT_EQ(src->GetBufferSize(), 3u);
    shared->CopyVideoPixelsFrom(*src);
    // Source and target are the same memory here. The copy leaves it as it is and does not grow it
    // back to the 24 bytes of the format.
    EXPECT_EQ(src->GetBufferSize(), 3u);
}

// A YUV420P frame of 8x4 and a source of the given size whose Y bytes are 10 * line + column and whose chroma
// bytes are 100 + 10 * line + column.
struct PutFixture
{
    // The frame stays 8x4 whatever the source size. w / 2 is used as a divisor below, so w must be
    // at least 2.
    PutFixture(unsigned w, unsigned h)
        : buffer(VideoBuffer::Allocate(Format(VideoCodecType::YUV420P, 8, 4), VideoBuffer::RasterWithData)),
          y(w * h), u(w * h / 4 + w), v(w * h / 4 + w), strides{w, w / 2, w / 2}
    {
        for (unsigned line = 0; line < h; ++line) {
            for (unsigned col = 0; col < w; ++col) {
                y[line * w + col] = static_cast<unsigned char>(10 * line + col);
            }
        }
        // Both chroma planes get identical bytes, so checking one of them shows where the chroma
        // went.
        for (unsigned i = 0; i < u.size(); ++i) {
            u[i] = v[i] = static_cast<unsigned char>(100 + 10 * (i / (w / 2)) + i % (w / 2));
        }
        // 0xEE (238) marks bytes that were not written. The source values stay below it for the
        // sizes used here: luma reaches 37 and chroma 133.
        std::memset(buffer->GetBufferMemoryPtr(), 0xEE, buffer->GetBufferSize());
        planes[0] = y.data();
        planes[1] = u.data();
        planes[2] = v.data();
    }

    // The factor 8 here and 4 in the chroma reader are the line sizes of the fixed 8x4 frame, so
    // both must change if the frame size does.
    unsigned char Y(unsigned col, unsigned line) const
    {
        return buffer->GetPlaneMemoryPtr(0)[line * 8 + col];
    }
    unsigned char U(unsigned col, unsigned line) const
    {
        return buffer->GetPlaneMemoryPtr(1)[line * 4 + col];
    }

    VideoBufferPtr buffer;
    Bytes y, u, v;
    // These point into the vectors of this very object. A copied fixture would still refer to the
    // original's bytes.
    const unsigned char* planes[3];
    unsigned strides[3];
};

TEST(VideoBuffer, PutPixelsPlacesAndClips)
{
    PutFixture f(4, 2);
    ASSERT_TRUE(
        f.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, f.planes, f.strides, 4, 2, 2, 2, false));
    EXPECT_EQ(f.Y(1, 2), 0xEE);
    EXPECT_EQ(f.Y(2, 2), 0);
    EXPECT_EQ(f.Y(5, 3), 13);
    EXPECT_EQ(f.Y(6, 3), 0xEE);
    // Chroma positions are halved: (2, 2) in luma is (1, 1) here.
    EXPECT_EQ(f.U(1, 1), 100);
    EXPECT_EQ(f.U(2, 1), 101);

    PutFixture left(6, 2);
    // x = -2: the first two source columns are cut off, copying starts at column 0.
    ASSERT_TRUE(left.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, left.planes, left.strides, 6, 2,
                                                    -2, 0, false));
    EXPECT_EQ(left.Y(0, 0), 2);
    EXPECT_EQ(left.Y(3, 1), 15);
    EXPECT_EQ(left.Y(4, 0), 0xEE);
    EXPECT_EQ(left.U(0, 0), 101);

    PutFixture right(4, 2);
    // The part beyond the right edge is cut off.
    ASSERT_TRUE(right.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, right.planes, right.strides, 4,
                                                     2, 6, 0, false));
    EXPECT_EQ(right.Y(7, 1), 11);
    EXPECT_EQ(right.Y(5, 1), 0xEE);
}

TEST(VideoBuffer, PutPixelsRefusesOrSkips)
{
    PutFixture f(8, 4);
    // The calls up to the comparison with this snapshot must leave the frame untouched, whether
    // they return false or true.
    const auto before = Data(*f.buffer);
    auto put = [&](unsigned w, unsigned h, int x, int y, bool align) {
        return f.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, f.planes, f.strides, w, h, x, y,
                                                align);
    };
    // One chroma sample of this layout covers two columns and two lines. An odd position or width
    // would split such a sample and is refused when alignment is off.
    EXPECT_FALSE(put(8, 4, -1, 0, false));
    EXPECT_FALSE(put(7, 4, 0, 0, false));
    EXPECT_FALSE(put(8, 4, 0, 1, false));
    // The source layout has to equal the frame's own, because no conversion takes place.
    EXPECT_FALSE(
        f.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV422P, f.planes, f.strides, 8, 4, 0, 0, false));
    EXPECT_FALSE(
        f.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, nullptr, f.strides, 8, 4, 0, 0, false));
    f.planes[2] = nullptr;  // two source planes only
    EXPECT_FALSE(put(8, 4, 0, 0, false));
    // Restored, since the calls that follow need a complete source to reach the cases they test.
    f.planes[2] = f.v.data();
    // A picture wholly outside the frame, or one without width, counts as success with nothing to
    // copy. False is kept for arguments that cannot be used.
    EXPECT_TRUE(put(8, 4, 8, 0, false));  // x at the frame width
    EXPECT_TRUE(put(8, 4, -8, 0, false));
    EXPECT_TRUE(put(0, 4, 0, 0, false));
    EXPECT_TRUE(put(1, 1, 0, 0, true));  // aligned down to nothing
    EXPECT_EQ(Data(*f.buffer), before);

    // Width 7 aligned copies 6 columns.
    EXPECT_TRUE(put(7, 4, 0, 0, true));
    EXPECT_EQ(f.Y(5, 0), 5);
    EXPECT_EQ(f.Y(6, 0), 0xEE);
}

TEST(VideoBuffer, PutPixelsIntoMemoryTooSmallFails)
{
    PutFixture f(8, 4);
    // Attached memory smaller than the frame cannot be sized for it: nothing is written past it.
    unsigned char small[64 + 16];
    // The 16 attached bytes begin 8 bytes into the array, while the frame needs 8 * 4 * 3 / 2 =
    // 48. An overrun of that length would still fall inside the array and show up as a changed
    // 0x77.
    std::memset(small, 0x77, sizeof small);
    f.buffer->GetBufferPtr()->AttachMemoryToBuffer(small + 8, 16, 16);
    EXPECT_FALSE(
        f.buffer->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, f.planes, f.strides, 8, 4, 0, 0, false));
    // Filling needs the same 48 bytes, so it must also leave the attached memory alone.
    f.buffer->MakeColor(0x123456);
    for (unsigned char c : small) {
        EXPECT_EQ(c, 0x77);
    }
    // The array is destroyed before the fixture, so the buffer must let go of it first.
    f.buffer->GetBufferPtr()->DetachMemoryFromBuffer();
}

TEST(VideoBuffer, MakeColorOnRgbLayouts)
{
    // Colours are written as alpha, red, green, blue from the highest byte down. 0x80112233
    // therefore becomes 11 22 33 80 in RGBA32, and pure red ends up as the last byte of a BGR24
    // pixel.
    const struct
    {
        VideoCodecType type;
        unsigned colour;
        Bytes pixel;
    } cases[] = {
        {VideoCodecType::BGR24, 0x00FF0000, {0x00, 0x00, 0xFF}},
        {VideoCodecType::RGB24, 0x00FF0000, {0xFF, 0x00, 0x00}},
        {VideoCodecType::BGRA32, 0x00FF0000, {0x00, 0x00, 0xFF, 0x00}},
        // The layout's own order: red, green, blue, alpha.
        {VideoCodecType::RGBA32, 0x00FF0000, {0xFF, 0x00, 0x00, 0x00}},
        {VideoCodecType::RGBA32, 0x80112233, {0x11, 0x22, 0x33, 0x80}},
        {VideoCodecType::BGR24, 0x00808080, {0x80, 0x80, 0x80}},
        {VideoCodecType::BGRA32, 0x7F7F7F7F, {0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const auto& c : cases) {
        const auto b = VideoBuffer::Allocate(Format(c.type, 3, 2), VideoBuffer::RasterNoData);
        b->MakeColor(c.colour);
        Bytes expected;
        // 3 * 2 = 6 pixels follow each other without padding between lines, so a BGR24 frame must
        // hold exactly 18 bytes.
        for (int i = 0; i < 6; ++i) {
            expected.insert(expected.end(), c.pixel.begin(), c.pixel.end());
        }
        EXPECT_EQ(Data(*b), expected) << media::VideoCodecTypeToName(c.type) << " " << std::hex << c.colour;
    }
}

TEST(VideoBuffer, MakeColorOnYuvLayouts)
{
    auto planeBytes = [](const VideoBuffer& b, unsigned plane) {
        const auto* p = b.GetPlaneMemoryPtr(plane);
        return Bytes(p, p + b.GetPlaneSize(plane));
    };
    // Black depends on the colour space: luma 16 in the limited range of BT_709, 0 in the full
    // range of JPEG, with neutral chroma 128 in both. An undefined space has no conversion, and
    // its result is 0xFF in each plane.
    const struct
    {
        ColorSpace cs;
        unsigned char y, u, v;
    } spaces[] = {
        {ColorSpace::BT_709, 16, 128, 128},
        {ColorSpace::JPEG, 0, 128, 128},
        {ColorSpace::Undefined, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& s : spaces) {
        const auto b =
            VideoBuffer::Allocate(Format(VideoCodecType::YUV420P, 6, 4, s.cs), VideoBuffer::RasterNoData);
        b->MakeBlack();
        // A 6x4 frame has 24 luma bytes and 3 * 2 = 6 in each chroma plane.
        EXPECT_EQ(planeBytes(*b, 0), Bytes(24, s.y));
        EXPECT_EQ(planeBytes(*b, 1), Bytes(6, s.u));
        EXPECT_EQ(planeBytes(*b, 2), Bytes(6, s.v));
    }

    const auto yuyv = VideoBuffer::Allocate(Format(VideoCodecType::YUYV422, 4, 1), VideoBuffer::RasterNoData);
    yuyv->MakeColor(0xFF0000);  // red
    // Two pixels share four bytes in the order Y, U, Y, V. Red in BT_601 is Y 81, U 90, V 240, and
    // four pixels repeat the group twice.
    EXPECT_EQ(Data(*yuyv), (Bytes{81, 90, 81, 240, 81, 90, 81, 240}));

    const auto nv12 =
        VideoBuffer::Allocate(Format(VideoCodecType::YUV420NV12, 4, 2), VideoBuffer::RasterWithData);
    std::memset(nv12->GetBufferMemoryPtr(), 0x33, nv12->GetBufferSize());
    nv12->MakeColor(0xFFFFFF);
    EXPECT_EQ(Data(*nv12), Bytes(12, 0));

    // No raster format: nothing happens.
    const auto h264 = VideoBuffer::Allocate(Format(VideoCodecType::H264AVC, 4, 2), 5ul);
    std::memset(h264->GetBufferMemoryPtr(), 0x33, 5);
    h264->MakeBlack();
    EXPECT_EQ(Data(*h264), Bytes(5, 0x33));
}

TEST(VideoBuffer, CountsLiveBuffers)
{
    const auto first = VideoBuffer::Allocate();
    // The count covers the whole process, so the test compares with a starting value instead of
    // expecting an absolute number.
    const uint64_t before = cmn::UsageCounter<VideoBuffer>::GetCount();
    {
        const auto a =
            VideoBuffer::Allocate(Format(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterWithData);
        // This buffer shares the memory of the first but is an object of its own, so the count
        // rises by two.
        const auto b = VideoBuffer::Allocate(*a);
        EXPECT_EQ(cmn::UsageCounter<VideoBuffer>::GetCount(), before + 2);
    }
    EXPECT_EQ(cmn::UsageCounter<VideoBuffer>::GetCount(), before);
}

TEST(VideoBuffer, Swaby)
{
    EXPECT_EQ(media::swaby(0x11223344u), 0x44332211u);
}

}  // namespace
