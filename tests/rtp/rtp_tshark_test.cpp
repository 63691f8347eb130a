// Headers and fragment pieces as a common packet analyser decodes them: a pcap file read by tshark.
#include "common/temp_folder.h"
#include "net/packet.h"
#include "pcap_test_support.h"
#include "rtp/packets/rtp_fragment.h"
#include "rtp/packets/rtp_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Network {
namespace {

using pcap_test::kPort;
using pcap_test::WritePcap;

// One line of fields per frame.
std::vector<std::vector<std::string>> Decode(const std::string& path)
{
    // The order of the -e options fixes the column numbers used in the test, from 0 for the
    // version to 9 for the payload. The -d option makes tshark read the port as RTP, and
    // occurrence=f keeps the first value of a repeated field.
    const std::string command = "timeout 60 tshark -n -r '" + path +
                                "' -d udp.port==" + std::to_string(kPort) +
                                ",rtp -T fields -E separator=/t -E occurrence=f"
                                " -e rtp.version -e rtp.marker -e rtp.p_type -e rtp.seq -e rtp.timestamp"
                                " -e rtp.ssrc -e rtp.ext -e rtp.ext.profile -e rtp.ext.len -e rtp.payload"
                                " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(pcap_test::ReadCommandOutput(command));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        // getline yields no cell for an empty field at the end of a line, so a row can come out
        // short. Padding to ten keeps every column index valid.
        fields.resize(10);
        rows.push_back(fields);
    }
    return rows;
}

// Base 0 accepts both decimal and 0x forms, as fields may be printed either way. A missing field
// becomes the largest unsigned long, so it is not mistaken for a real 0.
unsigned long Number(const std::string& text)
{
    return text.empty() ? ~0ul : std::stoul(text, nullptr, 0);
}

// Accepts both spellings of a set flag; an empty field counts as not set.
bool Flag(const std::string& text)
{
    return text == "1" || text == "True";
}

// Hex digits of the payload, separators dropped.
std::string Hex(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c != ':') {
            digits += c;
        }
    }
    return digits;
}

std::string HexOf(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Room for two hex digits and the terminating zero that snprintf writes.
    char digit[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digit, sizeof digit, "%02x", bytes[i]);
        text += digit;
    }
    return text;
}

bool HaveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

