/*
 * Forwards calls to libasound, converting plain ints to the library's enumerations so that callers
 * need no ALSA header. HwParams carries one configuration through its life: Any opens it to
 * everything the PCM can do, the setters narrow it, Install applies it and the getters read the
 * chosen values back. DeviceNameHints copies ALSA's device list into strings of its own and frees
 * the library's memory before it returns.
 */
#include "devices/alsa/alsa_api.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace media::alsa {

// The header writes these values as numbers to stay free of asoundlib.h; a mismatch with the
// installed library stops the build here.
static_assert(kStreamPlayback == SND_PCM_STREAM_PLAYBACK && kStreamCapture == SND_PCM_STREAM_CAPTURE);
static_assert(kModeNonBlock == SND_PCM_NONBLOCK);
static_assert(kFormatUnknown == SND_PCM_FORMAT_UNKNOWN && kFormatU8 == SND_PCM_FORMAT_U8 &&
              kFormatS16Le == SND_PCM_FORMAT_S16_LE && kFormatS24Le3 == SND_PCM_FORMAT_S24_3LE &&
              kFormatS32Le == SND_PCM_FORMAT_S32_LE && kFormatFloatLe == SND_PCM_FORMAT_FLOAT_LE &&
              kFormatFloat64Le == SND_PCM_FORMAT_FLOAT64_LE);
static_assert(kStateSetup == SND_PCM_STATE_SETUP && kStateRunning == SND_PCM_STATE_RUNNING &&
              kStateXrun == SND_PCM_STATE_XRUN && kStateSuspended == SND_PCM_STATE_SUSPENDED);

int PcmOpen(snd_pcm_t** pcm, const std::string& name, int stream, int mode)
{
    return snd_pcm_open(pcm, name.c_str(), static_cast<snd_pcm_stream_t>(stream), mode);
}

int PcmClose(snd_pcm_t* pcm)
{
    return snd_pcm_close(pcm);
}

int PcmDrop(snd_pcm_t* pcm)
{
    return snd_pcm_drop(pcm);
}

int PcmPrepare(snd_pcm_t* pcm)
{
    return snd_pcm_prepare(pcm);
}

int PcmStart(snd_pcm_t* pcm)
{
    return snd_pcm_start(pcm);
}

int PcmRecover(snd_pcm_t* pcm, int err, int silent)
{
    return snd_pcm_recover(pcm, err, silent);
}

int PcmState(snd_pcm_t* pcm)
{
    return static_cast<int>(snd_pcm_state(pcm));
}

long PcmAvail(snd_pcm_t* pcm)
{
    return snd_pcm_avail(pcm);
}

// Counts frames, not bytes: 480 frames of 16-bit stereo need 1920 bytes of buffer. A negative
// result is an error, so test the sign before using it as a count.
long PcmReadi(snd_pcm_t* pcm, void* buffer, unsigned long frames)
{
    return snd_pcm_readi(pcm, buffer, frames);
}

long PcmWritei(snd_pcm_t* pcm, const void* buffer, unsigned long frames)
{
    return snd_pcm_writei(pcm, buffer, frames);
}

int PollDescriptorsCount(snd_pcm_t* pcm)
{
    return snd_pcm_poll_descriptors_count(pcm);
}

int PollDescriptors(snd_pcm_t* pcm, pollfd* fds, unsigned int count)
{
    return snd_pcm_poll_descriptors(pcm, fds, count);
}

// Translates what poll reported into the PCM's own events; a plugin's descriptors may signal
// something other than the stream's direction.
int PollDescriptorsRevents(snd_pcm_t* pcm, pollfd* fds, unsigned int count, unsigned short* revents)
{
    return snd_pcm_poll_descriptors_revents(pcm, fds, count, revents);
}

// kFormatS24Le3 gives 24, so a stereo frame of it takes 24 * 2 / 8 = 6 bytes.
int FormatPhysicalWidth(int format)
{
    return snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format));
}

