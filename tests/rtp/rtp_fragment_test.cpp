/*
 * Checks how an RTP frame too big for one datagram is cut into numbered pieces and joined again.
 * CutRtpFrame gives each piece a 12-byte header with X set, an 8-byte block with index and count,
 * and at most 1452 bytes of the frame; RtpFragmentJoiner takes the pieces by Push and returns the
 * frame with the one that completes it. Hand-written pieces also give the joiner input that the
 * cutter would not produce. Push takes over the packet, so whatever a test still needs from it
 * must be read before.
 */
#include "net/packet.h"
#include "rtp/packets/rtp_fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace Network {
namespace {

RtpHeader StreamHeader(uint16_t seq, uint32_t timestamp)
{
    RtpHeader h;
    h.Clear(2);
    h.SetPayloadType(RtpPtOpus);
    h.SetSeqNum(seq);
    h.SetTimestamp(timestamp);
    h.SetSSrc(0x01020304);
    return h;
}

std::vector<uint8_t> Frame(size_t size, uint8_t seed)
{
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) {
        // The factor 7 makes the pattern repeat only every 256 bytes, so neighbouring pieces start
        // differently: with seed 3, byte 0 is 3 and byte 1452, the first of piece 1, is 183.
        frame[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return frame;
}

std::vector<std::unique_ptr<Packet>> Cut(const std::vector<uint8_t>& frame, uint16_t seq, uint32_t ts)
{
    std::vector<std::unique_ptr<Packet>> pieces;
    EXPECT_TRUE(CutRtpFrame(StreamHeader(seq, ts), frame.data(), frame.size(), pieces).IsOk());
    return pieces;
}

const uint8_t* Data(const Packet& p)
{
    return reinterpret_cast<const uint8_t*>(p.GetDataPtr());
}

// A datagram of exactly the given bytes, so that a read past them is a read past the allocation.
std::unique_ptr<Packet> Datagram(const std::vector<uint8_t>& bytes)
{
    auto p = std::make_unique<Packet>(bytes.size());
    p->SetDataSize(bytes.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) {
        std::memcpy(p->GetDataPtr(), bytes.data(), bytes.size());
    }
    return p;
}

// A piece datagram written by hand: X set, the block, then pieceSize bytes.
std::unique_ptr<Packet> Piece(uint32_t ts, uint16_t index, uint16_t count, size_t pieceSize)
{
    std::vector<uint8_t> bytes(RtpFragmentDataOffset + pieceSize, 0xAB);
    RtpHeader h = StreamHeader(index, ts);
    h.SetExt(true);
    std::memcpy(bytes.data(), &h, RtpHeader::Size);
    // Index and count are 16-bit and big-endian in the last four bytes: index 3 of 9 ends in 0, 3,
    // 0, 9.
    const uint8_t block[8] = {
        0, 1, 0, 0, uint8_t(index >> 8), uint8_t(index), uint8_t(count >> 8), uint8_t(count)};
    std::memcpy(bytes.data() + RtpHeader::Size, block, sizeof block);
    return Datagram(bytes);
}

TEST(RtpFragment, CutsFramesIntoPiecesOfTheLayout)
{
    // A frame gets size / 1452 + 1 pieces, so the last one is shorter than 1452 bytes and may be
    // empty: 1451 bytes make one piece, 1452 make a full piece plus an empty one, 2904 make two
    // full and one empty.
    const struct
    {
        size_t frame;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {0}}, {1, {1}}, {1451, {1451}}, {1452, {1452, 0}}, {1453, {1452, 1}}, {2904, {1452, 1452, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::vector<uint8_t> frame = Frame(c.frame, 3);
        const auto pieces = Cut(frame, 0xFFFF, 960);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        size_t offset = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Packet& p = *pieces[i];
            ASSERT_EQ(p.GetDataSize(), 20 + c.pieces[i]);
            const RtpHeader* h = GetRtpHeader(p);
            EXPECT_EQ(Data(p)[0], 0x90) << "version 2 with X set";
            EXPECT_EQ(Data(p)[1], 81);
            EXPECT_EQ(h->SeqNum(), static_cast<uint16_t>(0xFFFF + i)) << "consecutive, wrapping";
            EXPECT_EQ(h->Timestamp(), 960u);
            EXPECT_EQ(h->SSrc(), 0x01020304u);
            const uint8_t block[8] = {0, 1, 0, 0, 0, uint8_t(i), 0, uint8_t(pieces.size())};
            EXPECT_EQ(std::memcmp(Data(p) + 12, block, 8), 0);
            EXPECT_TRUE(
                std::equal(frame.begin() + offset, frame.begin() + offset + c.pieces[i], Data(p) + 20));
            offset += c.pieces[i];
        }
    }
    // An uncut datagram with 1460 bytes is 12 + 1460 = 1472 long, the same as a full piece of 20 +
    // 1452, so one byte more makes cutting necessary.
    EXPECT_FALSE(RtpFrameNeedsCutting(1460));
    EXPECT_TRUE(RtpFrameNeedsCutting(1461));
}

TEST(RtpFragment, RefusesToCutFramesBeyondThePieceCount)
{
    // One byte below 65535 * 1452 still fits, with 1451 bytes in the last piece. The next byte
    // would need 65536 pieces, which the 16-bit count cannot hold, and 0 stands for that.
    EXPECT_EQ(RtpFragmentCount(65535 * 1452 - 1), 65535u);
    EXPECT_EQ(RtpFragmentCount(65535 * 1452), 0u);

    std::vector<std::unique_ptr<Packet>> pieces;
    const uint8_t byte = 0;
    // The count is judged before a byte is read.
    ErrInfo err = CutRtpFrame(StreamHeader(0, 0), &byte, size_t{65535} * 1452, pieces);
    err.Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_TRUE(pieces.empty());

    ErrInfo missing = CutRtpFrame(StreamHeader(0, 0), nullptr, 10, pieces);
    missing.Silent();
    EXPECT_FALSE(missing.IsOk());
    EXPECT_TRUE(pieces.empty());
}

TEST(RtpFragment, JoinsPiecesInIndexOrderWhateverTheirArrival)
{
    std::mt19937 random(7);
    // The sizes sit on and around piece boundaries; 64 * 1024 bytes make 46 pieces, 45 full ones
    // and a last one of 196, and still fit the joiner's default cap.
    for (size_t size : {0, 1, 1452, 1453, 2904, 5000, 64 * 1024}) {
        for (int order = 0; order < 3; ++order) {
            SCOPED_TRACE(testing::Message() << size << " bytes, order " << order);
            const std::vector<uint8_t> frame = Frame(size, 9);
            auto pieces = Cut(frame, 100, 48000);
            if (order == 1) {
                std::reverse(pieces.begin(), pieces.end());
            } else if (order == 2) {
                std::shuffle(pieces.begin(), pieces.end(), random);
            }
            RtpFragmentJoiner joiner;
            std::unique_ptr<Packet> joined;
            for (auto& piece : pieces) {
                // joined is overwritten by each push, so it is tested before the next one to show
                // that no frame came out early.
                ASSERT_EQ(joined, nullptr) << "out before its last piece";
                auto result = joiner.Push(std::move(piece));
                EXPECT_EQ(result.refusal, RtpFragmentCheck::Ok);
                joined = std::move(result.frame);
            }
            ASSERT_NE(joined, nullptr);
            EXPECT_FALSE(joiner.IsPending());
            ASSERT_EQ(joined->GetDataSize(), 12 + size);
            RtpHeader expected = StreamHeader(100, 48000);
            EXPECT_EQ(std::memcmp(Data(*joined), &expected, 12), 0) << "piece 0's header with X cleared";
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), Data(*joined) + 12));
        }
    }
}

