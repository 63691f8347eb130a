/*
 * Carries the state machine, the device thread's lifetime and the error handling that the two ALSA
 * directions build on. InitDevice opens the PCM, derives the byte sizes, chooses the transfer and
 * starts the thread last; DeinitDevice joins the thread before it closes the PCM. The state value
 * steers the thread: Created tells it to end, Initialized to wait, Started and Completing to work.
 * It is changed under stateLock where the thread could otherwise miss a wakeup, and PollPcm reads
 * it again after each wait because the lock was free meanwhile. Error counts sit under a separate
 * statsLock and go to the debug log when the clock's minute changes.
 */
#include "devices/alsa/audio_device_alsa_base.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "media/formats/audio_codec_type.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace media {

namespace {

const char* const kAudioDeviceAlsaBaseSource = "src/devices/alsa/audio_device_alsa_base.cpp";

std::wstring ErrorName(int code)
{
    // The two codes of the device itself have no errno meaning, so they get their text here and
    // never reach alsa::StrError.
    if (code == -1000) {
        return L"Recovery error";
    }
    if (code == -1001) {
        return L"Undefined error";
    }
    return text::UTF8_UTF16(alsa::StrError(code));
}

}  // namespace

AudioDeviceAlsaBase::AudioDeviceAlsaBase(std::int32_t stream, const Texts& texts, SteadyClock clock)
    : debugLog(Environment()->DebugLog()), _stream(stream), _texts(texts),
      _clock(clock ? std::move(clock) : [] { return static_cast<std::uint64_t>(hrt::GetClock()); })
{}

AudioDeviceAlsaBase::~AudioDeviceAlsaBase()
{
    JoinThread();
}

// After StopActive the state is Initialized, so one call takes a running device all the way down.
// A device still in Created has nothing to release and returns early. ResetTransfer comes last
// because the thread, which calls through the transfer pointer, has been joined by then.
void AudioDeviceAlsaBase::DeinitActive()
{
    if (IsActive(state.load())) {
        StopActive();
    }
    if (state.load() != AudioDeviceState::Initialized) {
        return;
    }
    DeinitDevice();
    ResetTransfer();
}

// Refuses unless the device is Initialized, has a callback and uses interleaved PCM, in that
// order, so the first failing check decides the error text. A refusal leaves position and
// audioBuffer as they were.
bool AudioDeviceAlsaBase::PrepareStart(ErrInfo& err)
{
    if (state.load() != AudioDeviceState::Initialized) {
        err.StrError(_texts.startNotInitialized + settings.Name);
        return false;
    }
    if (!HasCallback()) {
        err.StrError(_texts.startNoCallback + settings.Name);
        return false;
    }
    if (!IsPcmInterleavedAudioType(settings.Format.GetCodecType())) {
        err.StrError(_texts.startWrongFormat + settings.Name);
        return false;
    }
    // A client with a data callback gets raw memory, so the wrapping buffer is made just for the
    // buffer callback.
    if (HasBufferCallback()) {
        audioBuffer = AudioBuffer::Allocate(settings.Format);
    }
    position.store(0);
    return true;
}

void AudioDeviceAlsaBase::RepairAfter(int code)
{
    LogError(code);
    // A failed recovery is counted as an error of its own beside the original code, and leaves
    // pollFirst unchanged.
    if (alsa::PcmRecover(pcm.handle, code, 0) < 0) {
        LogError(kRecoveryError);
    } else {
        pollFirst = false;
    }
}

bool AudioDeviceAlsaBase::TakeTransferResult(long n)
{
    if (n == -EAGAIN) {
        // Not ready yet: wait for it rather than spin.
        pollFirst = true;
        return false;
    }
    if (n < 0) {
        RepairAfter(static_cast<int>(n));
        return false;
    }
    // pollFirst stays as it is until the PCM runs. After Init it is false, so playback keeps
    // writing period after period into a PCM that has not started yet, where waiting would gain
    // nothing; once running, it waits for room first.
    if (alsa::PcmState(pcm.handle) == alsa::kStateRunning) {
        pollFirst = true;
    }
    position.fetch_add(static_cast<std::uint64_t>(n));
    return true;
}

void AudioDeviceAlsaBase::StopActive()
{
    if (!IsActive(state.load())) {
        return;
    }
    // Waits until the device thread lets go of the lock, in its wait or in a poll, so the PCM is
    // not dropped in the middle of a transfer or a callback.
    std::lock_guard lock(stateLock);
    state.store(AudioDeviceState::Initialized);
    if (alsa::PcmState(pcm.handle) == alsa::kStateRunning) {
        // Drop discards the frames still in the ring instead of letting them play out.
        if (const int result = alsa::PcmDrop(pcm.handle); result < 0) {
            Recover(result);
        }
    }
    if (partitioning) {
        ResetPartition();
    }
    audioBuffer.reset();
    wakeup.notify_all();
}