std::string StrError(int code)
{
    return snd_strerror(code);
}

void ConfigUpdateFreeGlobal()
{
    snd_config_update_free_global();
}

// ---- HwParams

HwParams::HwParams(snd_pcm_t* pcm)
    : _pcm(pcm), _block((snd_pcm_hw_params_sizeof() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0)
{}

namespace {

// The block is kept as 64-bit words for alignment, its byte size rounded up: 20 bytes would take
// (20 + 7) / 8 = 3 words.
snd_pcm_hw_params_t* Params(void* block)
{
    return static_cast<snd_pcm_hw_params_t*>(block);
}

const snd_pcm_hw_params_t* Params(const void* block)
{
    return static_cast<const snd_pcm_hw_params_t*>(block);
}

}  // namespace

// Must come before the setters: a zeroed block describes no usable configuration until this fills
// it from the PCM.
int HwParams::Any()
{
    return snd_pcm_hw_params_any(_pcm, Params(_Block()));
}

int HwParams::SetAccessInterleaved()
{
    return snd_pcm_hw_params_set_access(_pcm, Params(_Block()), SND_PCM_ACCESS_RW_INTERLEAVED);
}

int HwParams::SetFormat(int format)
{
    return snd_pcm_hw_params_set_format(_pcm, Params(_Block()), static_cast<snd_pcm_format_t>(format));
}

int HwParams::SetChannels(unsigned int channels)
{
    return snd_pcm_hw_params_set_channels(_pcm, Params(_Block()), channels);
}

// The rate goes in as the wish and comes back as the nearest one the remaining configurations
// allow.
int HwParams::SetRateNear(unsigned int* rate, int* dir)
{
    return snd_pcm_hw_params_set_rate_near(_pcm, Params(_Block()), rate, dir);
}

int HwParams::SetBufferSizeNear(unsigned long* frames)
{
    return snd_pcm_hw_params_set_buffer_size_near(_pcm, Params(_Block()), frames);
}

int HwParams::SetPeriodSizeNear(unsigned long* frames, int* dir)
{
    return snd_pcm_hw_params_set_period_size_near(_pcm, Params(_Block()), frames, dir);
}

// On success libasound also prepares the PCM, and the block then holds one exact configuration,
// which the getters need.
int HwParams::Install()
{
    return snd_pcm_hw_params(_pcm, Params(_Block()));
}

int HwParams::GetRate(unsigned int* rate, int* dir) const
{
    return snd_pcm_hw_params_get_rate(Params(_Block()), rate, dir);
}

int HwParams::GetBufferSize(unsigned long* frames) const
{
    return snd_pcm_hw_params_get_buffer_size(Params(_Block()), frames);
}

int HwParams::GetPeriodSize(unsigned long* frames, int* dir) const
{
    return snd_pcm_hw_params_get_period_size(Params(_Block()), frames, dir);
}

// ---- Hints

namespace {

// A string ALSA allocated for the caller, released with free.
std::optional<std::string> TakeHint(const void* hint, const char* id)
{
    // unique_ptr skips its deleter for null, so an absent hint needs no separate cleanup path.
    const std::unique_ptr<char, decltype(&std::free)> text(snd_device_name_get_hint(hint, id), &std::free);
    if (!text) {
        return std::nullopt;
    }
    return std::string(text.get());
}

}  // namespace

int DeviceNameHints(const char* iface, std::vector<NameHint>& hints)
{
    hints.clear();
    void** list = nullptr;
    const int result = snd_device_name_hint(-1, iface, &list);
    // Released on every path, a throwing push_back included.
    const std::unique_ptr<void*, int (*)(void**)> guard(list, &snd_device_name_free_hint);
    if (result == 0 && list) {
        // The list ends with a null pointer.
        for (void** hint = list; *hint; ++hint) {
            hints.push_back({TakeHint(*hint, "NAME"), TakeHint(*hint, "IOID")});
        }
    }
    return result;
}

}  // namespace media::alsa
