/*
 * Generates test tones, encodes through libopus directly, moves packets in and out of Ogg files,
 * and measures decoded audio. AlignedSnr first finds the delay by cross-correlation and then
 * compares waveforms, while ToneLevel looks at one frequency in one channel and needs no
 * alignment. WriteOggOpus and ReadOggOpus mirror each other, with PutLe and GetLe handling the
 * little-endian header fields; PutLe also serves the WAV writer. PCM is interleaved: frame i of
 * channel c sits at i * channels + c.
 */
#include "opus_test_util.h"

#include "media/buffers/aligned_memory_buffer.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace opus_test {

std::shared_ptr<media::AudioFormat> OpusFormat(unsigned rate, unsigned channels,
                                               const std::function<void(Params&)>& edit)
{
    auto params = std::make_shared<Params>();
    // Calling an empty std::function throws, and empty is the default.
    if (edit) {
        edit(*params);
    }
    return std::make_shared<media::AudioFormat>(media::AudioCodecType::OPUS, rate, channels, params);
}

Params& ParamsOf(const media::AudioFormat& format)
{
    // The format must carry Opus parameters: static_cast does not check the type behind the
    // pointer.
    return *static_cast<Params*>(*format.GetCodecSpecificParameters());
}

std::vector<float> Tones(unsigned channels, std::size_t frames, const std::vector<double>& frequencies,
                         unsigned rate)
{
    std::vector<float> pcm(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // Time is computed from the index, not summed up, so rounding errors do not build up over
        // a long signal.
        const double t = static_cast<double>(i) / rate;
        for (unsigned c = 0; c < channels; ++c) {
            // Fewer frequencies than channels are repeated: with two, channel 3 gets
            // frequencies[1]. The list must not be empty, as the remainder is taken by its size.
            const double f = frequencies[c % frequencies.size()];
            pcm[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * t));
        }
    }
    return pcm;
}

media::AudioBufferPtr PcmBuffer(media::AudioCodecType type, unsigned channels, const std::vector<float>& pcm,
                                unsigned rate)
{
    auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(type, rate, channels));
    // A failed allocation is handed to the caller as a null pointer.
    if (buffer) {
        buffer->CopyAudioFromMemoryToBuffer(pcm.data(), 32, true, media::SampleCounter(pcm.size() / channels),
                                            channels, false);
    }
    return buffer;
}

std::vector<float> FloatSamples(const media::AudioBuffer& buffer)
{
    const unsigned channels = buffer.GetNumChannels();
    std::vector<float> pcm(static_cast<std::size_t>(buffer.GetNumPcmSamples()) * channels);
    if (!pcm.empty()) {
        buffer.CopyAudioFromBufferToMemory(pcm.data(), channels, false);
    }
    return pcm;
}