void AudioDeviceAlsaBase::JoinThread()
{
    if (procThread.joinable()) {
        {
            // Created is the thread's signal to end. Storing it under the lock closes the gap
            // between the thread's check of the state and its wait, in which the notification
            // would be lost. The inner scope frees the lock before join, since the thread must
            // take it again to see the signal.
            std::lock_guard lock(stateLock);
            state.store(AudioDeviceState::Created);
            wakeup.notify_all();
        }
        procThread.join();
    }
}

// Works on a local PcmContext until the PCM is open, so a refused open leaves pcm untouched. Later
// failures close the PCM and reset the record; the state is then still Created and Init can be
// tried again.
ErrInfo AudioDeviceAlsaBase::InitDevice(const AudioDeviceInitSettings& s,
                                        const std::function<void(bool partitioning)>& chooseTransfer)
{
    ErrInfo err("Init", kAudioDeviceAlsaBaseSource, __LINE__);
    if (state.load() != AudioDeviceState::Created) {
        return err.StrError(_texts.initNotCreated + s.Name);
    }
    settings = s;
    const std::int32_t format = GetAlsaPcmFormatFromAudioSampleType(settings.Format.GetCodecType());
    if (format == alsa::kFormatUnknown) {
        return err.StrError(_texts.formatNotSupported + settings.Name);
    }

    PcmContext context;
    context.stream = _stream;
    context.format = format;
    context.channels = settings.Format.GetNumberOfChannels();
    context.rate = settings.Format.GetSampleFrequency();
    context.bufferSize = settings.BufferSizeSamples;
    context.periodSize = settings.PeriodReqSizeSamples;
    context.mode = alsa::kModeNonBlock;
    const std::string name = text::UTF16_UTF8(settings.Name);
    if (ErrInfo opened = InitPcm(name, context); !opened) {
        // A PCM opened before a later step failed would otherwise stay open for good.
        if (context.handle) {
            alsa::PcmClose(context.handle);
        }
        return opened;
    }

    pcm = context;
    deviceNameUtf8 = name;
    // The physical width includes padding bits. With 16 bits and 2 channels a frame is 16 / 8 * 2
    // = 4 bytes, and a granted period of 480 frames makes periodBytes 1920.
    frameBytes = static_cast<std::uint64_t>(alsa::FormatPhysicalWidth(format) / 8) * context.channels;
    periodBytes = pcm.periodSize * frameBytes;

    // Re-cutting needs a client period to cut to.
    partitioning = settings.KeepRequestedPeriod && settings.PeriodReqSizeSamples != 0 &&
                   pcm.periodSize != settings.PeriodReqSizeSamples;
    if (partitioning) {
        partitionBytes = frameBytes * settings.PeriodReqSizeSamples;
        partitionBuffer.assign(partitionBytes, 0);
    } else {
        partitionBytes = 0;
        partitionBuffer.clear();
    }
    // Must follow the opening of the PCM, because partitioning depends on the granted period and
    // not on the requested one.
    chooseTransfer(partitioning);

    const int count = alsa::PollDescriptorsCount(pcm.handle);
    if (count < 0) {
        err.StrError(_texts.pollCountInvalid + settings.Name);
        alsa::PcmClose(pcm.handle);
        _ResetRecord();
        return err;
    }
    pollFds.assign(static_cast<std::size_t>(count), pollfd{});
    if (const int result = alsa::PollDescriptors(pcm.handle, pollFds.data(), static_cast<unsigned>(count));
        result < 0) {
        err.StrError(wstring_format(_texts.pollDescriptorsFailed, text::UTF8_UTF16(alsa::StrError(result)),
                                    settings.Name));
        alsa::PcmClose(pcm.handle);
        _ResetRecord();
        return err;
    }
    pollCount = static_cast<std::uint64_t>(count);
    pollFirst = false;
    // Has to precede the thread's start: a thread that found Created would end at once. For the
    // same reason all the sizes and descriptors it reads are set above.
    state.store(AudioDeviceState::Initialized);
    procThread = std::thread([this] {
        pthread_setname_np(pthread_self(), _texts.threadName);
        AudioProcThread();
    });
    return err;
}

void AudioDeviceAlsaBase::DeinitDevice()
{
    if (state.load() != AudioDeviceState::Initialized) {
        return;
    }
    // The thread polls the PCM's descriptors, so it must be gone before the PCM closes. Joining
    // also leaves the state at Created, which allows another Init.
    JoinThread();
    DeinitPcm(pcm);
    _ResetRecord();
}

