// What the tests against real peers (ffmpeg, GStreamer, tshark) share: finding the tool, reading what it
// wrote, waiting for its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace peer_tool {

// True when the tool is on the path.
inline bool Have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until some process has a UDP socket bound to the port (the peer's receiver is up).
inline bool WaitUdpBound(uint16_t port)
{
    char key[8];
    std::snprintf(key, sizeof key, ":%04X ", port);
    for (int i = 0; i < 2000; ++i) {
        std::ifstream table("/proc/net/udp");
        std::stringstream text;
        text << table.rdbuf();
        if (text.str().find(key) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace peer_tool
