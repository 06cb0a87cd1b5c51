#pragma once
// Serial ports: the seam between the radio code and the platform. The real implementation
// uses libserialport, on Windows the Win32 communications API; tests and the demo mode list
// simulated ports with the descriptions they need.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct port_info {
    std::string name;         // as the platform names it ("COM3", "/dev/ttyACM0")
    std::string description;  // carries the USB device's product text
    uint16_t vid = 0;
    uint16_t pid = 0;
};

// Why a serial port did not open.
enum class port_open_failure {
    none,               // it opened (or was never tried)
    permission_denied,  // the user may not use it: the udev rule or the dialout group is missing
    in_use,             // another program holds it (ModemManager probes new ports and holds them)
    gone,               // no such port any more: unplugged, or it re-enumerated under another name
    other,
};

// The failure an open's error code stands for: errno on POSIX, GetLastError() on Windows
// (platform file).
port_open_failure classify_port_open_error(int code);
// The reason's words for a port that another program holds, with what usually holds it there
// (platform file).
extern const char* const port_in_use_words;

// The reason given for a port that did not open, in words for the user, with the fix where there
// is one: "Cannot open /dev/ttyACM0: permission denied. ...". `name` may be empty.
std::string port_open_reason(const std::string& name, port_open_failure failure);

class serial_port {
public:
    virtual ~serial_port() = default;
    // 8N1, no flow control. On failure, open_failure() says why.
    virtual bool open(const std::string& name, int baud) = 0;
    port_open_failure open_failure() const { return open_failure_; }
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual bool set_baud(int baud) = 0;
    // Reads up to `len` bytes: returns once `len` bytes arrived or `timeout_ms` passed, with the
    // count that arrived (0 on time-out); below 0 when the port failed (unplugged).
    virtual int read(uint8_t* buf, size_t len, unsigned timeout_ms) = 0;
    // Bytes received and not yet read; below 0 when the port failed.
    virtual int bytes_waiting() = 0;
    // Writes all bytes; below 0 on failure.
    virtual int write(const uint8_t* buf, size_t len) = 0;
    virtual void flush_input() = 0;
    // Modem lines, best effort: false where the port has none (a pseudo-terminal).
    virtual bool set_dtr(bool on) = 0;
    virtual bool set_rts(bool on) = 0;

protected:
    port_open_failure open_failure_ = port_open_failure::none;  // of the last open()
};

class serial_enumerator {
public:
    virtual ~serial_enumerator() = default;
    virtual std::vector<port_info> list() = 0;
    virtual std::unique_ptr<serial_port> make_port() = 0;
};

// The platform's ports (libserialport).
std::shared_ptr<serial_enumerator> make_serial_enumerator();
// A closed port of the platform's kind, to be opened by name.
std::unique_ptr<serial_port> make_serial_port();
