/*
 * Tests an MPEG audio decoder by feeding it byte streams put together from generated frames, junk
 * and ID3v2 tags, then comparing the frame positions, return codes, stream information and samples
 * it gives with values worked out independently. The helpers first build streams and then drive
 * the three ways of skipping frames: bytes stored by the decoder, bytes read in place, and
 * repeated frames the caller passes over itself. Each driver returns a list of frame positions, so
 * one way can be checked against another. A decoder carries state from call to call, so the order
 * of calls within a test matters, and tests that compare two ways use a separate decoder for each.
 */
#include "codecs/mpeg/mpeg_decoder.h"

#include "codecs/mpeg_decoder_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using MPEG::Decoder;
using mpegdec::Bytes;
using mpegdec::kLayer2FrameBytes;

namespace {

// Filler in which no frame header can begin, because a header starts with 0xFF and the remainder
// modulo 251 is at most 250. The content depends only on the size, so positions computed from
// these sizes are repeatable.
Bytes Junk(std::size_t size)
{
    Bytes junk(size);
    for (std::size_t i = 0; i < size; ++i) {
        junk[i] = static_cast<unsigned char>(i * 7 % 251);  // never 0xFF
    }
    return junk;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Asking for more bytes than there are gives a copy of the whole, so the end iterator cannot run
// past the buffer.
Bytes Head(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// An ID3v2.4 tag whose body is `body`.
Bytes Id3Tag(const Bytes& body)
{
    const auto n = body.size();
    // The size field holds four groups of 7 bits, high group first, and leaves out these 10 header
    // bytes. A body of 300 bytes gives 0, 0, 2, 44, since 2 * 128 + 44 = 300. The body must be
    // shorter than 2^28 bytes, or its upper bits are lost.
    Bytes tag = {'I',
                 'D',
                 '3',
                 4,
                 0,
                 0,
                 static_cast<unsigned char>(n >> 21 & 0x7F),
                 static_cast<unsigned char>(n >> 14 & 0x7F),
                 static_cast<unsigned char>(n >> 7 & 0x7F),
                 static_cast<unsigned char>(n & 0x7F)};
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

// The check is an EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::unique_ptr<Decoder> MakeDecoder()
{
    auto decoder = Decoder::Create();
    EXPECT_NE(nullptr, decoder);
    return decoder;
}

// Positions of the frames SkipFrame reports, the bytes fed in chunks; the codes it gives go to codes.
std::vector<std::int64_t> SkipAll(Decoder& decoder, const Bytes& stream, std::size_t chunk,
                                  std::vector<unsigned>* codes = nullptr)
{
    std::vector<std::int64_t> positions;
    // Every chunk is offered once and then drained with empty calls until the decoder asks for
    // more, so bytes are added only when the stored ones give nothing further. An empty stream
    // never reaches the decoder and gives no positions.
    for (std::size_t fed = 0; fed < stream.size();) {
        const std::size_t n = std::min(chunk, stream.size() - fed);
        unsigned code = decoder.SkipFrame(stream.data() + fed, static_cast<unsigned>(n));
        fed += n;
        // The final DecodeNeedMore of each chunk is not recorded in codes. That keeps the recorded
        // sequence comparable with the one from SkipAllInPlace. The call limit turns a decoder
        // that never asks for more into a test failure instead of an endless loop.
        for (int calls = 0; code != MPEG::DecodeNeedMore; ++calls) {
            if (codes != nullptr) {
                codes->push_back(code);
            }
            // Only DecodeOk marks a frame. A new stream or a tag frame adds its code but no
            // position.
            if (code == MPEG::DecodeOk) {
                positions.push_back(decoder.GetInfo()->FramePos);
            } else if (code == MPEG::DecodeFailed || calls > 10000) {
                ADD_FAILURE() << "SkipFrame gave " << code;
                return positions;
            }
            code = decoder.SkipFrame(nullptr, 0);
        }
    }
    return positions;
}

// As SkipAll through SkipFrameInPlace: the bytes arrive in chunks and those it leaves lead the next call.
// Each frame must be the last bytes consumed, and its padding the one its header states.
std::vector<std::int64_t> SkipAllInPlace(Decoder& decoder, const Bytes& stream, std::size_t chunk,
                                         std::vector<unsigned>* codes)
{
    std::vector<std::int64_t> positions;
    std::size_t consumed = 0;
    // Here fed counts the bytes that have arrived and consumed those the decoder has taken, so
    // each call is given the range between the two. With chunks of 333 and nothing consumed, the
    // second round offers 666 bytes from the start.
    for (std::size_t fed = 0; fed < stream.size();) {
        fed += std::min(chunk, stream.size() - fed);
        for (int calls = 0;; ++calls) {
            unsigned used = 0;
            const unsigned code = decoder.SkipFrameInPlace(stream.data() + consumed,
                                                           static_cast<unsigned>(fed - consumed), used);
            // The count is added before the code is looked at, because the decoder may take bytes
            // such as junk even when it asks for more. Dropping them here would offer the same
            // bytes twice and shift every later position.
            consumed += used;
            if (code == MPEG::DecodeNeedMore) {
                break;
            }
            codes->push_back(code);
            if (code == MPEG::DecodeOk) {
                const MPEG::StreamInfo& info = *decoder.GetInfo();
                positions.push_back(info.FramePos);
                // Ties the caller's own count to the decoder's: the frame's start plus its length
                // must be exactly where the consumed bytes end.
                EXPECT_EQ(static_cast<std::int64_t>(consumed), info.FramePos + info.FrameBytes);
                // Layers II and III: the padding bit is the padding.
                EXPECT_EQ((stream[static_cast<std::size_t>(info.FramePos) + 2] >> 1) & 1, info.Padding);
            } else if (code == MPEG::DecodeFailed || calls > 10000) {
                ADD_FAILURE() << "SkipFrameInPlace gave " << code;
                return positions;
            }
        }
    }
    return positions;
}

// As SkipAllInPlace, the bytes all held, going past the frames GetRepeatedFrames describes without the
// decoder and telling it of them at its next call; with readLast, that call reads the last of them again.
// Positions of all frames, those gone past included; paddings[p] counts the frames gone past with padding
// bit p.
std::vector<std::int64_t> SkipAllRepeating(Decoder& decoder, const Bytes& stream, bool readLast,
                                           unsigned (&paddings)[2])
{
    std::vector<std::int64_t> positions;
    std::size_t consumed = 0;  // by the decoder or by us
    std::size_t stand = 0;     // by the decoder
    for (int calls = 0; calls < 10000; ++calls) {
        // Asked again after every decoder call, because the answer describes repeats of the frame
        // read last. A zero Word means that nothing may be gone past.
        const Decoder::RepeatedFrames repeat = decoder.GetRepeatedFrames();
        // The stream's size stands for "no frame gone past". It cannot be mistaken for a frame's
        // start, since the loop needs at least a whole header's bytes after that start.
        std::size_t last = stream.size();
        while (repeat.Word != 0 && stream.size() - consumed >= MPEG::kHeaderBytes) {
            const unsigned char* p = stream.data() + consumed;
            const std::uint32_t word = static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
            const bool padded = (word & MPEG::kHeaderPaddingBit) != 0;
            // Everything in the header but the padding bit must match, and the whole frame must be
            // held. A different header or a frame cut short is left for the decoder to judge.
            if ((word & ~MPEG::kHeaderPaddingBit) != repeat.Word ||
                repeat.Bytes[padded] > stream.size() - consumed) {
                break;
            }
            ++paddings[padded];
            positions.push_back(static_cast<std::int64_t>(consumed));
            last = consumed;
            consumed += repeat.Bytes[padded];
        }
        if (readLast && last != stream.size()) {
            // The decoder will report this frame itself, so its position is taken back to avoid
            // listing it twice. For frames of F bytes with the decoder standing at F, going past
            // those at F, 2F and 3F sets consumed to 4F. Stepping back makes it 3F, and the gap
            // told to the decoder is 2F. The padding count keeps the frame.
            positions.pop_back();
            consumed = last;
        }
        unsigned used = 0;
        // The first argument is the number of bytes gone past since the decoder last stood still,
        // and the data begins after them. It is 0 on the first round and whenever no frame was
        // gone past.
        const unsigned code =
            decoder.SkipFrameInPlaceAfter(consumed - stand, stream.data() + consumed,
                                          static_cast<unsigned>(stream.size() - consumed), used);
        consumed += used;
        stand = consumed;
        // Each call offers all the remaining bytes, so a request for more means the stream is
        // finished.
        if (code == MPEG::DecodeNeedMore) {
            return positions;
        }
        if (code == MPEG::DecodeOk) {
            const MPEG::StreamInfo& info = *decoder.GetInfo();
            positions.push_back(info.FramePos);
            EXPECT_EQ(static_cast<std::int64_t>(consumed), info.FramePos + info.FrameBytes);
        } else if (code == MPEG::DecodeFailed) {
            ADD_FAILURE() << "SkipFrameInPlaceAfter failed";
            return positions;
        }
    }
    ADD_FAILURE() << "no end";
    return positions;
}

// Layer III main_data_begin of the frame at p, read straight from its side information.
int MainDataBegin(const unsigned char* p)
{
    // A cleared protection bit means that a 2-byte CRC lies between the 4-byte header and the side
    // information, which then starts at byte 6 instead of 4.
    const bool crc = (p[1] & 1) == 0;
    const bool mpeg1 = (p[1] & 0x18) == 0x18;
    const unsigned char* side = p + (crc ? 6 : 4);
    // The field has 9 bits in MPEG-1 and 8 in the lower sampling rate versions. With MPEG-1 side
    // bytes 0x12 and 0x80 the result is 36 | 1 = 37. The value says how many bytes before this
    // frame its main data begins, and 0 means it uses nothing from earlier frames.
    return mpeg1 ? side[0] << 1 | side[1] >> 7 : side[0];
}

}  // namespace

TEST(MpegDecoder, DetectFrameFindsTheFirstRunOfFrames)
{
    const Bytes frames = mpegdec::Layer2(10);
    ASSERT_EQ(10 * kLayer2FrameBytes, frames.size());
    const Bytes one = Head(frames, kLayer2FrameBytes);
    // A header that states a frame but is followed by junk where the next header should be.
    Bytes falseHeader = one;
    // Only the four header bytes survive. In the table this frame is followed by junk, so the
    // place where its next header is due holds none and the search must go on.
    std::fill(falseHeader.begin() + 4, falseHeader.end(), 0x11);
    // Where no run is found the expected offset is 0. Offsets count from the start of the data:
    // with a tag in front they include its 10 header bytes as well as its body, and behind a false
    // header they include the two stretches of junk and the false frame between them.
    const struct
    {
        const char* name;
        Bytes data;
        unsigned count;
        unsigned code;
        unsigned offset;
    } cases[] = {
        {"junk in front", Cat({Junk(100), frames}), 3, MPEG::DecodeOk, 100},
        {"two frames only", Head(frames, 2 * kLayer2FrameBytes), 3, MPEG::DecodeNeedMore, 0},
        {"three frames", Head(frames, 3 * kLayer2FrameBytes), 3, MPEG::DecodeOk, 0},
        {"count 5 of four", Head(frames, 4 * kLayer2FrameBytes), 5, MPEG::DecodeNeedMore, 0},
        {"count 5 of five", Head(frames, 5 * kLayer2FrameBytes), 5, MPEG::DecodeOk, 0},
        {"count 0 means 3", Head(frames, 3 * kLayer2FrameBytes), 0, MPEG::DecodeOk, 0},
        {"count 1 means 3", Head(frames, 2 * kLayer2FrameBytes), 1, MPEG::DecodeNeedMore, 0},
        {"truncated last frame", Head(frames, 3 * kLayer2FrameBytes + 100), 3, MPEG::DecodeOk, 0},
        {"false header in front", Cat({Junk(10), falseHeader, Junk(33), frames}), 3, MPEG::DecodeOk,
         10 + kLayer2FrameBytes + 33},
        // The tag holds frames of its own; a tag is skipped whole.
        {"ID3v2 tag in front", Cat({Id3Tag(Head(frames, 4 * kLayer2FrameBytes)), frames}), 3, MPEG::DecodeOk,
         10 + 4 * kLayer2FrameBytes},
        {"only junk", Junk(5000), 3, MPEG::DecodeNeedMore, 0},
        {"no data", Bytes{}, 3, MPEG::DecodeNeedMore, 0},
    };
    // One decoder serves all the cases, so each case also depends on the one before having left
    // nothing behind.
    auto decoder = MakeDecoder();
    for (const auto& c : cases) {
        // A value that is no expected offset shows that DetectFrame sets it even when it finds
        // nothing.
        unsigned offset = 12345;
        const unsigned code = decoder->DetectFrame(c.data.empty() ? nullptr : c.data.data(),
                                                   static_cast<unsigned>(c.data.size()), offset, c.count);
        EXPECT_EQ(c.code, code) << c.name;
        EXPECT_EQ(c.offset, offset) << c.name;
        // It leaves the decoder reset.
        EXPECT_EQ(0, decoder->GetInfo()->Layer) << c.name;
    }
}

TEST(MpegDecoder, DetectFrameFindsFramesMidStreamWhateverTheirBitReservoir)
{
    const Bytes stream = mpegdec::Layer3(2.0);
    auto decoder = MakeDecoder();
    const auto positions = SkipAll(*decoder, stream, stream.size());
    ASSERT_GT(positions.size(), 50u);
    // From inside frame 20, the next frame is 21, although its main data begins in frame 20 or before.
    const auto from = static_cast<std::size_t>(positions[20] + 7);
    // Guards the point of the test: frame 21 must need bytes from before itself, otherwise finding
    // it would say nothing about the bit reservoir.
    ASSERT_GT(MainDataBegin(stream.data() + positions[21]), 0);
    unsigned offset = 0;
    EXPECT_EQ(MPEG::DecodeOk, decoder->DetectFrame(stream.data() + from,
                                                   static_cast<unsigned>(stream.size() - from), offset, 3));
    // The offset counts from the pointer passed in, so the start of the search is added to get a
    // position in the stream.
    EXPECT_EQ(positions[21], static_cast<std::int64_t>(from + offset));
}

TEST(MpegDecoder, SkipFrameReportsEveryFrameWhateverTheChunks)
{
    // Junk, a tag with frames inside, then 6 frames and most of a seventh.
    const Bytes frames = mpegdec::Layer2(7);
    const Bytes tag = Id3Tag(Head(frames, 3 * kLayer2FrameBytes));
    const Bytes stream = Cat({Junk(100), tag, Head(frames, 7 * kLayer2FrameBytes - 50)});
    std::vector<std::int64_t> expected;
    // Six positions are expected from seven frames, because the last one lacks its final 50 bytes.
    // The frames inside the tag must not appear, so the first position lies after both the junk
    // and the whole tag.
    for (std::size_t i = 0; i < 6; ++i) {
        expected.push_back(static_cast<std::int64_t>(100 + tag.size() + i * kLayer2FrameBytes));
    }
    // Chunks of one and three bytes split the 4-byte headers between calls, while larger ones can
    // hold complete frames.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{333}, std::size_t{5000}}) {
        auto decoder = MakeDecoder();
        std::vector<unsigned> codes;
        EXPECT_EQ(expected, SkipAll(*decoder, stream, chunk, &codes)) << chunk;
        // The first header is a stream start; the truncated frame's header is parsed but it is no frame.
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(MPEG::DecodeNewStream, codes.front()) << chunk;
        EXPECT_EQ(expected.front(), decoder->GetInfo()->FirstFramePos) << chunk;
        // The information follows the last header parsed, not the last frame reported. FramePos
        // therefore belongs to a reported frame only if it is read right after DecodeOk, as
        // SkipAll does.
        EXPECT_EQ(expected.back() + static_cast<std::int64_t>(kLayer2FrameBytes),
                  decoder->GetInfo()->FramePos)
            << chunk;
    }
}

TEST(MpegDecoder, SkipFrameInPlaceFindsWhatSkipFrameFinds)
{
    const Bytes frames = mpegdec::Layer2(7);
    const struct
    {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"junk, tag, frames, a cut frame", Cat({Junk(100), Id3Tag(Head(frames, 3 * kLayer2FrameBytes)),
                                                Head(frames, 7 * kLayer2FrameBytes - 50)})},
        {"information tag", mpegdec::Layer3(1.0)},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{333}, std::size_t{5000}}) {
            for (const bool run : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", chunks of " << chunk << (run ? ", a run" : ""));
                // The storing decoder gets the same chunks and serves as the reference, for the
                // codes as well as for the positions.
                auto stored = MakeDecoder();
                std::vector<unsigned> expectedCodes;
                const auto expected = SkipAll(*stored, c.stream, chunk, &expectedCodes);
                auto decoder = MakeDecoder();
                // The short circuit begins a run only in the cases that ask for one. EndInPlaceRun
                // below is called in both.
                ASSERT_TRUE(!run || decoder->BeginInPlaceRun());
                std::vector<unsigned> codes;
                EXPECT_EQ(expected, SkipAllInPlace(*decoder, c.stream, chunk, &codes));
                EXPECT_EQ(expectedCodes, codes);
                // Compared after the last chunk, when a cut frame may have left its header in the
                // information without being reported. Both ways must stop in the same state.
                EXPECT_EQ(stored->GetInfo()->FramePos, decoder->GetInfo()->FramePos);
                EXPECT_EQ(stored->GetInfo()->VbrFrames, decoder->GetInfo()->VbrFrames);
                decoder->EndInPlaceRun();
            }
        }
    }
}

