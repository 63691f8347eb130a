// src/dsp/resample/soxr_resampler.cpp
#include "dsp/resample/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace dsp {

namespace {

// soxr is handed only ratios it can follow.
bool IsUsableRatio(double ratio)
{
    // The finiteness test is needed besides the comparison because infinity is also greater than
    // zero.
    return std::isfinite(ratio) && ratio > 0.0;
}

}  // namespace

// ---- AudioResamplerSoxr ----

AudioResamplerSoxr::~AudioResamplerSoxr()
{
    if (_soxr != nullptr) {
        soxr_delete(_soxr);
    }
}

bool AudioResamplerSoxr::Start(double inputRate, double outputRate, unsigned long channels, bool variableRate,
                               unsigned long quality)
{
    // The old stream goes first, so a Start that fails leaves no stream behind and Process then
    // returns false.
    if (_soxr != nullptr) {
        soxr_delete(_soxr);
        _soxr = nullptr;
    }
    // More channels than any stream carries is a caller's mistake, not a reason to allocate.
    if (channels == 0 || channels > 1024) {
        return false;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const unsigned long recipe = std::min(quality, 7UL);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, variableRate ? SOXR_VR : 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    _soxr = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &error, &io, &q, &rt);
    if (error != nullptr && _soxr != nullptr) {
        soxr_delete(_soxr);
        _soxr = nullptr;
    }
    if (_soxr == nullptr) {
        return false;
    }
    if (variableRate) {
        // In variable-rate mode soxr takes the creation rates as a bound on the ratio, so the
        // working ratio is set separately and begins at 1:1.
        soxr_set_io_ratio(_soxr, 1.0, 0);
    }
    return true;
}

bool AudioResamplerSoxr::Process(const float* in, unsigned long inputFrames, unsigned long* inputFramesUsed,
                                 float* out, unsigned long outputFrames, unsigned long* outputFramesMade)
{
    std::size_t used = 0;
    std::size_t made = 0;
    bool ok = false;
    if (_soxr != nullptr) {
        // soxr returns a null error string on success. Frame counts are per channel, and both stay
        // zero if there is no stream.
        ok = soxr_process(_soxr, in, inputFrames, &used, out, outputFrames, &made) == nullptr;
    }
    if (inputFramesUsed != nullptr) {
        *inputFramesUsed = used;
    }
    if (outputFramesMade != nullptr) {
        *outputFramesMade = made;
    }
    return ok;
}

void AudioResamplerSoxr::SetIoRatio(double ratio, unsigned long transitionFrames)
{
    if (_soxr != nullptr && IsUsableRatio(ratio)) {
        soxr_set_io_ratio(_soxr, ratio, transitionFrames);
    }
}

void AudioResamplerSoxr::Clear()
{
    if (_soxr != nullptr) {
        soxr_clear(_soxr);
    }
}

// ---- AudioResamplerSoX ----

namespace {

constexpr std::size_t ZeroBlockBytes = 4096;

// One end of the conversion. bytesPerSample and soxrType must describe the same format, which is
// why SetSide sets them together; zero channels means not chosen yet, and Start turns that into
// stereo.
struct PcmSide
{
    unsigned bytesPerSample = 4;
    unsigned soxrType = SOXR_INT32_I;
    double rate = 0.0;
    unsigned channels = 0;
};

// Byte store that keeps its capacity and never zero-fills what it is about to overwrite.
class ByteStore
{
public:
    std::size_t Size() const { return _size; }
    std::size_t Capacity() const { return _capacity; }
    unsigned char* Data() { return _data.get(); }