TEST(RtpFragment, WholeDatagramsPassWhileAFrameIsPending)
{
    RtpFragmentJoiner joiner;
    auto pieces = Cut(Frame(2000, 1), 0, 10);
    EXPECT_EQ(joiner.Push(std::move(pieces[0])).frame, nullptr);

    // X stays clear, so this is a complete datagram. Its timestamp 11 is newer than the pending
    // 10, yet it must not drop the pending frame.
    RtpHeader whole = StreamHeader(5, 11);
    std::vector<uint8_t> bytes(30, 0x11);
    std::memcpy(bytes.data(), &whole, 12);
    auto result = joiner.Push(Datagram(bytes));
    ASSERT_NE(result.frame, nullptr);
    EXPECT_EQ(result.frame->GetDataSize(), 30u);
    EXPECT_TRUE(joiner.IsPending());

    result = joiner.Push(std::move(pieces[1]));
    ASSERT_NE(result.frame, nullptr);
    EXPECT_EQ(result.frame->GetDataSize(), 2012u);
}

TEST(RtpFragment, NewerFrameDropsAnUnfinishedOneAndOlderPiecesAreRefused)
{
    RtpFragmentJoiner joiner;
    auto first = Cut(Frame(3000, 1), 0, 1000);
    auto second = Cut(Frame(1500, 2), 3, 1960);
    EXPECT_EQ(joiner.Push(std::move(first[0])).refusal, RtpFragmentCheck::Ok);

    auto result = joiner.Push(std::move(second[0]));
    EXPECT_TRUE(result.droppedUnfinished);
    EXPECT_EQ(joiner.Push(std::move(first[1])).refusal, RtpFragmentCheck::Stale);
    // The refused stale piece has left the newer frame intact: 12 + 1500 = 1512 bytes.
    // droppedUnfinished describes a single push, so it is false again here.
    result = joiner.Push(std::move(second[1]));
    ASSERT_NE(result.frame, nullptr);
    EXPECT_EQ(result.frame->GetDataSize(), 1512u);
    EXPECT_FALSE(result.droppedUnfinished);

    // Timestamps compare in serial-number order: past the wrap is newer.
    auto before = Cut(Frame(1500, 3), 0, 0xFFFFFF00u);
    auto after = Cut(Frame(1500, 4), 2, 0x100);
    EXPECT_EQ(joiner.Push(std::move(before[0])).refusal, RtpFragmentCheck::Ok);
    EXPECT_TRUE(joiner.Push(std::move(after[0])).droppedUnfinished);
}

