/*
 * Feeds a playback PCM from client callbacks on the device thread. Each pass of AudioProcThread
 * fills a period through the transfer pointer, either straight from Produce or re-cut from the
 * client's partitions, then writes it, in several pieces if the PCM takes fewer frames. A transfer
 * that answers false switches the device from Started to Completing; the padded period is still
 * written, and the thread then polls until the ring is empty and calls Complete. Start wakes the
 * thread, and Stop or Deinit can change the state while it polls, so the loop checks the state
 * again after that.
 */
#include "devices/alsa/audio_playback_device_alsa.h"

#include "media/formats/audio_codec_type.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace media {

namespace {

const char* const kAudioPlaybackDeviceAlsaSource = "src/devices/alsa/audio_playback_device_alsa.cpp";

}  // namespace

AudioPlaybackDeviceAlsa::AudioPlaybackDeviceAlsa(SteadyClock clock)
    : AudioDeviceAlsaBase(
          alsa::kStreamPlayback,
          {L"Cannot init: state is not Created. Playback device name: ",
           L"Cannot init: format is not supported. Playback device name: ",
           L"Invalid poll descriptors count. Playback device name: ",
           L"Unable to obtain poll descriptors for playback: %ls.  Playback device name: %ls\n",
           L"Playback device error statistics.\n", "AlsaPlayback",
           L"Cannot start: not initialized. Playback device name: ",
           L"Cannot start: source callback not set. Playback device name: ",
           L"Cannot start: wrong audio format. Playback device name: "},
          std::move(clock)),
      partitionHandler([this](unsigned char* data, unsigned long length) { return Produce(data, length); })
{
    deviceNameUtf8 = "default";
}

AudioPlaybackDeviceAlsa::~AudioPlaybackDeviceAlsa()
{
    // The thread runs this class's AudioProcThread and uses its members, so it has to be joined
    // here; the base destructor would be too late.
    Deinit();
}

ErrInfo AudioPlaybackDeviceAlsa::Init(const AudioDeviceInitSettings& s)
{
    return InitDevice(s, [this](bool recut) {
        // Runs inside InitDevice before the thread exists, so these fields need no lock.
        partitionLeft = 0;
        partitionFilled = 0;
        transfer =
            recut ? &AudioPlaybackDeviceAlsa::RecvViaPartitioner : &AudioPlaybackDeviceAlsa::RecvDirectly;
    });
}

void AudioPlaybackDeviceAlsa::ResetTransfer()
{
    transfer = &AudioPlaybackDeviceAlsa::RecvDirectly;
    ResetPartition();
}

void AudioPlaybackDeviceAlsa::ResetPartition()
{
    partitionLeft = 0;
    partitionFilled = 0;
}

ErrInfo AudioPlaybackDeviceAlsa::Start()
{
    ErrInfo err("Start", kAudioPlaybackDeviceAlsaSource, __LINE__);
    if (!PrepareStart(err)) {
        return err;
    }

    std::lock_guard lock(stateLock);
    state.store(AudioDeviceState::Started);
    // The PCM starts by itself with the first frames written.
    if (alsa::PcmState(pcm.handle) == alsa::kStateSetup) {
        if (const int result = alsa::PcmPrepare(pcm.handle); result < 0) {
            Recover(result);
        }
    }
    wakeup.notify_all();
    return err;
}

void AudioPlaybackDeviceAlsa::SetPlaybackBufferCallback(std::function<void(AudioBufferPtr)> callback)
{
    playbackBufferCallback = std::move(callback);
}

void AudioPlaybackDeviceAlsa::SetPlaybackDataCallback(
    std::function<unsigned long(unsigned char*, unsigned long)> callback)
{
    playbackDataCallback = std::move(callback);
}

void AudioPlaybackDeviceAlsa::SetPlaybackCompleteCallback(std::function<void()> callback)
{
    playbackCompleteCallback = std::move(callback);
}

// Both transfers get their data here. The buffer callback wins when both kinds are set: its buffer
// is attached to the target memory, so the client fills that directly. The answer is never above
// length, which the callers' padding and copying rely on.
unsigned long AudioPlaybackDeviceAlsa::Produce(unsigned char* data, unsigned long length)
{
    if (playbackBufferCallback) {
        if (!audioBuffer || !audioBuffer->GetBufferPtr()->AttachMemoryToBuffer(data, length, length)) {
            return 0;
        }
        playbackBufferCallback(audioBuffer);
        return static_cast<unsigned long>(std::min<std::size_t>(audioBuffer->GetDataSize(), length));
    }
    if (playbackDataCallback) {
        // A count above the offer would run the zero padding backwards.
        return std::min(playbackDataCallback(data, length), length);
    }
    return 0;
}

bool AudioPlaybackDeviceAlsa::RecvDirectly(unsigned char* data, unsigned long length)
{
    const unsigned long produced = Produce(data, length);
    if (produced >= length) {
        return true;
    }
    // With length 1920 and 1000 bytes produced, the last 920 become zeros and false ends the
    // playback after this period.
    std::memset(data + produced, 0, length - produced);
    return false;
}

