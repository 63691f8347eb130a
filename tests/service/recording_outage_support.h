// The service program recording a test tone while its recording folder goes away: its stored settings,
// the REST calls that subscribe the tone and the recorder, the state it shows, and the files it wrote.
// Shared by the program test and the soak; no test framework here.
#pragma once

#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "storage/storage_file_names.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace recording_outage {

namespace stdfs = std::filesystem;

// Standard output of a shell command.
inline std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

inline void Store(const stdfs::path& program, const std::wstring& type, const std::wstring& key,
                  const std::string& value)
{
    stdfs::create_directories(program / "storage" / "copy");
    std::ofstream(program / "storage" / text::UTF16_UTF8(Storage::MakeValueFileName(type, key)),
                  std::ios::binary)
        << "{\"key\":\"" << text::UTF16_UTF8(key) << "\",\"type\":\"" << text::UTF16_UTF8(type)
        << "\",\"value\":" << value << "}";
}

// Plain HTTP REST on the port; a test-signal driver "gen" linked to a recording driver "rec", both one
// channel at 8000 Hz; the folder "recs" for the recordings.
inline void SeedProgram(const stdfs::path& program, uint16_t restPort)
{
    Store(
        program, L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000D0D2","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":)" +
            std::to_string(restPort) +
            R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}})");
    const std::string format =
        R"("AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1})";
    Store(program, L"DriverConfig", L"gen", R"({"Type":"Generator","DriverId":"gen",)" + format + "}");
    Store(program, L"DriverConfig", L"rec", R"({"Type":"Logging","DriverId":"rec",)" + format + "}");
    Store(program, L"Quillon.MixerConfig", L"Quillon.MixerConfig",
          R"({"Links":[{"Src":"gen","Dst":[{"DriverId":"rec"}]}]})");
    stdfs::create_directories(program / "recs");
}

// "HTTP status" and body of one request.
inline std::pair<std::string, std::string> Request(uint16_t port, const std::string& method,
                                                   const std::string& path, const std::string& body = {})
{
    const std::string out = Shell("curl -s --max-time 10 -w '\\n%{http_code}' -X " + method +
                                  " 'http://127.0.0.1:" + std::to_string(port) + path + "'" +
                                  (body.empty() ? "" : " -d '" + body + "'") + " 2>/dev/null");
    const size_t at = out.rfind('\n');
    return at == std::string::npos ? std::make_pair(out, std::string())
                                   : std::make_pair(out.substr(at + 1), out.substr(0, at));
}

// The tone's subscriber on "gen" and subscriber "me" on "rec", recording WAV into recs/me.
inline bool Subscribe(uint16_t port)
{
    const std::string format = R"("Format":{"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1})";
    return Request(
               port, "PUT", "/api/driver/gen/services",
               R"([{"ConsumerId":"sine","Settings":{"Type":"Generator","Active":true,"ConsumerId":"sine",)"
               R"("GeneratorType":1,"Frequency":600,"GainFactor":0.5,)" +
                   format + "}}]")
                   .first == "200" &&
           Request(port, "PUT", "/api/driver/rec/services",
                   R"([{"ConsumerId":"me","Settings":{"Type":"Logging","Active":true,"ConsumerId":"me",)"
                   R"("ParentPath":"recs","AbonentDir":"me",)" +
                       format + "}}]")
                   .first == "200";
}

// Subscriber 0 of "rec" as its state shows it: the user's "Active" and whether it records ("Running").
struct Shown
{
    bool active = false;
    bool running = false;
};

// The state of "rec"; none when it does not show subscriber "me".
inline std::optional<std::pair<Shown, std::string>> ShownWithList(uint16_t port)
{
    const auto [status, body] = Request(port, "GET", "/api/driver/rec/state");
    JSON::Value state;
    if (status != "200" || !JSON::Value::Parse(std::string_view(body), state) ||
        state.Type() != JSON::ObjectType_t::Object) {
        return std::nullopt;
    }
    const JSON::Value& abonents = state[L"Abonents"];
    if (abonents.Type() != JSON::ObjectType_t::Array || abonents.ArraySize() == 0 ||
        abonents[0].TryGet<std::wstring>(L"ConsumerId", L"") != L"me") {
        return std::nullopt;
    }
    return std::make_pair(
        Shown{abonents[0].TryGet<bool>(L"Active", false), abonents[0].TryGet<bool>(L"Running", false)},
        text::UTF16_UTF8(abonents.GetString()));
}

// Whether subscriber "me" of "rec" records, as its state shows; none when the state does not say.
inline std::optional<bool> ShownRunning(uint16_t port)
{
    const auto shown = ShownWithList(port);
    return shown ? std::optional<bool>(shown->first.running) : std::nullopt;
}

// GETs the state of "rec" and PUTs its "Abonents" back unchanged, as a tool that edits another channel
// does; the HTTP status of the PUT, or "" when there was no state.
inline std::string PutStateListBack(uint16_t port)
{
    const auto shown = ShownWithList(port);
    return shown ? Request(port, "PUT", "/api/driver/rec/services", shown->second).first : std::string();
}

// The WAV files below the folder, sorted by path (day folder, then time).
inline std::vector<stdfs::path> Recordings(const stdfs::path& folder)
{
    std::vector<stdfs::path> out;
    std::error_code error;
    for (stdfs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".wav") {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Seconds of a file named hh-mm-ss.wav since midnight; -1 for another name.
inline int SecondOfDay(const stdfs::path& file)
{
    unsigned h = 0, m = 0, s = 0;
    return std::sscanf(file.stem().string().c_str(), "%u-%u-%u", &h, &m, &s) == 3 ? int(h * 3600 + m * 60 + s)
                                                                                  : -1;
}

// Seconds of audio sox reads in the file; -1 when it cannot.
inline double SoxSeconds(const stdfs::path& file)
{
    const std::string out = Shell("sox --i -D '" + file.string() + "' 2>/dev/null");
    return out.empty() ? -1.0 : std::stod(out);
}

}  // namespace recording_outage