// A caller that goes past the frames repeating the last header (but for its padding) itself finds the
// frames SkipFrame finds, and the decoder reads on from where they end.
TEST(MpegDecoder, FramesGonePastByTheCallerAreTheFramesItWouldRead)
{
    const Bytes frames = mpegdec::Layer2(7);
    const Bytes layer3 = mpegdec::Layer3(1.0);
    // The flag bothPaddings says whether padded as well as unpadded frames must be gone past. The
    // generated layer II frames are all unpadded, so in the case that joins two streams the padded
    // ones come from its layer III part.
    const struct
    {
        const char* name;
        Bytes stream;
        bool bothPaddings;
    } cases[] = {
        {"junk, tag, frames, a cut frame",
         Cat({Junk(100), Id3Tag(Head(frames, 3 * kLayer2FrameBytes)),
              Head(frames, 7 * kLayer2FrameBytes - 50)}),
         false},
        {"padding changes, information tag", layer3, true},
        {"junk between frames, then another stream",
         Cat({Head(frames, 3 * kLayer2FrameBytes), Junk(30), frames, Head(layer3, 20000)}), true},
        // Frames gone past keep a search to their stream as frames read do.
        {"a header of another stream in junk after frames",
         Cat({Head(frames, 3 * kLayer2FrameBytes), Junk(10), Bytes{0xFF, 0xFB, 0x90, 0x64}, Junk(500),
              frames}),
         false},
    };
    for (const auto& c : cases) {
        for (const bool readLast : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (readLast ? ", the last read again" : ""));
            auto stored = MakeDecoder();
            const auto expected = SkipAll(*stored, c.stream, c.stream.size());
            auto decoder = MakeDecoder();
            ASSERT_TRUE(decoder->BeginInPlaceRun());
            unsigned paddings[2] = {0, 0};
            EXPECT_EQ(expected, SkipAllRepeating(*decoder, c.stream, readLast, paddings));
            // Without this the test could succeed with the decoder reading nearly every frame
            // itself. More than half of the frames have to be passed over by the caller.
            EXPECT_GT(paddings[0] + paddings[1], expected.size() / 2);
            if (c.bothPaddings) {
                EXPECT_GT(paddings[0], 0u);
                EXPECT_GT(paddings[1], 0u);
            }
            decoder->EndInPlaceRun();
        }
    }
}

