// The compressed sender feeding the stretch receiver, as two ends of one stream in the same process.
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "net/packet_pipe.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

using namespace Network;
using recv_test::PullFrames;
using recv_test::ReceiverHarness;

// Over the last count frames.
double ToneSnrDb(const std::vector<float>& interleaved, unsigned channels, double hz, unsigned rate,
                 size_t count)
{
    // Measuring the tail skips the start-up of codec and buffer: of 48000 frames with count 24000,
    // frames 24000 to 47999 are used. Count must not exceed the frames present, or the unsigned
    // subtraction wraps.
    const size_t frames = interleaved.size() / channels;
    return send_test::ToneSnrDb(interleaved, channels, hz, rate, frames - count, frames);
}

std::vector<float*> Planes(std::vector<std::vector<float>>& planes)
{
    // The pointers lead into the caller's planes, which must stay alive and keep their size while
    // the result is in use.
    std::vector<float*> arrays;
    for (auto& plane : planes) {
        arrays.push_back(plane.data());
    }
    return arrays;
}

// Blocks of count frames of the interleaved signal, from frame on, as planes.
std::vector<std::vector<float>> Slice(const std::vector<float>& signal, unsigned channels, size_t frame,
                                      size_t count)
{
    std::vector<std::vector<float>> planes(channels, std::vector<float>(count));
    for (size_t f = 0; f < count; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            // Frame 3 of a stereo slice starting at frame 480 takes channel 1 from index (480 + 3)
            // * 2 + 1 = 967. The caller must keep frame + count within the signal.
            planes[c][f] = signal[(frame + f) * channels + c];
        }
    }
    return planes;
}

RtpAudioSenderInfo SenderInfo(const RtpStretchReceiverInfo& receiver)
{
    RtpAudioSenderInfo info;
    // Copies just the base part both infos share, so format and transport agree at the two ends.
    static_cast<StretchBufferContext&>(info) = receiver;
    // Set after the copy, so it holds whatever scheme the receiver's info carries.
    info.stretchBufferType = StretchBufferType::Bypass;
    return info;
}

// Runs blocks through a pipe from the sender to the receiver; answers what the receiver gave back.
std::vector<float> OverPipe(const RtpStretchReceiverInfo& streamInfo, const std::vector<float>& signal,
                            size_t block)
{
    // Declared first, so the pipe manager outlives the receiver and the sender attached to it.
    PacketPipeManager pipes;
    ReceiverHarness h;
    auto receiverInfo = streamInfo;
    receiverInfo.Init(&pipes, L"link");
    EXPECT_TRUE(h.receiver->Init(receiverInfo).IsOk());

    RtpAudioSenderCompressed sender(h.registry, {}, ComponentInfo{L"Tx"}, h.Reactor());
    // Takes receiverInfo, not streamInfo: its Init has bound it to the pipe, and the sender is
    // given no other destination.
    EXPECT_TRUE(sender.Init(SenderInfo(receiverInfo)));
    const unsigned channels = streamInfo.format.GetNumberOfChannels();
    std::vector<float> out;
    // A rest shorter than one block is not sent; 48000 frames in blocks of 480 make exactly 100
    // rounds.
    for (size_t frame = 0; frame + block <= signal.size() / channels; frame += block) {
        auto planes = Slice(signal, channels, frame, block);
        sender.SendAudio(Planes(planes), static_cast<media::SampleCounter>(block));
        // Pulls as much as was just sent, so the output has the signal's length and the receiver's
        // delay shows up as a shift within it.
        const auto pulled = PullFrames(*h.receiver, channels, 1, static_cast<media::SampleCounter>(block));
        out.insert(out.end(), pulled.begin(), pulled.end());
    }
    sender.Deinit();
    return out;
}

