#include "processors/riff_wave_file_writer.h"

#include "common/fs/file_system.h"
#include "common/no_copyable.h"
#include "processors/riff_wave_file_header.h"

#include <cerrno>

namespace RIFF {

namespace {

// The file-system object lives as long as any unit that reads or writes WAVE files.
fs::FsPointer riffWaveFileWriterFs;

std::unique_ptr<fs::IFile> OpenThroughFileSystem(const char* path, uint32_t openFlags)
{
    std::unique_ptr<fs::IFile> file(riffWaveFileWriterFs->OpenFile(path, openFlags, 0));
    if (!file) {
        errno = riffWaveFileWriterFs->GetLastError();
    }
    return file;
}

constexpr uint32_t headerSize = SimpleWaveFileHeaderPcmNotInit::size;

}  // namespace

class WaveFileWriterPcm final : public IWaveFileWriter, NoCopyable
{
public:
    WaveFileWriterPcm(WaveFileCreation creation, WaveFileOpener opener)
        : _creation(creation), _opener(opener ? std::move(opener) : OpenThroughFileSystem)
    {}

    ~WaveFileWriterPcm() override
    {
        if (_file) {
            _WriteFileHeader();
            _file->Flush();
            _file->Close();
        }
    }

    bool Setup(const char* path, unsigned sampleRate, unsigned channels, unsigned bitsPerSample,
               bool floatSamples, unsigned initialFrames) override
    {
        const unsigned bytesPerSample = (bitsPerSample + 7) / 8;
        const uint64_t blockAlign = uint64_t(channels) * bytesPerSample;
        const bool representable = path && sampleRate != 0 && channels != 0 && bitsPerSample != 0 &&
                                   bytesPerSample * 8 <= 0xFFFF && blockAlign <= 0xFFFF &&
                                   blockAlign * sampleRate <= 0xFFFFFFFF &&
                                   initialFrames * blockAlign <= maxDataBytes;
        if (_file || !representable) {
            return _Fail(_file ? EBUSY : EINVAL);
        }
        const uint32_t creationFlag =
            _creation == WaveFileCreation::Exclusive ? fs::OpenFlagCreateNew : fs::OpenFlagTruncate;
        errno = 0;
        _file = _opener(path, fs::OpenFlagWrite | creationFlag);
        if (!_file) {
            return _Fail(errno != 0 ? errno : EIO);
        }
        _header = SimpleWaveFileHeaderPcm(
            headerSize, uint16_t(channels), sampleRate, uint16_t(bytesPerSample),
            floatSamples ? SimpleWaveFileHeaderPcmNotInit::tagFloat : SimpleWaveFileHeaderPcmNotInit::tagPcm);
        _frames = initialFrames;
        const bool written = _WriteFileHeader();
        _frames = 0;
        return written && (_file->SetPointer(0, 2) || _Fail(_file->GetLastError()));
    }

    bool WriteSamples(const void* frames, unsigned frameCount) override
    {
        if (!_file) {
            return _Fail(EBADF);
        }
        if (frameCount == 0) {
            return true;
        }
        if (!frames) {
            return _Fail(EINVAL);
        }
        const uint64_t bytes = uint64_t(frameCount) * _header.GetBlockAlign();
        if (_DataBytes() + bytes > maxDataBytes) {
            // The sizes could no longer be told: the file ends here, complete.
            _Fail(EFBIG);
            _UpdateSizes();
            return false;
        }
        uint32_t done = 0;
        if (!_file->Write(frames, uint32_t(bytes), done)) {
            _Fail(_file->GetLastError());
            _CutBackToCountedFrames(done != 0);
            return false;
        }
        _frames += frameCount;
        if (_IsSizeUpdateDue()) {
            return _UpdateSizes();
        }
        return true;
    }

    bool Flush() override
    {
        if (!_file) {
            return _Fail(EBADF);
        }
        const bool sized = _UpdateSizes();
        return _file->Flush() ? sized : _Fail(_file->GetLastError());
    }

    unsigned GetNumChannels() const override { return _header.GetNumChannels(); }
    unsigned GetSampleRate() const override { return _header.GetSampleRate(); }
    unsigned GetBitsPerSample() const override { return _header.GetBitsPerSample(); }
    bool FloatSamples() const override
    {
        return _header.GetFormatTag() == SimpleWaveFileHeaderPcmNotInit::tagFloat;
    }
    int GetLastError() const override { return _lastError; }
    uint32_t GetNumFrames() const override { return _frames; }

private:
    bool _Fail(int error)
    {
        _lastError = error;
        return false;
    }

    uint64_t _DataBytes() const { return uint64_t(_frames) * _header.GetBlockAlign(); }

    bool _IsSizeUpdateDue() const
    {
        return !_headerOnDisk || _frames < _diskFrames || _frames - _diskFrames >= _header.GetSampleRate();
    }

    // Writes the whole header when its sizes differ from the frame count. The position is left after
    // the header; callers move back to the end of the data.
    bool _WriteFileHeader()
    {
        if (_headerOnDisk && _diskFrames == _frames) {
            return true;
        }
        _header.SetNumDataBytes(_frames);
        uint32_t done = 0;
        // One write of the whole header: a process killed at any moment leaves both sizes consistent.
        if (!_file->WriteAt(0, _header.bytes, headerSize, done, false)) {
            _headerOnDisk = false;
            return _Fail(_file->GetLastError());
        }
        _headerOnDisk = true;
        _diskFrames = _frames;
        return true;
    }

    bool _SeekToDataEnd()
    {
        return _file->SetPointer(int64_t(headerSize + _DataBytes()), 0) || _Fail(_file->GetLastError());
    }

    // Brings the sizes on disk up to the frame count and returns to the end of the data.
    bool _UpdateSizes()
    {
        if (_headerOnDisk && _diskFrames == _frames) {
            return true;
        }
        const bool written = _WriteFileHeader();
        return _SeekToDataEnd() && written;
    }

    // After a short or failed write: drop the partial data and make the header match the counted frames.
    // The error of the write stays the one reported.
    void _CutBackToCountedFrames(bool partialDataWritten)
    {
        const int writeError = _lastError;
        if (partialDataWritten && _SeekToDataEnd()) {
            _file->SetEnd();
        }
        _UpdateSizes();
        _lastError = writeError;
    }

    const WaveFileCreation _creation;
    const WaveFileOpener _opener;
    std::unique_ptr<fs::IFile> _file;
    uint32_t _frames = 0;
    SimpleWaveFileHeaderPcmNotInit _header{};
    // What the header on disk says, valid while _headerOnDisk.
    bool _headerOnDisk = false;
    uint32_t _diskFrames = 0;
    int _lastError = 0;
};

std::shared_ptr<IWaveFileWriter> CreateWaveFileWriter(WaveFileCreation creation, WaveFileOpener opener)
{
    return std::make_shared<WaveFileWriterPcm>(creation, std::move(opener));
}

}  // namespace RIFF
