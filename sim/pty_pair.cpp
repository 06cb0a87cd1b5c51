/*
 * Opens a raw pseudo-terminal pair and serves its master side, while the program opens the slave
 * path as its port. Read and write move bytes across the master, and port_baud reads the rate the
 * program set on the slave. The constructor leaves both descriptors at -1 on any failure, and
 * every method checks for that.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim {

pty_pair::pty_pair()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return;
    const char* name = nullptr;
    if (grantpt(m) == 0 && unlockpt(m) == 0) name = ptsname(m);
    int s = name ? ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    termios t{};
    // On failure any descriptor opened so far is closed and both stay -1, so ok() reports false.
    if (s < 0 || tcgetattr(s, &t) != 0) {
        if (s >= 0) ::close(s);
        ::close(m);
        return;
    }
    // No echo, no line editing, no CR/LF translation: a byte pipe like a USB serial device.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    // A nonblocking master never stalls the simulator; poll does all waiting, with its own
    // time-out.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    master_ = m;
    slave_ = s;
    slave_path_ = name;
}

pty_pair::~pty_pair() { hang_up(); }

int pty_pair::read(uint8_t* buf, size_t len, int timeout_ms)
{
    if (master_ < 0) return -1;
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // An interrupted wait reads as a time-out (0) rather than as a hung-up line.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    ssize_t n = ::read(master_, buf, len);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return static_cast<int>(n);
}

bool pty_pair::write(const uint8_t* buf, size_t len)
{
    size_t done = 0;
    while (master_ >= 0 && done < len) {
        ssize_t n = ::write(master_, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full buffer (EAGAIN) waits up to 2 s for room; a time-out or poll error gives false.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
    }
    return done == len;
}

int pty_pair::port_baud() const
{
    termios t{};
    // Rates outside this list, such as B4800, give 0 (unknown).
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    switch (cfgetospeed(&t)) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    default: return 0;
    }
}

void pty_pair::deliver()
{
    if (slave_ < 0) return;
    pollfd p{slave_, POLLIN, 0};
    poll(&p, 1, 0);
}

void pty_pair::hang_up()
{
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    // A later call, such as the destructor's after hang_up, closes nothing twice.
    slave_ = master_ = -1;
}

}  // namespace sim
