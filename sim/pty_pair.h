#pragma once
// A pseudo-terminal pair standing in for a USB serial device: the program opens the slave path
// as its serial port, a simulator serves the master side. POSIX only.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class pty_pair {
public:
    // Opens a new pair in raw mode; ok() tells whether that worked.
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }

    // Waits up to `timeout_ms` for bytes from the port side and reads what is there (at most
    // `len`): the count, 0 on time-out, below 0 once the pair was hung up.
    int read(uint8_t* buf, size_t len, int timeout_ms);
    // Writes all bytes towards the port side; false when they could not be delivered within 2 s
    // (nobody reads the port) or the pair was hung up.
    bool write(const uint8_t* buf, size_t len);
    // The baud rate the port side has set (0 when unknown): a simulator compares it with its own
    // line rate, as a real UART pair only understands each other at the same rate.
    int port_baud() const;
    // Makes the bytes written so far readable on the port side now. The kernel hands them across
    // on a worker thread of its own, which a loaded machine may run late; a poll of the port side
    // that finds nothing to read yet waits for that hand-over.
    void deliver();
    // Closes both sides: an open port then reads as unplugged and the path disappears.
    void hang_up();

private:
    int master_ = -1;
    // Held open by the simulator so that the master never sees a hang-up while the program has
    // the port closed (between a search and the next open), and so the raw settings persist.
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace sim
