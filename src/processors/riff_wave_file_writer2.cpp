/*
 * Cuts a byte stream of arbitrary block lengths into whole sample frames and passes them to an
 * inner WAV writer. SetAudioFormat must succeed before Append takes any bytes, since it sets the
 * frame size by which the stream is cut. Append and AppendSamples meet in _AppendFrames, and when
 * the inner writer fails, its error is copied into this object's last error.
 */
#include "processors/riff_wave_file_writer2.h"

#include "common/fs/file_system.h"
#include "common/text/text_convert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace RIFF {

// The file-system object lives as long as any unit that reads or writes WAVE files.
static fs::FsPointer riffWaveFileWriter2Fs;

WaveFileWriter2::WaveFileWriter2(std::string path, WaveFileCreation creation)
    : WaveFileWriter2(std::move(path), CreateWaveFileWriter(creation))
{}

WaveFileWriter2::WaveFileWriter2(const std::wstring& path, WaveFileCreation creation)
    : WaveFileWriter2(text::UTF16_UTF8(path), creation)
{}

WaveFileWriter2::WaveFileWriter2(std::string path, std::shared_ptr<IWaveFileWriter> writer)
    : _path(std::move(path)), _writer(std::move(writer))
{}

// The inner writer goes first: its destruction completes the file.
WaveFileWriter2::~WaveFileWriter2() = default;

bool WaveFileWriter2::SetAudioFormat(unsigned sampleRate, unsigned channels, unsigned bitsPerSample,
                                     bool floatSamples)
{
    if (!_writer) {
        return _Fail(EBADF);
    }
    // The fields below change only after success: a refused second call leaves the running
    // stream's format and partial frame intact.
    if (!_writer->Setup(_path.c_str(), sampleRate, channels, bitsPerSample, floatSamples, 0)) {
        _setupError = _writer->GetLastError();
        return _Fail(_setupError);
    }
    _sampleRate = sampleRate;
    _channels = channels;
    _bitsPerSample = bitsPerSample;
    _floatSamples = floatSamples;
    // Whole bytes per sample, as the header declares them.
    _partialFrame.assign(size_t(channels) * ((bitsPerSample + 7) / 8), 0);
    _partialBytes = 0;
    return true;
}

// Goes past the partial frame: bytes held by Append stay held, and these frames reach the inner
// writer before them.
bool WaveFileWriter2::AppendSamples(const void* frames, size_t frameCount)
{
    if (!_writer) {
        return _Fail(EBADF);
    }
    return _AppendFrames(frames, frameCount);
}

bool WaveFileWriter2::Append(const unsigned char* data, size_t byteCount)
{
    if (_channels == 0 || _bitsPerSample == 0 || !_writer) {
        // While no format is set, the cause of a failed set-up, such as EEXIST, tells more than
        // EBADF.
        return _Fail(_setupError != 0 ? _setupError : EBADF);
    }
    if (byteCount == 0) {
        return true;
    }
    if (!data) {
        return _Fail(EINVAL);
    }
    // With 4-byte frames, a block of 6 bytes writes one frame and holds 2 bytes; a next block of 5
    // completes that frame and holds 3.
    const size_t frameBytes = _partialFrame.size();
    bool written = true;
    if (_partialBytes != 0) {
        const size_t n = std::min(frameBytes - _partialBytes, byteCount);
        std::memcpy(_partialFrame.data() + _partialBytes, data, n);
        _partialBytes += n;
        data += n;
        byteCount -= n;
        if (_partialBytes < frameBytes) {
            return true;
        }
        // Cleared before the write, so a frame that fails is given up rather than sent again.
        _partialBytes = 0;
        written = _AppendFrames(_partialFrame.data(), 1);
    }
    const size_t frames = byteCount / frameBytes;
    if (written) {
        written = _AppendFrames(data, frames);
    }
    // The stream keeps its frame phase even when a write failed, so that later blocks stay aligned.
    _partialBytes = byteCount - frames * frameBytes;
    std::memcpy(_partialFrame.data(), data + frames * frameBytes, _partialBytes);
    return written;
}

// A held partial frame is not written here; it goes on waiting for its remaining bytes.
bool WaveFileWriter2::Flush()
{
    if (!_writer) {
        return _Fail(EBADF);
    }
    return _writer->Flush() || _Fail(_writer->GetLastError());
}

bool WaveFileWriter2::_Fail(int error)
{
    _lastError = error;
    return false;
}

bool WaveFileWriter2::_AppendFrames(const void* frames, size_t frameCount)
{
    // The inner writer takes an unsigned count, and the cast below would turn 2^32 + 1 frames into
    // 1.
    if (frameCount > UINT32_MAX) {
        // Far beyond what one file can hold.
        return _Fail(EFBIG);
    }
    return _writer->WriteSamples(frames, unsigned(frameCount)) || _Fail(_writer->GetLastError());
}

std::unique_ptr<IWaveFileWriter2> CreateWaveFileWriter2(const char* path, WaveFileCreation creation)
{
    return std::make_unique<WaveFileWriter2>(std::string(path ? path : ""), creation);
}

std::unique_ptr<IWaveFileWriter2> CreateWaveFileWriter2(const wchar_t* path, WaveFileCreation creation)
{
    return std::make_unique<WaveFileWriter2>(text::UTF16_UTF8(path ? path : L""), creation);
}

}  // namespace RIFF
