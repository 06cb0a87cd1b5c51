#pragma once
// The platform's serial ports through libserialport.
#include <memory>

#include "serial_port.h"

struct sp_port;

class libserialport_port : public serial_port {
public:
    ~libserialport_port() override;
    bool open(const std::string& name, int baud) override;
    void close() override;
    bool is_open() const override;
    bool set_baud(int baud) override;
    int read(uint8_t* buf, size_t len, unsigned timeout_ms) override;
    int bytes_waiting() override;
    int write(const uint8_t* buf, size_t len) override;
    void flush_input() override;
    bool set_dtr(bool on) override;
    bool set_rts(bool on) override;

private:
    sp_port* port_ = nullptr;
    // libserialport resolves a name through the OS's serial-device registry (sysfs on Linux) and
    // insists on modem lines, so it refuses pseudo-terminals; those are served by plain termios.
    std::unique_ptr<serial_port> terminal_;
};
