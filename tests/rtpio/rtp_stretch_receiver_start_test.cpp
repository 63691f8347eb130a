// A stream that begins at any moment of a fresh receiver's life, on a simulated clock: the audio cycle
// pulls 1 ms every millisecond from the receiver's start, the sender's 1-ms packets arrive in the bursts
// ffmpeg sends (21 at a time) from the stream's start on, and one burst comes 15 ms late. Whenever the
// stream begins, it comes out whole, at the receive delay, without a silence put into it.
#include "rtpio/rtp_receiver_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace recv_test;

constexpr unsigned kStartFrames = 48;  // 1 ms at 48 kHz
constexpr unsigned kBurst = 21;        // ffmpeg reads 1024-frame blocks and sends a block's packets at once
constexpr int kDelayMs = 150;
constexpr int kLateAtMs = 600;
constexpr int kLateMs = 15;
constexpr int kStreamMs = 1500;

struct Outcome
{
    long firstSoundMs = -1;  // the millisecond of output where the stream begins
    size_t silences = 0;     // silent milliseconds between the stream's first and last sound
    size_t breaks = 0;       // milliseconds that do not continue the stream where the one before ended
};

// The value the ramp packets carry in frame f of the stream (channel 0; channel 1 is its negative).
int RampAt(uint64_t frame)
{
    return static_cast<int>(frame % 30000) + 1;
}

Outcome RunStream(int startMs, uint16_t firstSeq)
{
    ReceiverHarness h;
    EXPECT_TRUE(h.receiver->Init(PcmInfo(StretchBufferType::Bypass, kDelayMs, 2 * kDelayMs)).IsOk());
    const unsigned packets = kStreamMs;
    unsigned sent = 0;
    // Packet k belongs to burst k / kBurst, sent at that burst's time; the burst due at kLateAtMs is late.
    auto due = [&](unsigned k) {
        const int burst = startMs + static_cast<int>(k / kBurst * kBurst);
        return burst >= startMs + kLateAtMs && burst < startMs + kLateAtMs + static_cast<int>(kBurst)
                   ? burst + kLateMs
                   : burst;
    };
    Outcome outcome;
    long lastSoundMs = -1;
    int64_t next = -1;  // the stream frame the next millisecond should begin with
    size_t silentRun = 0;
    for (int ms = 0; ms < startMs + kStreamMs + 2 * kDelayMs; ++ms) {
        while (sent < packets && due(sent) <= ms) {
            const uint16_t seq = static_cast<uint16_t>(firstSeq + sent);
            // RampPacket numbers its frames from seq: keep the stream's frames counting from 0.
            auto packet = RampPacket(static_cast<uint16_t>(sent), kStartFrames);
            Network::GetRtpHeader(*packet)->SetSeqNum(seq);
            h.receiver->OnDatagramReceived(0, std::move(packet));
            ++sent;
        }
        const std::vector<float> out = PullFrames(*h.receiver, 2, 1, kStartFrames);
        const int value = static_cast<int>(std::lround(out[0] * 32768));
        if (value == 0) {
            ++silentRun;
            continue;
        }
        if (outcome.firstSoundMs < 0) {
            outcome.firstSoundMs = ms;
        } else {
            outcome.silences += silentRun;
        }
        silentRun = 0;
        lastSoundMs = ms;
        // Where this millisecond stands in the stream, found from its first sample.
        const int64_t at = value - 1;
        if (next >= 0 && RampAt(static_cast<uint64_t>(next)) != value) {
            ++outcome.breaks;
        }
        for (unsigned f = 0; f < kStartFrames; ++f) {
            EXPECT_EQ(std::lround(out[2 * f] * 32768), RampAt(static_cast<uint64_t>(at + f)));
        }
        next = at + kStartFrames;
    }
    EXPECT_EQ(lastSoundMs - outcome.firstSoundMs + 1, kStreamMs);
    return outcome;
}

}  // namespace

TEST(StretchReceiverStart, StreamBeginsAtTheReceiveDelayWheneverItStarts)
{
    // Before, at, inside and past the receiver's first delay; the first number near the wrap too.
    const struct
    {
        int startMs;
        uint16_t firstSeq;
    } cases[] = {{0, 1000}, {60, 65535}, {130, 40000}, {140, 7}, {149, 65336}, {150, 0}, {300, 123}};
    for (const auto& c : cases) {
        SCOPED_TRACE("stream from " + std::to_string(c.startMs) + " ms, first number " +
                     std::to_string(c.firstSeq));
        const Outcome outcome = RunStream(c.startMs, c.firstSeq);
        EXPECT_EQ(outcome.firstSoundMs, c.startMs + kDelayMs);
        EXPECT_EQ(outcome.silences, 0u);
        EXPECT_EQ(outcome.breaks, 0u);
    }
}