// The frame argument counts samples per channel. The result is empty if libopus refuses the
// settings, and holds just the packets made so far if a later encode fails.
std::vector<std::vector<uint8_t>> EncodeDirect(const std::vector<float>& pcm, unsigned channels,
                                               unsigned frame, int bitrate, int application)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, static_cast<int>(channels), application, &error);
    std::vector<std::vector<uint8_t>> packets;
    if (encoder == nullptr) {
        return packets;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    // One step is frame * channels floats, 960 for 480 stereo frames; an incomplete last frame is
    // dropped.
    for (std::size_t at = 0; at + frame * channels <= pcm.size(); at += frame * channels) {
        std::vector<uint8_t> packet(1500);
        const int bytes = opus_encode_float(encoder, pcm.data() + at, static_cast<int>(frame), packet.data(),
                                            static_cast<opus_int32>(packet.size()));
        if (bytes <= 0) {
            break;
        }
        packet.resize(static_cast<std::size_t>(bytes));
        packets.push_back(std::move(packet));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

double AlignedSnr(const std::vector<float>& source, const std::vector<float>& decoded, unsigned channels,
                  int maxDelay, int* delay)
{
    const std::size_t frames = std::min(source.size(), decoded.size()) / channels;
    // The delay is found on a quarter second from 0.5 s on: past the codec's start-up.
    const std::size_t from = 24000, window = 12000;
    // Keeps the search below inside both signals: the decoded index reaches from + window +
    // maxDelay. The -100 fails the SNR limits of the tests.
    if (frames < from + window + static_cast<std::size_t>(maxDelay)) {
        return -100;
    }
    int best = 0;
    double bestScore = -1e300;
    for (int d = 0; d <= maxDelay; ++d) {
        double score = 0;
        for (std::size_t i = from; i < from + window; ++i) {
            for (unsigned c = 0; c < channels; ++c) {
                score += double{source[i * channels + c]} * decoded[(i + d) * channels + c];
            }
        }
        // The strict comparison keeps the smallest delay when two score the same.
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    if (delay) {
        *delay = best;
    }
    // The first and last 100 ms are left out: the codec's start and a tail the decoder has not flushed.
    double signal = 0, noise = 0;
    // The upper bound keeps i + best within the decoded audio. With 144000 frames and a delay of
    // 312, i runs from 4800 to 138887.
    for (std::size_t i = 4800; i + best + 4800 < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const double s = source[i * channels + c];
            const double e = s - decoded[(i + best) * channels + c];
            signal += s * s;
            noise += e * e;
        }
    }
    // Identical signals have no noise; 200 stands in for the infinite ratio. A signal power 100
    // times the noise gives 20 dB.
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

double ToneLevel(const std::vector<float>& pcm, unsigned channels, unsigned channel, double frequency,
                 unsigned rate)
{
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    const std::size_t frames = pcm.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
        // The Goertzel recurrence: a resonator tuned to w that needs just its last two states, so
        // one DFT bin comes out without complex arithmetic.
        const double s0 = pcm[i * channels + channel] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Dividing by frames squared makes the level independent of length. A sine of amplitude 0.5
    // over whole periods gives (0.5 / 2)^2 = 0.0625.
    return frames ? power / (static_cast<double>(frames) * frames) : 0;
}

namespace {

// Lowest byte first: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00. Higher bytes that do not fit
// are cut off, and bytes must not exceed 4, the width of value.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The inverse of PutLe: 38 01 gives 0x0138 = 312. The caller makes sure that enough bytes are
// there.
uint32_t GetLe(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Widened before the shift, since a plain byte would become a signed int and shifting it
        // by 24 could reach the sign bit.
        value |= uint32_t{p[i]} << (8 * i);
    }
    return value;
}

bool WritePages(std::ofstream& file, ogg_stream_state& state, bool flush)
{
    ogg_page page;
    // Pageout gives a page only once enough data has gathered, while flush forces out what is
    // left. The page points into memory of libogg's state, so it is written before the next call.
    while (flush ? ogg_stream_flush(&state, &page) : ogg_stream_pageout(&state, &page)) {
        file.write(reinterpret_cast<const char*>(page.header), page.header_len);
        file.write(reinterpret_cast<const char*>(page.body), page.body_len);
    }
    return static_cast<bool>(file);
}

}  // namespace

bool WriteOggOpus(const std::string& path, const OggOpusStream& stream, unsigned frameSamples48k)
{
    std::ofstream file(path, std::ios::binary);
    ogg_stream_state state;
    // The number is the stream's serial number; a file with one stream can use a fixed one.
    if (!file || ogg_stream_init(&state, 0x51554c4e) != 0) {
        return false;
    }
    // The header takes 19 bytes for family 0, otherwise 21 plus one per channel: 27 for six
    // channels. ReadOggOpus checks for the same sizes.
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H',
                                 'e', 'a', 'd', 1,   static_cast<uint8_t>(stream.channels)};
    PutLe(head, stream.preSkip, 2);
    PutLe(head, 48000, 4);
    PutLe(head, 0, 2);
    head.push_back(static_cast<uint8_t>(stream.mappingFamily));
    if (stream.mappingFamily != 0) {
        head.push_back(static_cast<uint8_t>(stream.streams));
        head.push_back(static_cast<uint8_t>(stream.coupledStreams));
        // The mapping must hold one entry per channel, because readers take its length from the
        // channel count.
        head.insert(head.end(), stream.mapping.begin(), stream.mapping.end());
    }
    const std::string vendor = "quillon test";
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    PutLe(tags, static_cast<uint32_t>(vendor.size()), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    PutLe(tags, 0, 4);

    int64_t packetNo = 0;
    auto submit = [&](const std::vector<uint8_t>& data, int64_t granule, bool bos, bool eos) {
        ogg_packet packet{};
        // libogg's field is not const, but packetin only copies the bytes from it.
        packet.packet = const_cast<unsigned char*>(data.data());
        packet.bytes = static_cast<long>(data.size());
        packet.b_o_s = bos;
        packet.e_o_s = eos;
        packet.granulepos = granule;
        packet.packetno = packetNo++;
        return ogg_stream_packetin(&state, &packet) == 0;
    };
    // Each header packet is flushed onto pages of its own, as Ogg Opus requires, with granule 0
    // because neither carries audio.
    bool ok = submit(head, 0, true, false) && WritePages(file, state, true) &&
              submit(tags, 0, false, false) && WritePages(file, state, true);
    int64_t granule = 0;
    for (std::size_t i = 0; ok && i < stream.packets.size(); ++i) {
        // The granule position is the 48 kHz frame count up to the end of this packet, pre-skip
        // included: 1440 after the third packet of 480.
        granule += frameSamples48k;
        ok = submit(stream.packets[i], granule, false, i + 1 == stream.packets.size()) &&
             WritePages(file, state, false);
    }
    // Writes the last, partly filled page, which pageout would keep back.
    ok = ok && WritePages(file, state, true);
    ogg_stream_clear(&state);
    return ok;
}

bool ReadOggOpus(const std::string& path, OggOpusStream& stream)
{
    // A missing file reads as empty, gives no page and ends in false.
    const std::vector<uint8_t> bytes = ReadFile(path);
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));

    ogg_stream_state state;
    bool started = false, headOk = false;
    int index = 0;
    ogg_page page;
    // Pageout returns 0 when the data runs out and -1 on lost sync, so reading stops at the first
    // damaged spot.
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!started) {
            ogg_stream_init(&state, ogg_page_serialno(&page));
            started = true;
        }
        // The first page's serial number picks the stream; pages of others are skipped.
        if (ogg_page_serialno(&page) != state.serialno || ogg_stream_pagein(&state, &page) != 0) {
            continue;
        }
        ogg_packet packet;
        while (ogg_stream_packetout(&state, &packet) == 1) {
            const uint8_t* p = packet.packet;
            // Packet 0 is the header and packet 1 the tags, which are skipped; audio starts at
            // packet 2.
            if (index == 0) {
                headOk = packet.bytes >= 19 && std::memcmp(p, "OpusHead", 8) == 0;
                if (headOk) {
                    stream.channels = p[9];
                    stream.preSkip = GetLe(p + 10, 2);
                    stream.mappingFamily = p[18];
                    // The size is checked before the table is read, as it ends at byte 21 +
                    // channels.
                    if (stream.mappingFamily != 0 && packet.bytes >= 21 + p[9]) {
                        stream.streams = p[19];
                        stream.coupledStreams = p[20];
                        stream.mapping.assign(p + 21, p + 21 + p[9]);
                    }
                }
            } else if (index > 1) {
                // Copied because the packet's memory belongs to libogg and is reused by later
                // calls.
                stream.packets.emplace_back(p, p + packet.bytes);
            }
            ++index;
        }
    }
    // Without a page the state was never initialised and must not be cleared.
    if (started) {
        ogg_stream_clear(&state);
    }
    ogg_sync_clear(&sync);
    return headOk && !stream.packets.empty();
}