// Frames may be gone past only after a frame, within a run.
TEST(MpegDecoder, RepeatedFramesOnlyRightAfterAFrameOfARun)
{
    const Bytes stream = mpegdec::Layer2(4);
    const auto size = static_cast<unsigned>(stream.size());
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "a run" : "no run");
        auto decoder = MakeDecoder();
        ASSERT_TRUE(!run || decoder->BeginInPlaceRun());
        unsigned used = 0;
        // Checks both sides of the rule: the decoder describes no repeated frames, and it refuses
        // a caller that claims to have gone past one all the same.
        const auto refused = [&](const char* when) {
            EXPECT_EQ(0u, decoder->GetRepeatedFrames().Word) << when;
            EXPECT_EQ(MPEG::DecodeFailed,
                      decoder->SkipFrameInPlaceAfter(kLayer2FrameBytes, stream.data(), size, used))
                << when;
        };
        // This answer reports the header and consumes nothing, so the next call passes the same
        // bytes again and gets the frame itself.
        EXPECT_EQ(MPEG::DecodeNewStream, decoder->SkipFrameInPlace(stream.data(), size, used));
        refused("a header taken, its frame not read");
        EXPECT_EQ(MPEG::DecodeOk, decoder->SkipFrameInPlace(stream.data(), size, used));
        // Outside a run, even a frame just read gives no right to go past its repeats.
        if (!run) {
            refused("after a frame");
            continue;
        }
        const Decoder::RepeatedFrames repeat = decoder->GetRepeatedFrames();
        const std::uint32_t word =
            static_cast<std::uint32_t>(stream[0]) << 24 | stream[1] << 16 | stream[2] << 8 | stream[3];
        EXPECT_EQ(word & ~MPEG::kHeaderPaddingBit, repeat.Word);
        // Bytes is indexed by the padding bit. A padded layer II frame is one byte longer than an
        // unpadded one.
        EXPECT_EQ(kLayer2FrameBytes, repeat.Bytes[0]);
        EXPECT_EQ(kLayer2FrameBytes + 1, repeat.Bytes[1]);
        // Two frames gone past; the decoder reads the last one.
        const unsigned char* fourth = stream.data() + 3 * kLayer2FrameBytes;
        // The decoder stands at the end of the first frame. Two frames gone past bring it to three
        // frame lengths from the start, which is where the fourth begins and what FramePos must
        // say. Only that frame's bytes are passed.
        EXPECT_EQ(MPEG::DecodeOk,
                  decoder->SkipFrameInPlaceAfter(2 * kLayer2FrameBytes, fourth, kLayer2FrameBytes, used));
        EXPECT_EQ(static_cast<std::int64_t>(3 * kLayer2FrameBytes), decoder->GetInfo()->FramePos);
        EXPECT_NE(0u, decoder->GetRepeatedFrames().Word);
        const Bytes junk = Junk(10);
        // After these bytes the decoder no longer stands right behind a frame, so the permission
        // it gave above is gone although the run is still on.
        EXPECT_EQ(MPEG::DecodeNeedMore, decoder->SkipFrameInPlace(junk.data(), 10, used));
        refused("after junk");
        decoder->EndInPlaceRun();
    }
}

