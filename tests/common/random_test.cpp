/*
 * Tests two 64-bit random generators and the 16-byte identifier type with its text form, hashes
 * and ordering. A generator built with false starts from a fixed state, which lets its output be
 * compared with constants; one built with true can only be checked statistically. Identifiers are
 * tested with hand-filled bytes where the layout matters and with generated ones for the version,
 * variant and counter fields. Text and hashes are then compared with the bytes they came from.
 */
#include "common/numbers/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(BasicGenerator64, FixedStateGivesKnownSequence)
{
    Random::BasicGenerator64 g(false);
    // These constants pin the algorithm and its fixed start state: a change to either alters
    // sequences that callers may expect to repeat.
    EXPECT_EQ(g.Generate(), 0x7DB63699196FB868ull);
    EXPECT_EQ(g.Generate(), 0xD417448DBB823AE4ull);
    EXPECT_EQ(g.Generate(), 0x5FD06C93905EEB2Eull);
    g.InitDefinite();
    EXPECT_EQ(g.Generate(), 0x7DB63699196FB868ull);
}

TEST(Generator64, FixedStateGivesKnownSequence)
{
    Random::Generator64 g(false);
    EXPECT_EQ(g.Generate(), 0x408190391AD82A44ull);
    EXPECT_EQ(g.Generate(), 0x7D52C51424ECB5D6ull);
    EXPECT_EQ(g.Generate(), 0x78374494A862BC2Bull);
}

TEST(Generator64, FixedStateRepeatsAndInitDefiniteRestarts)
{
    // Drawing from both in turn also shows that the generators share no state.
    Random::Generator64 a(false), b(false);
    uint64_t first[1000];
    for (auto& v : first) {
        v = a.Generate();
        EXPECT_EQ(v, b.Generate());
    }
    a.InitDefinite();
    for (auto v : first) {
        EXPECT_EQ(a.Generate(), v);
    }
}

TEST(Generator64, RandomizedGeneratorsDiffer)
{
    Random::Generator64 a(true), fixed(false);
    std::set<uint64_t> seen;
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = a.Generate();
        differs |= v != fixed.Generate();
        seen.insert(v);
    }
    EXPECT_TRUE(differs);
    // 1000 draws of 64 bits should practically never repeat; the lower limit merely leaves some
    // slack.
    EXPECT_GT(seen.size(), 990u);
}

TEST(UUIDdata, TextFormShowsGroupsReversedAndReadsBack)
{
    Random::UUIDdata id;
    for (int i = 0; i < 16; ++i) {
        // Byte i becomes i in both hex digits (i = 5 gives 0x55), so the text shows directly which
        // byte went where. The first three groups print their bytes in reverse, b[3] to b[0]
        // first, while the last group prints b[8] to b[15] in storage order.
        id.b[i] = static_cast<uint8_t>(0x10 * i + i);
    }
    // 32 digits and 3 dashes make 35 characters, plus the terminator.
    wchar_t text[36];
    EXPECT_EQ(std::wstring(id.FormatGUID(text)), L"33221100-5544-7766-8899AABBCCDDEEFF");
    Random::UUIDdata back;
    const wchar_t* end = nullptr;
    EXPECT_TRUE(back.ReadGUID(text, &end));
    EXPECT_EQ(end, text + 35);
    EXPECT_EQ(back, id);
    // Lower-case digits read as well.
    EXPECT_TRUE(back.ReadGUID(L"33221100-5544-7766-8899aabbccddeeff", nullptr));
    EXPECT_EQ(back, id);
}

TEST(UUIDdata, ReadGUIDOfOneGroupStoresAllBytesReversed)
{
    Random::UUIDdata id;
    // Without dashes the 32 digits form a single group, stored in reverse, so the first pair, 00,
    // lands in b[15]. Text after the last digit is not read and does no harm.
    EXPECT_TRUE(id.ReadGUID(L"000102030405060708090A0B0C0D0E0Fxyz", nullptr));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(id.b[i], 15 - i);
    }
}