bool WriteFile(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream file(path, std::ios::binary);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool WriteWav16(const std::string& path, const std::vector<float>& pcm, unsigned channels, unsigned rate)
{
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    const auto dataBytes = static_cast<uint32_t>(pcm.size() * 2);
    // The 36 bytes are what follows this field before the samples: 4 for WAVE, 24 for the fmt
    // chunk and 8 for the data chunk's header.
    PutLe(out, 36 + dataBytes, 4);
    for (char c : std::string("WAVEfmt ")) {
        out.push_back(static_cast<uint8_t>(c));
    }
    PutLe(out, 16, 4);
    PutLe(out, 1, 2);
    PutLe(out, channels, 2);
    PutLe(out, rate, 4);
    PutLe(out, rate * channels * 2, 4);
    PutLe(out, channels * 2, 2);
    PutLe(out, 16, 2);
    for (char c : std::string("data")) {
        out.push_back(static_cast<uint8_t>(c));
    }
    PutLe(out, dataBytes, 4);
    for (float v : pcm) {
        // Clamping comes first so that a decoder overshoot cannot wrap to the opposite sign. 0.5
        // becomes 16383.5, rounded to 16384, and -1.0 becomes -32767.
        const long s = std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
        PutLe(out, static_cast<uint32_t>(static_cast<int16_t>(s)) & 0xFFFF, 2);
    }
    return WriteFile(path, out.data(), out.size());
}

std::vector<float> ReadRawFloat(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    // Bytes of an incomplete last float are dropped, and a missing file gives an empty vector,
    // which the callers' size checks catch. The bytes are taken in the host's order.
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
    return pcm;
}

bool RunQuiet(const std::string& command)
{
    // A tool that is not installed also gives a non-zero status, so the calling test fails rather
    // than being skipped.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace opus_test
