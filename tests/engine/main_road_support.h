#pragma once

// The engine's whole road on 127.0.0.1 for the tests and the soak program: a mixer over a started brain
// with the real RTP proxy, test-signal and recording driver kinds, plus the files around it (a WAV the
// sender plays, the WAVs the recording subscribers write, what ffprobe and sox say of them). No test
// framework here.
#include "config/abonent_service_events.h"
#include "config/abonent_setup.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "core/service_brain.h"
#include "engine/audio_generator_driver.h"
#include "engine/audio_logger_driver.h"
#include "engine/mixer.h"
#include "engine/rtp_proxy_driver.h"
#include "generator_test_support.h"
#include "media/library_init.h"
#include "rtp_relay_support.h"
#include "runtime/background_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace road_test {

using namespace proxy_test;

// A mixer whose driver kinds are the real RTP proxy, test-signal and recording drivers, on a reactor and
// a worker of its own, over a started brain of type Brain (the tests' or the bench's).
template <typename Brain> struct RoadRig
{
    explicit RoadRig(const std::filesystem::path& root)
    {
        info.root_path = root.wstring();
        info.disable_time_events = true;
        brain = std::make_unique<Brain>(info);
        brain->Init().Silent();
        worker = std::make_shared<os::BackgroundWorker>(L"RoadTest");
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        factory.AddKind(ServiceType::Generator, quillon::CreateAudioGeneratorDriver);
        factory.AddKind(ServiceType::Logging, quillon::CreateAudioLoggerDriver);
        mixer = std::make_unique<quillon::Mixer>(*brain, net, worker, std::move(factory));
        quillon::AppConfig config;
        config.ProcThreadsCount = 1;
        brain->GetKeyStorage()->SetValue(quillon::AppConfigTypeId,
                                         quillon::AppConfigValue::CreateNewValue(config), nullptr);
        brain->Start().Silent();
    }
    // The mixer and its drivers belong to the brain thread, as in the service: their health nudges run there.
    ~RoadRig()
    {
        brain->DoVoidFuncSync([this] {
            mixer->Stop();
            mixer.reset();
        });
        brain->Stop();
        brain.reset();
        net->Stop();
    }

    // Stores the configuration, as the REST service would before the mixer starts.
    void Store(const quillon::DriverConfig& config)
    {
        brain->DoVoidFuncSync([&] {
            brain->GetKeyStorage()->SetValue(config.DriverId,
                                             quillon::DriverConfigValue::CreateNewValue(config), nullptr);
        });
    }
    // Event 9 for the driver; returns once the subscribers' services have their new settings.
    void SetUp(const std::wstring& driverId, std::vector<quillon::AbonentSetup> setups)
    {
        brain->FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(driverId, std::move(setups)));
    }
    template <typename Func> void OnBrain(Func&& func) { brain->DoVoidFuncSync(std::forward<Func>(func)); }

    media::impl::LibraryInitTerm library;
    Core::BaseBrainInfo info;
    std::unique_ptr<Brain> brain;
    std::shared_ptr<Network::INetManager> net{
        Network::NetFactory::CreateNetManager(L"RoadTest", true, 1, false)};
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
};

inline quillon::MixerConfigValue::ConstPtr
Links(const std::vector<std::pair<std::wstring, std::wstring>>& links)
{
    quillon::MixerConfig config;
    for (const auto& [source, destination] : links) {
        config.Links[source].emplace_back(destination);
    }
    return quillon::MixerConfigValue::CreateNewValue(config);
}

// A driver configuration of the kind: float at 48 kHz with the channels and frame length.
inline quillon::DriverConfig KindConfig(ServiceType type, const std::wstring& id, unsigned channels,
                                        uint32_t frameMs)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(type)};
    config.SetDriverId(id);
    std::visit(
        [&](auto& kind) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                kind.Format = media::AudioFormat(AudioCodecType::PCM32Float, kRate, channels);
                kind.AudioFrameLength = frameMs;
            }
        },
        config.GetSettings());
    return config;
}

