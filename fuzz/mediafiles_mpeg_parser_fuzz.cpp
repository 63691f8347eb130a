// libFuzzer target: any bytes as an MPEG audio stream behind a few bytes of another format. The set-up of
// the stream parser must never read outside the stream nor outside Lock/Unlock, and an accepted stream
// must describe itself consistently. The first input byte chooses the index usage, the prefix length and
// whether the bytes lie just before a 16 KiB boundary of the file, so that short inputs cross one too.
// An accepted stream is then delivered frame by frame with seeks chosen by the input's bytes: frames hold
// the stream's bytes before the delivery position and carry the position of their index, and seeks land
// on frame boundaries; reads chosen by the input's bytes fail. Some frames are kept to the end: their bytes
// must not change while delivery reads on.
#include "mediafiles/mpeg1_audio_stream_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

class BoundedReader : public media::IAbstractFileReader
{
public:
    // The data sit at file offset base; reads are allowed in [first, last).
    BoundedReader(const uint8_t* data, size_t size, uint64_t base, uint64_t first, uint64_t last)
        : _data(data), _size(size), _base(base), _first(first), _last(last)
    {}

    void Lock() override { ++_locks; }
    void Unlock() override { --_locks; }
    bool IsFileOpened() const override { return true; }
    bool SetFilePointer(uint64_t offset, int method, uint64_t& newPosition) override
    {
        if (method != 0 || offset < _base || offset - _base > _size) {
            return false;
        }
        _position = newPosition = offset;
        return true;
    }
    uint64_t GetFilePointer() const override { return _position; }
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount) override
    {
        if (_locks != 1 || _position < _first || _position > _last || size > _last - _position) {
            std::abort();
        }
        if (failNext) {
            failNext = false;
            return false;
        }
        const uint64_t at = _position - _base;
        const uint64_t n = size < _size - at ? size : _size - at;
        std::memcpy(buffer, _data + at, n);
        _position += n;
        readCount = static_cast<uint32_t>(n);
        return true;
    }

    bool failNext = false;

private:
    const uint8_t* _data;
    uint64_t _size;
    uint64_t _base;
    uint64_t _first;
    uint64_t _last;
    uint64_t _position = 0;
    int _locks = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const auto usage = static_cast<media::Mpeg1StreamIndexUsage>(data[0] % 3);
    const uint64_t offset = (data[0] >> 2) % 8;
    if (size - 1 < offset) {
        return 0;
    }
    // The stream leaves the last few bytes out, as a trailing tag would.
    const uint64_t streamSize = (size - 1 - offset) * 7 / 8;
    const uint64_t base = (data[0] & 0x20) != 0 ? 16384 - 256 * ((data[0] >> 6) + 1) : 0;
    BoundedReader reader(data + 1, size - 1, base, base + offset, base + offset + streamSize);
    std::vector<std::pair<media::AudioBufferPtr, std::vector<uint8_t>>> kept;
    media::Mpeg1AudioStreamParser parser(reader, base + offset, streamSize);
    if (parser.Setup(usage)) {
        if (parser.GetStreamSize() > streamSize || parser.GetFirstFrameOffset() >= parser.GetStreamSize() ||
            parser.GetPositioningMode() < 1 || parser.GetPositioningMode() > 4 ||
            parser.GetSampleRate() == 0) {
            std::abort();
        }
        const int64_t spf = parser.GetFrameSamples();
        const int64_t samples = static_cast<int64_t>(parser.GetNumSamples());
        uint32_t choice = 0x9E3779B9u ^ static_cast<uint32_t>(size);
        for (int step = 0; step < 400; ++step) {
            choice = choice * 1664525u + 1013904223u + data[static_cast<size_t>(step) % size];
            if ((choice >> 24) % 16 == 0) {
                const int64_t wanted =
                    static_cast<int64_t>(choice % static_cast<uint32_t>(samples + 3 * spf)) - spf;
                if (parser.SetSamplePos(wanted)) {
                    const int64_t expected = std::min(std::max<int64_t>(wanted, 0), samples) / spf * spf;
                    if (parser.GetCurrentSamplePos() != expected) {
                        std::abort();
                    }
                }
                continue;
            }
            const int64_t before = parser.GetCurrentSamplePos();
            reader.failNext = (choice >> 12) % 16 == 0;
            auto frame = parser.GetMpegAudioFrame();
            reader.failNext = false;
            if (frame && (frame->GetDataSize() == 0 || frame->GetAudioPositionCounter() != before ||
                          parser.GetCurrentSamplePos() != before + spf)) {
                std::abort();
            }
            // The frame is the stream's bytes just before the delivery position.
            const uint64_t end = parser.GetFirstFrameOffset() + parser.GetCurrentBytePos();
            if (frame && (end < frame->GetDataSize() || end > streamSize ||
                          std::memcmp(frame->GetMemoryPtr(), data + 1 + offset + end - frame->GetDataSize(),
                                      frame->GetDataSize()) != 0)) {
                std::abort();
            }
            if (frame && (choice >> 20) % 8 == 0 && kept.size() < 64) {
                const uint8_t* bytes = frame->GetMemoryPtr();
                kept.emplace_back(frame, std::vector<uint8_t>(bytes, bytes + frame->GetDataSize()));
            }
        }
    }
    parser.Cleanup();
    for (const auto& [frame, bytes] : kept) {
        if (frame->GetDataSize() != bytes.size() ||
            !std::equal(bytes.begin(), bytes.end(), frame->GetMemoryPtr())) {
            std::abort();
        }
    }
    return 0;
}
