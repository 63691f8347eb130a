// The compressed and the stretch sender, each beside what it is built from, in the same run.
//
// BM_CompressedFrame: the compressed sender per encoded frame (a block of exactly one frame handed in, the
// datagram sent), beside the same encoder called directly on an interleaved copy of the block plus a
// sendto of its bytes behind a 12-byte header. Streams: Opus stereo in 10-ms frames, compressed PCM
// stereo (16-bit) in 1-ms frames.
//
// BM_StretchSender: the stretch sender per 10-ms stereo block at a ratio of 1.0001, beside the Bezier
// resampler called directly plus the PCM sender given its output.
//
// Counters: ours_ns, ref_ns and ratio at the medians, and allocs_per_frame (heap allocations per block of
// ours, counted outside the timing on the sending thread, which does the whole synchronous send: the
// process's log threads allocate at any time). BM_CompressedFrame also runs its reference with a socket
// registered for reading in an epoll set, as the reactor registers the service's sockets (the kernel then
// makes a wake-up call on every datagram sent): ref_epoll_ns and ratio_ref_epoll.
#include "allocation_counter.h"
#include "side_by_side.h"
#include "udp_sink.h"

#include "codecs/audio_encoder_factory.h"
#include "dsp/resample/direct_resampler.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_opus.h"
#include "media/library_init.h"
#include "net/net_manager.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"
#include "runtime/metrics/metrics.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Planes
{
    Planes(unsigned channels, size_t frames) : data(channels, std::vector<float>(frames))
    {
        for (unsigned c = 0; c < channels; ++c) {
            for (size_t f = 0; f < frames; ++f) {
                data[c][f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 997.0 * double(f) / 48000.0 + c));
            }
            arrays.push_back(data[c].data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> arrays;
};

template <typename Send> double AllocationsPerCall(Send send)
{
    for (int i = 0; i < 100; ++i) {
        send();
    }
    constexpr int kCounted = 1000;
    const long before = t_allocations;
    for (int i = 0; i < kCounted; ++i) {
        send();
    }
    return static_cast<double>(t_allocations - before) / kCounted;
}

media::AudioFormat BenchFormat(bool opus)
{
    if (opus) {
        auto params = std::make_shared<media::OpusAudioCodecParameters>();
        params->DefaultSetup(2);
        params->FrameSize = opus::FrameSize::Ms10;
        return media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2, params);
    }
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->PcmCodecType = media::AudioCodecType::PCM16Fixed;
    params->FrameLengthMs = 1;
    return media::AudioFormat(media::AudioCodecType::CompressedPCM, 48000, 2, params);
}

void BM_CompressedFrame(benchmark::State& state)
{
    static media::impl::LibraryInitTerm library;
    const bool opus = state.range(0) != 0;
    const size_t frames = opus ? 480 : 48;
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Bench", true, 1, false));
    Sink sink;
    Network::RtpAudioSenderCompressed sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Bench"},
                                             *reactor);
    Network::RtpAudioSenderInfo info;
    info.format = BenchFormat(opus);
    info.frameLengthMs = opus ? 10 : 1;
    info.syncSend = true;
    info.addr1.Set(L"127.0.0.1", sink.port);
    if (!sender.Init(info)) {
        state.SkipWithError("sender Init failed");
        return;
    }

    // The reference: the encoder on an interleaved copy, a header and sendto.
    media::AudioFormat setup(info.format);
    if (opus) {
        std::static_pointer_cast<media::OpusAudioCodecParameters>(setup.GetCodecSpecificParameters())
            ->MaxEncodedLength = static_cast<uint32_t>(info.GetMaxRtpBlockLengthBytes());
    } else {
        std::static_pointer_cast<media::CompressedPcmAudioCodecParameters>(setup.GetCodecSpecificParameters())
            ->MaxEncodedLength = static_cast<uint32_t>(info.GetMaxRtpBlockLengthBytes());
    }
    auto encoder = media::CreateAudioStreamEncoderSync(info.format.GetCodecType());
    if (!encoder || !encoder->Setup(setup)) {
        state.SkipWithError("encoder Setup failed");
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int watchedFd = socket(AF_INET, SOCK_DGRAM, 0);
    const int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, watchedFd, &event);
    int sendFd = fd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sink.port);
    std::vector<uint8_t> datagram(2048);
    datagram[0] = 0x80;
    encoder->OnEncodedData = [&](const uint8_t* data, uint64_t length, const media::SampleCounter&) {
        std::memcpy(datagram.data() + 12, data, length);
        sendto(sendFd, datagram.data(), length + 12, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    media::AudioFormat pcm(media::AudioCodecType::PCM32Float, 48000, 2);
    auto input = media::AudioBuffer::Allocate(pcm, static_cast<media::SampleCounter>(frames));
    auto output = media::AudioBuffer::Allocate(info.format, static_cast<unsigned long>(4096));

    Planes planes(2, frames);
    const auto count = static_cast<media::SampleCounter>(frames);
    std::vector<const void*> sources(planes.arrays.begin(), planes.arrays.end());
    auto ours = [&] { sender.SendAudio(planes.arrays, count); };
    auto reference = [&] {
        input->CopyAudioFromMemoryToBuffer(sources.data(), 32, true, count, 2);
        encoder->Encode(output->GetBufferPtr(), *input, 0);
    };
    auto watchedReference = [&] {
        sendFd = watchedFd;
        reference();
        sendFd = fd;
    };
    const double allocations = AllocationsPerCall(ours);
    RunSideBySideMedians(state, ours, reference, watchedReference, "ref_epoll");
    state.counters["allocs_per_frame"] = allocations;
    close(fd);
    close(watchedFd);
    close(epoll);
    sender.Deinit();
    reactor->Stop();
}
BENCHMARK(BM_CompressedFrame)->Arg(1)->Arg(0)->ArgName("opus")->Iterations(20000);

void BM_StretchSender(benchmark::State& state)
{
    static media::impl::LibraryInitTerm library;
    constexpr size_t kFrames = 480;
    constexpr double kRatio = 1.0001;
    metrics::Registry registry;
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Bench", true, 1, false));
    Sink sink;
    Network::RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
    info.frameLengthMs = 10;
    info.syncSend = true;
    info.name = L"Bench";
    info.addr1.Set(L"127.0.0.1", sink.port);

    Network::RtpSoxrStretchSender sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Bench"},
                                         *reactor);
    Network::RtpAudioSenderPcm plain(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Plain"},
                                     *reactor);
    if (!sender.Init(info) || !plain.Init(info)) {
        state.SkipWithError("sender Init failed");
        return;
    }
    sender.SetIoRatio(kRatio, 32);

    // The reference: the Bezier engine on the interleaved block, its output to the PCM sender.
    auto resampler = dsp::CreateAudioResamplerDirect(0ul);
    resampler->Start(1.1, 1.0, 2, true, 0);
    resampler->SetIoRatio(kRatio, 32);
    media::AudioFormat pcm(media::AudioCodecType::PCM32Float, 48000, 2);
    auto interleaved = media::AudioBuffer::Allocate(pcm, static_cast<media::SampleCounter>(kFrames));
    auto resampled = media::AudioBuffer::Allocate(pcm, static_cast<media::SampleCounter>(2 * kFrames));

    Planes planes(2, kFrames);
    std::vector<const void*> sources(planes.arrays.begin(), planes.arrays.end());
    auto ours = [&] { sender.SendAudio(planes.arrays, kFrames); };
    auto reference = [&] {
        interleaved->CopyAudioFromMemoryToBuffer(sources.data(), 32, true, kFrames, 2);
        unsigned long used = 0;
        unsigned long made = 0;
        resampled->SetPcmSampleSize(2 * kFrames, false);
        resampler->Process(reinterpret_cast<const float*>(interleaved->GetMemoryPtr()), kFrames, &used,
                           reinterpret_cast<float*>(resampled->GetMemoryPtr()), 2 * kFrames, &made);
        resampled->SetPcmSampleSize(static_cast<media::SampleCounter>(made), false);
        plain.SendAudio(*resampled);
    };
    const double allocations = AllocationsPerCall(ours);
    const double referenceAllocations = AllocationsPerCall(reference);
    RunSideBySideMedians(state, ours, reference);
    state.counters["allocs_per_frame"] = allocations;
    state.counters["ref_allocs_per_frame"] = referenceAllocations;
    sender.Deinit();
    plain.Deinit();
    reactor->Stop();
}
BENCHMARK(BM_StretchSender)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
