// Set-up of the MPEG audio stream parser over 60-minute files made by joining a short lame encode: a
// constant-bit-rate one (head and tail only, about constant time) and a variable one (indexed in full),
// the latter beside libmpg123's mpg123_scan of the same file in the same run. Frame delivery over a
// 10-minute file on the index path (variable bit rate) and the scanner path (constant), each beside reading
// the same bytes with one pread per 16 KiB block; and the least a delivery of shared frame handles can cost
// (BM_FrameHandOutFloor) beside the same reads.
#include "mediafiles/mpeg1_audio_stream_parser.h"

#include "side_by_side.h"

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

// Hands out one fixed piece of memory for a handle's control block.
template <typename T> struct Pool
{
    using value_type = T;
    explicit Pool(unsigned char* at) noexcept : room(at) {}
    template <typename U> Pool(const Pool<U>& other) noexcept : room(other.room) {}
    T* allocate(std::size_t) { return reinterpret_cast<T*>(room); }
    void deallocate(T*, std::size_t) noexcept {}
    template <typename U> bool operator==(const Pool<U>&) const noexcept { return true; }
    unsigned char* room;
};

// A 10-second encode joined `pieces` times (360: 60 minutes).
std::string LongFile(const std::string& lameArgs, const std::string& name, int pieces = 360)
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
    for (int i = 0; i < pieces; ++i) {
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

void ReportFrameCosts(benchmark::State& state, std::size_t frames)
{
    state.counters["frames"] = static_cast<double>(frames);
    // On a loaded machine the processor times are the steadier figure.
    const double referenceCpu = state.counters["ref_cpu_ns"];
    state.counters["cpu_ratio"] = referenceCpu > 0 ? state.counters["ours_cpu_ns"] / referenceCpu : 0;
    // What each frame costs beyond reading its bytes: the figure the parser's own work decides.
    state.counters["extra_cpu_ns_per_frame"] =
        frames > 0 ? (state.counters["ours_cpu_ns"] - referenceCpu) / static_cast<double>(frames) : 0;
}

// Every frame of the file, then the same bytes read block by block.
void Deliver(benchmark::State& state, const std::string& path, media::Mpeg1StreamIndexUsage usage,
             bool indexPath)
{
    const auto size = std::filesystem::file_size(path);
    FdReader reader(path);
    media::Mpeg1AudioStreamParser parser(reader, 0, size);
    if (!parser.Setup(usage) || parser.GetFrameIndexTable().empty() != !indexPath) {
        state.SkipWithError("set-up failed or the wrong path");
        return;
    }
    std::size_t frames = 0;
    // Page-aligned, as the parser's blocks are close to: the kernel's copy runs at a speed that depends on
    // where the destination starts, and a heap address would make the reference's speed a matter of luck.
    alignas(4096) static char block[media::Mpeg1AudioStreamParser::ReadBlockSize];
    const int fd = open(path.c_str(), O_RDONLY);
    uint64_t sum = 0;
    RunSideBySide(
        state, 1,
        [&] {
            parser.SetSamplePos(0);  // after the first round: back from the end, with an empty block
            std::size_t n = 0;
            while (auto frame = parser.GetMpegAudioFrame()) {
                sum += frame->GetDataSize();
                ++n;
            }
            frames = n;
        },
        [&] {
            for (uint64_t at = 0; at < size; at += sizeof block) {
                sum += static_cast<uint64_t>(pread(fd, block, sizeof block, static_cast<off_t>(at)));
            }
        },
        true);
    close(fd);
    benchmark::DoNotOptimize(sum);
    ReportFrameCosts(state, frames);
}

void BM_DeliverIndexPath(benchmark::State& state)
{
    Deliver(state, LongFile("-V 2", "vbr10.mp3", 60), media::Mpeg1StreamIndexUsage::IndexWhenNeeded, true);
}

void BM_DeliverScannerPath(benchmark::State& state)
{
    Deliver(state, LongFile("-b 128", "cbr10.mp3", 60), media::Mpeg1StreamIndexUsage::IndexWhenNeeded, false);
}

// The least any frame delivery handing out shared buffer handles can cost: the same blocks read as the
// reference reads them and, for every frame of the index, one handle to a ready buffer viewing the frame
// in the block (its control block in place, nothing checked), dropped at once. Ours beside it tells how
// much of the index path's extra cost is the handle itself.
void BM_FrameHandOutFloor(benchmark::State& state)
{
    const std::string path = LongFile("-V 2", "vbr10.mp3", 60);
    const auto size = std::filesystem::file_size(path);
    FdReader reader(path);
    media::Mpeg1AudioStreamParser parser(reader, 0, size);
    if (!parser.Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded) || parser.GetFrameIndexTable().empty()) {
        state.SkipWithError("set-up failed or the wrong path");
        return;
    }
    const std::vector<uint64_t>& index = parser.GetFrameIndexTable();
    const uint64_t first = parser.GetFirstFrameOffset();
    // Page-aligned for the same reason as in Deliver.
    alignas(4096) static unsigned char block[media::Mpeg1AudioStreamParser::ReadBlockSize + 8192];
    media::AudioBuffer buffer;
    buffer.SetupAudioBuffer(parser.GetAudioFormat());
    buffer.SetDataBufferSize(0, false);
    const auto& memory = buffer.GetBufferPtr();
    memory->AttachMemoryToBuffer(block, 1, 1);
    struct NoDelete
    {
        void operator()(media::AudioBuffer*) const noexcept {}
    };
    alignas(std::max_align_t) static unsigned char control[64];
    const int fd = open(path.c_str(), O_RDONLY);
    uint64_t sum = 0;
    std::size_t frames = 0;
    RunSideBySide(
        state, 1,
        [&] {
            std::size_t i = 0;
            std::size_t n = 0;
            for (uint64_t at = 0; at < size && i + 1 < index.size(); at += sizeof block - 8192) {
                const auto got = pread(fd, block + 4096, sizeof block - 8192, static_cast<off_t>(at));
                if (got <= 0) {
                    break;
                }
                const uint64_t end = at + static_cast<uint64_t>(got);
                for (; i + 1 < index.size() && first + index[i + 1] <= end; ++i) {
                    const uint64_t from = first + index[i] < at ? at : first + index[i];
                    memory->AttachMemoryToBuffer(block + 4096 + (from - at), index[i + 1] - index[i],
                                                 index[i + 1] - index[i]);
                    buffer.SetAudioPositionCounter(static_cast<media::SampleCounter>(i * 1152));
                    media::AudioBufferPtr frame(std::shared_ptr<media::AudioBuffer>(
                        &buffer, NoDelete{}, Pool<media::AudioBuffer>{control}));
                    sum += frame->GetDataSize();
                    ++n;
                }
            }
            frames = n;
        },
        [&] {
            for (uint64_t at = 0; at < size; at += media::Mpeg1AudioStreamParser::ReadBlockSize) {
                sum += static_cast<uint64_t>(
                    pread(fd, block, media::Mpeg1AudioStreamParser::ReadBlockSize, static_cast<off_t>(at)));
            }
        },
        true);
    close(fd);
    benchmark::DoNotOptimize(sum);
    ReportFrameCosts(state, frames);
}

BENCHMARK(BM_DeliverIndexPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverScannerPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameHandOutFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserConstantBitRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParserVariableBitRate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123ScanVariableBitRate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
