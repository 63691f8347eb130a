// The fresh-stream soak, run by hand: streams that start shortly after the service does.
//   engine_fresh_stream_soak [streams = 200] [remote sync = 0] [sender = own|ffmpeg]
//                            [program = <build>/app/quillon]
// Every round starts the service program anew in a folder of its own that holds two RTP proxy drivers A
// and B (16-bit PCM, 48 kHz stereo, 1-ms frames, receive delay 150 ms) and the link A -> B, and waits for
// B's first datagram: the first audio cycle. After a random offset of up to two receive delays a 3-s
// tone-and-sweep goes into A in 1-ms packets, sent as ffmpeg sends them (the packets of each 1024-frame
// block at once) by the project's own sender, which begins at the offset; or by ffmpeg itself, which on
// a loaded machine takes most of a second to begin. A capture socket keeps what B sends, and B's stream
// is followed sample by sample through the sent one: a run of exact digital silence of 5 ms or more
// between its first and last sound is an inserted silence when it is longer than the audio missing
// across it (a silence in place of lost packets is counted apart). There must be no inserted silence.
// "remote sync" 1 runs the drivers with RemoteSync on (the soxr stretch buffer, which resamples: where its
// output no longer matches the sent stream sample by sample, every silence counts as inserted), 0 with it
// off (the bypass stretch buffer, which relays bit for bit). The summary also shows how long after its
// first datagram B began to sound: one receive delay after the stream's first packet, so that a stream
// sounding at the receive delay or sooner ran with less than the delay in A's buffer.
#include "engine/rtp_relay_support.h"
#include "service/program_runner.h"

#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "common/threads/thread.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "media/library_init.h"
#include "storage/storage_file_names.h"
#include "support/reserved_port.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace proxy_test;
namespace stdfs = std::filesystem;

namespace {

constexpr uint32_t kFrameMs = 1;
constexpr uint32_t kDelayMs = 150;
constexpr double kSeconds = 3;
constexpr size_t kSilenceFrames = 5 * kRate / 1000;

void WriteStored(const stdfs::path& root, const std::wstring& type, const std::wstring& key,
                 const quillon::IJsonSerializable& record)
{
    JSON::Value value;
    record.GetToJson(value);
    JSON::Value stored;
    stored[L"key"] = key;
    stored[L"type"] = type;
    stored[L"value"] = value;
    std::ofstream(root / "storage" / Storage::MakeValueFileName(type, key))
        << text::UTF16_UTF8(stored.GetString());
}

// The service program linked into the folder (its storage lives beside it), with log settings there.
stdfs::path InstallProgram(const stdfs::path& program, const stdfs::path& folder)
{
    std::error_code ec;
    stdfs::create_hard_link(program, folder / "quillon", ec);
    if (ec) {
        stdfs::copy_file(program, folder / "quillon");
    }
    std::ofstream(folder / "quillon.log_settings.json") << R"({"LogFolderPath":".","LogSegmentSize":0})";
    return folder / "quillon";
}

// A run of silence between B's first and last sound, and how much of the stream is missing across it:
// an inserted silence is one longer than what it stands for.
struct Silence
{
    double atSeconds = 0;  // from B's first sound
    double ms = 0;
    double missingMs = 0;  // the stream's audio that never came out across it (negative: repeated)

