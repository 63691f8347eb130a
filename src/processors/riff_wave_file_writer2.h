#pragma once

#include "common/fs/file_destination.h"
#include "common/no_copyable.h"
#include "processors/riff_wave_file_writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RIFF {

// A WAV file behind the byte-sink interface: the audio logger hands it blocks of interleaved samples.
// No file is touched until SetAudioFormat; destruction completes the file.
class IWaveFileWriter2 : public cmn::IFileDestination
{
public:
    virtual bool SetAudioFormat(unsigned sampleRate, unsigned channels, unsigned bitsPerSample,
                                bool floatSamples) = 0;
    virtual bool AppendSamples(const void* frames, size_t frameCount) = 0;

    // The system error (errno) of the last failed operation; 0 while none has failed.
    virtual int GetLastError() const = 0;
};

// Bytes given to Append form one stream: a frame cut by the end of one block is completed by the start
// of the next, so blocks of any length keep the samples aligned. Only the unfinished frame left at
// destruction is dropped.
class WaveFileWriter2 final : public IWaveFileWriter2, NoCopyable
{
public:
    explicit WaveFileWriter2(std::string path, WaveFileCreation creation = WaveFileCreation::Replace);
    explicit WaveFileWriter2(const std::wstring& path, WaveFileCreation creation = WaveFileCreation::Replace);
    // Writes through the given writer (not yet set up).
    WaveFileWriter2(std::string path, std::shared_ptr<IWaveFileWriter> writer);
    ~WaveFileWriter2() override;

    bool Append(const unsigned char* data, size_t byteCount) override;
    bool Flush() override;
    bool SetAudioFormat(unsigned sampleRate, unsigned channels, unsigned bitsPerSample,
                        bool floatSamples) override;
    bool AppendSamples(const void* frames, size_t frameCount) override;
    int GetLastError() const override { return _lastError; }

private:
    bool _Fail(int error);
    bool _AppendFrames(const void* frames, size_t frameCount);

    std::string _path;
    std::shared_ptr<IWaveFileWriter> _writer;
    uint32_t _sampleRate = 0;
    uint32_t _channels = 0;
    uint32_t _bitsPerSample = 0;
    bool _floatSamples = false;
    // The start of a frame whose rest has not arrived yet; sized to one frame by SetAudioFormat.
    std::vector<unsigned char> _partialFrame;
    size_t _partialBytes = 0;
    int _setupError = 0;
    int _lastError = 0;
};

// A new writer owned by the caller; a null path counts as empty. No file is touched yet.
std::unique_ptr<IWaveFileWriter2>
CreateWaveFileWriter2(const char* path, WaveFileCreation creation = WaveFileCreation::Replace);
std::unique_ptr<IWaveFileWriter2>
CreateWaveFileWriter2(const wchar_t* path, WaveFileCreation creation = WaveFileCreation::Replace);

}  // namespace RIFF
