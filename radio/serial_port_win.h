#pragma once
// A Windows COM port through the Win32 communications API.
#include "serial_port.h"

class win_port : public serial_port {
public:
    ~win_port() override;
    // `name` as Windows lists it ("COM4", "COM12"); a device path ("\\.\COM4") is taken as it is.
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
    bool set_read_timeout(unsigned timeout_ms);
    void* handle_ = nullptr;  // a HANDLE; null while closed
    unsigned read_timeout_ms_ = ~0u;  // the time-out set on the port; none yet
};