// In-place skips read only the caller's bytes: never behind bytes stored by another call. A run holds the
// decoder for them, refusing everything else until it ends.
TEST(MpegDecoder, InPlaceSkipsAndTheirRun)
{
    const Bytes stream = mpegdec::Layer2(3);
    const auto size = static_cast<unsigned>(stream.size());
    auto decoder = MakeDecoder();
    // A nonzero start shows that a refused call sets the count to 0. Otherwise a caller adding it
    // up would move forward over bytes nobody read.
    unsigned used = 7;
    ASSERT_EQ(MPEG::DecodeOk, decoder->Append(stream.data(), 100));
    EXPECT_EQ(MPEG::DecodeFailed, decoder->SkipFrameInPlace(stream.data(), size, used));
    EXPECT_EQ(0u, used);
    // Drops the 100 bytes stored by Append, so that the in-place calls below start with nothing
    // stored.
    decoder->ResetDecoder(false);

    ASSERT_TRUE(decoder->BeginInPlaceRun());
    // A run cannot be begun within a run. The refusal leaves the first one in force, as the
    // following skips show.
    EXPECT_FALSE(decoder->BeginInPlaceRun());
    EXPECT_EQ(MPEG::DecodeNewStream, decoder->SkipFrameInPlace(stream.data(), size, used));
    // The pointer and the size are worked out from used before the call writes to it. The count
    // that comes back covers this call only: one whole frame, as the new stream answer had
    // consumed nothing.
    EXPECT_EQ(MPEG::DecodeOk, decoder->SkipFrameInPlace(stream.data() + used, size - used, used));
    EXPECT_EQ(kLayer2FrameBytes, used);
    EXPECT_EQ(MPEG::DecodeFailed, decoder->Append(stream.data(), size));
    EXPECT_EQ(MPEG::DecodeFailed, decoder->SkipFrame(stream.data(), size));
    std::vector<float> out(2304);
    unsigned written = 0;
    EXPECT_EQ(MPEG::DecodeFailed, decoder->Decode(stream.data(), size, out.data(), 2304, written));
    decoder->ResetDecoder(false);  // refused: the stream stays
    // The length of the frame read above is still there, which shows that the reset did not take
    // place.
    EXPECT_EQ(static_cast<std::int32_t>(kLayer2FrameBytes), decoder->GetInfo()->FrameBytes);

    decoder->EndInPlaceRun();
    decoder->ResetDecoder(false);
    EXPECT_EQ(0, decoder->GetInfo()->FrameBytes);
    // The output has room for one frame, 1152 samples in each of 2 channels, while three frames go
    // in. The rest stays stored in the decoder, and that is why the in-place skip after it is
    // refused.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), size, out.data(), 2304, written));
    EXPECT_EQ(MPEG::DecodeFailed, decoder->SkipFrameInPlace(stream.data(), size, used)) << "bytes stored";
}

