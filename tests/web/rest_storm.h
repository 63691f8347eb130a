// tests/web/rest_storm.h
// Writers that change drivers over REST while the service program is stopped under them, by SIGKILL or
// SIGTERM, and the count of what its next start finds. The REST kill soak and the program's stop test
// share them; no test framework.
#pragma once

#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "web/http_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace web_test {

// A test-signal driver without subscribers: the cheapest driver the service starts (a meter it refuses).
inline std::string StormDriver(const std::string& id, uint64_t count)
{
    return R"({"DriverId":")" + id + R"(","NestedId":")" + std::to_string(count) +
           R"(","Type":"Generator","AudioFrameLength":1,)"
           R"("Format":{"CodecType":"PCM32Float","NumChans":2,"SampleFreq":48000}})";
}

// A change a writer made, to be looked for at the next start.
struct StormChange
{
    std::string id;
    uint64_t count = 0;  // 0: a creation, found when the driver exists
};

// One writer: it creates new drivers of its own (POST, one request in seven) and changes its first one
// (PUT, "NestedId" counting up), one request at a time on a kept connection, until one is not answered.
struct StormClient
{
    int number = 0;
    uint64_t nextCreate = 1;
    uint64_t count = 0;
    bool firstExists = false;
    std::vector<StormChange> answered;  // with 200
    // Sent, and the connection closed before any byte of an answer came.
    std::optional<StormChange> unanswered;
    uint64_t cutOff = 0;  // answers that began and did not end
    std::vector<double> latencyMs;
    uint64_t puts = 0;
    uint64_t posts = 0;
    uint64_t refused = 0;  // answers other than 200

    std::string First() const { return "c" + std::to_string(number) + "_0"; }
};

inline void StormLoad(StormClient& client, uint16_t port, const std::atomic<bool>& stop, uint32_t seed)
{
    HttpConnection http(port);
    std::mt19937 random(seed);
    while (!stop) {
        StormChange change;
        const bool create = !client.firstExists || random() % 7 == 0;
        if (!client.firstExists) {
            change.id = client.First();
        } else if (create) {
            change.id = "c" + std::to_string(client.number) + "_" + std::to_string(client.nextCreate++);
        } else {
            change.id = client.First();
            change.count = ++client.count;
        }
        const std::string body = StormDriver(change.id, change.count);
        const auto start = std::chrono::steady_clock::now();
        const HttpReply reply = create ? http.Request("POST", "/api/driver", body)
                                       : http.Request("PUT", "/api/driver/" + change.id, body);
        const auto end = std::chrono::steady_clock::now();
        if (reply.status == 0) {
            // The service is stopping or gone.
            if (reply.begun) {
                ++client.cutOff;
            } else if (reply.sent) {
                client.unanswered = change;
            }
            return;
        }
        if (reply.status != 200) {
            ++client.refused;
            if (create && reply.status == 409 && change.id == client.First()) {
                client.firstExists = true;  // made by a creation that was not answered
            }
            continue;
        }
        if (change.id == client.First()) {
            client.firstExists = true;
        }
        (create ? client.posts : client.puts)++;
        client.answered.push_back(change);
        client.latencyMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
}

// Every stored driver's "NestedId", by id; false when the list could not be read.
inline bool ReadStoredDrivers(uint16_t port, std::map<std::string, std::string>& drivers)
{
    HttpConnection http(port, 60000);
    const HttpReply reply = http.Request("GET", "/api/drivers");
    JSON::Value list;
    if (reply.status != 200 || !JSON::Value::Parse(std::string_view(reply.body), list) ||
        list.Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    for (size_t i = 0; i < list.ArraySize(); ++i) {
        const JSON::Value& driver = list[static_cast<unsigned long>(i)];
        const std::wstring id = driver.TryGet<std::wstring>(L"DriverId", std::wstring());
        const std::wstring nested = driver.TryGet<std::wstring>(L"NestedId", std::wstring());
        drivers[text::UTF16_UTF8(id)] = text::UTF16_UTF8(nested);
    }
    return true;
}

struct StormCount
{
    uint64_t answered = 0;  // with 200
    uint64_t kept = 0;      // of those, found
    uint64_t lost = 0;      // of those, not found
    uint64_t notRead = 0;   // sent, not answered, not carried out
    // Sent and carried out without an answer, or with an answer cut off.
    uint64_t withoutStatus = 0;
};

// Looks for every change of the last run in the stored drivers and counts it; lost and unanswered but
// carried out changes are told to report. The unanswered ones are judged only after a stop (stopped):
// a killed service answers nothing more. Then readies the writers for the next run.
inline void StormCheck(std::vector<StormClient>& clients, const std::map<std::string, std::string>& drivers,
                       bool stopped, StormCount& count, const std::function<void(const std::string&)>& report)
{
    const auto found = [&](const StormChange& change) {
        const auto it = drivers.find(change.id);
        return it != drivers.end() &&
               (change.count == 0 || std::strtoull(it->second.c_str(), nullptr, 10) >= change.count);
    };
    const auto name = [](const StormChange& change) {
        return change.id + " (" + std::to_string(change.count) + ")";
    };
    for (StormClient& client : clients) {
        for (const StormChange& change : client.answered) {
            ++count.answered;
            if (found(change)) {
                ++count.kept;
            } else {
                ++count.lost;
                report("lost " + name(change));
            }
        }
        if (client.unanswered && stopped) {
            if (found(*client.unanswered)) {
                ++count.withoutStatus;
                report("carried out without an answer: " + name(*client.unanswered));
            } else {
                ++count.notRead;
            }
        }
        count.withoutStatus += stopped ? client.cutOff : 0;
        client.answered.clear();
        client.unanswered.reset();
        client.cutOff = 0;
        client.firstExists = drivers.count(client.First()) != 0;
    }
}

inline double StormPercentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace web_test
