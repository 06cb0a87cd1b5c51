#pragma once
// A terminal device driven by termios directly (POSIX). Used for pseudo-terminals, which
// libserialport cannot open; they have no modem lines, so DTR/RTS report false.
#include "serial_port.h"

class termios_port : public serial_port {
public:
    ~termios_port() override;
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
    bool set_line(int bit, bool on);
    int fd_ = -1;
};