    // Grows by at least half to keep reallocations rare: with a capacity of 1000, a request for
    // 1100 allocates 1500. Only the bytes in use are copied, and pointers obtained from Data()
    // earlier become invalid.
    void Reserve(std::size_t bytes)
    {
        if (bytes <= _capacity) {
            return;
        }
        const std::size_t capacity = std::max(bytes, _capacity + _capacity / 2);
        auto data = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (_size != 0) {
            std::memcpy(data.get(), _data.get(), _size);
        }
        _data = std::move(data);
        _capacity = capacity;
    }
    // Records bytes already written through Data(); the caller must have reserved them beforehand.
    void SetSize(std::size_t bytes) { _size = bytes; }
    void Clear() { _size = 0; }
    // bytes must not exceed _size, or the unsigned subtraction wraps. The remaining bytes move to
    // the front, and memmove is needed because the ranges can overlap.
    void DropFront(std::size_t bytes)
    {
        std::memmove(_data.get(), _data.get() + bytes, _size - bytes);
        _size -= bytes;
    }

private:
    std::unique_ptr<unsigned char[]> _data;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
};

bool SetSide(PcmSide& side, unsigned rate, unsigned channels, unsigned bits, bool isFloat, bool isPlanar)
{
    side.bytesPerSample = 4;
    bool ok = true;
    // Split layouts would need one pointer per channel, which a frame store cannot hand out.
    if (isPlanar) {
        side.soxrType = SOXR_INT32_I;
        ok = false;
    } else if (isFloat && bits == 32) {
        side.soxrType = SOXR_FLOAT32_I;
    } else if (isFloat && bits == 64) {
        side.soxrType = SOXR_FLOAT64_I;
        side.bytesPerSample = 8;
    } else if (!isFloat && bits == 16) {
        side.soxrType = SOXR_INT16_I;
        side.bytesPerSample = 2;
    } else if (!isFloat && bits == 32) {
        side.soxrType = SOXR_INT32_I;
    } else {
        side.soxrType = SOXR_INT32_I;
        ok = false;
    }
    // A zero count keeps the previous one. The rate and channels are stored even when the format
    // is refused.
    if (channels != 0) {
        side.channels = channels;
    }
    side.rate = rate;
    return ok;
}

// Buffers converted PCM between a pushing and a pulling side. The formats are set first, then
// Start creates the soxr stream; Put, PutZeros and Flush append its output to _store, and Get,
// GetPtrToOutSamples and DropSamples work from the front of that store.
class AudioResamplerSoX final : public IAudioResampler
{
public:
    AudioResamplerSoX() = default;
    AudioResamplerSoX(const AudioResamplerSoX&) = delete;
    AudioResamplerSoX& operator=(const AudioResamplerSoX&) = delete;
    ~AudioResamplerSoX() override { _DeleteSoxr(); }

    // Returns both formats to their defaults, so they have to be set again before the next Start.
    // The ratio last given to SetIoRatio is kept.
    void Reset() override
    {
        _DeleteSoxr();
        _in = PcmSide{};
        _out = PcmSide{};
        _store.Clear();
    }

    bool SetPcmInFormat(unsigned rate, unsigned channels, unsigned bits, bool isFloat, bool isPlanar) override
    {
        return SetSide(_in, rate, channels, bits, isFloat, isPlanar);
    }

    bool SetPcmOutFormat(unsigned rate, unsigned channels, unsigned bits, bool isFloat,
                         bool isPlanar) override
    {
        return SetSide(_out, rate, channels, bits, isFloat, isPlanar);
    }

    bool Start(unsigned long primingZeroFrames, bool variableRate, double ratioBound) override
    {
        if (_in.channels == 0) {
            _in.channels = 2;
        }
        if (_out.channels == 0) {
            _out.channels = 2;
        }
        _store.Clear();
        // soxr takes a single channel count for both ends and does no mixing, so the two sides
        // must agree.
        if (_in.channels != _out.channels) {
            return false;
        }
        _DeleteSoxr();
        _variableRate = variableRate;
        _ratioBound = ratioBound;
        _io = soxr_io_spec(static_cast<soxr_datatype_t>(_in.soxrType),
                           static_cast<soxr_datatype_t>(_out.soxrType));
        _quality = soxr_quality_spec(SOXR_HQ, variableRate ? SOXR_VR : 0);
        _runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        _soxr = soxr_create(_in.rate, _out.rate, _in.channels, &error, &_io, &_quality, &_runtime);
        if (error != nullptr && _soxr != nullptr) {
            _DeleteSoxr();
        }
        if (_soxr == nullptr) {
            return false;
        }
        // The rates soxr accepted; later format calls must not skew the output estimate.
        _startInRate = _in.rate;
        _startOutRate = _out.rate;
        _inFrameBytes = static_cast<std::size_t>(_in.channels) * _in.bytesPerSample;
        _outFrameBytes = static_cast<std::size_t>(_in.channels) * _out.bytesPerSample;
        // The block must hold at least one whole frame, or PutZeros would make no progress. 1024
        // channels of 64-bit float need 8192 bytes, more than the usual 4096.
        _zeros.assign(std::max(ZeroBlockBytes, _inFrameBytes), 0);
        // A ratio set before Start was only remembered, and it reaches the stream here.
        if (variableRate) {
            soxr_set_io_ratio(_soxr, _ioRatio, 0);
        }
        // Measured before the priming zeros go in, so they do not affect the reported delay.
        _delay = soxr_delay(_soxr);
        if (primingZeroFrames != 0) {
            PutZeros(primingZeroFrames);
        }
        return true;
    }

