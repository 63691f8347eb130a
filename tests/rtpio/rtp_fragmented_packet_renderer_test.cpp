/*
 * Feeds RTP fragments and whole packets into a renderer and checks which packets reach its
 * callback. The fixture initializes one renderer whose callback copies the bytes of every packet
 * it gets into out, and the tests compare those bytes with a plain header followed by the expected
 * pieces. The renderer keeps a pending frame between calls, so the order of the Process calls is
 * part of each scenario. A loss is simulated by leaving out a sequence number, with or without a
 * null packet in its place.
 */
#include "rtpio/receive/rtp_fragmented_packet_renderer.h"

#include "media/formats/audio_format.h"
#include "rtp/packets/rtp_fragment.h"
#include "rtpio/rtp_packet_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Network::RtpFragmentedPacketRenderer;
using Network::RtpFragmentPieceSize;
using Network::RtpHeader;
using rtp_test::Bytes;
using rtp_test::BytesOf;
using rtp_test::Counting;
using rtp_test::MakeFragment;
using rtp_test::MakeRtp;

// The default type passes the format check in Init, so tests that are not about formats call this
// without an argument.
Network::RtpTransportContext Context(media::AudioCodecType type = media::AudioCodecType::OPUS)
{
    Network::RtpTransportContext context;
    context.format = media::AudioFormat(type, 48000, 2);
    return context;
}

// The fixed header of a fragment as the joined packet carries it: X clear.
Bytes JoinedHeader(uint16_t seq, uint32_t timestamp)
{
    // Made without payload, the packet is the header alone, and callers append the expected pieces
    // with Concat.
    return BytesOf(*MakeRtp(seq, timestamp));
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class FragmentedRenderer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Init has to succeed before Process takes a packet. The callback owns the packet, which
        // is gone when it returns, so the bytes are copied out. The 960 samples it reports are not
        // checked here.
        ASSERT_TRUE(renderer.Init([this](std::unique_ptr<Network::Packet> packet) {
            out.push_back(BytesOf(*packet));
            return media::SampleCounter{960};
        }));
    }
    void Process(std::unique_ptr<Network::Packet> packet)
    {
        // A null packet and a refused fragment also give success; a refusal shows in
        // GetDroppedCount, not in this result.
        EXPECT_TRUE(renderer.Process(std::move(packet)));
    }

    RtpFragmentedPacketRenderer renderer{Context()};
    std::vector<Bytes> out;
};

// A piece of exactly the full size. Pieces before the last must be this long, so frames that are
// expected to join consist of such pieces and a last one of at most this length.
const Bytes kFull = Counting(RtpFragmentPieceSize, 1);

}  // namespace

TEST(FragmentedRendererSetup, RefusesNonCompressedFormatsAndMissingCallback)
{
    const auto callback = [](std::unique_ptr<Network::Packet>) { return media::SampleCounter{0}; };
    for (auto type :
         {media::AudioCodecType::OPUS, media::AudioCodecType::G726, media::AudioCodecType::AC_OTHER}) {
        RtpFragmentedPacketRenderer renderer(Context(type));
        EXPECT_TRUE(renderer.Init(callback).Silent());
    }
    RtpFragmentedPacketRenderer pcm(Context(media::AudioCodecType::PCM16Fixed));
    ErrInfo err = pcm.Init(callback).Silent();
    // rfind with start 0 can match at index 0 or not at all, which makes this a prefix check. The
    // text after the bracket is left open.
    EXPECT_EQ(
        err.GetErrorStr().rfind(L"RtpFragmentedPacketRenderer: Can't initialize - invalid audio format (", 0),
        0u);
    EXPECT_FALSE(RtpFragmentedPacketRenderer(Network::RtpTransportContext{}).Init(callback).Silent());

    RtpFragmentedPacketRenderer opus(Context());
    // The format is valid here, so the missing callback is what Init reports. The failed Init
    // leaves the renderer uninitialized: a real packet is then refused, while a null one is
    // accepted even in this state.
    EXPECT_EQ(opus.Init({}).Silent().GetErrorStr(),
              L"RtpFragmentedPacketRenderer: Can't initialize - callback is not set");
    EXPECT_EQ(opus.Process(MakeRtp(1)).Silent().GetErrorStr(),
              L"RtpPacketRenderer: Can't process packet - not initialized yet");
    EXPECT_TRUE(opus.Process(nullptr));
}