TEST(RtpFragment, RepeatedPieceAddsNothing)
{
    RtpFragmentJoiner joiner;
    auto pieces = Cut(Frame(3000, 5), 0, 1);
    // The copy is taken before the original is moved away. With it, the third push brings only the
    // second distinct piece, so a joiner that counted datagrams would finish too early.
    auto copy = Datagram({Data(*pieces[0]), Data(*pieces[0]) + pieces[0]->GetDataSize()});
    EXPECT_EQ(joiner.Push(std::move(pieces[0])).frame, nullptr);
    EXPECT_EQ(joiner.Push(std::move(copy)).frame, nullptr);
    EXPECT_EQ(joiner.Push(std::move(pieces[1])).frame, nullptr) << "two of three pieces";
    EXPECT_NE(joiner.Push(std::move(pieces[2])).frame, nullptr);
}

TEST(RtpFragment, RefusesPiecesOutsideTheLayout)
{
    // TooLarge is known before the frame is complete: 65535 pieces exceed 65536 bytes by their
    // count alone, and a last piece of 100 bytes at index 1 implies 1452 + 100 = 1552 against a
    // cap of 1500.
    const struct
    {
        const char* what;
        // Makes the pieces to be accepted first, or null for none. Functions build the packets
        // because a unique_ptr cannot be copied out of an initializer list.
        std::vector<std::unique_ptr<Packet>> (*before)();
        std::unique_ptr<Packet> (*piece)();
        size_t cap;
        RtpFragmentCheck refusal;
    } cases[] = {
        {"short datagram", nullptr,
         [] {
             return Datagram({0x80, 0x51, 0, 1});
         },
         65536, RtpFragmentCheck::NoHeader},
        {"X set, no block", nullptr,
         [] {
             // 19 bytes hold the header but end one short of the 20 that header and block need.
             std::vector<uint8_t> b(19, 0);
             b[0] = 0x90;
             return Datagram(b);
         },
         65536, RtpFragmentCheck::NoBlock},
        {"index at count", nullptr, [] { return Piece(1, 2, 2, 0); }, 65536,
         RtpFragmentCheck::IndexNotBelowCount},
        {"count 0", nullptr, [] { return Piece(1, 0, 0, 10); }, 65536, RtpFragmentCheck::IndexNotBelowCount},
        {"count changed",
         [] {
             std::vector<std::unique_ptr<Packet>> v;
             v.push_back(Piece(1, 0, 3, 1452));
             return v;
         },
         [] { return Piece(1, 1, 4, 1452); }, 65536, RtpFragmentCheck::CountChanged},
        {"short middle piece", nullptr, [] { return Piece(1, 0, 2, 1000); }, 65536,
         RtpFragmentCheck::PieceSize},
        {"long last piece", nullptr, [] { return Piece(1, 1, 2, 1453); }, 65536, RtpFragmentCheck::PieceSize},
        {"count beyond the cap", nullptr, [] { return Piece(1, 0, 65535, 1452); }, 65536,
         RtpFragmentCheck::TooLarge},
        {"last piece beyond the cap", nullptr, [] { return Piece(1, 1, 2, 100); }, 1500,
         RtpFragmentCheck::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpFragmentJoiner joiner(c.cap);
        if (c.before) {
            for (auto& p : c.before()) {
                ASSERT_EQ(joiner.Push(std::move(p)).refusal, RtpFragmentCheck::Ok);
            }
        }
        const bool pending = joiner.IsPending();
        auto result = joiner.Push(c.piece());
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_EQ(result.frame, nullptr);
        EXPECT_EQ(joiner.IsPending(), pending) << "a refused piece leaves the pending frame alone";
        EXPECT_STRNE(RtpFragmentCheckText(result.refusal), L"unknown");
    }
}

TEST(RtpFragment, ReadsTheBlockOnlyFromPieceDatagrams)
{
    auto piece = Piece(77, 3, 9, 1452);
    const auto fragment = ReadRtpFragment(*piece);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->timestamp, 77u);
    EXPECT_EQ(fragment->index, 3);
    EXPECT_EQ(fragment->count, 9);
    EXPECT_EQ(fragment->pieceSize, 1452u);
    // piece points into the datagram, not to a copy, so the packet must outlive the fragment.
    EXPECT_EQ(fragment->piece, Data(*piece) + 20);
    EXPECT_EQ(CheckRtpFragment(*fragment, 9, RtpJoinedFrameCapDefault), RtpFragmentCheck::Ok);

    // 40 bytes have room for a block, but with X clear there is none; the two-byte datagram below
    // has X set but no full header.
    RtpHeader whole = StreamHeader(0, 0);
    std::vector<uint8_t> bytes(40, 0);
    std::memcpy(bytes.data(), &whole, 12);
    EXPECT_FALSE(ReadRtpFragment(*Datagram(bytes)));
    EXPECT_FALSE(ReadRtpFragment(*Datagram({0x90, 0x51})));
}

}  // namespace
}  // namespace Network
