#pragma once
// A pseudo-terminal pair standing in for a USB serial device: the program opens the slave path
// as its serial port, a simulator serves the master side. POSIX only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "serial_line.h"

namespace sim {

class pty_pair : public serial_line {
public:
    // Opens a new pair in raw mode; ok() tells whether that worked.
    pty_pair();
    ~pty_pair() override;
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    bool ok() const override { return master_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }
    const std::string& port_name() const override { return slave_path_; }

    int read(uint8_t* buf, size_t len, int timeout_ms) override;
    // False also when the bytes could not be delivered within 2 s (nobody reads the port).
    bool write(const uint8_t* buf, size_t len) override;
    int port_baud() const override;
    // The kernel hands the bytes across on a worker thread of its own, which a loaded machine may
    // run late; a poll of the port side that finds nothing to read yet waits for that hand-over.
    void deliver() override;
    // Closes both sides: an open port then reads as unplugged and the path disappears.
    void hang_up() override;

private:
    int master_ = -1;
    // Held open by the simulator so that the master never sees a hang-up while the program has
    // the port closed (between a search and the next open), and so the raw settings persist.
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace sim
