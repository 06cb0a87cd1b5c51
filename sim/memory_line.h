#pragma once
// A serial line within the process: two byte queues between a simulator and line_port, found
// by a name of its own ("SIM1", a new one for each line, as a device that comes back gets a new
// terminal).
#include <memory>

#include "serial_line.h"

namespace sim {

struct line_state;

class memory_line : public serial_line {
public:
    memory_line();
    ~memory_line() override;
    memory_line(const memory_line&) = delete;
    memory_line& operator=(const memory_line&) = delete;

    bool ok() const override { return true; }
    const std::string& port_name() const override { return name_; }
    int read(uint8_t* buf, size_t len, int timeout_ms) override;
    bool write(const uint8_t* buf, size_t len) override;
    int port_baud() const override;
    void deliver() override {}
    void hang_up() override;

private:
    std::shared_ptr<line_state> state_;
    std::string name_;
};

}  // namespace sim