    double GetDelay() override { return _delay; }

    bool Put(const void* data, unsigned long frames) override
    {
        if (frames == 0) {
            return true;
        }
        // soxr reads a null input as the end of the stream, so a null buffer must not be passed on
        // from here.
        if (_soxr == nullptr || data == nullptr) {
            return false;
        }
        // For 441 frames from 44100 to 48000 the estimate is 480 + 1 = 481, and a ratio bound of
        // 2.0 makes it 962 in variable-rate mode.
        double estimate = std::trunc(static_cast<double>(frames) * _startOutRate / _startInRate + 1.0);
        if (_variableRate) {
            estimate = std::trunc(estimate * _ratioBound);
        }
        // A nonsense ratio bound must not turn into a huge or undefined frame count.
        if (!(estimate >= 1.0 && estimate <= MaxRoomFrames)) {
            // The negated comparison also catches NaN, which becomes 1.
            estimate = !(estimate >= 1.0) ? 1.0 : MaxRoomFrames;
        }
        const auto est = static_cast<std::size_t>(estimate);
        // Adds a sixteenth and 16 frames as slack: 481 becomes 481 + 30 + 16 = 527.
        std::size_t room = est + est / 16 + 16;
        _store.Reserve(_store.Size() + room * _outFrameBytes);

        const auto* src = static_cast<const unsigned char*>(data);
        std::size_t left = frames;
        bool ok = false;
        // Repeats until soxr has taken all the input. Data() is fetched anew on each pass because
        // Reserve may have moved the store; output gathered before a failure stays in it.
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t error =
                soxr_process(_soxr, src, left, &used, _store.Data() + _store.Size(), room, &made);
            // The counts are checked before use, since a used above left would wrap the
            // subtraction below.
            if (error != nullptr || made > room || used > left) {
                break;
            }
            _store.SetSize(_store.Size() + made * _outFrameBytes);
            if (used == left) {
                ok = true;
                break;
            }
            left -= used;
            room -= made;
            src += used * _inFrameBytes;
            if (room == 0) {
                // soxr holds more output than the estimate: make room rather than stall.
                room = est + est / 16 + 16;
                _store.Reserve(_store.Size() + room * _outFrameBytes);
            } else if (used == 0 && made == 0) {
                // With room left but nothing consumed or produced, another pass would only repeat
                // itself, so the call fails instead of looping forever.
                break;
            }
        }
        return ok;
    }

    void PutZeros(unsigned long frames) override
    {
        if (_inFrameBytes == 0 || _zeros.empty()) {
            return;
        }
        // Whole frames per block: 4096 bytes hold 512 frames of 32-bit stereo.
        const std::size_t block = _zeros.size() / _inFrameBytes;
        while (frames > 0) {
            const std::size_t n = std::min<std::size_t>(frames, block);
            Put(_zeros.data(), n);
            frames -= n;
        }
    }

    bool Flush() override
    {
        if (_soxr == nullptr) {
            return false;
        }
        constexpr std::size_t FlushRoomFrames = 1024;
        for (;;) {
            // Guarantees room for at least 1024 frames on each pass. With no room, made < room
            // could never hold and the loop would not end.
            if (_store.Capacity() - _store.Size() < FlushRoomFrames * _outFrameBytes) {
                _store.Reserve(_store.Size() + FlushRoomFrames * _outFrameBytes);
            }
            const std::size_t room = (_store.Capacity() - _store.Size()) / _outFrameBytes;
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t error =
                soxr_process(_soxr, nullptr, 0, &used, _store.Data() + _store.Size(), room, &made);
            if (error != nullptr || made > room) {
                return false;
            }
            _store.SetSize(_store.Size() + made * _outFrameBytes);
            // A partly filled buffer shows that soxr has run dry; a full one may mean that more is
            // waiting.
            if (made < room) {
                return true;
            }
        }
    }