TEST(MpegDecoder, ReportsTheHeaderAndTheInformationTag)
{
    const Bytes stream = mpegdec::Layer3(1.0);
    auto decoder = MakeDecoder();
    std::vector<unsigned> codes;
    const auto positions = SkipAll(*decoder, stream, stream.size(), &codes);
    // Fatal on failure, since the next lines index the first three codes.
    ASSERT_GE(codes.size(), 3u);
    // The order is fixed: the header is announced, then the tag frame, and only then the first
    // audio frame. The tag frame has a code of its own and is not among the positions.
    EXPECT_EQ(MPEG::DecodeNewStream, codes[0]);
    EXPECT_EQ(MPEG::DecodeTagFrame, codes[1]);
    EXPECT_EQ(MPEG::DecodeOk, codes[2]);

    const MPEG::StreamInfo& info = *decoder->GetInfo();
    EXPECT_EQ(44100, info.SampleRate);
    EXPECT_EQ(0, info.SampleRateIndex);
    EXPECT_EQ(2, info.Channels);
    EXPECT_EQ(1152, info.SamplesPerFrame);
    EXPECT_EQ(1, info.Version);
    EXPECT_EQ(3, info.Layer);
    EXPECT_EQ(1, info.Mode);
    EXPECT_EQ(128, info.BitRate);
    EXPECT_EQ(9, info.BitRateIndex);
    EXPECT_EQ(MPEG::StreamCrc, info.Flags & MPEG::StreamCrc);
    // A layer III frame here has 144 * 128000 / 44100 = 417.96 bytes, rounded down to 417, and one
    // more when padded.
    EXPECT_EQ(info.Padding == 1 ? 418 : 417, info.FrameBytes);
    EXPECT_EQ(0, info.FirstFramePos);  // the tag's frame

    // The tag counts the audio frames; the library reads the same delay and padding.
    const MPEG::VbrTagData& tag = *decoder->GetVbrTagData();
    // The tag frame does not count itself, which matches SkipAll leaving it out.
    EXPECT_EQ(static_cast<std::int64_t>(positions.size()), tag.Frames);
    EXPECT_EQ(tag.Frames, info.VbrFrames);
    // The tag frame starts at 0, so the first audio frame begins exactly where it ends.
    EXPECT_EQ(positions.front(), tag.HeaderSize);
    const auto [delay, padding] = mpegdec::LibraryDelayAndPadding(stream);
    EXPECT_EQ(delay, tag.EncoderDelay);
    EXPECT_EQ(padding, tag.EncoderPadding);
    EXPECT_EQ(tag.EncoderDelay, info.EncoderDelay);
    EXPECT_EQ(tag.EncoderPadding, info.EncoderPadding);
    EXPECT_EQ(MPEG::VbrTagData::HasFrames | MPEG::VbrTagData::HasBytes | MPEG::VbrTagData::HasToc,
              tag.Flags & 7);
    // The byte count, unlike the frame count, includes the tag's own frame.
    EXPECT_EQ(static_cast<std::int64_t>(stream.size()), tag.Bytes);

    // A reset from nothing forgets it all; one that keeps the stream keeps the information.
    decoder->ResetDecoder(true);
    EXPECT_EQ(tag.Frames, decoder->GetInfo()->VbrFrames);
    EXPECT_EQ(3, decoder->GetInfo()->Layer);
    decoder->ResetDecoder(false);
    EXPECT_EQ(0, decoder->GetInfo()->VbrFrames);
    EXPECT_EQ(0, decoder->GetInfo()->Layer);
    EXPECT_EQ(0, decoder->GetVbrTagData()->HeaderSize);
}

TEST(MpegDecoder, AudioPrecedesFramesFollowsTheBitReservoir)
{
    const struct
    {
        const char* name;
        Bytes stream;
        bool reaches;  // some frames use the bit reservoir
    } cases[] = {
        {"layer II", mpegdec::Layer2(20), false},
        {"layer III MPEG-1", mpegdec::Layer3(1.0), true},
        {"layer III MPEG-2 mono", mpegdec::Layer3(1.0, 22050, 1, 0.5, 32), true},
    };
    for (const auto& c : cases) {
        auto decoder = MakeDecoder();
        // The first call stores the whole stream, and the loop then draws from it with empty
        // calls.
        unsigned code = decoder->SkipFrame(c.stream.data(), static_cast<unsigned>(c.stream.size()));
        int reaching = 0;
        for (; code != MPEG::DecodeNeedMore; code = decoder->SkipFrame(nullptr, 0)) {
            if (code != MPEG::DecodeOk) {
                continue;
            }
            const MPEG::StreamInfo& info = *decoder->GetInfo();
            unsigned expected = 0;
            if (info.Layer == 3) {
                // Side information takes 32 bytes for MPEG-1 stereo, 17 for MPEG-1 mono and MPEG-2
                // stereo, and 9 for MPEG-2 mono.
                const int sideInfo =
                    info.Version == 1 ? (info.Channels == 1 ? 17 : 32) : (info.Channels == 1 ? 9 : 17);
                // What remains for main data after the header, the optional CRC and the side
                // information. A stereo MPEG-1 frame of 417 bytes with a CRC keeps 417 - 4 - 2 -
                // 32 = 379.
                const int mainData = info.FrameBytes - 4 - (info.Flags & MPEG::StreamCrc ? 2 : 0) - sideInfo;
                const int begin = MainDataBegin(c.stream.data() + info.FramePos);
                // Divides rounding up, taking the earlier frames to hold as much main data as this
                // one. With 379 bytes in each, a begin of 400 gives 778 / 379 = 2 frames, 379
                // gives 1 and 0 gives none. Layer II has no reservoir, so its expected value stays
                // 0.
                expected = static_cast<unsigned>((begin + mainData - 1) / mainData);
            }
            EXPECT_EQ(expected, decoder->AudioPrecedesFrames()) << c.name << " at " << info.FramePos;
            reaching += expected > 0;
        }
        // Makes sure that the layer III streams really borrow from earlier frames, so the
        // comparison above is not between zeros alone.
        EXPECT_EQ(c.reaches, reaching > 0) << c.name;
    }
}