// A recording subscriber: 16-bit mono WAV files at the driver's rate under folder/consumer.
inline quillon::AbonentSetup Recorder(const std::wstring& consumer, const std::filesystem::path& folder)
{
    quillon::AbonentSetup setup(ServiceType::Logging);
    setup.ConsumerId = consumer;
    auto* logging = setup.Settings.GetIf<quillon::LoggingDriverInfo>();
    logging->ConsumerId = consumer;
    logging->Active = true;
    logging->ParentPath = folder.wstring();
    logging->Format = media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, 1);
    return setup;
}

// Stereo noise shaped like speech, 16-bit exact: low-passed noise under a syllable-rate envelope, the
// two channels independent so that a swap shows. Interleaved.
inline std::vector<float> SpeechLikeNoise(size_t frames, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<float> out(frames * kChannels);
    double low[kChannels] = {0, 0};
    for (size_t f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        const double envelope =
            0.15 + 0.85 * std::pow(std::fabs(std::sin(2 * std::numbers::pi * 2.3 * t)), 2);
        for (unsigned c = 0; c < kChannels; ++c) {
            low[c] += 0.25 * (normal(random) - low[c]);
            out[f * kChannels + c] = static_cast<float>(std::clamp(0.35 * envelope * low[c] * 2, -0.9, 0.9));
        }
    }
    return Quantise(out, 2);
}

// A 16-bit PCM WAV of the interleaved samples.
inline bool WriteWav(const std::filesystem::path& path, const std::vector<float>& samples, unsigned channels)
{
    std::ofstream file(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    file.write("RIFF", 4);
    u32(36 + bytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(kRate);
    u32(kRate * channels * 2);
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    file.write("data", 4);
    u32(bytes);
    for (float v : samples) {
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32768.0f))));
    }
    return static_cast<bool>(file);
}

// The samples of a 16-bit PCM WAV's data chunk, scaled to [-1, 1); empty for anything else.
inline std::vector<float> ReadWav16(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) {
        return out;
    }
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const size_t end = std::min(bytes.size(), at + 8 + size);
            for (size_t i = at + 8; i + 2 <= end; i += 2) {
                int16_t v = 0;
                std::memcpy(&v, bytes.data() + i, 2);
                out.push_back(static_cast<float>(v / 32768.0));
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// The .wav files under the folder, in name order (day folders and date-time names sort by time).
inline std::vector<std::filesystem::path> WavFiles(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".wav") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What a command prints.
inline std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// What ffprobe and sox say of an audio file.
struct Probe
{
    std::string codec;
    unsigned rate = 0;
    unsigned channels = 0;
    double ffprobeSeconds = 0;
    double soxSeconds = 0;
};

inline Probe ProbeFile(const std::filesystem::path& path)
{
    Probe probe;
    const std::string text = Output("ffprobe -v error -select_streams a:0 -show_entries "
                                    "stream=codec_name,sample_rate,channels,duration -of default=nw=1 '" +
                                    path.string() + "'");
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "codec_name") {
                probe.codec = value;
            } else if (key == "sample_rate") {
                probe.rate = unsigned(std::atoi(value.c_str()));
            } else if (key == "channels") {
                probe.channels = unsigned(std::atoi(value.c_str()));
            } else if (key == "duration") {
                probe.ffprobeSeconds = std::atof(value.c_str());
            }
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    probe.soxSeconds = std::atof(Output("sox --i -D '" + path.string() + "' 2>/dev/null").c_str());
    return probe;
}

// Signal-to-noise ratio in dB of the received against the sent (interleaved, channels wide) at the lag.
inline double SnrDb(const std::vector<float>& received, const std::vector<float>& sent, long lag,
                    unsigned channels = kChannels)
{
    double signal = 0, noise = 0;
    const size_t frames = sent.size() / channels;
    for (size_t f = 0; f < frames; ++f) {
        const long r = static_cast<long>(f) + lag;
        if (r < 0 || size_t(r + 1) * channels > received.size()) {
            continue;
        }
        for (unsigned c = 0; c < channels; ++c) {
            const double s = sent[f * channels + c], d = s - received[size_t(r) * channels + c];
            signal += s * s;
            noise += d * d;
        }
    }
    return 10 * std::log10((signal + 1e-30) / (noise + 1e-30));
}

}  // namespace road_test
