/*
 * Checks MD5 digests of buffers, narrow and wide strings, files and data fed in pieces. Known
 * digests anchor the buffer function, which then supplies the expected value for most other
 * inputs. An MD5Hash takes its data whole, or through ProcessDataToHash calls ended by
 * CompleteHash, and has no digest to show before that.
 */
#include "common/numbers/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MD5Hash, MatchesRfc1321TestSuite)
{
    const struct
    {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        // The length leaves out the terminating zero, so the empty input hashes zero bytes and
        // still has a digest.
        EXPECT_EQ(cmn::CalculateMD5BufferHash(c.input, std::char_traits<char>::length(c.input)), c.digest)
            << c.input;
        cmn::MD5Hash hash;
        EXPECT_TRUE(hash.CalculateHash(std::string(c.input)));
        EXPECT_EQ(hash.GetHashAsString(), c.digest);
    }
}

TEST(MD5Hash, HashesWideTextAsUtf32LittleEndianBytes)
{
    const unsigned char bytes[] = {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63, 0, 0, 0};
    std::string expected = cmn::CalculateMD5BufferHash(bytes, sizeof(bytes));
    EXPECT_EQ(cmn::CalculateMD5StringHash(L"abc"), expected);
    // This is the digest of the three narrow bytes, so wide text must not be narrowed before
    // hashing.
    EXPECT_NE(expected, "900150983CD24FB0D6963F7D28E17F72");
    cmn::MD5Hash hash;
    hash.CalculateHash(std::wstring(L"abc"));
    EXPECT_EQ(hash.GetHashAsString(), expected);
    // A character above U+FFFF is one 4-byte unit.
    const unsigned char emoji[] = {0x00, 0xF6, 0x01, 0x00};
    EXPECT_EQ(cmn::CalculateMD5StringHash(L"\U0001F600"), cmn::CalculateMD5BufferHash(emoji, 4));
}

TEST(MD5Hash, PiecewiseFeedingGivesTheSameDigest)
{
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data.push_back(static_cast<char>(i * 7 + 3));
    }
    std::string whole = cmn::CalculateMD5BufferHash(data.data(), data.size());
    // MD5 works on 64-byte blocks and ends with an 8-byte length, so these steps crowd around 56
    // and 64. A step of 999 leaves a last piece of one byte.
    for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
        cmn::MD5Hash hash;
        for (size_t at = 0; at < data.size(); at += step) {
            hash.ProcessDataToHash(data.data() + at, std::min(step, data.size() - at));
        }
        hash.CompleteHash();
        EXPECT_EQ(hash.GetHashAsString(), whole) << step;
    }
}

TEST(MD5Hash, IncompleteDigestHasNoValueAndOrdersFirst)
{
    cmn::MD5Hash a, b;
    EXPECT_EQ(a.GetHashAsString(), "");
    EXPECT_EQ(a.GetHashDataPtr(), nullptr);
    // Two hashes without a digest are equal, and each sorts before a completed one.
    EXPECT_TRUE(a == b);
    b.CalculateHash("x", 1);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    cmn::MD5Hash c;
    c.CalculateHash("x", 1);
    EXPECT_TRUE(b == c);
    EXPECT_FALSE(b < c);
    ASSERT_NE(b.GetHashDataPtr(), nullptr);
    EXPECT_EQ(b.GetHashDataPtr()[0], 0x9D);  // MD5("x") = 9DD4E461...
    // Resetting takes the digest away again.
    b.ResetHash();
    EXPECT_EQ(b.GetHashDataPtr(), nullptr);
}

}  // namespace

#include "temp_folder.h"

#include <fstream>

namespace {

TEST(MD5Hash, HashesFilesInFullChunks)
{
    TempFolder tmp;
    // One byte, one and two full multiples of 65536, and one multiple with a single byte left
    // over.
    for (size_t size : {size_t(1), size_t(65536), size_t(131072), size_t(65537)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 31 + 7);
        }
        // The temporary stream closes at the end of the statement, so the data is written out
        // before hashing. Opening it truncates the file, so no bytes of a larger earlier round
        // remain.
        std::ofstream(tmp / "f", std::ios::binary) << data;
        EXPECT_EQ(cmn::CalculateMD5FileHash(tmp.Wide("f").c_str()),
                  cmn::CalculateMD5BufferHash(data.data(), size))
            << size;
    }
    std::ofstream(tmp / "empty");
    // An empty file gives no digest, just like a missing one, although an empty buffer has one.
    EXPECT_EQ(cmn::CalculateMD5FileHash(tmp.Wide("empty").c_str()), "");
    EXPECT_EQ(cmn::CalculateMD5FileHash(tmp.Wide("missing").c_str()), "");
    cmn::MD5Hash hash;
    EXPECT_FALSE(hash.CalculateFileHash(tmp.Wide("missing").c_str()));
    EXPECT_EQ(hash.GetHashDataPtr(), nullptr);
}

}  // namespace