TEST(RtpTshark, DecodesStampedHeadersAndFragmentPieces)
{
    // A missing tool fails the test instead of skipping it, so the check cannot drop out
    // unnoticed.
    ASSERT_TRUE(HaveTshark()) << "tshark is missing: run scripts/install-deps";
    struct Stamp
    {
        unsigned pt;
        uint8_t marker;
        uint16_t seq;
        uint32_t timestamp, ssrc;
    };
    // Sequence numbers, timestamps and SSRCs include the limits of their fields, and values such
    // as 0x1234 that would read differently with their bytes swapped.
    const Stamp stamps[] = {
        {95, 0, 0x1234, 1, 0xDEADBEEF},
        {100, 1, 0, 0x80000000u, 0x7FFFFFFF},
        {107, 1, 0xFFFF, 0xFFFFFFFFu, 1},
        // No legacy type here: with their marker set (72-88 | 0x80 = 200-216) their second byte falls in the
        // range that RTP/RTCP multiplexing reserves for RTCP, so analysers show them as RTCP.
        {81, 0, 7, 960, 0x01020304},
    };
    std::vector<std::unique_ptr<Packet>> datagrams;
    for (const Stamp& s : stamps) {
        auto packet = AllocateAudioRtpPacket(static_cast<RtpPayloadType>(s.pt), 4);
        RtpHeader* h = GetRtpHeader(*packet);
        h->SetMarkerBit(s.marker);
        h->SetSeqNum(s.seq);
        h->SetTimestamp(s.timestamp);
        h->SetSSrc(s.ssrc);
        datagrams.push_back(std::move(packet));
    }

    RtpHeader header;
    header.Clear(2);
    header.SetPayloadType(RtpPtOpus);
    header.SetSSrc(42);
    // One byte over a full piece gives 1452 + 1. Exactly two full pieces, 2 * 1452 = 2904, give a
    // third piece that is empty.
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(1453), std::vector<uint8_t>(2904)};
    const std::vector<size_t> pieceSizes = {1452, 1, 1452, 1452, 0};
    for (size_t f = 0; f < 2; ++f) {
        for (size_t i = 0; i < frames[f].size(); ++i) {
            // The pattern repeats every 256 bytes and 1452 is no multiple of that, so a piece cut
            // at the wrong offset shows; adding f tells the two frames apart.
            frames[f][i] = static_cast<uint8_t>(i * 13 + f);
        }
        // Each piece takes a sequence number of its own: the first frame uses 100 and 101, the
        // second starts at 102. All pieces of a frame keep its timestamp.
        header.SetSeqNum(static_cast<uint16_t>(100 + 2 * f));
        header.SetTimestamp(static_cast<uint32_t>(48000 + 960 * f));
        ASSERT_TRUE(CutRtpFrame(header, frames[f].data(), frames[f].size(), datagrams).IsOk());
    }
    ASSERT_EQ(datagrams.size(), std::size(stamps) + pieceSizes.size());

    TempFolder folder;
    const std::string path = folder / "rtp.pcap";
    WritePcap(path, datagrams);
    const auto rows = Decode(path);
    ASSERT_EQ(rows.size(), datagrams.size());

    for (size_t i = 0; i < std::size(stamps); ++i) {
        SCOPED_TRACE(i);
        const auto& r = rows[i];
        EXPECT_EQ(Number(r[0]), 2u);
        EXPECT_EQ(Flag(r[1]), stamps[i].marker == 1);
        EXPECT_EQ(Number(r[2]), stamps[i].pt);
        EXPECT_EQ(Number(r[3]), stamps[i].seq);
        EXPECT_EQ(Number(r[4]), stamps[i].timestamp);
        EXPECT_EQ(Number(r[5]), stamps[i].ssrc);
        EXPECT_FALSE(Flag(r[6]));
        // Compares only the length: two digits for each byte behind the 12-byte fixed RTP header.
        EXPECT_EQ(Hex(r[9]).size(), 2 * (datagrams[i]->GetDataSize() - 12));
    }

    size_t offset = 0;
    for (size_t p = 0; p < pieceSizes.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "piece datagram " << p);
        // Maps the five datagrams back to their frames: 0 and 1 are the pieces of the first, 2 to
        // 4 those of the second. Datagram 3 is thus index 1 of 3, with sequence number 102 + 1 =
        // 103.
        const size_t frame = p < 2 ? 0 : 1;
        const size_t index = p < 2 ? p : p - 2;
        const size_t count = p < 2 ? 2 : 3;
        if (index == 0) {
            offset = 0;
        }
        const auto& r = rows[std::size(stamps) + p];
        EXPECT_EQ(Number(r[0]), 2u);
        EXPECT_FALSE(Flag(r[1]));
        // Pieces go out with type 81 although the header was given the Opus type, and with no
        // marker, not even on the last one.
        EXPECT_EQ(Number(r[2]), 81u);
        EXPECT_EQ(Number(r[3]), 100 + 2 * frame + index);
        EXPECT_EQ(Number(r[4]), 48000 + 960 * frame);
        EXPECT_EQ(Number(r[5]), 42u);
        EXPECT_TRUE(Flag(r[6]));
        EXPECT_EQ(Number(r[7]), 0x0001u);
        EXPECT_EQ(Number(r[8]), 0u);
        // The payload behind the empty extension: index, count, then the piece.
        const uint8_t head[4] = {0, static_cast<uint8_t>(index), 0, static_cast<uint8_t>(count)};
        // For the empty last piece only the four leading bytes remain, 00 02 00 03.
        EXPECT_EQ(Hex(r[9]), HexOf(head, 4) + HexOf(frames[frame].data() + offset, pieceSizes[p]));
        offset += pieceSizes[p];
    }
}

}  // namespace
}  // namespace Network
