// The stretch receiver's cost per packet, from the datagram handed in to the samples in the stretch buffer,
// beside the bare work it wraps done directly in the same run: the depacketizer (or frame decoder) and the
// push into a stretch buffer of the same kind. What lies between is the receiver's glue: payload-type check,
// reorder queue, renderer, sync ticks, metrics and stream state.
//
// Streams: 24-bit stereo PCM in 1-ms and 10-ms packets, Opus in 10-ms frames, 16-channel compressed PCM
// in 10-ms packets; bypass buffers, pulled between packets outside the timing. Packets are made beforehand
// and timed one by one, ours and the reference taking turns at going first. Counters: ours_p50_ns,
// ours_p999_ns, ref_p50_ns, ref_p999_ns, glue (ours / reference - 1 at the medians) and metrics_ns (the
// receiver metric set's four updates per packet, timed alone).
#include "codecs/audio_decoder_factory.h"
#include "codecs/audio_encoder_factory.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_opus.h"
#include "media/library_init.h"
#include "net/net_manager.h"
#include "rtp/packets/rtp_audio_depacketizer_compressed.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/stretch/stretch_buffer_factory.h"
#include "runtime/metrics/metrics.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Benchmark arguments are integers, so a value travels as int in the registration below and is
// cast back in BM_ReceiverPacket.
enum class Kind
{
    L24,
    Opus,
    CompressedPcm16,
};

// The one configuration behind both sides of the comparison: the receiver is initialised from it,
// and the reference takes its buffer context, transport context and codec format from the same
// object. A setting changed here therefore changes both.
Network::RtpStretchReceiverInfo Info(Kind kind)
{
    Network::RtpStretchReceiverInfo info;
    info.useTcp = true;  // packets are handed in
    info.stretchBufferType = Network::StretchBufferType::Bypass;
    info.delay = 40;
    info.delayMax = 80;
    info.inQueueInfo.QueueLength = 2;
    info.name = L"Bench";
    switch (kind) {
    case Kind::L24:
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
        break;
    case Kind::Opus: {
        auto params = std::make_shared<media::OpusAudioCodecParameters>();
        // Must agree with the frames argument of the registration: 10 ms at 48 kHz is 480 frames.
        params->FrameSize = opus::FrameSize::Ms10;
        info.format.Setup(media::AudioCodecType::OPUS, 48000, 2, params);
        break;
    }
    case Kind::CompressedPcm16: {
        auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
        params->FrameLengthMs = 10;
        // Roomy for one frame: even as 32-bit floats, 480 frames of 16 channels are 480 * 16 * 4 =
        // 30720 bytes.
        params->MaxEncodedLength = 100000;
        info.format.Setup(media::AudioCodecType::CompressedPCM, 48000, 16, params);
        break;
    }
    }
    return info;
}

// Payloads of a tone, one per packet of the given frames, cycled through by the benchmark.
std::vector<std::vector<uint8_t>> Payloads(Kind kind, const media::AudioFormat& format, unsigned frames)
{
    const unsigned channels = format.GetNumberOfChannels();
    // Room for 16 packets of interleaved samples; 48 stereo frames give 48 * 16 * 2 = 1536 floats.
    std::vector<float> pcm(size_t(frames) * 16 * channels);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // The integer division i / channels is the frame index, so all channels of a frame get the
        // same value: in stereo, samples 6 and 7 both belong to frame 3.
        pcm[i] =
            static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 997 * double(i / channels) / 48000));
    }
    std::vector<std::vector<uint8_t>> payloads;
    if (kind == Kind::L24) {
        for (size_t p = 0; p < 16; ++p) {
            std::vector<uint8_t> bytes;
            for (size_t i = p * frames * channels; i < (p + 1) * frames * channels; ++i) {
                // Full scale is 2^23 - 1, the largest positive 24-bit value, so the 0.4 peak comes
                // to about 3355442 and cannot overflow three bytes.
                const auto v = static_cast<int32_t>(pcm[i] * 8388607);
                // Each cast keeps the low eight bits of its shift, which also gives negative
                // samples their 24-bit two's complement form: -2 becomes FF FF FE.
                bytes.insert(bytes.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});  // big-endian
            }
            payloads.push_back(std::move(bytes));
        }
        return payloads;
    }
    auto encoder = media::CreateAudioStreamEncoderSync(format.GetCodecType());
    // The empty list is the failure signal; the caller skips the benchmark on it.
    if (!encoder || !encoder->Setup(format)) {
        return payloads;
    }
    // Each callback appends one encoded frame. The list is returned straight after Encode, so this
    // relies on the synchronous encoder having made its callbacks by then. The caller cycles by
    // payloads.size() and does not assume 16.
    encoder->OnEncodedData = [&payloads](const uint8_t* data, uint64_t size, const media::SampleCounter&) {
        payloads.emplace_back(data, data + size);
    };
    auto input =
        media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels),
                                     media::SampleCounter(pcm.size() / channels));
    std::memcpy(input->GetMemoryPtr(), pcm.data(), pcm.size() * sizeof(float));
    encoder->Encode(std::make_shared<media::AlignedMemoryBuffer>(), *input, 0);
    return payloads;
}

