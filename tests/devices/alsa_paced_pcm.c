/* A user-space ALSA PCM that keeps real time: loaded by the ALSA device tests through
 * `pcm_type.paced { lib "<dir>/libasound_module_pcm_paced.so" }`. The file and null PCMs never run dry
 * or late, so pacing, xruns and playing out can only be shown on a PCM like this one.
 *
 * Time runs from start at the granted rate; a timerfd ticking once a period wakes poll. Playback consumes
 * what was written and reports an xrun when time passes the last written frame; capture produces zero
 * frames and reports an xrun when the reader falls a whole buffer behind. Periods come from a list of
 * powers of two (buffers too), so an asked 1000 frames is granted as 1024.
 *
 * With `glitch_file "<path>"` set, a poll that finds the file removes it and reports POLLERR while the
 * stream runs on: an error event that is neither an xrun nor a suspend. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct
{
    snd_pcm_ioplug_t io;
    struct timespec started;
    int running;
    uint64_t moved; /* frames written (playback) or read (capture) since prepare */
    char* glitchFile;
} paced_t;

static uint64_t elapsed_frames(const paced_t* p)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns =
        (int64_t)(now.tv_sec - p->started.tv_sec) * 1000000000 + (now.tv_nsec - p->started.tv_nsec);
    return p->running ? (uint64_t)ns * p->io.rate / 1000000000u : 0;
}

/* Frames the hardware side has reached, or -EPIPE when the stream has run dry or over. */
static snd_pcm_sframes_t position(paced_t* p)
{
    const uint64_t t = elapsed_frames(p);
    if (p->io.stream == SND_PCM_STREAM_PLAYBACK) {
        return t > p->moved ? -EPIPE : (snd_pcm_sframes_t)t;
    }
    return t > p->moved + p->io.buffer_size ? -EPIPE : (snd_pcm_sframes_t)t;
}

static void arm(paced_t* p, int on)
{
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    if (on) {
        const long ns = (long)(p->io.period_size * 1000000000ull / p->io.rate);
        spec.it_value.tv_nsec = ns;
        spec.it_interval.tv_nsec = ns;
    }
    timerfd_settime(p->io.poll_fd, 0, &spec, NULL);
}

static int paced_start(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &p->started);
    p->running = 1;
    arm(p, 1);
    return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    p->running = 0;
    arm(p, 0);
    return 0;
}

static int paced_prepare(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    paced_stop(io);
    p->moved = 0;
    return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io)
{
    const snd_pcm_sframes_t pos = position(io->private_data);
    return pos < 0 ? pos : pos % (snd_pcm_sframes_t)io->buffer_size;
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    paced_t* p = io->private_data;
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    }
    p->moved += size;
    return (snd_pcm_sframes_t)size;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents)
{
    paced_t* p = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)nfds;
    while (read(io->poll_fd, &ticks, sizeof ticks) > 0) {
    }
    *revents = 0;
    if (p->glitchFile && p->running && unlink(p->glitchFile) == 0) {
        *revents = POLLERR;
        return 0;
    }
    if (!p->running) {
        if (io->stream == SND_PCM_STREAM_PLAYBACK && io->state == SND_PCM_STATE_PREPARED) {
            *revents = POLLOUT;
        }
        return 0;
    }
    const snd_pcm_sframes_t pos = position(p);
    if (pos < 0) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLERR;
        return 0;
    }
    const uint64_t avail = io->stream == SND_PCM_STREAM_PLAYBACK
                               ? io->buffer_size - (p->moved - (uint64_t)pos)
                               : (uint64_t)pos - p->moved;
    if (avail >= io->period_size) {
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    }
    return 0;
}

static int paced_close(snd_pcm_ioplug_t* io)
{
    paced_t* p = io->private_data;
    close(io->poll_fd);
    free(p->glitchFile);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

static int set_params(snd_pcm_ioplug_t* io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE,
                                           SND_PCM_FORMAT_FLOAT_LE};
    unsigned int periodBytes[16];
    for (unsigned int i = 0; i < 16; ++i) {
        periodBytes[i] = 64u << i;
    }
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 48000, 48000);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16, periodBytes);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 16, periodBytes);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 16);
    return err;
}

SND_PCM_PLUGIN_DEFINE_FUNC(paced)
{
    (void)root;
    paced_t* p = calloc(1, sizeof *p);
    if (!p)
        return -ENOMEM;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = NULL;
        const char* value = NULL;
        if (snd_config_get_id(entry, &id) >= 0 && strcmp(id, "glitch_file") == 0 &&
            snd_config_get_string(entry, &value) >= 0) {
            p->glitchFile = strdup(value);
        }
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced test PCM";
    p->io.callback = &paced_callbacks;
    p->io.private_data = p;
    p->io.poll_events = POLLIN;
    p->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->io.poll_fd < 0) {
        free(p->glitchFile);
        free(p);
        return -errno;
    }
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        close(p->io.poll_fd);
        free(p->glitchFile);
        free(p);
        return err;
    }
    err = set_params(&p->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(paced)