    bool Inserted() const { return ms > missingMs + 1; }
};

struct Round
{
    bool heard = false;
    double soundMs = 0;  // from B's first sound to its last
    size_t datagrams = 0;
    size_t relayFaults = 0;  // datagrams B never sent, repeated or reordered
    size_t captureDrops = 0;
    // Places where the stream skipped or repeated audio without a silence: when, and the audio missing
    // there (negative: repeated).
    std::vector<Silence> jumps;
    double leadMs = 0;  // B's output before the stream's first sound: from the first cycle on
    std::vector<Silence> silences;
};

// Where frames at..at+8 of the received stream lie in the sent one, searched from `from` to `to`; -1 if
// nowhere.
long Locate(const std::vector<float>& received, size_t at, const std::vector<float>& sent, long from, long to)
{
    constexpr size_t kMatch = 8;
    const long sentFrames = static_cast<long>(sent.size() / kChannels);
    if ((at + kMatch) * kChannels > received.size()) {
        return -1;
    }
    for (long q = std::max(0L, from); q < std::min(to, sentFrames - long(kMatch)); ++q) {
        if (std::equal(received.begin() + long(at * kChannels),
                       received.begin() + long((at + kMatch) * kChannels),
                       sent.begin() + q * long(kChannels))) {
            return q;
        }
    }
    return -1;
}

// Follows B's stream through the sent one from its first sound to its last.
void Analyse(const PlacedStream& placed, const std::vector<float>& sent, Round& round)
{
    const std::vector<float>& received = placed.samples;
    const size_t frames = placed.Frames();
    auto sound = [&](size_t f) {
        return received[f * kChannels] != 0.0f || received[f * kChannels + 1] != 0.0f;
    };
    size_t first = 0, last = frames;
    while (first < frames && !sound(first)) {
        ++first;
    }
    while (last > first && !sound(last - 1)) {
        --last;
    }
    round.heard = last > first && double(last - first) > 0.9 * double(sent.size() / kChannels);
    round.soundMs = double(last - first) * 1000.0 / kRate;
    round.leadMs = double(first) * 1000.0 / kRate;
    if (!round.heard) {
        return;
    }
    // A stream relayed bit for bit is followed through the sent one; where it cannot be (resampled), a
    // silence counts as inserted.
    const long window = long(kRate);
    long at = Locate(received, first, sent, 0, window);  // where the last sound frame lies in the sent stream
    size_t run = 0;                                      // silent frames since then
    for (size_t f = first + 1; f < last; ++f) {
        if (!placed.Has(f) || !sound(f)) {
            ++run;
            continue;
        }
        if (at >= 0 && run == 0 && size_t(at + 1) < sent.size() / kChannels &&
            std::equal(received.begin() + long(f * kChannels), received.begin() + long((f + 1) * kChannels),
                       sent.begin() + (at + 1) * long(kChannels))) {
            ++at;
            continue;
        }
        const long found = at >= 0 ? Locate(received, f, sent, at - window, at + window) : -1;
        const double missingMs = at >= 0 && found >= 0 ? double(found - at - 1) * 1000.0 / kRate : 0;
        if (run >= kSilenceFrames) {
            round.silences.push_back(
                {double(f - run - first) / kRate, double(run) * 1000.0 / kRate, missingMs});
        } else if (at >= 0 && found != at + 1 + long(run)) {
            round.jumps.push_back({double(f - first) / kRate, double(run) * 1000.0 / kRate, missingMs});
        }
        at = found;
        run = 0;
    }
}

struct Settings
{
    bool remoteSync = false;
    bool ffmpeg = false;
    stdfs::path program;
    std::string source;  // the sent stream as a raw file, for ffmpeg
};

// ffmpeg reads its input in blocks of 1024 frames and sends the packets of a block at once; the own
// sender does the same, from its start on at real time, at realtime priority where the process may.
void SendLikeFfmpeg(Network::INetManager& net, uint16_t port, const std::vector<float>& sent)
{
    OwnSender sender(net, AudioCodecType::PCM16Fixed, port, kFrameMs);
    if (os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0) != 0) {
        static bool told = false;
        if (!told) {
            told = true;
            std::printf("no realtime priority for the sender\n");
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t packetFrames = kFrameMs * kRate / 1000;
    size_t frames = 0;
    for (size_t block = 1;; ++block) {
        while (frames + packetFrames <= block * 1024) {
            if (!sender.SendNext(sent)) {
                return;
            }
            frames += packetFrames;
        }
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(block * 1024 * 1e9 / kRate)));
    }
}

// One service start with its stream, which begins `offset` after B's first datagram (the first audio
// cycle); ffmpeg begins when it can after being started then.
Round RunRound(const Settings& settings, const std::vector<float>& sent, std::chrono::milliseconds offset,
               Network::INetManager& net)
{
    Round round;
    char pattern[] = "/tmp/quillon-fresh-XXXXXX";
    const stdfs::path folder = mkdtemp(pattern);
    stdfs::create_directories(folder / "storage" / "copy");
    RtpCapture out(true);
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    quillon::AppConfig app;
    app.Id = L"QUILLON#50AC0000";
    app.AudioSampleRate = kRate;
    app.AudioCycleTime = kFrameMs;
    app.RestServer.Enabled = false;
    app.HttpServer.Enabled = false;
    WriteStored(folder, quillon::AppConfigTypeId, quillon::AppConfigTypeId, app);
    const auto a = ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs,
                               settings.remoteSync, kDelayMs);
    const auto b = ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), kFrameMs,
                               settings.remoteSync, kDelayMs);
    WriteStored(folder, quillon::DriverConfigTypeId, a.DriverId, a);
    WriteStored(folder, quillon::DriverConfigTypeId, b.DriverId, b);
    quillon::MixerConfig links;
    links.AddLink(a.DriverId, b.DriverId).Silent();
    WriteStored(folder, quillon::MixerConfigTypeId, quillon::MixerConfigTypeId, links);
    {
        service_test::RunningProgram service(InstallProgram(settings.program, folder), folder);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.Count() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (out.Count() == 0) {
            std::printf("the service did not start:\n%s\n", service.Output().c_str());
            stdfs::remove_all(folder);
            return round;
        }
        std::this_thread::sleep_for(offset);
        if (settings.ffmpeg) {
            const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
                media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
                Network::RtpPayloadProtocolVersionMax);
            const std::string command =
                InRealtime("ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" +
                           settings.source + "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
                           " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) + "?" +
                           test_ports::FfmpegRtpSenderPorts() +
                           "&pkt_size=" + std::to_string(12 + kFrameMs * 48 * 2 * 2) + "' >/dev/null");
            if (std::system(command.c_str()) != 0) {
                std::printf("ffmpeg failed: %s\n", command.c_str());
            }
        } else {
            std::thread([&] { SendLikeFfmpeg(net, portA, sent); }).join();
        }
        // The tail leaves B one receive delay later.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kDelayMs + 100));
        service.Stop();
    }
    out.Stop();
    stdfs::remove_all(folder);

    round.datagrams = out.Count();
    const PlacedStream placed = Place(out.Packets(), 2, kFrameMs * kRate / 1000);
    round.relayFaults = placed.MissingAtSender() + placed.repeated + placed.reordered;
    round.captureDrops = placed.MissingAtCapture();
    Analyse(placed, sent, round);
    return round;
}

}  // namespace