TEST(CompressedSenderLoopback, FloatCompressedPcmIsBitExact)
{
    auto info = recv_test::CompressedPcmInfo(2, 10);
    // Edits the parameters that the format shares, before either end reads them. Float inside the
    // compression means no rounding to integers, without which bit equality could not hold.
    std::static_pointer_cast<media::CompressedPcmAudioCodecParameters>(
        info.format.GetCodecSpecificParameters())
        ->PcmCodecType = media::AudioCodecType::PCM32Float;
    std::vector<float> signal(2 * 48000);
    for (size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<float>(std::sin(i * 0.001) * 0.7 + (i % 7) * 1e-6);
    }
    const auto out = OverPipe(info, signal, 480);
    ASSERT_EQ(out.size(), signal.size());
    // The receiver's delay in whole frames: where frame 4800 of the signal turns up. From there on every
    // sample is the one sent.
    constexpr size_t kRef = 4800;
    size_t delay = 0;
    // Matches two samples at once, the left one of a frame and, three values on, the right one of
    // the next frame, so that a single chance match is less likely. The + 1 in the bound keeps
    // that second index inside the output.
    while (kRef + delay + 1 < out.size() / 2 && !(out[2 * (kRef + delay)] == signal[2 * kRef] &&
                                                  out[2 * (kRef + delay) + 3] == signal[2 * kRef + 3])) {
        ++delay;
    }
    // Also catches a search that found nothing, since delay then runs up to 43199, far above
    // 12000.
    ASSERT_LT(delay, 48000u / 4);
    for (size_t i = 2 * kRef; i + 2 * delay < out.size(); ++i) {
        ASSERT_EQ(out[i + 2 * delay], signal[i]) << i;
    }
}

TEST(CompressedSenderLoopback, OpusToneComesBack)
{
    const auto signal = recv_test::Tone(2, 48000, 997.0);
    const auto out = OverPipe(recv_test::OpusInfo(2), signal, 480);
    ASSERT_EQ(out.size(), signal.size());
    // Opus is lossy, so the tone is judged by its signal-to-noise ratio; 20 dB means noise at a
    // hundredth of the tone's power.
    EXPECT_GE(ToneSnrDb(out, 2, 997.0, 48000, 24000), 20.0);
}

// 40-kbit/s frames of 2736 samples are 1710 bytes: each leaves as two fragments over UDP.
TEST(CompressedSenderLoopback, G726FramesArriveAsFragmentsAndJoin)
{
    // At 40000 bit/s and 8000 samples a second a sample takes 5 bits: 2736 * 5 / 8 = 1710 bytes.
    constexpr size_t kFrame = 2736;
    constexpr size_t kBlock = 160;
    auto info = recv_test::G726Info(kFrame, 342);
    std::static_pointer_cast<media::G726AudioCodecParameters>(info.format.GetCodecSpecificParameters())
        ->SetBitrate(40000);

    // The test hands the receiver the datagrams.
    ReceiverHarness h;
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    send_test::UdpPeer peer;
    auto senderInfo = SenderInfo(info);
    senderInfo.useTcp = false;
    senderInfo.addr1 = send_test::Loopback(peer.port);
    RtpAudioSenderCompressed sender(h.registry, {}, ComponentInfo{L"Tx"}, h.Reactor());
    ASSERT_TRUE(sender.Init(senderInfo));

    const auto signal = recv_test::Tone(1, 8000 * 4, 997.0, 8000);
    std::vector<float> out;
    size_t fragments = 0;
    for (size_t frame = 0; frame + kBlock <= signal.size(); frame += kBlock) {
        auto planes = Slice(signal, 1, frame, kBlock);
        sender.SendAudio(Planes(planes), kBlock);
        // True when this block completes a frame: from 2720 to 2880 the quotient goes from 0 to 1.
        // A block is shorter than a frame, so at most one frame ends here, and its two datagrams
        // are passed on before the next pull.
        if ((frame + kBlock) / kFrame != frame / kFrame) {
            for (int i = 0; i < 2; ++i) {
                const auto bytes = peer.Receive();
                ASSERT_FALSE(bytes.empty());
                // In the first byte of an RTP header this bit says that a header extension
                // follows; both fragments of a frame must have it.
                fragments += (bytes[0] & 0x10) ? 1 : 0;
                auto packet = AllocateUdpPacket(bytes.size());
                std::memcpy(packet->GetDataPtr(), bytes.data(), bytes.size());
                packet->SetWrittenSize(bytes.size());
                h.receiver->OnDatagramReceived(0, std::move(packet));
            }
        }
        const auto pulled = PullFrames(*h.receiver, 1, 1, kBlock);
        out.insert(out.end(), pulled.begin(), pulled.end());
    }
    sender.Deinit();
    // 32000 samples hold 11 whole frames, so 22 fragments are expected; the unfinished twelfth
    // frame adds none.
    EXPECT_EQ(fragments, 2 * (signal.size() / kFrame));
    EXPECT_GE(ToneSnrDb(out, 1, 997.0, 8000, 8000), 20.0);
}

}  // namespace