TEST(MpegDecoder, ShortBufferKeepsTheRestOfTheFrame)
{
    const Bytes stream = mpegdec::Layer3(1.0);
    auto reference = MakeDecoder();
    const auto all = mpegdec::DecodeAll<short>(*reference, stream);
    ASSERT_GT(all.size(), 2304u * 3);

    auto decoder = MakeDecoder();
    // The filler value lets the check after the first call see whether anything was written past
    // the 1000 samples allowed.
    std::vector<short> out(2304, 0x5555);
    unsigned written = 0;
    unsigned clipped = 0;
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()), out.data(),
                                              1000, written, clipped));
    EXPECT_EQ(1000u, written);
    EXPECT_EQ(0x5555, out[1000]);
    const std::int64_t firstFrame = decoder->GetInfo()->FramePos;
    // The rest of the frame comes first, and no frame is decoded for it.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(nullptr, 0, out.data() + 1000, 1304, written, clipped));
    // 1000 + 1304 = 2304, which completes the first stereo frame. FramePos staying put shows that
    // the samples were left over from that frame and not taken from the next.
    EXPECT_EQ(1304u, written);
    EXPECT_EQ(firstFrame, decoder->GetInfo()->FramePos);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin()));
    // Then the next frame.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(nullptr, 0, out.data(), 2304, written, clipped));
    EXPECT_EQ(2304u, written);
    EXPECT_GT(decoder->GetInfo()->FramePos, firstFrame);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + 2304));
}

TEST(MpegDecoder, EveryFrameGivesAllItsSamplesWhateverTheChunks)
{
    const Bytes stream = mpegdec::Layer2(30);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{577}, stream.size()}) {
        // A capacity of 1 hands out every sample in a call of its own. 100000 is more than the
        // whole stream's 30 * 2304 = 69120 samples, so there the output never fills up.
        for (unsigned capacity : {1u, 999u, 2304u, 100000u}) {
            auto decoder = MakeDecoder();
            EXPECT_EQ(30u * 2304, mpegdec::DecodeAll<float>(*decoder, stream, chunk, capacity).size())
                << chunk << " " << capacity;
        }
    }
}

TEST(MpegDecoder, Decode2WritesMonoToBothChannels)
{
    const Bytes stream = mpegdec::Layer3(1.0, 22050, 1, 0.5, 32);
    auto mono = MakeDecoder();
    const auto single = mpegdec::DecodeAll<float>(*mono, stream);
    EXPECT_EQ(1, mono->GetInfo()->Channels);
    EXPECT_EQ(576, mono->GetInfo()->SamplesPerFrame);
    auto decoder = MakeDecoder();
    const auto both = mpegdec::DecodeAll<float>(*decoder, stream, 1000, 777, true);
    ASSERT_EQ(2 * single.size(), both.size());
    // The channels are interleaved, so mono sample i appears at 2i and 2i + 1. The size check
    // above keeps these indexes within range.
    for (std::size_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(single[i], both[2 * i]) << i;
        ASSERT_EQ(single[i], both[2 * i + 1]) << i;
    }
    // A stereo stream is written as it is.
    const Bytes stereo = mpegdec::Layer2(5);
    auto plain = MakeDecoder();
    auto two = MakeDecoder();
    EXPECT_EQ(mpegdec::DecodeAll<short>(*plain, stereo),
              mpegdec::DecodeAll<short>(*two, stereo, 4096, 1000, true));
}

TEST(MpegDecoder, OutputTypeStaysUntilReset)
{
    const Bytes stream = mpegdec::Layer2(5);
    auto decoder = MakeDecoder();
    std::vector<short> s16(4608);
    std::vector<float> f32(4608);
    unsigned written = 0;
    unsigned clipped = 0;
    // The frame has 2304 samples and 1000 are taken, so 1304 are still waiting when the other
    // output kinds are tried.
    ASSERT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), 2000, s16.data(), 1000, written, clipped));
    EXPECT_EQ(MPEG::DecodeFailed, decoder->Decode(nullptr, 0, f32.data(), 1000, written));
    EXPECT_EQ(0u, written);
    // Decode2 is another kind of output too.
    EXPECT_EQ(MPEG::DecodeFailed, decoder->Decode2(nullptr, 0, s16.data(), 500, written, clipped));
    // The refused calls have cost nothing: the next 1000 samples come from those still waiting.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(nullptr, 0, s16.data(), 1000, written, clipped));
    EXPECT_EQ(1000u, written);

    // Either kind of reset frees the choice of output type, whether or not the stream is kept.
    // Each round goes from short to float and back to short, with a reset before each change.
    for (bool keep : {true, false}) {
        decoder->ResetDecoder(keep);
        EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()),
                                                  f32.data(), 4608, written))
            << keep;
        EXPECT_EQ(4608u, written) << keep;
        decoder->ResetDecoder(keep);
        EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()),
                                                  s16.data(), 4608, written, clipped))
            << keep;
    }
}

TEST(MpegDecoder, OutputTypesAgreeAndClipAsStated)
{
    // A sine at 1.5 times full scale: the integer outputs clip, the float ones do not.
    const Bytes stream = mpegdec::Layer3(0.5, 44100, 2, 1.5);
    // Each output type gets its own decoder, since a decoder keeps to one type until it is reset.
    unsigned clipped16 = 0;
    unsigned clipped32 = 0;
    auto d16 = MakeDecoder();
    auto d32 = MakeDecoder();
    auto df = MakeDecoder();
    auto dd = MakeDecoder();
    const auto s16 = mpegdec::DecodeAll<short>(*d16, stream, 1000, 3000, false, &clipped16);
    const auto s32 = mpegdec::DecodeAll<int>(*d32, stream, 1000, 3000, false, &clipped32);
    const auto f32 = mpegdec::DecodeAll<float>(*df, stream, 1000, 3000);
    const auto f64 = mpegdec::DecodeAll<double>(*dd, stream, 1000, 3000);
    ASSERT_EQ(s16.size(), f32.size());
    ASSERT_EQ(s32.size(), f32.size());
    ASSERT_EQ(f64.size(), f32.size());

    std::size_t overs = 0;
    for (std::size_t i = 0; i < f32.size(); ++i) {
        // The double output must equal the float sample exactly, with no tolerance.
        ASSERT_EQ(static_cast<double>(f32[i]), f64[i]) << i;
        const double v16 = static_cast<double>(f32[i]) * 32768;  // 16-bit scale
        // At 32-bit scale the limit is about 2147483646.7, which already rounds to INT_MAX.
        // Samples beyond it must sit exactly at the end of the integer range, and the sign decides
        // which end.
        if (std::fabs(v16) > 32767.99998) {
            ++overs;
            EXPECT_EQ(v16 > 0 ? INT_MAX : INT_MIN, s32[i]) << i;
            EXPECT_EQ(v16 > 0 ? SHRT_MAX : SHRT_MIN, s16[i]) << i;
            continue;
        }
        // Rounded half away from zero, give or take the last bit of the float's precision.
        const double scaled = v16 * 65536;
        // The tolerance grows with the sample, because a float has only 24 significant bits. At
        // half of full scale, 2^30, it is 1 + 128 = 129.
        EXPECT_NEAR(std::round(scaled), s32[i], 1 + std::fabs(scaled) * 0x1p-23) << i;
        // One step is allowed, which also covers the top of the range: 32767.998 rounds to 32768,
        // but a short ends at 32767.
        EXPECT_NEAR(std::round(v16), s16[i], 1) << i;
    }
    // Shows that the stream did go over full scale, so the clipping branch was really taken.
    EXPECT_GT(overs, 0u);
    // A lower bound only, because a 16-bit sample may also clip by rounding up from just below the
    // limit used above.
    EXPECT_GE(clipped16, overs);
    EXPECT_GE(clipped32, overs);
}

