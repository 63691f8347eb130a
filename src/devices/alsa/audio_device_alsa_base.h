#pragma once

#include "common/err_info.h"
#include "devices/alsa/alsa_pcm.h"
#include "devices/audio_device_init_settings.h"
#include "devices/audio_device_types.h"
#include "media/buffers/audio_buffer.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IDebugLog;

namespace media {

// What the ALSA capture and playback devices share: the PCM with its poll descriptors, the device thread
// and its state lock, Init and Deinit, recovery and the per-minute error statistics. The device thread
// holds stateLock except while it waits for a Start or polls, so Start, Stop and Deinit get in there.
class AudioDeviceAlsaBase
{
public:
    // Monotonic nanoseconds; the minute check of the error statistics reads it. Empty: the steady clock.
    using SteadyClock = std::function<std::uint64_t()>;

    AudioDeviceAlsaBase(const AudioDeviceAlsaBase&) = delete;
    AudioDeviceAlsaBase& operator=(const AudioDeviceAlsaBase&) = delete;

protected:
    // The device's own codes in the statistics, beside ALSA's negative errno codes.
    static constexpr int kRecoveryError = -1000;
    static constexpr int kUndefinedError = -1001;

    // The texts that differ between the two directions.
    struct Texts
    {
        const wchar_t* initNotCreated;
        const wchar_t* formatNotSupported;
        const wchar_t* pollCountInvalid;
        const wchar_t* pollDescriptorsFailed;  // a format of ALSA's error text and the device name
        const wchar_t* statistics;             // the first line of the statistics record
        const char* threadName;
        // Start's refusals, each followed by the device name.
        const wchar_t* startNotInitialized;
        const wchar_t* startNoCallback;
        const wchar_t* startWrongFormat;
    };

    AudioDeviceAlsaBase(std::int32_t stream, const Texts& texts, SteadyClock clock);
    virtual ~AudioDeviceAlsaBase();

    // Every step of Init; chooseTransfer picks the transfer once the granted period is known.
    ErrInfo InitDevice(const AudioDeviceInitSettings& s,
                       const std::function<void(bool partitioning)>& chooseTransfer);
    // The Deinit steps after a Stop: ends and joins the thread, closes the PCM, resets the record.
    void DeinitDevice();
    // Ends the device thread; destructors of the devices call it before their members go.
    void JoinThread();
    // Deinit: stops an active device, then the Deinit steps and the direction's ResetTransfer.
    void DeinitActive();
    // Start's checks and preparation before the PCM is touched: false with err filled when refused.
    bool PrepareStart(ErrInfo& err);
    // Stop: an active device drops its PCM and goes back to Initialized.
    void StopActive();

    virtual bool HasCallback() const = 0;
    virtual bool HasBufferCallback() const = 0;
    // Back to the direct transfer with nothing partitioned; Deinit calls it.
    virtual void ResetTransfer() = 0;
    // Forgets a partly filled partition; Stop calls it while partitioning.
    virtual void ResetPartition() = 0;

    // The device thread's body, started by a successful Init.
    virtual void AudioProcThread() = 0;

    int Recover(int code);
    // Counts an error of the device thread and lets ALSA recover from it; on success the next pass writes
    // or reads at once instead of polling.
    void RepairAfter(int code);
    // The result n of a read or write on the device thread: true when n frames moved (counted in
    // position), false when the pass is to start again (not ready yet, or an error, counted and repaired).
    bool TakeTransferResult(long n);
    void LogError(int code);
    void WriteErrors();

    // Thread helpers, called with stateLock held by lock.
    void MakeThreadRealtime();
    // Writes the statistics when the steady clock's minute differs from the last one seen.
    void CheckMinute(int& lastMinute);
    enum class PollOutcome
    {
        Ready,  // the wanted event is there
        Again,  // go to the next pass
        Ended,  // the device was de-initialised
    };
    // Polls once (the lock released meanwhile, after a pause of 1 ms first when asked) and handles an
    // error event. Sets repaired when a recovery succeeded.
    PollOutcome PollPcm(std::unique_lock<std::mutex>& lock, short wanted, bool pauseFirst, bool& repaired);
    // Pauses 1 ms with the lock released, after an error that could not be repaired.
    static void PauseAfterFailure(std::unique_lock<std::mutex>& lock);
    static bool IsActive(AudioDeviceState state)
    {
        return state == AudioDeviceState::Started || state == AudioDeviceState::Completing;
    }

    std::atomic<AudioDeviceState> state{AudioDeviceState::Created};
    // Frames recorded or played since the last Start.
    std::atomic<std::uint64_t> position{0};
    // Wraps the period for a buffer callback, from Start to Stop.
    AudioBufferPtr audioBuffer;
    AudioDeviceInitSettings settings;
    std::shared_ptr<IDebugLog> debugLog;
    PcmContext pcm;
    std::string deviceNameUtf8;
    std::thread procThread;
    std::condition_variable wakeup;
    std::mutex stateLock;
    std::uint64_t periodBytes = 0;
    std::uint64_t frameBytes = 0;
    std::vector<pollfd> pollFds;
    std::uint64_t pollCount = 0;
    bool pollFirst = true;

    bool partitioning = false;
    std::vector<unsigned char> partitionBuffer;
    std::uint64_t partitionBytes = 0;

private:
    void _ResetRecord();

    const std::int32_t _stream;
    const Texts _texts;
    const SteadyClock _clock;

    std::mutex statsLock;
    std::uint32_t errorTotal = 0;
    std::map<std::int32_t, std::uint32_t> errorCounts;
};

}  // namespace media
