// tests/web/test_port.h
#pragma once

#include "support/reserved_port.h"

#include <cstdint>

namespace web_test {

// A TCP port for a listener that must be told its port in advance (the program's stored settings), out of
// the reach of other processes for the object's life; with hold, a socket listens on it on 127.0.0.1
// until Release. A listener in this process binds port 0 and reports the port it got instead.
class Port
{
public:
    explicit Port(bool hold = false)
        : _reserved(test_ports::Protocol::Tcp, 1, false, hold), number(_reserved.number)
    {}

    void Release() { _reserved.Release(); }

private:
    test_ports::ReservedPort _reserved;

public:
    const uint16_t number;
};

}  // namespace web_test
