// The compressed sender against ffmpeg on 127.0.0.1: it decodes our Opus stream and our G.726 streams on a
// fixed payload type, in both bit packings.
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "common/temp_folder.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Network;

// Over the middle half of mono samples.
double ToneSnrDb(const std::vector<float>& samples, double hz, unsigned rate)
{
    // For 96000 samples the window runs from 24000 to 72000, so codec start-up and the end of the
    // stream stay out of the measurement.
    return send_test::ToneSnrDb(samples, 1, hz, rate, samples.size() / 4, samples.size() * 3 / 4);
}

struct PeerCase
{
    const char* name;
    media::AudioFormat format;
    // Empty leaves the choice to the sender. Whatever type results must match the number in
    // rtpmap, or ffmpeg cannot map the packets to a codec.
    std::optional<uint16_t> fixedType;
    // Pasted right after "RTP/AVP ", so it starts with the payload type number and brings its own
    // line break before the a=rtpmap attribute.
    const char* rtpmap;
    double minSnrDb;
};

// 24000 bit/s at 8000 Hz is 3 bits per sample: a 160-sample frame lasts 20 ms, the test's
// frameLengthMs, and takes 60 bytes.
media::AudioFormat G726(g726::PackingType packing)
{
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(24000);
    params->SetPacking(packing);
    params->SetFrameSizeSamples(160);
    return media::AudioFormat(media::AudioCodecType::G726, 8000, 1, params);
}

media::AudioFormat Opus()
{
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    params->DefaultSetup(2);
    params->FrameSize = opus::FrameSize::Ms20;
    return media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2, params);
}

class CompressedSenderFfmpeg : public ::testing::TestWithParam<PeerCase>
{};

TEST_P(CompressedSenderFfmpeg, DecodesOurTone)
{
    const PeerCase& c = GetParam();
    ASSERT_TRUE(send_test::Have("ffmpeg")) << "run scripts/install-deps";
    TempFolder folder;
    const uint16_t port = recv_test::FreeUdpPort();
    const unsigned rate = c.format.GetSampleFrequency();
    const unsigned channels = c.format.GetNumberOfChannels();
    const std::string out = folder / "out.raw";
    const std::string sdp = folder / "in.sdp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=audio " << port << " RTP/AVP " << c.rtpmap << "\r\n";
    // ffmpeg stops after 2 s of output while the sender supplies 3 s, so it normally ends by
    // itself; the 20 s timeout lets the join return even if no packet arrives. The down-mix to one
    // channel is what ToneSnrDb above expects.
    const std::string command = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist "
                                "file,udp,rtp -i '" +
                                sdp + "' -t 2 -ac 1 -f f32le -acodec pcm_f32le -y '" + out +
                                "' >/dev/null 2>&1";
    int status = -1;
    // Only this thread writes status, and the test reads it after the join, so no lock is needed.
    std::thread peer([&] { status = std::system(command.c_str()); });
    // UDP keeps nothing for a port nobody has bound, so sending has to wait for the peer.
    send_test::WaitForPeer(port);

    {
        media::impl::LibraryInitTerm library;
        metrics::Registry registry;
        std::unique_ptr<INetManager> reactor(NetFactory::CreateNetManager(L"CompPeer", true, 1, false));
        {
            // The inner scope destroys the sender before the reactor it refers to is stopped.
            RtpAudioSenderCompressed sender(registry, {}, ComponentInfo{L"Tx"}, *reactor);
            RtpAudioSenderInfo info;
            info.format = c.format;
            info.frameLengthMs = 20;
            info.payloadType = c.fixedType;
            info.addr1 = send_test::Loopback(port);
            ASSERT_TRUE(sender.Init(info));
            // 3 s in 10-ms blocks at the pace of real time: a peer's socket buffer holds less.
            const size_t block = rate / 100;
            const auto tone = recv_test::Tone(channels, block * 300, 997.0, rate);
            std::vector<std::vector<float>> planes(channels, std::vector<float>(block));
            auto next = std::chrono::steady_clock::now();
            for (size_t b = 0; b < 300; ++b) {
                std::vector<float*> arrays;
                for (unsigned ch = 0; ch < channels; ++ch) {
                    for (size_t f = 0; f < block; ++f) {
                        // The tone is interleaved and SendAudio takes one array per channel. In
                        // stereo, block 1, frame 0, channel 1 reads tone[(480 + 0) * 2 + 1],
                        // sample 961.
                        planes[ch][f] = tone[(b * block + f) * channels + ch];
                    }
                    arrays.push_back(planes[ch].data());
                }
                sender.SendAudio(arrays, static_cast<media::SampleCounter>(block));
                // Deadlines advance from the start time, not from the end of each send, so time
                // spent encoding does not add up as drift.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        }
        reactor->Stop();
    }
    peer.join();
    EXPECT_EQ(status, 0) << command;

    std::vector<float> decoded;
    std::ifstream file(out, std::ios::binary);
    for (float value = 0; file.read(reinterpret_cast<char*>(&value), sizeof value);) {
        decoded.push_back(value);
    }
    // At least one of the 2 s requested must have been decoded, so a few stray samples cannot pass
    // for a stream.
    ASSERT_GE(decoded.size(), size_t{rate});
    const double snr = ToneSnrDb(decoded, 997.0, rate);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, c.minSnrDb);
}

// Both G.726 cases use type 96; only the encoding name tells ffmpeg the bit order, so each packing
// must stay paired with its name. Opus gives no fixed type, and its SDP names the 81 the sender
// picks.
INSTANTIATE_TEST_SUITE_P(Streams, CompressedSenderFfmpeg,
                         ::testing::Values(PeerCase{"Opus", Opus(), std::nullopt,
                                                    "81\r\na=rtpmap:81 opus/48000/2", 20.0},
                                           PeerCase{"G726Right", G726(g726::PackingType::Right), 96,
                                                    "96\r\na=rtpmap:96 G726-24/8000", 24.0},
                                           PeerCase{"G726Left", G726(g726::PackingType::Left), 96,
                                                    "96\r\na=rtpmap:96 AAL2-G726-24/8000", 24.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