void AudioDeviceAlsaBase::_ResetRecord()
{
    pcm = PcmContext();
    deviceNameUtf8.clear();
    periodBytes = 0;
    frameBytes = 0;
    pollFds.clear();
    pollCount = 0;
    pollFirst = true;
    settings = AudioDeviceInitSettings();
    partitioning = false;
    partitionBuffer.clear();
    partitionBytes = 0;
}

// Does the same as RepairAfter but answers 0 or the negative recovery error, which PollPcm uses to
// choose between going on and pausing.
int AudioDeviceAlsaBase::Recover(int code)
{
    LogError(code);
    const int result = alsa::PcmRecover(pcm.handle, code, 0);
    if (result < 0) {
        LogError(kRecoveryError);
        return result;
    }
    pollFirst = false;
    return 0;
}

void AudioDeviceAlsaBase::LogError(int code)
{
    if (code >= 0) {
        return;
    }
    // Both the device thread and a caller of Start or Stop can arrive here, so the counters have
    // their own lock.
    std::lock_guard lock(statsLock);
    ++errorTotal;
    ++errorCounts[code];
}

void AudioDeviceAlsaBase::WriteErrors()
{
    std::wstring record;
    {
        std::lock_guard lock(statsLock);
        if (errorTotal == 0) {
            return;
        }
        record = _texts.statistics;
        record += L"Device name: " + settings.Name + L"\n";
        for (auto& [code, count] : errorCounts) {
            record += L"Error name: " + ErrorName(code) + L". Count: " + std::to_wstring(count) + L"\n";
            // The count is cleared but its key stays. A code seen 3 times in one record therefore
            // appears with count 0 in a later record that some other error triggers.
            count = 0;
        }
        errorTotal = 0;
    }
    // The record goes out after statsLock is released, so a slow log does not hold up LogError.
    if (debugLog) {
        debugLog->LogRecord(std::move(record));
    }
}

void AudioDeviceAlsaBase::MakeThreadRealtime()
{
    if (!settings.RealtimeThread) {
        return;
    }
    if (const std::int64_t result = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0);
        result != 0) {
        // A refused priority is reported and the thread carries on with the one it has.
        ErrInfo("AudioProcThread", kAudioDeviceAlsaBaseSource, __LINE__)
            .ApiError(static_cast<std::uint32_t>(result), "Can not set realtime priority");
    }
}

void AudioDeviceAlsaBase::CheckMinute(int& lastMinute)
{
    // Minute of the hour: 3,725,000,000,000 ns is 3725 s, or 62 whole minutes, which gives 2.
    const int minute = static_cast<int>(_clock() / 1000000000u / 60u % 60u);
    if (minute != lastMinute) {
        WriteErrors();
    }
    lastMinute = minute;
}

AudioDeviceAlsaBase::PollOutcome AudioDeviceAlsaBase::PollPcm(std::unique_lock<std::mutex>& lock,
                                                              short wanted, bool pauseFirst, bool& repaired)
{
    repaired = false;
    lock.unlock();
    if (pauseFirst) {
        SleepMicrosec(1000);
    }
    ::poll(pollFds.data(), static_cast<nfds_t>(pollCount), 1);
    lock.lock();
    // Stop or Deinit may have run while the lock was free, so the PCM is not touched until the
    // state has been read again.
    const AudioDeviceState now = state.load();
    if (now == AudioDeviceState::Created) {
        return PollOutcome::Ended;
    }
    if (!IsActive(now)) {
        return PollOutcome::Again;
    }
    unsigned short revents = 0;
    alsa::PollDescriptorsRevents(pcm.handle, pollFds.data(), static_cast<unsigned>(pollCount), &revents);
    if (revents & POLLERR) {
        // Stays negative for a state that has no known recovery, which leads to the pause below
        // and keeps a lasting error from spinning the thread.
        int result = -1;
        switch (alsa::PcmState(pcm.handle)) {
        case alsa::kStateXrun:
            result = Recover(-EPIPE);
            break;
        case alsa::kStateSuspended:
            result = Recover(-ESTRPIPE);
            break;
        default:
            LogError(kUndefinedError);
            break;
        }
        if (result < 0) {
            PauseAfterFailure(lock);
            return PollOutcome::Again;
        }
        repaired = true;
    }
    return (revents & wanted) ? PollOutcome::Ready : PollOutcome::Again;
}

void AudioDeviceAlsaBase::PauseAfterFailure(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    timespec left{0, 1000000};
    // nanosleep writes the remaining time back into left, so an interrupted pause resumes where it
    // stopped instead of starting over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    lock.lock();
}

}  // namespace media
