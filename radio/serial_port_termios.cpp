/*
 * Drives a terminal device through plain POSIX calls. open sets it raw with VMIN and VTIME at 0,
 * so each ::read returns at once, and read and write then loop with poll to wait for data or room,
 * up to a bound. EIO, a hang-up and other hard errors come back as -1, which the radio code takes
 * as an unplug; a read that runs out of time returns the bytes it has.
 */
#include "serial_port_termios.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

speed_t speed_for(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
    case 921600: return B921600;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
#endif
    // Rates not in the table give B0, which set_baud refuses, so open fails rather than run at
    // another speed.
    default: return B0;
    }
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 so a passed deadline ends read's loop instead of handing poll a negative,
    // endless wait.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

termios_port::~termios_port() { close(); }

bool termios_port::open(const std::string& name, int baud)
{
    close();
    open_failure_ = port_open_failure::none;
    // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK makes read and
    // write return EAGAIN, so the loops below can bound their waits.
    fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        open_failure_ = classify_port_open_error(errno);
        return false;
    }
    open_failure_ = port_open_failure::other;  // until it is set up
    termios t{};
    if (!isatty(fd_) || tcgetattr(fd_, &t) != 0) {
        close();
        return false;
    }
    cfmakeraw(&t);  // 8N1, no echo, no line editing, no software flow control
    // CLOCAL ignores the modem lines, so a pseudo-terminal without them still opens, and CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0 || !set_baud(baud)) {
        close();
        return false;
    }
    open_failure_ = port_open_failure::none;
    return true;
}

void termios_port::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool termios_port::is_open() const { return fd_ >= 0; }

bool termios_port::set_baud(int baud)
{
    termios t{};
    speed_t s = speed_for(baud);
    if (fd_ < 0 || s == B0 || tcgetattr(fd_, &t) != 0) return false;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return tcsetattr(fd_, TCSANOW, &t) == 0;
}

int termios_port::read(uint8_t* buf, size_t len, unsigned timeout_ms)
{
    if (fd_ < 0) return -1;
    // With timeout_ms 0 the deadline is now: one ::read takes what is there, remaining_ms gives 0
    // and the loop ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd_, buf + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // With VMIN 0 an empty terminal reads as 0 bytes; a pseudo-terminal whose other side
        // has gone reads as EIO: the device was unplugged.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        int wait = remaining_ms(deadline);
        if (wait == 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return -1;
        // Reached only with nothing left to read, so a hang-up means the device is gone.
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
    }
    return static_cast<int>(got);
}

int termios_port::bytes_waiting()
{
    int n = 0;
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return -1;
    if (n == 0) {
        pollfd p{fd_, POLLIN, 0};
        // FIONREAD gives 0 both for a quiet port and for one whose other side has gone; an instant
        // poll tells them apart.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return -1;
    }
    return n;
}

int termios_port::write(const uint8_t* buf, size_t len)
{
    if (fd_ < 0) return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd_, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        // The reader stopped taking bytes; give up rather than hang.
        pollfd p{fd_, POLLOUT, 0};
        // Waits up to 2000 ms for room to write; the method returns only len or -1.
        if (poll(&p, 1, 2000) <= 0 || !(p.revents & POLLOUT)) return -1;
    }
    return static_cast<int>(len);
}

void termios_port::flush_input()
{
    if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

bool termios_port::set_line(int bit, bool on)
{
    // TIOCMBIS sets and TIOCMBIC clears the given modem line bits.
    return fd_ >= 0 && ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool termios_port::set_dtr(bool on) { return set_line(TIOCM_DTR, on); }

bool termios_port::set_rts(bool on) { return set_line(TIOCM_RTS, on); }
