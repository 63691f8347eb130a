// MPEG audio files made at test time by lame, sox and ffmpeg, ffmpeg's decoding of them as the reference,
// and the pull loop that plays an opened file to its end.
#pragma once

#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mpeg_test {

// Runs a shell command; false (with the command's output in the failure) when it exits non-zero.
inline ::testing::AssertionResult Shell(const std::string& command)
{
    int status = 0;
    const std::string out = wave_test::RunCommand(command + " 2>&1", &status);
    if (status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << command << " failed: " << out;
}

inline std::string Quote(const std::string& path)
{
    return "'" + path + "'";
}

// ffmpeg's float decoding of a file, interleaved in the file's own channels and rate.
inline std::vector<float> ReferenceFloats(const std::string& path, const std::string& scratch)
{
    std::vector<float> values;
    if (!Shell("ffmpeg -v error -y -i " + Quote(path) + " -f f32le " + Quote(scratch))) {
        return values;
    }
    const std::string bytes = file_fixtures::ReadFile(scratch);
    values.resize(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

inline std::shared_ptr<media::IMediaFile> Open(const std::string& path)
{
    return media::OpenMediaFile(text::UTF8_UTF16(path));
}

// Samples as doubles, whatever PCM type the buffer holds (float, or 16-bit scaled to ±1).
inline void AppendSamples(const media::AudioBuffer& audio, std::vector<double>& out)
{
    const std::size_t count = std::size_t(audio.GetNumPcmSamples()) * audio.GetNumChannels();
    const unsigned char* memory = audio.GetMemoryPtr();
    switch (audio.GetAudioCodecType()) {
    case media::AudioCodecType::PCM32Float:
        for (std::size_t i = 0; i < count; ++i) {
            float v;
            std::memcpy(&v, memory + 4 * i, 4);
            out.push_back(v);
        }
        break;
    case media::AudioCodecType::PCM16Fixed:
        for (std::size_t i = 0; i < count; ++i) {
            int16_t v;
            std::memcpy(&v, memory + 2 * i, 2);
            out.push_back(v / 32768.0);
        }
        break;
    default:
        ADD_FAILURE() << "unexpected sample type";
    }
}

struct Played
{
    std::vector<double> samples;  // interleaved
    media::SampleCounter frames = 0;
    media::SampleCounter first = -1;  // position of the first buffer
    bool contiguous = true;           // every buffer starts where the one before ended
};

// Pulls a file whose streaming is set up until the first empty buffer, or until `limit` frames came.
inline Played PlayToEnd(media::IMediaFile& file, media::SampleCounter limit = INT64_MAX)
{
    Played played;
    media::SampleCounter next = 0;
    while (played.frames < limit) {
        const media::MediaBuffer buffer = file.GetMediaData();
        if (!buffer.audioBuffer) {
            break;
        }
        const auto& audio = *buffer.audioBuffer;
        if (played.first < 0) {
            played.first = audio.GetAudioPositionCounter();
            next = played.first;
        }
        played.contiguous = played.contiguous && audio.GetAudioPositionCounter() == next;
        next = audio.GetAudioPositionCounter() + audio.GetNumPcmSamples();
        played.frames += audio.GetNumPcmSamples();
        AppendSamples(audio, played.samples);
    }
    return played;
}

// One packet of ffprobe's list: its byte offset in the file and its size.
struct Packet
{
    uint64_t pos;
    uint64_t size;
};

// ffprobe's packets of the first audio stream.
inline std::vector<Packet> FfprobePackets(const std::string& path)
{
    std::vector<Packet> packets;
    const std::string text = wave_test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                   "packet=pos,size -of compact '" +
                                                   path + "' 2>/dev/null");
    std::size_t at = 0;
    while ((at = text.find("packet|", at)) != std::string::npos) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        packets.push_back({std::stoull(line.substr(line.find("pos=") + 4)),
                           std::stoull(line.substr(line.find("size=") + 5))});
        at = end;
    }
    return packets;
}

}  // namespace mpeg_test