TEST(UUIDdata, ReadGUIDRefusesMalformedText)
{
    // endOffset is where reading stops. An incomplete pair is not consumed: "001-22" stops at 2,
    // in front of the lone "1". "0011" is read to its end and still fails, since 16 bytes are
    // needed.
    const struct
    {
        const wchar_t* text;
        size_t endOffset;
    } cases[] = {
        {L"", 0},       {L"-00", 0},  {L"0011--22", 5},
        {L"001-22", 2}, {L"00G1", 2}, {L"0011", 4},  // too short: the rest is zero
    };
    for (const auto& c : cases) {
        Random::UUIDdata id;
        const wchar_t* end = nullptr;
        EXPECT_FALSE(id.ReadGUID(c.text, &end)) << c.text;
        EXPECT_EQ(end, c.text + c.endOffset) << c.text;
    }
    Random::UUIDdata id;
    // Filling with 0xEE first shows that a failed read still writes: the two bytes read are stored
    // in reverse and the others are cleared, so the old identifier is lost.
    std::fill(std::begin(id.b), std::end(id.b), 0xEE);
    EXPECT_FALSE(id.ReadGUID(L"0011", nullptr));
    EXPECT_EQ(id.b[0], 0x11);
    EXPECT_EQ(id.b[1], 0x00);
    EXPECT_EQ(id.b[2], 0);
    EXPECT_EQ(id.b[15], 0);
}

TEST(UUIDdata, GeneratedIdentifiersCarryVersionVariantAndCounter)
{
    Random::UUIDdata a, b;
    a.Generate();
    b.Generate();
    // The high four bits of b[6] hold version 4 and the top two bits of b[8] hold the variant,
    // binary 10.
    EXPECT_EQ(a.b[6] & 0xF0, 0x40);
    EXPECT_EQ(a.b[8] & 0xC0, 0x80);
    // The cast keeps the difference at 1 even when the counter byte wraps from 255 to 0. No other
    // identifier may be generated between a and b.
    EXPECT_EQ(static_cast<uint8_t>(b.b[9] - a.b[9]), 1);
    EXPECT_NE(a, b);
    wchar_t text[36];
    std::wstring s = a.FormatGUID(text);
    ASSERT_EQ(s.size(), Random::UUIDdata::GetFormattedGuidSize());
    EXPECT_EQ(s[8], L'-');
    EXPECT_EQ(s[13], L'-');
    EXPECT_EQ(s[18], L'-');
    EXPECT_EQ(s[16], L'4');  // version digit: third character of the third group

    Random::UUIDdata out;
    std::wstring made = Random::UUIDdata::MakeNewUuid(&out);
    EXPECT_EQ(made, std::wstring(out.FormatGUID(text)));
    uint32_t h32 = 0;
    std::wstring t32 = Random::UUIDdata::MakeNewHash32(&out, &h32);
    EXPECT_EQ(t32.size(), 8u);
    EXPECT_EQ(h32, out.GetHash32());
    EXPECT_EQ(std::stoul(std::string(t32.begin(), t32.end()), nullptr, 16), h32);
    uint64_t h64 = 0;
    std::wstring t64 = Random::UUIDdata::MakeNewHash64(&out, &h64);
    ASSERT_EQ(t64.size(), 16u);
    EXPECT_EQ(h64, out.GetHash64());
    // Least significant byte first.
    EXPECT_EQ(std::stoul(std::string(t64.begin(), t64.begin() + 2), nullptr, 16), h64 & 0xFF);
}

TEST(UUIDdata, HashesAndOrder)
{
    Random::UUIDdata id;
    for (int i = 0; i < 16; ++i) {
        id.b[i] = static_cast<uint8_t>(i + 1);
    }
    // Sums: all 136; even indexes 1+3+..+15 = 64, odd 2+4+..+16 = 72.
    EXPECT_EQ(id.GetHash8(), 136);
    EXPECT_EQ(id.GetHash16(), 64 * 256 + 72);
    // S0 = 1+5+9+13, S1 = 2+6+10+14, S2 = 3+7+11+15, S3 = 4+8+12+16.
    EXPECT_EQ(id.GetHash32(), (28u << 24) + (32u << 16) + (36u << 8) + 40u);
    // Each sum adds bytes i and i + 8, for example 1 + 9 = 10 and 2 + 10 = 12; the first four sums
    // form the high word.
    uint64_t high = (10ull << 24) + (12ull << 16) + (14ull << 8) + 16ull;
    uint64_t low = (18ull << 24) + (20ull << 16) + (22ull << 8) + 24ull;
    EXPECT_EQ(id.GetHash64(), (high << 32) + low);

    Random::UUIDdata a, b;
    a.b[7] = 1;  // most significant byte of the first little-endian half
    b.b[0] = 0xFF;
    b.b[15] = 0xFF;
    // The first half is compared first, as a little-endian number: a has 1 << 56 there and b only
    // 0xFF, so b is smaller. Its large b[15] lies in the second half and never gets a say.
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
}

}  // namespace