TEST_F(FragmentedRenderer, WholePacketsPassUnchangedAlsoWhileAFrameIsPending)
{
    // Fragment 10 opens a frame of two pieces. Packet 11 has the same timestamp but is no
    // fragment, so it comes out first and leaves the pending frame as it was for fragment 12 to
    // close.
    Process(MakeFragment(10, 1000, 0, 2, kFull));
    auto whole = MakeRtp(11, 1000, {1, 2, 3});
    const Bytes wholeBytes = BytesOf(*whole);
    Process(std::move(whole));
    Process(MakeFragment(12, 1000, 1, 2, {9}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], wholeBytes);
    EXPECT_EQ(out[1], Concat({JoinedHeader(10, 1000), kFull, {9}}));
}

TEST_F(FragmentedRenderer, JoinsInArrivalOrderAndClearsTheIndexSum)
{
    Process(MakeFragment(10, 1000, 0, 3, kFull));
    Process(MakeFragment(11, 1000, 1, 3, Counting(RtpFragmentPieceSize, 7)));
    EXPECT_TRUE(out.empty());
    // Index 2 of 3 is the last one, so this call emits the frame. It carries sequence number 10,
    // that of the first fragment, not 12.
    Process(MakeFragment(12, 1000, 2, 3, {0xAA, 0xBB}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0],
              Concat({JoinedHeader(10, 1000), kFull, Counting(RtpFragmentPieceSize, 7), {0xAA, 0xBB}}));
    EXPECT_FALSE(renderer.IsPending());

    // A cleared sum lets a frame of the same timestamp join whole; a single fragment comes out at once.
    Process(MakeFragment(13, 1000, 0, 2, kFull));
    Process(MakeFragment(14, 1000, 1, 2, {5}));
    Process(MakeFragment(15, 2000, 0, 1, {6, 7}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], Concat({JoinedHeader(13, 1000), kFull, {5}}));
    EXPECT_EQ(out[2], Concat({JoinedHeader(15, 2000), {6, 7}}));
}

TEST_F(FragmentedRenderer, LostMiddleFragmentGivesTheLastFragmentsHeaderAlone)
{
    Process(MakeFragment(10, 1000, 0, 3, kFull));
    Process(nullptr);  // 11 lost
    // Index 2 of 3 closes the frame although index 1 is absent. The piece from packet 10 and the
    // byte from packet 12 are both discarded, and one packet without payload comes out in place of
    // the frame.
    Process(MakeFragment(12, 1000, 2, 3, {1}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], JoinedHeader(12, 1000));
}

TEST_F(FragmentedRenderer, LostLastFragmentDropsTheFrameAtTheNextTimestamp)
{
    Process(MakeFragment(10, 1000, 0, 2, kFull));
    // 11 lost; the queue's marker may come or not: the next frame starts anew either way.
    Process(MakeFragment(12, 1960, 0, 2, kFull));
    Process(MakeFragment(13, 1960, 1, 2, {4}));
    // The step from timestamp 1000 to 1960 discards the pending piece without any output, so the
    // single packet is the second frame.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Concat({JoinedHeader(12, 1960), kFull, {4}}));
}