// Builds a whole datagram, RTP header followed by payload, in a newly allocated packet that the
// caller owns. Clear runs before the setters so that it cannot undo the fields they write.
std::unique_ptr<Network::Packet> Packet(uint8_t pt, uint16_t seq, uint32_t timestamp,
                                        const std::vector<uint8_t>& payload)
{
    auto packet = Network::AllocateUdpPacket(Network::RtpHeader::Size + payload.size());
    packet->SetDataSize(Network::RtpHeader::Size + payload.size());
    auto* header = Network::GetRtpHeader(*packet);
    header->Clear(2);
    header->SetPayloadType(pt);
    header->SetSeqNum(seq);
    header->SetTimestamp(timestamp);
    std::memcpy(packet->GetDataPtr() + Network::RtpHeader::Size, payload.data(), payload.size());
    return packet;
}

// Takes the values by copy because nth_element reorders them. It places only the wanted element,
// without a full sort. The list must not be empty.
double Percentile(std::vector<double> values, double p)
{
    // For 20000 values, 0.5 gives index 10000 and 0.999 gives 19980; the min keeps p = 1 on the
    // last element instead of one past it.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}

void BM_ReceiverPacket(benchmark::State& state)
{
    // Being static, it is constructed on the first run and shared by later ones, until the process
    // exits.
    static media::impl::LibraryInitTerm library;
    const auto kind = static_cast<Kind>(state.range(0));
    const auto frames = static_cast<unsigned>(state.range(1));
    metrics::Registry registry;
    // Declared before the receiver, so it is destroyed after the receiver that was given a
    // reference to it.
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Bench", false, 1, false));
    auto receiver = std::make_shared<Network::RtpStretchReceiver>(
        registry, metrics::Labels{{"comp_id", "receiver"}, {"device_id", "Bench"}}, ComponentInfo{L"Bench"},
        *reactor);
    const auto info = Info(kind);
    if (!receiver->Init(info).IsOk()) {
        state.SkipWithError("receiver Init failed");
        return;
    }
    const uint8_t pt = kind == Kind::L24    ? 100
                       : kind == Kind::Opus ? Network::RtpPtOpus
                                            : Network::RtpPtCompressedPcm;
    const auto payloads = Payloads(kind, info.format, frames);
    // An empty list would make the modulo in the loop divide by zero.
    if (payloads.empty()) {
        state.SkipWithError("no payloads");
        return;
    }
    const unsigned channels = info.format.GetNumberOfChannels();

    // The reference: the same depacketizer or decoder, and a buffer of the same kind.
    Network::StretchBufferContext context = info;
    auto reference = Media::StretchBufferFactory::CreateAndInitSyncStretchBuffer(registry, context);
    auto decoder = media::CreateAudioStreamDecoderSync(info.format.GetCodecType());
    // A missing decoder is tolerated here because the L24 path does not use one.
    if (decoder) {
        decoder->Setup(info.format);
    }
    auto decoded = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels), media::SampleCounter(frames));
    // Allocated without a sample count: the producer below lends it the stretch buffer's memory
    // for each write.
    auto attached =
        media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels));
    const Network::RtpTransportContext& transport = info;

    // As long as one packet, so each iteration pulls as much as it pushes and the fill stays
    // level.
    auto pulled = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels), media::SampleCounter(frames));
    std::vector<double> ours, theirs;
    // Wraps after 65536 packets, and the timestamp derived from it would then restart at 0 as
    // well. The fixed 20000 iterations stay below that, the last timestamp being at most 19999 *
    // 480 = 9599520.
    uint16_t seq = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        const auto& payload = payloads[seq % payloads.size()];
        // Two identical datagrams are built, since the receiver takes ownership of its one and the
        // reference needs its own to parse.
        auto mine = Packet(pt, seq, uint32_t(seq) * frames, payload);
        Network::RtpPacketView view(Packet(pt, seq, uint32_t(seq) * frames, payload));
        ++seq;
        state.ResumeTiming();

        // Moves the packet out, so it can run only once per iteration.
        auto runOurs = [&] { receiver->OnDatagramReceived(0, std::move(mine)); };
        auto runReference = [&] {
            if (kind == Kind::L24) {
                Network::RtpAudioDepacketizerPcm depacketizer(view, transport);
                // The stretch buffer calls this with a destination and the part of the packet it
                // wants, and the depacketizer converts straight into that memory with no copy
                // between. For 48 stereo frames bytes is 48 * 2 * 4 = 384.
                const Media::StretchBufProducer producer =
                    [&](float* to, const media::SampleCounter& count, const media::SampleCounter& offset,
                        dsp::AudioChannelPlacement, std::optional<unsigned long>) {
                        const auto bytes = static_cast<unsigned long>(count * channels * sizeof(float));
                        attached->GetBufferPtr()->AttachMemoryToBuffer(to, bytes, bytes);
                        depacketizer.GetFrameFromRtpPacket(*attached, count, offset, 0);
                        // The memory belongs to the stretch buffer, so attached must let go of it
                        // before the producer returns.
                        attached->GetBufferPtr()->DetachMemoryFromBuffer();
                    };
                reference->PushData(producer, depacketizer.GetNumOfSamples());
            } else {
                Network::RtpAudioDepacketizerCompressed depacketizer(view, transport, decoder);
                const auto n = depacketizer.GetNumOfSamples();
                decoded->SetPcmSampleSize(n, false);
                // Only a completely decoded packet is pushed; after a short or failed decode the
                // reference buffer gets nothing for this iteration.
                if (depacketizer.GetFrameFromRtpPacket(*decoded, n, 0, 0) == n) {
                    reference->PushData(static_cast<const media::AudioBuffer&>(*decoded));
                }
            }
        };
        const auto t0 = Clock::now();
        // Taking turns spreads the advantage of warm caches, which the second runner tends to
        // have, over both sides.
        oursFirst ? runOurs() : runReference();
        const auto t1 = Clock::now();
        oursFirst ? runReference() : runOurs();
        const auto t2 = Clock::now();
        const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
        // Undoes the turn-taking: when the reference went first, ours is the second interval.
        ours.push_back(oursFirst ? first : second);
        theirs.push_back(oursFirst ? second : first);
        oursFirst = !oursFirst;

        state.PauseTiming();
        // Without these pulls, eight 10-ms packets would already amount to the 80 ms maximum
        // delay. Both pulls may share one target because its samples are not read.
        receiver->RecvAudio(*pulled);
        reference->PullData(*pulled);
        state.ResumeTiming();
    }
    const double oursP50 = Percentile(ours, 0.5), refP50 = Percentile(theirs, 0.5);
    state.counters["ours_p50_ns"] = oursP50;
    state.counters["ours_p999_ns"] = Percentile(ours, 0.999);
    state.counters["ref_p50_ns"] = refP50;
    state.counters["ref_p999_ns"] = Percentile(theirs, 0.999);
    // Medians of 1200 and 1000 ns give 0.2, that is 20 percent on top of the bare work.
    state.counters["glue"] = refP50 > 0 ? oursP50 / refP50 - 1 : 0;

    // Of the glue, what the receiver's metric set costs per packet (its clock reads and locks).
    constexpr int kRounds = 20000;
    const auto m0 = Clock::now();
    // Runs after the percentiles are taken, so these calls do not disturb the packet timings. The
    // result is a mean over the rounds, not a median.
    for (int i = 0; i < kRounds; ++i) {
        receiver->OnMetricsPacketReceived(0, 300);
        receiver->OnMetricsDecodingStarted();
        receiver->OnMetricsDecodingCompleted(1000);
        receiver->OnMetricsPacketReceivedCompleted(0);
    }
    state.counters["metrics_ns"] =
        std::chrono::duration<double, std::nano>(Clock::now() - m0).count() / kRounds;
}

}  // namespace

// For Opus and compressed PCM, frames must match the frame length set in Info; L24 has none there,
// so it can run with 1-ms and 10-ms packets. The fixed iteration count gives each p999 the same
// number of samples, with 19 values ranked above it.
BENCHMARK(BM_ReceiverPacket)
    ->ArgNames({"kind", "frames"})
    ->Args({int(Kind::L24), 48})
    ->Args({int(Kind::L24), 480})
    ->Args({int(Kind::Opus), 480})
    ->Args({int(Kind::CompressedPcm16), 480})
    ->Iterations(20000);

BENCHMARK_MAIN();