// Serves periods from client partitions of another size and keeps the rest between calls. With
// 4-byte frames, client periods of 480 frames (1920 bytes) and granted periods of 1024 (4096
// bytes), the first call copies 1920, 1920 and 256 bytes and leaves 1664 for the next.
bool AudioPlaybackDeviceAlsa::RecvViaPartitioner(unsigned char* data, unsigned long length)
{
    unsigned long served = 0;
    while (served < length) {
        // Keeps the copy below inside partitionBuffer: the rest must not exceed one partition.
        if (partitionLeft > partitionBytes) {
            partitionLeft = 0;
            break;
        }
        if (partitionLeft == 0) {
            // A short partition is remembered across calls. If its last byte also completed a
            // period, that call answered true, and the next one stops here with zeros alone
            // instead of asking the client again.
            if (partitionFilled != 0 && partitionFilled < partitionBytes) {
                // The last partition was short: the client has run dry.
                partitionFilled = 0;
                break;
            }
            partitionFilled =
                partitionHandler(partitionBuffer.data(), static_cast<unsigned long>(partitionBytes));
            partitionLeft = partitionFilled;
            if (partitionLeft == 0) {
                break;
            }
        }
        const std::uint64_t n = std::min<std::uint64_t>(partitionLeft, length - served);
        // A partition's bytes lie at its start, whether it was filled in full or in part.
        std::memcpy(data + served, partitionBuffer.data() + (partitionFilled - partitionLeft), n);
        partitionLeft -= n;
        served += static_cast<unsigned long>(n);
    }
    if (served == length) {
        return true;
    }
    std::memset(data + served, 0, length - served);
    return false;
}

void AudioPlaybackDeviceAlsa::Complete(bool repair)
{
    // Set before the callback, so the client already sees Initialized when it asks for the state
    // there.
    state.store(AudioDeviceState::Initialized);
    if (playbackCompleteCallback) {
        playbackCompleteCallback();
    }
    if (!repair) {
        return;
    }
    // Recovering from the underrun prepares the PCM again, so a later Start can write to it.
    RepairAfter(-EPIPE);
}

// Holds stateLock from here on, except inside the wait and PollPcm. pending counts the frames of
// the current period not yet written, and readPosition points at the first of them.
void AudioPlaybackDeviceAlsa::AudioProcThread()
{
    MakeThreadRealtime();
    std::vector<unsigned char> period(periodBytes, 0);
    std::unique_lock lock(stateLock);
    unsigned long pending = 0;
    const unsigned char* readPosition = period.data();
    int lastMinute = 0;
    // An xrun was repaired while the last period played out: that repair already counted it.
    bool repairedDry = false;
    for (;;) {
        const AudioDeviceState now = state.load();
        if (now == AudioDeviceState::Created) {
            return;
        }
        if (!IsActive(now)) {
            // Needs no predicate: a spurious wakeup just goes round the loop and reads the state
            // again.
            wakeup.wait(lock);
            continue;
        }
        CheckMinute(lastMinute);

        // New data is requested in Started alone, so after a short delivery the client is not
        // asked again.
        if (pending == 0 && state.load() == AudioDeviceState::Started) {
            repairedDry = false;
            if (!(this->*transfer)(period.data(), static_cast<unsigned long>(periodBytes))) {
                state.store(AudioDeviceState::Completing);
            }
            pending = pcm.periodSize;
            readPosition = period.data();
        }

        // True once the padded last period is written in full and the ring just has to empty.
        // Polling then pauses first, since a ring with room would report ready at once and spin
        // the loop.
        const bool draining = pending == 0 && state.load() == AudioDeviceState::Completing;
        if (pollFirst) {
            bool repaired = false;
            const PollOutcome outcome = PollPcm(lock, POLLOUT, draining, repaired);
            if (outcome == PollOutcome::Ended) {
                return;
            }
            if (repaired && draining && state.load() == AudioDeviceState::Completing) {
                repairedDry = true;
            }
            // A repaired underrun while draining means that the playback has finished, so it goes
            // on to Complete even without a ready event.
            if (outcome == PollOutcome::Again && !repairedDry) {
                continue;
            }
        }

        if (draining) {
            if (state.load() != AudioDeviceState::Completing) {
                continue;
            }
            if (repairedDry) {
                repairedDry = false;
                Complete(false);
                continue;
            }
            // Free space equal to the whole ring means that nothing is left to play: with a
            // bufferSize of 4096, avail 4096 completes, while 3000 leaves 1096 frames and polls
            // again.
            const long avail = alsa::PcmAvail(pcm.handle);
            // "null" never runs dry; its ring standing empty is the only sign that it has played out.
            if (avail == -EPIPE || (avail >= 0 && static_cast<unsigned long>(avail) >= pcm.bufferSize)) {
                Complete(true);
            } else {
                pollFirst = true;
            }
            continue;
        }

        const long n = alsa::PcmWritei(pcm.handle, readPosition, pending);
        if (!TakeTransferResult(n)) {
            continue;
        }
        // A short write keeps the rest for the next pass: 600 of 1024 frames leave 424 pending and
        // move readPosition 2400 bytes on at 4 bytes a frame.
        pending -= static_cast<unsigned long>(n);
        readPosition += static_cast<std::size_t>(n) * frameBytes;
    }
}

}  // namespace media
