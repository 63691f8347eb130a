#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace fs {
class IFile;
}

namespace RIFF {

// How a writer opens its file: cut an existing file to length 0, or create the file only when its name
// is free (an existing file then stays untouched and the set-up fails with EEXIST).
enum class WaveFileCreation
{
    Replace,
    Exclusive,
};

// Opens a path with fs::IFS open flags; null on failure, with errno set. The default goes through the
// process's file system; tests put their own files in.
using WaveFileOpener = std::function<std::unique_ptr<fs::IFile>(const char* path, uint32_t openFlags)>;

// Writes interleaved sample frames to a canonical 44-byte-header WAV file (tag 1 for integer samples,
// tag 3 for float). The sizes in the header follow the data: they are rewritten at least once per
// second of written audio and on Flush, so a killed process leaves a file readable up to the last
// update; destruction writes the final sizes, flushes and closes. A failed write cuts the file back
// to the frames already counted. One file holds at most 2^32 − 37 bytes of samples: a write past
// that is refused with EFBIG. Used by one thread at a time.
class IWaveFileWriter
{
public:
    static constexpr uint64_t maxDataBytes = 0xFFFFFFFFull - 36;

    virtual ~IWaveFileWriter() = default;

    // Bits that are not a multiple of 8 are rounded up to whole bytes. Fails without touching any file
    // for a format the header cannot hold, and when the writer already has a file.
    virtual bool Setup(const char* path, unsigned sampleRate, unsigned channels, unsigned bitsPerSample,
                       bool floatSamples, unsigned initialFrames) = 0;
    // False when the frames could not all be written (then none is counted and the file is cut back to
    // the counted ones), or when they were but the sizes on disk could not follow (GetNumFrames tells).
    virtual bool WriteSamples(const void* frames, unsigned frameCount) = 0;
    // Brings the header's sizes up to date and forces the file to storage.
    virtual bool Flush() = 0;
    virtual unsigned GetNumChannels() const = 0;
    virtual unsigned GetSampleRate() const = 0;
    virtual unsigned GetBitsPerSample() const = 0;
    virtual bool FloatSamples() const = 0;

    // The system error (errno) of the last failed operation; 0 while none has failed.
    virtual int GetLastError() const = 0;
    // Frames written and counted so far.
    virtual uint32_t GetNumFrames() const = 0;
};

std::shared_ptr<IWaveFileWriter> CreateWaveFileWriter(WaveFileCreation creation = WaveFileCreation::Replace,
                                                      WaveFileOpener opener = {});

}  // namespace RIFF
