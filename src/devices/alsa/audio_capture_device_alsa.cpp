/*
 * Reads interleaved frames from an ALSA capture PCM in a worker loop and hands them to a callback.
 * The worker assembles a period and passes it through transfer, which Init points either straight
 * at SendDirectly or at SendViaPartitioner; the latter recuts the bytes into partitions, which
 * partitionHandler sends to SendDirectly too. Init comes before Start, which restarts the PCM
 * under stateLock and wakes the worker. The worker sleeps while the state is neither Created nor
 * Started, and Created ends it.
 */
#include "devices/alsa/audio_capture_device_alsa.h"

#include "media/formats/audio_codec_type.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace media {

namespace {

const char* const kAudioCaptureDeviceAlsaSource = "src/devices/alsa/audio_capture_device_alsa.cpp";

}  // namespace

AudioCaptureDeviceAlsa::AudioCaptureDeviceAlsa(SteadyClock clock)
    : AudioDeviceAlsaBase(alsa::kStreamCapture,
                          {L"Cannot init: state is not Created. Capture device name: ",
                           L"Cannot init: format is not supported. Capture device name: ",
                           L"Invalid poll descriptors count. Capture device name: ",
                           L"Unable to obtain poll descriptors for capture: %ls. Capture device name: %ls\n",
                           L"Capture device error statistics.\n", "AlsaCapture",
                           L"Cannot start: not initialized. Capture device name: ",
                           L"Cannot start: sink callback not set. Capture device name: ",
                           L"Cannot start: wrong audio format. Capture device name: "},
                          std::move(clock)),
      partitionHandler([this](unsigned char* data, unsigned long length) { SendDirectly(data, length); })
{}

AudioCaptureDeviceAlsa::~AudioCaptureDeviceAlsa()
{
    // Called here while the object is still whole: in the base destructor this class's members and
    // overrides would already be gone.
    Deinit();
}

ErrInfo AudioCaptureDeviceAlsa::Init(const AudioDeviceInitSettings& s)
{
    return InitDevice(s, [this](bool recut) {
        // Bytes left from an earlier run must not lead the first partition.
        partitionFill = 0;
        transfer =
            recut ? &AudioCaptureDeviceAlsa::SendViaPartitioner : &AudioCaptureDeviceAlsa::SendDirectly;
    });
}

void AudioCaptureDeviceAlsa::ResetTransfer()
{
    transfer = &AudioCaptureDeviceAlsa::SendDirectly;
    partitionFill = 0;
}

ErrInfo AudioCaptureDeviceAlsa::Start()
{
    ErrInfo err("Start", kAudioCaptureDeviceAlsaSource, __LINE__);
    if (!PrepareStart(err)) {
        return err;
    }

    // A worker waiting on wakeup needs this lock to go on, so it cannot act on Started before the
    // steps below succeed or the state is put back.
    std::lock_guard lock(stateLock);
    state.store(AudioDeviceState::Started);
    struct Step
    {
        int (*call)(snd_pcm_t*);
        const wchar_t* failure;
    };
    // The order matters: a PCM has to be prepared before it can start, and the drop first stops
    // whatever it was doing.
    static const Step steps[] = {
        {alsa::PcmDrop, L"Cannot start: unable to recover after failed drop. Capture device name: "},
        {alsa::PcmPrepare, L"Cannot start: unable to recover after failed prepare. Capture device name: "},
        {alsa::PcmStart, L"Cannot start: unable to recover after failed start. Capture device name: "},
    };
    for (const Step& step : steps) {
        // A failed step ends Start only if Recover fails as well. After a successful recovery the
        // loop goes on to the next step without repeating this one.
        if (const int result = step.call(pcm.handle); result < 0 && Recover(result) < 0) {
            // The thread was never woken: the device stays usable for another Start.
            state.store(AudioDeviceState::Initialized);
            audioBuffer.reset();
            return err.StrError(step.failure + settings.Name);
        }
    }
    wakeup.notify_all();
    return err;
}

void AudioCaptureDeviceAlsa::SetCapturedBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    capturedBufferCallback = std::move(callback);
}

void AudioCaptureDeviceAlsa::SetCapturedDataCallback(
    std::function<void(unsigned char*, unsigned long)> callback)
{
    capturedDataCallback = std::move(callback);
}

void AudioCaptureDeviceAlsa::SendDirectly(unsigned char* data, unsigned long length)
{
    // The buffer callback takes precedence: once it is set, the data callback is not used, even
    // when attaching the data fails.
    if (capturedBufferCallback) {
        if (audioBuffer && audioBuffer->GetBufferPtr()->AttachMemoryToBuffer(data, length, length)) {
            capturedBufferCallback(audioBuffer);
        }
    } else if (capturedDataCallback) {
        // Points into memory that is reused for later data, so the receiver must copy what it
        // wants to keep.
        capturedDataCallback(data, length);
    }
}

void AudioCaptureDeviceAlsa::SendViaPartitioner(unsigned char* data, unsigned long length)
{
    while (length > 0) {
        // Without this the unsigned subtraction below would wrap to a huge length. The rest of the
        // data is dropped.
        if (partitionFill > partitionBytes) {
            partitionFill = 0;
            return;
        }
        // With partitions of 1000 bytes and none pending, 2500 bytes give two partitions and leave
        // 500, which wait for the next call to fill them up.
        const std::uint64_t n = std::min<std::uint64_t>(length, partitionBytes - partitionFill);
        std::memcpy(partitionBuffer.data() + partitionFill, data, n);
        partitionFill += n;
        data += n;
        length -= n;
        if (partitionFill == partitionBytes) {
            partitionHandler(partitionBuffer.data(), static_cast<unsigned long>(partitionBytes));
            partitionFill = 0;
        }
    }
}

void AudioCaptureDeviceAlsa::AudioProcThread()
{
    MakeThreadRealtime();
    std::vector<unsigned char> period(periodBytes, 0);
    std::unique_lock lock(stateLock);
    unsigned long missing = 0;
    unsigned char* writePosition = period.data();
    int lastMinute = 0;
    for (;;) {
        const AudioDeviceState now = state.load();
        if (now == AudioDeviceState::Created) {
            return;
        }
        if (now != AudioDeviceState::Started) {
            // Looping back reads the state again, so a spurious wake-up is harmless.
            wakeup.wait(lock);
            continue;
        }
        CheckMinute(lastMinute);
        if (pollFirst) {
            bool repaired = false;
            const PollOutcome outcome = PollPcm(lock, POLLIN, false, repaired);
            if (outcome == PollOutcome::Ended) {
                return;
            }
            if (outcome == PollOutcome::Again) {
                continue;
            }
        }
        const long n = alsa::PcmReadi(pcm.handle, writePosition, missing);
        if (!TakeTransferResult(n)) {
            continue;
        }
        missing -= static_cast<unsigned long>(n);
        if (missing == 0) {
            (this->*transfer)(period.data(), static_cast<unsigned long>(periodBytes));
            missing = pcm.periodSize;
            writePosition = period.data();
        } else {
            // A short read: with a period of 480 frames of 4 bytes, 200 frames move the position
            // by 800 bytes and leave 280 missing.
            writePosition += static_cast<std::size_t>(n) * frameBytes;
        }
    }
}

}  // namespace media
