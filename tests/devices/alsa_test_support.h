// User-space ALSA PCMs for the device tests: a temporary HOME whose .asoundrc defines them, the paced
// test PCM built beside the test program, and a capture of the process log's records.
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/temp_folder.h"
#include "devices/alsa/alsa_api.h"
#include "devices/audio_device_init_settings.h"
#include "media/formats/audio_format.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace devices_test {

namespace stdfs = std::filesystem;

// A temporary HOME with an .asoundrc. Names defined, beside ALSA's own "null":
//   "paced"             the paced test PCM (real time at 48 kHz, xruns, periods of powers of two);
//   "glitchy"           the same, reporting one error event whenever glitchFile() exists;
//   "tonein"            capture of the bytes of tonePath() (unpaced);
//   "tonein_paced"      the same over "paced", so 1000 frames are granted as 1024;
//   "paced_out"         playback over "paced" recording to pacedOutPath().
class AlsaHome
{
public:
    AlsaHome() : _folder(_temp.Path())
    {
        if (const char* home = std::getenv("HOME")) {
            _oldHome = home;
            _hadHome = true;
        }
        ::setenv("HOME", _folder.c_str(), 1);
        const std::string module =
            (stdfs::canonical("/proc/self/exe").parent_path() / "libasound_module_pcm_paced.so").string();
        std::ofstream rc(_folder / ".asoundrc");
        rc << "pcm_type.paced { lib \"" << module << "\" }\n"
           << "pcm.paced { type paced }\n"
           << "pcm.glitchy { type paced; glitch_file \"" << glitchFile().string() << "\" }\n"
           << "pcm.tonein { type file; slave.pcm null; infile \"" << tonePath().string()
           << "\"; file \"/dev/null\"; format raw }\n"
           << "pcm.tonein_paced { type file; slave.pcm paced; infile \"" << tonePath().string()
           << "\"; file \"/dev/null\"; format raw }\n"
           << "pcm.paced_out { type file; slave.pcm paced; file \"" << pacedOutPath().string()
           << "\"; format raw }\n";
        rc.close();
        // ALSA caches its configuration per process: read this one.
        media::alsa::ConfigUpdateFreeGlobal();
    }
    ~AlsaHome()
    {
        if (_hadHome) {
            ::setenv("HOME", _oldHome.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        media::alsa::ConfigUpdateFreeGlobal();
    }
    AlsaHome(const AlsaHome&) = delete;
    AlsaHome& operator=(const AlsaHome&) = delete;

    const stdfs::path& folder() const { return _folder; }
    stdfs::path tonePath() const { return _folder / "tone.raw"; }
    stdfs::path pacedOutPath() const { return _folder / "paced-out.raw"; }
    stdfs::path glitchFile() const { return _folder / "glitch"; }
    // "file:" PCM name that records to path.
    static std::wstring FilePcm(const stdfs::path& path)
    {
        return L"file:FILE=" + path.wstring() + L",FORMAT=raw";
    }

private:
    TempFolder _temp;
    stdfs::path _folder;
    std::string _oldHome;
    bool _hadHome = false;
};

inline std::vector<unsigned char> ReadFile(const stdfs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const stdfs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from their neighbours and from zero, so that order and offsets show.
inline std::vector<unsigned char> Pattern(std::size_t bytes, unsigned seed = 1)
{
    std::vector<unsigned char> out(bytes);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>((x >> 24) | 1u);
    }
    return out;
}

inline media::AudioDeviceInitSettings AlsaSettings(const std::wstring& name, media::AudioCodecType type,
                                                   std::uint32_t period, std::uint32_t buffer,
                                                   bool keepPeriod = false, unsigned channels = 2)
{
    media::AudioDeviceInitSettings settings;
    settings.Name = name;
    settings.Format = media::AudioFormat(type, 48000, channels);
    settings.PeriodReqSizeSamples = period;
    settings.BufferSizeSamples = buffer;
    settings.KeepRequestedPeriod = keepPeriod;
    // An unpaced PCM would keep a realtime thread busy and starve a small machine.
    settings.RealtimeThread = false;
    return settings;
}

// Waits on a condition that the device thread changes.
class Signal
{
public:
    void Update(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(_mutex);
            change();
        }
        _changed.notify_all();
    }
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, done);
    }
    std::mutex& Mutex() { return _mutex; }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

using LogRecords = quillon_test::LogCapture;

}  // namespace devices_test