int main(int argc, char** argv)
{
    const int streams = argc > 1 ? std::atoi(argv[1]) : 200;
    Settings settings;
    settings.remoteSync = argc > 2 && std::atoi(argv[2]) != 0;
    settings.ffmpeg = argc > 3 && std::string(argv[3]) == "ffmpeg";
    settings.program =
        argc > 4 ? stdfs::path(argv[4])
                 : stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "quillon";
    if (settings.ffmpeg && !Have("ffmpeg")) {
        std::printf("ffmpeg is missing: run scripts/install-deps\n");
        return 1;
    }
    if (!stdfs::exists(settings.program)) {
        std::printf("no service program at %s\n", settings.program.c_str());
        return 1;
    }
    media::impl::LibraryInitTerm library;
    char pattern[] = "/tmp/quillon-fresh-source-XXXXXX";
    const stdfs::path sourceFolder = mkdtemp(pattern);
    settings.source = (sourceFolder / "source.raw").string();
    const auto sent = Quantise(ToneAndSweep(size_t(kSeconds * kRate)), 2, settings.source);
    std::shared_ptr<Network::INetManager> net{Network::NetFactory::CreateNetManager(L"Soak", true, 1, false)};

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> offsetMs(0, 2 * kDelayMs);
    int silent = 0, unheard = 0, faulty = 0, jumpy = 0;
    size_t inserted = 0, replaced = 0, captureDrops = 0;
    std::vector<double> leads;
    for (int n = 1; n <= streams; ++n) {
        const int offset = offsetMs(random);
        const Round round = RunRound(settings, sent, std::chrono::milliseconds(offset), *net);
        bool anyInserted = false;
        for (const Silence& s : round.silences) {
            anyInserted = anyInserted || s.Inserted();
            (s.Inserted() ? inserted : replaced) += 1;
            std::printf(
                "stream %d (sent %d ms after the first cycle): %.1f ms of silence at %.3f s, %.1f ms of "
                "the stream missing across it\n",
                n, offset, s.ms, s.atSeconds, s.missingMs);
        }
        silent += anyInserted ? 1 : 0;
        unheard += round.heard ? 0 : 1;
        faulty += round.relayFaults != 0 ? 1 : 0;
        jumpy += round.jumps.empty() ? 0 : 1;
        captureDrops += round.captureDrops;
        leads.push_back(round.leadMs);
        if (!round.heard) {
            std::printf(
                "stream %d (sent %d ms after the first cycle): not heard whole (%.0f ms of sound, %zu "
                "datagrams from B)\n",
                n, offset, round.soundMs, round.datagrams);
        }
        if (round.relayFaults != 0) {
            std::printf("stream %d: %zu datagrams missing, repeated or reordered at B\n", n,
                        round.relayFaults);
        }
        for (const Silence& j : round.jumps) {
            std::printf("stream %d (sent %d ms after the first cycle): the stream jumps by %.1f ms at %.3f s "
                        "(%.1f ms of silence there)\n",
                        n, offset, j.missingMs, j.atSeconds, j.ms);
        }
        std::fflush(stdout);
    }
    stdfs::remove_all(sourceFolder);
    net->Stop();
    std::printf(
        "%d fresh streams (RemoteSync %s): %zu inserted silences in %d streams; %zu silences in place of "
        "lost audio; %d streams not heard whole; %d with skips or repeats; %d with datagrams B lost, "
        "repeated or reordered; %zu datagrams dropped by the capture socket\n",
        streams, settings.remoteSync ? "on" : "off", inserted, silent, replaced, unheard, jumpy, faulty,
        captureDrops);
    std::sort(leads.begin(), leads.end());
    if (!leads.empty()) {
        std::printf(
            "B's first sound after its first datagram: min %.0f ms, median %.0f ms, max %.0f ms; %zu of "
            "them at the receive delay or less\n",
            leads.front(), leads[leads.size() / 2], leads.back(),
            size_t(
                std::count_if(leads.begin(), leads.end(), [](double ms) { return ms <= kDelayMs + 0.5; })));
    }
    return inserted == 0 && unheard == 0 && faulty == 0 ? 0 : 1;
}
