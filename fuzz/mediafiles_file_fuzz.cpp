// libFuzzer target: any bytes offered to the file kinds, as a ".wav" file when they begin with "RIFF" and
// as an ".mp3" file (tags, stream parser, decoder chain) otherwise; streamed as 32-bit float to the end with
// a few seeks on the way. Nothing may crash, and positions never run backwards within a run. MPEG audio,
// bare or inside a WAVE file, is also pulled frame by frame from its parser, with seeks.
#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/audio_format.h"
#include "mediafiles/media_file_factory.h"
#include "mediafiles/mpeg_v1_audio_file.h"
#include "mediafiles/riff_wave_mpeg1_specific_part.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// One memory file for the whole run, reopened through the file system for every input.
int MemoryFile()
{
    static const int fd = memfd_create("mediafiles_file_fuzz", 0);
    return fd;
}

void PullToEnd(media::IMediaFile& file, int limit)
{
    for (int i = 0; i < limit && !file.GetMediaData().IsEmpty(); ++i) {
    }
}

// Frames of an MPEG part hold bytes and follow on from the position of the last seek.
void PullMpegFrames(media::RiffWaveCodecSpecificPart& part, const media::AudioPosition& duration)
{
    if (!part.SetupStreaming()) {
        return;
    }
    const media::SampleCounter quant = part.GetAudioPositionQuant();
    if (quant <= 0) {
        std::abort();
    }
    const media::SampleCounter seeks[] = {duration.GetCounter() / 3, -5, duration.GetCounter() + 1,
                                          quant * 2 + 1, 0};
    for (media::SampleCounter seek : seeks) {
        for (int i = 0; i < 16; ++i) {
            const media::SampleCounter before = part.GetAudioPosition();
            auto frame = part.GetFileOriginalBuffer();
            if (!frame) {
                break;
            }
            if (frame->GetDataSize() == 0 || frame->GetAudioPositionCounter() != before ||
                part.GetAudioPosition() != before + quant) {
                std::abort();
            }
        }
        if (part.SetAudioPosition(seek) && part.GetAudioPosition() % quant != 0) {
            std::abort();
        }
    }
}

// The same for the parser of a bare MPEG file.
void PullParserFrames(media::IMpeg1AudioStreamParser& parser, const media::AudioPosition& duration)
{
    const media::SampleCounter quant = parser.GetFrameSamples();
    if (quant <= 0) {
        std::abort();
    }
    if (!parser.SetSamplePos(0)) {
        return;
    }
    const media::SampleCounter seeks[] = {duration.GetCounter() / 2, -5, duration.GetCounter() + 1,
                                          quant + 1};
    for (media::SampleCounter seek : seeks) {
        for (int i = 0; i < 16; ++i) {
            const media::SampleCounter before = parser.GetCurrentSamplePos();
            auto frame = parser.GetMpegAudioFrame();
            if (!frame) {
                break;
            }
            if (frame->GetDataSize() == 0 || frame->GetAudioPositionCounter() != before ||
                parser.GetCurrentSamplePos() != before + quant) {
                std::abort();
            }
        }
        if (parser.SetSamplePos(seek) && parser.GetCurrentSamplePos() % quant != 0) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = MemoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size != 0 && pwrite(fd, data, size, 0) != ssize_t(size))) {
        std::abort();
    }
    if (size == 0 || !media::_MediaFileFactory) {
        return 0;
    }
    fs::FsPointer fsys;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    fs::IFile* handle = fsys->OpenFile(path.c_str(), fs::OpenFlagRead, 0);
    if (!handle) {
        std::abort();
    }
    const bool riff = size >= 4 && std::memcmp(data, "RIFF", 4) == 0;
    auto file = media::_MediaFileFactory->BuildInterface(handle, riff ? L"fuzz.wav" : L"fuzz.mp3", size);
    if (!file) {
        return 0;
    }
    const auto origin = file->GetOriginAudioFormat(0);
    if (!origin || origin->GetSampleFrequency() == 0) {
        std::abort();
    }
    if (auto* wave = dynamic_cast<media::RiffWaveAudioFile*>(file.get())) {
        if (auto* part = dynamic_cast<media::RiffWaveMpeg1SpecificPart*>(wave->GetCodecPart())) {
            PullMpegFrames(*part, file->GetOriginAudioDuration(0));
        }
    }
    if (auto* mpeg = dynamic_cast<media::MpegV1AudioFile*>(file.get())) {
        if (mpeg->GetStreamDataSize() == 0 ||
            mpeg->GetStreamDataOffset() + mpeg->GetStreamDataSize() > size || !mpeg->GetParser()) {
            std::abort();
        }
        PullParserFrames(*mpeg->GetParser(), file->GetOriginAudioDuration(0));
    }
    file->SetDefaultBufferSize(256);
    const unsigned channels = std::min(origin->GetNumberOfChannels(), 8u);
    auto target = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float,
                                                       origin->GetSampleFrequency(), channels, nullptr);
    if (!file->SetupAudioStreaming(0, target, L"fuzz")) {
        return 0;
    }
    PullToEnd(*file, 64);
    const double duration = file->GetMediaDuration();
    file->SetMediaPosition(duration / 2);
    PullToEnd(*file, 64);
    file->SetMediaPosition(media::AudioPosition(1, 7));
    PullToEnd(*file, 8);
    file->SetMediaPosition(duration);
    file->SetMediaPosition(-1.0);
    PullToEnd(*file, 8);
    return 0;
}
