// Datagrams written to a pcap file and read back by external tools.
#pragma once

#include "net/packet.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace Network::pcap_test {

// The UDP port the frames go to.
inline constexpr uint16_t kPort = 5004;

inline void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

inline void PutLe32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(v >> (8 * i));
    }
}

// One Ethernet frame with an IPv4 and a UDP header around the datagram, from 10.0.0.1 to 10.0.0.2:kPort.
inline std::string Frame(const Packet& datagram)
{
    const size_t udpLength = 8 + datagram.GetDataSize();
    std::string ip;
    ip += "\x45";
    ip += '\0';
    Put16(ip, static_cast<uint16_t>(20 + udpLength));
    Put16(ip, 0);
    Put16(ip, 0x4000);  // don't fragment
    ip += "\x40\x11";   // TTL 64, UDP
    Put16(ip, 0);
    ip += std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) {
        sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    ip[10] = static_cast<char>(~sum >> 8);
    ip[11] = static_cast<char>(~sum);

    std::string frame(std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14));
    frame += ip;
    Put16(frame, 40000);
    Put16(frame, kPort);
    Put16(frame, static_cast<uint16_t>(udpLength));
    Put16(frame, 0);  // no UDP checksum
    frame.append(datagram.GetDataPtr(), datagram.GetDataSize());
    return frame;
}

inline void WritePcap(const std::string& path, const std::vector<std::unique_ptr<Packet>>& datagrams)
{
    std::string file;
    PutLe32(file, 0xA1B2C3D4);
    file += std::string("\x02\x00\x04\x00", 4);
    PutLe32(file, 0);
    PutLe32(file, 0);
    PutLe32(file, 65535);
    PutLe32(file, 1);  // Ethernet
    uint32_t second = 0;
    for (const auto& d : datagrams) {
        const std::string frame = Frame(*d);
        PutLe32(file, ++second);
        PutLe32(file, 0);
        PutLe32(file, static_cast<uint32_t>(frame.size()));
        PutLe32(file, static_cast<uint32_t>(frame.size()));
        file += frame;
    }
    std::ofstream(path, std::ios::binary) << file;
}

// Everything a shell command prints on its standard output.
inline std::string ReadCommandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

}  // namespace Network::pcap_test
