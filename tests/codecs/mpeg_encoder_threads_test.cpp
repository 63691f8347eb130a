/*
 * Creates and destroys layer 2 and layer 3 encoders on two threads at once; both threads read one
 * PCM buffer and count successful encodes in an atomic. After the joins, the test probes the two
 * process-wide singletons to show that their first-time and last-time callbacks stay unrun.
 */
#include "codecs/mpeg/mpeg_encoder.h"

#include "codecs/mpeg_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(MpegEncoderThreads, EncodersOfBothLayersComeAndGoOnTwoThreads)
{
    const auto pcm = mpegtest::Scaled<float>(mpegtest::Sine(48000, 2, 4 * 1152, 0.5), 1);
    std::atomic<int> encoded{0};
    auto work = [&] {
        for (int i = 0; i < 10; ++i) {
            for (unsigned layer : {2u, 3u}) {
                MPEG::EncoderSettings s;
                s.SetDefaults(layer);
                s.SampleRate = 48000;
                auto encoder = MPEG::Encoder::Create(s);
                if (encoder == nullptr) {
                    continue;
                }
                // Sized for the same 4 * 1152 samples per channel that the call below passes.
                std::vector<unsigned char> out(encoder->GetOutputBufferSize(4 * 1152));
                std::uint32_t written = 0;
                if (encoder->Encode(pcm.data(), 4 * 1152, out.data(), static_cast<unsigned>(out.size()),
                                    written) == MPEG::EncodeOk &&
                    written > 0) {
                    ++encoded;
                }
            }
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    // 2 threads * 10 rounds * 2 layers make 40. A null encoder, an encode error or a call that
    // writes no bytes leaves the count short.
    EXPECT_EQ(40, encoded.load());

    // The process holds both libraries from before main: no encoder built their tables again, and no
    // later one will.
    bool ran = false;
    MPEG::encoder2_initerm_singleton.CallOnceFirstTime([&] { ran = true; });
    MPEG::encoder3_initerm_singleton.CallOnceFirstTime([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(MPEG::encoder2_initerm_singleton.CallOnceLastTime([&] { ran = true; }));
    EXPECT_FALSE(MPEG::encoder3_initerm_singleton.CallOnceLastTime([&] { ran = true; }));
    EXPECT_FALSE(ran);
}
