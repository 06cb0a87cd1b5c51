#pragma once
// The device side of a simulated serial port: a simulator reads here what the program wrote to
// the port and writes what the program reads. A pseudo-terminal, which the program opens with
// the platform's port code, or an in-process line, which line_port opens (no pseudo-terminals
// on Windows).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial_port.h"

namespace sim {

class serial_line {
public:
    virtual ~serial_line() = default;
    virtual bool ok() const = 0;
    // The name the program opens the port by.
    virtual const std::string& port_name() const = 0;
    // Waits up to `timeout_ms` for bytes from the port side and reads what is there (at most
    // `len`): the count, 0 on time-out, below 0 once the line was hung up.
    virtual int read(uint8_t* buf, size_t len, int timeout_ms) = 0;
    // Writes all bytes towards the port side; false when they could not be delivered.
    virtual bool write(const uint8_t* buf, size_t len) = 0;
    // The baud rate the port side has set (0 when unknown): a simulator compares it with its own
    // line rate, as a real UART pair only understands each other at the same rate.
    virtual int port_baud() const = 0;
    // Makes the bytes written so far readable on the port side now.
    virtual void deliver() = 0;
    // An open port then reads as unplugged and the name is gone.
    virtual void hang_up() = 0;
};

// A new line: in process when asked or where the platform has no pseudo-terminals.
std::unique_ptr<serial_line> make_serial_line(bool in_process);

// A serial port that opens the in-process lines by their names, and any other name with the
// platform's port code (a pseudo-terminal, a real port).
std::unique_ptr<serial_port> make_line_port();

}  // namespace sim
