// tests/core/netlink_test_support.h
#pragma once

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// Builds routing-netlink datagrams the way the kernel lays them out.
namespace netlink_test {

using Bytes = std::vector<uint8_t>;

// Copies the value in host byte order, as netlink header fields are. T alone sets the field width,
// so callers name it wherever a literal would deduce int.
template <typename T> void Put(Bytes& out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Rounds up to a multiple of four with zero bytes: 5 becomes 8, 8 stays 8.
inline void Pad(Bytes& out)
{
    out.resize((out.size() + 3) & ~size_t{3});
}

inline Bytes Attr(uint16_t type, const Bytes& payload)
{
    Bytes out;
    // The length counts the 4-byte header and the payload but not the padding: "lo" with its NUL
    // gives 7 in an 8-byte attribute.
    Put<uint16_t>(out, static_cast<uint16_t>(4 + payload.size()));
    Put<uint16_t>(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    Pad(out);
    return out;
}

inline Bytes U32(uint32_t value)
{
    Bytes out;
    Put(out, value);
    return out;
}

inline Bytes Text(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Adds no padding, so messages joined here must already end on a multiple of four, as the results
// of Message do.
inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ifinfomsg and its attributes.
inline Bytes Link(int32_t index, uint16_t linkType, uint32_t flags,
                  std::initializer_list<Bytes> attributes = {})
{
    // The fixed part is 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes. Attributes start right after it, so
    // widths and order must not change.
    Bytes out;
    Put<uint8_t>(out, 0);  // family
    Put<uint8_t>(out, 0);
    Put<uint16_t>(out, linkType);
    Put<int32_t>(out, index);
    Put<uint32_t>(out, flags);
    Put<uint32_t>(out, 0xFFFFFFFF);  // change mask
    for (const Bytes& attribute : attributes) {
        out.insert(out.end(), attribute.begin(), attribute.end());
    }
    return out;
}

// ifaddrmsg and its attributes.
inline Bytes Address(uint8_t family, uint8_t prefix, uint8_t scope, int32_t index,
                     std::initializer_list<Bytes> attributes = {})
{
    // The fixed part is 1 + 1 + 1 + 1 + 4 = 8 bytes, again followed directly by the attributes.
    Bytes out;
    Put<uint8_t>(out, family);
    Put<uint8_t>(out, prefix);
    Put<uint8_t>(out, 0);  // flags
    Put<uint8_t>(out, scope);
    Put<int32_t>(out, index);
    for (const Bytes& attribute : attributes) {
        out.insert(out.end(), attribute.begin(), attribute.end());
    }
    return out;
}

inline Bytes Message(uint16_t type, uint16_t flags, uint32_t sequence, uint32_t portId,
                     const Bytes& body = {})
{
    Bytes out;
    // Leaves out the padding added below: a 7-byte body gives 23, while the buffer has 24.
    Put<uint32_t>(out, static_cast<uint32_t>(16 + body.size()));
    Put<uint16_t>(out, type);
    Put<uint16_t>(out, flags);
    Put<uint32_t>(out, sequence);
    Put<uint32_t>(out, portId);
    out.insert(out.end(), body.begin(), body.end());
    Pad(out);
    return out;
}

// Already in network order, first number first, so unlike U32 it does not depend on the host.
inline Bytes Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return Bytes{a, b, c, d};
}

}  // namespace netlink_test
