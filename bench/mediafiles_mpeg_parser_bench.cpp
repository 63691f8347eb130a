// Set-up of the MPEG audio stream parser over 60-minute files made by joining a short lame encode: a
// constant-bit-rate one (head and tail only, about constant time) and a variable one (indexed in full),
// the latter beside libmpg123's mpg123_scan of the same file in the same run.
#include "mediafiles/mpeg1_audio_stream_parser.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

class FdReader : public media::IAbstractFileReader
{
public:
    explicit FdReader(const std::string& path) : _fd(open(path.c_str(), O_RDONLY)) {}
    ~FdReader() override { close(_fd); }
    void Lock() override {}
    void Unlock() override {}
    bool IsFileOpened() const override { return _fd >= 0; }
    bool SetFilePointer(uint64_t offset, int method, uint64_t& newPosition) override
    {
        if (method != 0) {
            return false;
        }
        _position = newPosition = offset;
        return true;
    }
    uint64_t GetFilePointer() const override { return _position; }
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount) override
    {
        const ssize_t n = pread(_fd, buffer, size, static_cast<off_t>(_position));
        if (n < 0) {
            return false;
        }
        readCount = static_cast<uint32_t>(n);
        _position += static_cast<uint64_t>(n);
        _bytesRead += static_cast<uint64_t>(n);
        return true;
    }

    uint64_t BytesRead() const { return _bytesRead; }

private:
    uint64_t _bytesRead = 0;
    int _fd;
    uint64_t _position = 0;
};

// A 60-minute file: a 10-second encode joined 360 times.
std::string LongFile(const std::string& lameArgs, const std::string& name)
{
    const auto dir = std::filesystem::temp_directory_path() / "quillon-mpeg-parser-bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    if (std::filesystem::exists(path)) {
        return path;
    }
    const std::string wav = (dir / "tone.wav").string(), piece = (dir / (name + ".piece")).string();
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=10 "
        "-ac 2 '" +
        wav + "' && lame --quiet -t " + lameArgs + " '" + wav + "' '" + piece + "'";
    if (std::system(make.c_str()) != 0) {
        std::abort();
    }
    std::ifstream in(piece, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 360; ++i) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return path;
}

void SetUpParser(benchmark::State& state, const std::string& path)
{
    const auto size = std::filesystem::file_size(path);
    for (auto _ : state) {
        FdReader reader(path);
        media::Mpeg1AudioStreamParser parser(reader, 0, size);
        if (!parser.Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded)) {
            state.SkipWithError("set-up failed");
        }
        benchmark::DoNotOptimize(parser.GetNumSamples());
        state.counters["mode"] = parser.GetPositioningMode();
        state.counters["frames"] = static_cast<double>(parser.GetFrameCount());
        state.counters["MBread"] = static_cast<double>(reader.BytesRead()) / 1e6;
    }
}

void BM_ParserConstantBitRate(benchmark::State& state)
{
    SetUpParser(state, LongFile("-b 128", "cbr.mp3"));
}

void BM_ParserVariableBitRate(benchmark::State& state)
{
    SetUpParser(state, LongFile("-V 2", "vbr.mp3"));
}

void BM_Mpg123ScanVariableBitRate(benchmark::State& state)
{
    const std::string path = LongFile("-V 2", "vbr.mp3");
    mpg123_init();
    for (auto _ : state) {
        mpg123_handle* handle = mpg123_new(nullptr, nullptr);
        mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET, 0);
        if (mpg123_open(handle, path.c_str()) != MPG123_OK || mpg123_scan(handle) != MPG123_OK) {
            state.SkipWithError("mpg123 failed");
        }
        benchmark::DoNotOptimize(mpg123_length(handle));
        mpg123_close(handle);
        mpg123_delete(handle);
    }
}

BENCHMARK(BM_ParserConstantBitRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParserVariableBitRate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123ScanVariableBitRate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
