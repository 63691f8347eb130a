#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pollfd;
extern "C" {
typedef struct _snd_pcm snd_pcm_t;
}

// The calls the ALSA devices make on libasound, and nothing else: every other file reaches ALSA through
// here. Results are ALSA's: 0 or a count on success, a negative errno code on failure.
namespace media::alsa {

// Values of the libasound enumerations the devices compare with.
inline constexpr int kStreamPlayback = 0;
inline constexpr int kStreamCapture = 1;
inline constexpr int kModeNonBlock = 1;
inline constexpr int kFormatUnknown = -1;
inline constexpr int kFormatU8 = 1;
inline constexpr int kFormatS16Le = 2;
inline constexpr int kFormatS24Le3 = 32;  // three bytes per sample
inline constexpr int kFormatS32Le = 10;
inline constexpr int kFormatFloatLe = 14;
inline constexpr int kFormatFloat64Le = 16;
inline constexpr int kStateSetup = 1;
inline constexpr int kStateRunning = 3;
inline constexpr int kStateXrun = 4;
inline constexpr int kStateSuspended = 7;

int PcmOpen(snd_pcm_t** pcm, const std::string& name, int stream, int mode);
int PcmClose(snd_pcm_t* pcm);
int PcmDrop(snd_pcm_t* pcm);
int PcmPrepare(snd_pcm_t* pcm);
int PcmStart(snd_pcm_t* pcm);
int PcmRecover(snd_pcm_t* pcm, int err, int silent);
int PcmState(snd_pcm_t* pcm);
long PcmAvail(snd_pcm_t* pcm);
long PcmReadi(snd_pcm_t* pcm, void* buffer, unsigned long frames);
long PcmWritei(snd_pcm_t* pcm, const void* buffer, unsigned long frames);
int PollDescriptorsCount(snd_pcm_t* pcm);
int PollDescriptors(snd_pcm_t* pcm, pollfd* fds, unsigned int count);
int PollDescriptorsRevents(snd_pcm_t* pcm, pollfd* fds, unsigned int count, unsigned short* revents);
// Bits per sample including padding; negative for an unknown format.
int FormatPhysicalWidth(int format);
std::string StrError(int code);
// Frees the cached global configuration: the next open reads the configuration files again.
void ConfigUpdateFreeGlobal();

// One hardware-parameter block, zeroed at construction, bound to the PCM it configures.
class HwParams
{
public:
    explicit HwParams(snd_pcm_t* pcm);
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;

    int Any();
    int SetAccessInterleaved();
    int SetFormat(int format);
    int SetChannels(unsigned int channels);
    int SetRateNear(unsigned int* rate, int* dir);
    int SetBufferSizeNear(unsigned long* frames);
    int SetPeriodSizeNear(unsigned long* frames, int* dir);
    // Installs the parameters on the PCM.
    int Install();
    int GetRate(unsigned int* rate, int* dir) const;
    int GetBufferSize(unsigned long* frames) const;
    int GetPeriodSize(unsigned long* frames, int* dir) const;

private:
    void* _Block() { return _block.data(); }
    const void* _Block() const { return _block.data(); }

    snd_pcm_t* _pcm;
    std::vector<std::uint64_t> _block;
};

// One entry of the device hints; a field ALSA does not supply is absent.
struct NameHint
{
    std::optional<std::string> name;
    std::optional<std::string> ioid;
};

// The hints of an interface over all cards, in ALSA's order. A failed listing answers its code and
// leaves hints empty.
int DeviceNameHints(const char* iface, std::vector<NameHint>& hints);

}  // namespace media::alsa