    unsigned long GetAvailableOutputSamples() const override
    {
        const std::size_t frameBytes = static_cast<std::size_t>(_out.bytesPerSample) * _in.channels;
        // The channel count is zero until a format or Start sets it, and the test avoids dividing
        // by that zero.
        return frameBytes == 0 ? 0 : _store.Size() / frameBytes;
    }

    // Copies the oldest frames out and only then removes them, because DropFront shifts the bytes
    // p points to. When too few frames are buffered, nothing is copied or removed.
    bool Get(unsigned char* destination, unsigned long frames) override
    {
        const unsigned char* p = GetPtrToOutSamples(frames);
        if (p == nullptr || (destination == nullptr && frames != 0)) {
            return false;
        }
        const std::size_t bytes = frames * _OutFrameBytesNow();
        if (bytes != 0) {
            std::memcpy(destination, p, bytes);
            _store.DropFront(bytes);
        }
        return true;
    }

    const unsigned char* GetPtrToOutSamples(unsigned long frames) override
    {
        // An empty store gives null even for zero frames, so Get with zero frames also returns
        // false then.
        if (_store.Size() == 0 || GetAvailableOutputSamples() < frames) {
            return nullptr;
        }
        return _store.Data();
    }

    bool DropSamples(unsigned long frames) override
    {
        const unsigned long available = GetAvailableOutputSamples();
        // Asking for more than is buffered still empties the store but reports false: with 100
        // frames held, dropping 150 leaves none and returns false, while dropping 100 returns
        // true.
        if (frames >= available) {
            _store.Clear();
            return frames == available;
        }
        _store.DropFront(frames * _OutFrameBytesNow());
        return true;
    }

    // Discards the signal inside soxr as well as the stored output, but keeps the stream and its
    // formats, so Put can go on without another Start.
    void Clear() override
    {
        if (_soxr != nullptr) {
            soxr_clear(_soxr);
        }
        _store.Clear();
    }

    bool SetIoRatio(double ratio, unsigned long transitionFrames) override
    {
        if (!IsUsableRatio(ratio)) {
            return false;
        }
        // Remembered even without a stream or at a constant rate, so that a later variable-rate
        // Start can apply it.
        _ioRatio = ratio;
        if (_variableRate && _soxr != nullptr) {
            soxr_set_io_ratio(_soxr, ratio, transitionFrames);
        }
        return true;
    }

private:
    // Upper limit on the frame estimate of one Put; it also keeps the conversion from double to an
    // integer in range.
    static constexpr double MaxRoomFrames = 1 << 24;

    soxr_t _soxr = nullptr;
    PcmSide _in;
    PcmSide _out;
    double _delay = 0.0;
    soxr_io_spec_t _io{};
    soxr_quality_spec_t _quality{};
    soxr_runtime_spec_t _runtime{};
    ByteStore _store;
    std::vector<unsigned char> _zeros;
    bool _variableRate = false;
    // Factor by which a variable-rate Put enlarges its output estimate; it sizes the buffer and
    // does not limit the ratio.
    double _ratioBound = 2.0;
    double _ioRatio = 1.0;
    double _startInRate = 0.0;
    double _startOutRate = 0.0;
    std::size_t _inFrameBytes = 0;
    std::size_t _outFrameBytes = 0;

    std::size_t _OutFrameBytesNow() const
    {
        return static_cast<std::size_t>(_out.bytesPerSample) * _in.channels;
    }

    // Clearing the pointer lets Reset, Start and the destructor call this in any order without
    // deleting twice.
    void _DeleteSoxr()
    {
        if (_soxr != nullptr) {
            soxr_delete(_soxr);
            _soxr = nullptr;
        }
    }
};

}  // namespace

// The new object has no stream yet: set both formats and call Start before putting data in.
std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX()
{
    return std::make_shared<AudioResamplerSoX>();
}

}  // namespace dsp
