/*
 * Serves a port through libserialport when it knows the name, and otherwise, outside Windows,
 * through a termios_port kept in terminal_. Every later call goes to terminal_ first when it is
 * set, else to port_, and gives -1 or false when neither is open.
 */
#include "serial_port_libserialport.h"

#include <libserialport.h>

#ifndef _WIN32
#include "serial_port_termios.h"
#endif

libserialport_port::~libserialport_port() { close(); }

bool libserialport_port::open(const std::string& name, int baud)
{
    // Reopening drops any earlier handle or terminal first, so one object holds at most one port.
    close();
    open_failure_ = port_open_failure::none;
    if (sp_get_port_by_name(name.c_str(), &port_) != SP_OK) {
        port_ = nullptr;
#ifndef _WIN32
        auto terminal = std::make_unique<termios_port>();
        if (terminal->open(name, baud)) {
            terminal_ = std::move(terminal);
            return true;
        }
        open_failure_ = terminal->open_failure();
#else
        open_failure_ = port_open_failure::gone;  // the system knows no port of that name
#endif
        return false;
    }
    bool ok = sp_open(port_, SP_MODE_READ_WRITE) == SP_OK;
    // A port that opened still counts as other until all five settings below take; a failed
    // sp_open is classified from the system's error code.
    open_failure_ = ok ? port_open_failure::other : classify_port_open_error(sp_last_error_code());
    if (ok) {
        ok = sp_set_baudrate(port_, baud) == SP_OK && sp_set_bits(port_, 8) == SP_OK &&
             sp_set_parity(port_, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port_, 1) == SP_OK &&
             sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE) == SP_OK;
        // A port that opened but refused a setting is closed here, then freed below like one that
        // never opened.
        if (!ok) sp_close(port_);
    }
    if (!ok) {
        sp_free_port(port_);
        port_ = nullptr;
        return false;
    }
    open_failure_ = port_open_failure::none;
    return true;
}

void libserialport_port::close()
{
    terminal_.reset();
    if (!port_) return;
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
}

bool libserialport_port::is_open() const { return port_ || terminal_; }

bool libserialport_port::set_baud(int baud)
{
    if (terminal_) return terminal_->set_baud(baud);
    return port_ && sp_set_baudrate(port_, baud) == SP_OK;
}

int libserialport_port::read(uint8_t* buf, size_t len, unsigned timeout_ms)
{
    if (terminal_) return terminal_->read(buf, len, timeout_ms);
    if (!port_) return -1;
    // A time-out of 0 means "wait for ever" to sp_blocking_read.
    int n = timeout_ms == 0 ? sp_nonblocking_read(port_, buf, len)
                            : sp_blocking_read(port_, buf, len, timeout_ms);
    // Any negative libserialport error becomes -1, the one failure value the serial_port contract
    // gives.
    return n < 0 ? -1 : n;
}

int libserialport_port::bytes_waiting()
{
    if (terminal_) return terminal_->bytes_waiting();
    if (!port_) return -1;
    int n = sp_input_waiting(port_);
    return n < 0 ? -1 : n;
}

int libserialport_port::write(const uint8_t* buf, size_t len)
{
    if (terminal_) return terminal_->write(buf, len);
    if (!port_) return -1;
    // Without flow control the line drains at its own pace; the bound only catches a port that
    // stopped taking bytes (some drivers on unplug).
    unsigned timeout_ms = 2000 + static_cast<unsigned>(len / 8);
    // Example: 4096 bytes give 2000 + 512 = 2512 ms. A write that stops short returns -1, since
    // callers expect either every byte or a negative result.
    int n = sp_blocking_write(port_, buf, len, timeout_ms);
    return n == static_cast<int>(len) ? n : -1;
}

void libserialport_port::flush_input()
{
    if (terminal_) return terminal_->flush_input();
    if (port_) sp_flush(port_, SP_BUF_INPUT);
}

bool libserialport_port::set_dtr(bool on)
{
    if (terminal_) return terminal_->set_dtr(on);
    return port_ && sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF) == SP_OK;
}

bool libserialport_port::set_rts(bool on)
{
    if (terminal_) return terminal_->set_rts(on);
    return port_ && sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF) == SP_OK;
}
