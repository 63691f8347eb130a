// The fake network audio device (fixtures/fake_ombrelink_device.py) run as a child process, and a device
// model for the tests of the device base.
#pragma once

#include "devices/device_test_text.h"
#include "devices/network/ombrelink_device.h"
#include "messaging/json_udp_test_support.h"
#include "net/net_manager.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devices_test {

using namespace std::chrono_literals;

// The fake's sample at input i, channel c, frame k, as the host converts it to float.
inline float FakeSample(unsigned i, unsigned c, std::uint64_t k)
{
    const auto v = static_cast<std::int32_t>(((k % 3072) << 11) | (i << 4) | (c << 3)) - 4194304;
    return static_cast<float>(v) * 1.1920930e-07f;
}

// The fake device as a child process. A thread of its own keeps reading what the fake prints, so that the
// fake never blocks on a full pipe, however long a test runs.
class FakeDevice
{
public:
    explicit FakeDevice(const std::string& options)
    {
        const quillon_test::ShellChild child = quillon_test::StartShell(CommandLine(options));
        if (child.in < 0) {
            return;
        }
        _pid = child.pid;
        _in = child.in;
        _out = child.out;
        _reader = std::thread([this] { Read(); });
        // The wait ends with the line; its limit only catches a fake that never starts. On a loaded
        // machine an interpreter behind a version manager's shim takes many seconds to come up.
        const std::string ready = WaitFor("READY", 60s);
        unsigned control = 0, rtp = 0;
        const size_t at = ready.find("READY ");
        if (at != std::string::npos &&
            std::sscanf(ready.c_str() + at, "READY control=%u rtp=%u", &control, &rtp) == 2) {
            controlPort = static_cast<std::uint16_t>(control);
            rtpPort = static_cast<std::uint16_t>(rtp);
        }
    }
    ~FakeDevice()
    {
        if (_in >= 0) {
            close(_in);
        }
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_reader.joinable()) {
            _reader.join();
        }
        if (_out >= 0) {
            close(_out);
        }
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    bool Ready() const { return controlPort != 0; }
    void Command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(_in, text.data(), text.size()) < 0) {
            ADD_FAILURE() << "the fake device has gone";
        }
    }
    // Everything printed so far, once a whole line holding the text has appeared or the time-out has passed.
    std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, timeout, [&] {
            const size_t at = _output.find(text);
            return _ended || (at != std::string::npos && _output.find('\n', at) != std::string::npos);
        });
        return _output;
    }
    // Whether that many whole lines holding the text were printed within the time-out.
    bool WaitCount(const std::string& text, size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (size_t at = _output.find(text); at != std::string::npos; at = _output.find(text, at + 1)) {
                n += _output.find('\n', at) != std::string::npos;
            }
            return n >= count;
        });
    }
    // Whether the fake received that many messages of the type within the time-out.
    bool WaitReceived(const std::string& name, size_t count, std::chrono::milliseconds timeout = 5s)
    {
        return WaitCount("\"msg\":\"" + name + "\"", count, timeout);
    }
    bool Saw(const std::string& text, std::chrono::milliseconds timeout = 5s)
    {
        return WaitFor(text, timeout).find(text) != std::string::npos;
    }
    std::string Output()
    {
        std::lock_guard lock(_mutex);
        return _output;
    }
    // The "RECV" lines, in order.
    std::vector<std::string> Received()
    {
        std::vector<std::string> lines;
        const std::string out = Output();
        size_t at = 0;
        while ((at = out.find("RECV ", at)) != std::string::npos) {
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            lines.push_back(out.substr(at + 5, end - at - 5));
            at = end;
        }
        return lines;
    }
    // The received messages of that type, in order.
    std::vector<std::string> Received(const std::string& name)
    {
        std::vector<std::string> lines;
        for (std::string& line : Received()) {
            if (line.find("\"msg\":\"" + name + "\"") != std::string::npos) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    // The ids of the messages the "send" commands sent, in order.
    std::vector<std::uint32_t> Sent()
    {
        std::vector<std::uint32_t> ids;
        const std::string out = Output();
        for (size_t at = out.find("SENT "); at != std::string::npos; at = out.find("SENT ", at + 1)) {
            if (out.find('\n', at) != std::string::npos) {
                ids.push_back(static_cast<std::uint32_t>(std::strtoul(out.c_str() + at + 5, nullptr, 10)));
            }
        }
        return ids;
    }
    // The types of the received messages other than acks, in order.
    std::vector<std::string> ReceivedNames()
    {
        std::vector<std::string> names;
        const std::string key = "\"msg\":\"";
        for (const std::string& line : Received()) {
            const size_t at = line.find(key);
            if (at == std::string::npos) {
                continue;
            }
            const size_t begin = at + key.size();
            const std::string name = line.substr(begin, line.find('"', begin) - begin);
            if (name != "ack") {
                names.push_back(name);
            }
        }
        return names;
    }

    std::uint16_t controlPort = 0;
    std::uint16_t rtpPort = 0;

private:
    static std::string CommandLine(const std::string& options)
    {
        const char* fixtures = std::getenv("QUILLON_TEST_FIXTURES");
        const std::string dir = fixtures != nullptr ? fixtures : "tests/devices/fixtures";
        return "exec python3 -u " + dir + "/fake_ombrelink_device.py " + options;
    }

    void Read()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(_out, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(_mutex);
            if (n <= 0) {
                _ended = true;
                _changed.notify_all();
                return;
            }
            _output.append(buffer, static_cast<size_t>(n));
            _changed.notify_all();
        }
    }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _output;
    bool _ended = false;
};