TEST(MpegDecoder, ResetKeepingTheStreamGoesOnMidStream)
{
    const Bytes stream = mpegdec::Layer3(2.0);
    auto reference = MakeDecoder();
    const auto all = mpegdec::DecodeAll<float>(*reference, stream);
    auto scan = MakeDecoder();
    const auto positions = SkipAll(*scan, stream, stream.size());
    ASSERT_GT(positions.size(), 40u);
    const auto frames = all.size() / 2304;
    // Position i must belong to the samples from i * 2304 on, otherwise the comparisons after the
    // jump would look at the wrong frames.
    ASSERT_EQ(positions.size(), frames);

    // Decode a little, then jump to frame 20 with junk in front, as after a seek.
    auto decoder = MakeDecoder();
    std::vector<float> head(4000);
    unsigned written = 0;
    // Leaves the decoder in the middle of its work, with input and samples possibly pending, so
    // the reset has something to discard.
    ASSERT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), 5000, head.data(), 4000, written));
    decoder->ResetDecoder(true);
    // The 33 bytes in front are the end of frame 19. They have to be passed over before frame 20
    // is found.
    const auto at = static_cast<std::size_t>(positions[20]) - 33;
    const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
    // Frame k of this output is frame 20 + k of the reference. The final comparison therefore sets
    // the samples from 3 * 2304 on against those from 23 * 2304 on.
    const auto after = mpegdec::DecodeAll<float>(*decoder, rest, 700, 2304);
    // Positions count from the first byte fed after the reset, not from the start of the original
    // stream.
    EXPECT_EQ(33, decoder->GetInfo()->FirstFramePos);
    // Every frame gives its samples: the ones whose main data lay before the jump give silence.
    ASSERT_EQ((frames - 20) * 2304, after.size());
    // Frame 20 must need bytes from before the jump, or there would be no reason for it to be
    // silent.
    ASSERT_GT(MainDataBegin(stream.data() + positions[20]), 0);
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 2304, [](float v) { return v == 0; }));
    // Two frames later the decoder has caught up with the stream.
    EXPECT_TRUE(std::equal(after.begin() + 3 * 2304, after.end(), all.begin() + 23 * 2304));
}

TEST(MpegDecoder, ResetKeepingTheStreamPassesOverOtherStreams)
{
    // After a jump, a layer II frame in the junk is not taken for the layer III stream.
    const Bytes layer3 = mpegdec::Layer3(1.0);
    auto scan = MakeDecoder();
    const auto positions = SkipAll(*scan, layer3, layer3.size());
    const Bytes layer2 = mpegdec::Layer2(1);
    // The layer III part starts after 10 bytes of junk, one layer II frame and 10 more bytes of
    // junk, which is 20 plus one layer II frame length.
    const Bytes data = Cat({Junk(10), layer2, Junk(10),
                            Bytes(layer3.begin() + static_cast<std::ptrdiff_t>(positions[5]), layer3.end())});
    // This decoder has read nothing itself. It knows the layer III stream only from the
    // information passed to Create.
    auto decoder = Decoder::Create(scan->GetInfo());
    decoder->ResetDecoder(true);
    // The first answer is already DecodeOk, without DecodeNewStream before it, because the frame
    // continues a stream the decoder knows.
    EXPECT_EQ(MPEG::DecodeOk, decoder->SkipFrame(data.data(), static_cast<unsigned>(data.size())));
    EXPECT_EQ(3, decoder->GetInfo()->Layer);
    EXPECT_EQ(static_cast<std::int64_t>(20 + kLayer2FrameBytes), decoder->GetInfo()->FramePos);
    // From nothing, the first header found is taken.
    decoder->ResetDecoder(false);
    EXPECT_EQ(MPEG::DecodeNewStream, decoder->SkipFrame(data.data(), static_cast<unsigned>(data.size())));
    EXPECT_EQ(2, decoder->GetInfo()->Layer);
    EXPECT_EQ(10, decoder->GetInfo()->FramePos);
}