TEST_F(FragmentedRenderer, FragmentAfterTheTimestampWrapJoinsThePendingFrame)
{
    Process(MakeFragment(10, 0xFFFFFF00u, 0, 2, kFull));
    // 0x10 is 272 ticks after 0xFFFFFF00 modulo 2^32 but numerically smaller. Unlike the step from
    // 1000 to 1960 in the test above, it does not start a new frame, and the joined packet keeps
    // the timestamp of the first fragment.
    Process(MakeFragment(11, 0x10, 1, 2, {3}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Concat({JoinedHeader(10, 0xFFFFFF00u), kFull, {3}}));
}

TEST_F(FragmentedRenderer, CutFramesJoinBack)
{
    // With the 12-byte header, 1460 bytes fill a datagram of 1472 and go out whole; 1461 is the
    // first length that has to be cut.
    for (size_t length : {size_t{1460}, size_t{1461}, size_t{2904}, size_t{5000}}) {
        SCOPED_TRACE(length);
        out.clear();
        const Bytes frame = Counting(length, 3);
        auto base = MakeRtp(500, 48000);
        if (!Network::RtpFrameNeedsCutting(length)) {
            EXPECT_EQ(length, 1460u);
            auto single = MakeRtp(500, 48000, frame);
            EXPECT_EQ(single->GetDataSize(), 1472u);
            Process(std::move(single));
        } else {
            std::vector<std::unique_ptr<Network::Packet>> pieces;
            ASSERT_TRUE(
                Network::CutRtpFrame(*Network::GetRtpHeader(*base), frame.data(), frame.size(), pieces));
            // The last piece takes the remainder. A length that is an exact multiple of the piece
            // size therefore gets one more piece, which is empty.
            const size_t count = length / RtpFragmentPieceSize + 1;
            ASSERT_EQ(pieces.size(), count);
            for (size_t i = 0; i < count; ++i) {
                const auto fragment = Network::ReadRtpFragment(*pieces[i]);
                ASSERT_TRUE(fragment);
                EXPECT_EQ(fragment->count, count);
                EXPECT_EQ(fragment->timestamp, 48000u);
                EXPECT_EQ(fragment->pieceSize,
                          std::min(RtpFragmentPieceSize, length - i * RtpFragmentPieceSize));
                EXPECT_LE(pieces[i]->GetDataSize(), 1472u);
            }
            for (auto& piece : pieces) {
                Process(std::move(piece));
            }
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], Concat({JoinedHeader(500, 48000), frame}));
    }
}

TEST_F(FragmentedRenderer, RefusedFragmentsAreCountedAndDropTheFrame)
{
    // Seven payload bytes after the 12-byte header. The extension bit set below makes the renderer
    // read them as a fragment block, for which they are too few.
    auto shortFragment = MakeRtp(9, 1000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});  // 19 bytes
    Network::GetRtpHeader(*shortFragment)->SetExt(true);
    struct
    {
        const char* name;
        std::unique_ptr<Network::Packet> bad;
    } cases[] = {
        {"block cut short", std::move(shortFragment)},
        {"index not below count", MakeFragment(11, 1000, 2, 2, {1})},
        {"count changed", MakeFragment(11, 1000, 1, 3, kFull)},
        {"piece size off", MakeFragment(11, 1000, 1, 3, {1, 2})},
        {"count past the cap", MakeFragment(11, 1000, 1, 60, kFull)},
    };
    uint64_t dropped = 0;
    // Packets are move-only, so the loop takes each case by reference and moves the bad packet out
    // of it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        Process(MakeFragment(10, 1000, 0, 2, kFull));
        Process(std::move(c.bad));
        EXPECT_EQ(renderer.GetDroppedCount(), ++dropped);
        EXPECT_FALSE(renderer.IsPending());
        // The last fragment arrives with nothing pending, which gives the same header-only packet
        // as a lost middle piece and shows that the refusal left no data behind.
        Process(MakeFragment(12, 1000, 1, 2, {1}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], JoinedHeader(12, 1000));  // the frame lost its first piece with it
    }
}

TEST_F(FragmentedRenderer, RepeatedFragmentsOfOneTimestampStayWithinTheCap)
{
    // 40 pieces fit the 64 KiB cap; the same first piece again and again must not grow without end.
    Process(MakeFragment(0, 1000, 0, 40, kFull));
    uint16_t seq = 1;
    // The limit of 1000 ends the loop even if nothing is ever dropped. After a drop, seq is one
    // past the packet that caused it: if n pieces fit the cap, numbers 0 to n - 1 are kept, number
    // n overflows and seq ends at n + 1, within the bound of n + 2.
    for (; seq < 1000 && renderer.GetDroppedCount() == 0; ++seq) {
        Process(MakeFragment(seq, 1000, 0, 40, kFull));
    }
    EXPECT_EQ(renderer.GetDroppedCount(), 1u);
    EXPECT_LE(seq, Network::RtpJoinedFrameCapDefault / RtpFragmentPieceSize + 2);
    EXPECT_FALSE(renderer.IsPending());
    EXPECT_TRUE(out.empty());
}