// A model for the tests: the type it expects, 192 samples per cycle, counted hooks.
class TestDevice : public Ombrelink::DeviceBase
{
public:
    TestDevice(Network::INetManager& json, Network::INetManager& rtp, Ombrelink::DeviceType type)
        : DeviceBase(json, rtp), _type(type)
    {}
    ~TestDevice() override { Deinit(); }

    Ombrelink::DeviceType GetDeviceType() const override { return _type; }
    std::uint32_t GetNumCycleSamples() const override { return 192; }

    // A model's request: sent with ack wait, then up to 2 s for an answer of that type.
    bool Ask(const std::shared_ptr<Network::JsonMsg>& request, const std::wstring& answer)
    {
        ErrInfo sent = SendMessageToDevice(request, true);
        sent.Silent();
        return sent.IsOk() && WaitConditionWithTimeout([&] {
                   for (const auto& msg : received) {
                       if (msg->GetName() == answer) {
                           return true;
                       }
                   }
                   return false;
               });
    }
    // Every message, kept as a model keeps its state: under the reply lock, before the waiters wake.
    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override
    {
        if (msg && IsFromDevice(from)) {
            std::lock_guard lock(_reply_mutex);
            received.push_back(msg);
        }
        DeviceBase::OnMsgReceived(manager, msg, from);
    }

    std::vector<std::shared_ptr<Network::JsonMsg>> received;  // under the reply lock

    std::atomic<int> inits{0};
    std::atomic<int> deinits{0};

protected:
    void OnInit() override { ++inits; }
    void OnDeinit() override { ++deinits; }

private:
    Ombrelink::DeviceType _type;
};

// A base port whose RTP receive ports (base + 2 + 2i, i < count) were free on 127.0.0.1 a moment ago.
inline std::uint16_t FreeRtpBase(unsigned count)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t first = jsonudp_test::FreeUdpPort();
        if (first < 1024 || first + 2u * count > 65000) {
            continue;
        }
        bool free = true;
        for (unsigned i = 1; i < count && free; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(first + 2 * i));
            free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            close(fd);
        }
        if (free) {
            return static_cast<std::uint16_t>(first - 2);
        }
    }
    return 0;
}

// Whether a UDP socket can bind the address now, that is, nothing else holds it.
inline bool CanBind(const Network::SockAddr& addr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(addr)),
                         sizeof(sockaddr_in)) == 0;
    close(fd);
    return ok;
}

}  // namespace devices_test