// A stream that follows a frame directly is the one a later search past junk keeps to.
TEST(MpegDecoder, SearchPastJunkKeepsToTheStreamThatTookOver)
{
    const Bytes first = mpegdec::Layer2(3);
    // Each case differs from the first stream in one property only, so a search that ignored that
    // property would show up here.
    const struct
    {
        const char* name;
        Bytes next;
    } cases[] = {{"sample rate", mpegdec::Layer2(3, 32000)}, {"channels", mpegdec::Layer2(3, 48000, 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Cat({first, c.next, Junk(100), c.next});
        auto decoder = MakeDecoder();
        const auto positions = SkipAll(*decoder, stream, stream.size());
        // Three frames of the first stream, three of the next and three more after the junk. A
        // search still keeping to the first stream would miss the last three. Index 6 is the first
        // frame behind the junk.
        ASSERT_EQ(9u, positions.size());
        EXPECT_EQ(static_cast<std::int64_t>(first.size() + c.next.size() + 100), positions[6]);
    }
}

TEST(MpegDecoder, Info2StringDescribesTheStream)
{
    // The old text shows that the string is replaced and not added to.
    std::string text = "old";
    EXPECT_TRUE(MPEG::Info2String(MPEG::StreamInfo{}, text));
    EXPECT_EQ("MPEG X.X layer Unknown 0Hz stereo 0Kbps", text);

    const Bytes stream = mpegdec::Layer3(0.2);
    auto decoder = MakeDecoder();
    // The description needs only a parsed header. The new stream answer is enough, before any
    // frame has been reported.
    ASSERT_EQ(MPEG::DecodeNewStream, decoder->SkipFrame(stream.data(), static_cast<unsigned>(stream.size())));
    MPEG::Info2String(*decoder->GetInfo(), text);
    EXPECT_EQ("MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps", text);

    const Bytes mono = mpegdec::Layer3(0.2, 22050, 1, 0.5, 32);
    // Without keeping anything of the stereo stream, so that the mono header is taken as the start
    // of a stream.
    decoder->ResetDecoder(false);
    decoder->SkipFrame(mono.data(), static_cast<unsigned>(mono.size()));
    MPEG::Info2String(*decoder->GetInfo(), text);
    EXPECT_EQ("MPEG 2.0 layer III 22050Hz mono 32Kbps", text);
}

TEST(MpegDecoder, AppendWithoutDataSucceeds)
{
    auto decoder = MakeDecoder();
    const unsigned char byte = 0;
    EXPECT_EQ(MPEG::DecodeOk, decoder->Append(nullptr, 0));
    // A null pointer counts as no data even with a nonzero size, and nothing is read through it.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Append(nullptr, 100));
    EXPECT_EQ(MPEG::DecodeOk, decoder->Append(&byte, 0));
    // Appended bytes are decoded later.
    const Bytes stream = mpegdec::Layer2(3);
    EXPECT_EQ(MPEG::DecodeOk, decoder->Append(stream.data(), static_cast<unsigned>(stream.size())));
    std::vector<short> out(3 * 2304);
    unsigned written = 0;
    unsigned clipped = 0;
    // One call goes on through several frames while there is room, so all three come out together.
    // Only the next call, with nothing left, asks for more.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(nullptr, 0, out.data(), 3 * 2304, written, clipped));
    EXPECT_EQ(3u * 2304, written);
    EXPECT_EQ(MPEG::DecodeNeedMore, decoder->Decode(nullptr, 0, out.data(), 3 * 2304, written, clipped));
}

TEST(MpegDecoder, FullOutputStoresTheInput)
{
    const Bytes stream = mpegdec::Layer2(2);
    auto decoder = MakeDecoder();
    std::vector<short> out(2 * 2304);
    unsigned written = 0;
    unsigned clipped = 0;
    // With no room for output the call still succeeds and keeps its input, so the caller must not
    // pass the same bytes again.
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()), out.data(),
                                              0, written, clipped));
    EXPECT_EQ(0u, written);
    // The cast picks the overload for short, as a bare nullptr would be ambiguous between the
    // output types. A null output gives no samples and loses none: the next call still gets both
    // frames.
    EXPECT_EQ(MPEG::DecodeOk,
              decoder->Decode(nullptr, 0, static_cast<short*>(nullptr), 100, written, clipped));
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(nullptr, 0, out.data(), 2 * 2304, written, clipped));
    EXPECT_EQ(2u * 2304, written);
}

TEST(MpegDecoder, GoesOnThroughAChangeOfStream)
{
    // Layer II at 48000 Hz stereo, then a layer III file at 22050 Hz mono whose tag frame, mid-stream,
    // is a silent frame like any other.
    const Bytes layer2 = mpegdec::Layer2(3);
    const Bytes layer3 = mpegdec::Layer3(0.5, 22050, 1, 0.5, 64);
    auto scan = MakeDecoder();
    const auto frames3 = SkipAll(*scan, layer3, layer3.size()).size();
    // Makes sure that the layer III file opens with a tag frame, which the sample count below
    // relies on.
    ASSERT_GT(scan->GetVbrTagData()->HeaderSize, 0);
    auto decoder = MakeDecoder();
    const auto out = mpegdec::DecodeAll<float>(*decoder, Cat({layer2, layer3}), 1000, 1000);
    // SkipAll leaves the tag frame out of frames3, hence the added one. Stereo layer II gives 2304
    // samples a frame, and mono layer III at this rate 576.
    EXPECT_EQ(3 * 2304 + (frames3 + 1) * 576, out.size());
    EXPECT_EQ(22050, decoder->GetInfo()->SampleRate);
    EXPECT_EQ(1, decoder->GetInfo()->Channels);
}

TEST(MpegDecoder, BusyDecoderRefusesAnotherEntry)
{
    const Bytes stream = mpegdec::Layer2(20);
    auto decoder = MakeDecoder();
    // Serves both as the news that a refusal was seen and as the signal that ends both loops. It
    // is atomic because two threads use it.
    std::atomic<bool> refused{false};
    std::thread other([&] {
        while (!refused) {
            if (decoder->Append(nullptr, 0) == MPEG::DecodeFailed) {
                refused = true;
            }
        }
    });
    // Decodes until the other thread has met the decoder busy; an entry refused here writes nothing.
    std::vector<float> out(20 * 2304);
    // The number of rounds is limited, so the test ends even if the two threads never meet inside
    // the decoder.
    for (int round = 0; round < 100000 && !refused; ++round) {
        decoder->ResetDecoder(false);
        unsigned written = 0;
        const unsigned code = decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()), out.data(),
                                              static_cast<unsigned>(out.size()), written);
        // Either thread may be the one refused, so a failure is accepted here provided it wrote no
        // samples. A fatal check would leave the function before the join, and destroying a thread
        // that can still be joined ends the program.
        EXPECT_TRUE(code == MPEG::DecodeOk || (code == MPEG::DecodeFailed && written == 0)) << code;
    }
    // Set before the join in case the rounds ran out first. The other thread would otherwise keep
    // looping and the join would not return.
    refused = true;
    other.join();
    // With the other thread gone nothing can refuse these calls, so the decoder must again give
    // all 20 frames, unharmed by the refusals.
    decoder->ResetDecoder(false);
    unsigned written = 0;
    EXPECT_EQ(MPEG::DecodeOk, decoder->Decode(stream.data(), static_cast<unsigned>(stream.size()), out.data(),
                                              static_cast<unsigned>(out.size()), written));
    EXPECT_EQ(out.size(), written);
}
