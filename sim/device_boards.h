#pragma once
// The monitor and the Event VRX as the bridge sees them: flash chips behind routing lines and,
// on the monitor, the FPGA's one-byte settings registers on I2C.
#include <array>
#include <atomic>
#include <cstdint>

#include "flash_board.h"

namespace sim {

// A monitor: the 7314's flash behind select 0 (0x43), the FPGA's behind select 1 (0x83, the
// identity the programmer looks for), the 2947's behind select 2 (0xC8). 0xC2 routes nowhere.
extern const board_layout monitor_board_layout;
// An Event VRX: the 7314 receiver's flash on routing 0x40, the FPGA's on 0x80.
extern const board_layout event_vrx_board_layout;

// Flash indexes of the two layouts above.
enum monitor_flash : size_t { MONITOR_7314 = 0, MONITOR_FPGA = 1, MONITOR_2947 = 2 };
enum event_vrx_flash : size_t { EVENT_VRX_7314 = 0, EVENT_VRX_FPGA = 1 };

// The monitor board. Its FPGA answers at I2C device 0x65: writes to 20..26 change the live
// settings, which read back at 34..40; 19 is the heartbeat the monitor tab keeps sending;
// 255 holds the FPGA's version. Registers may be read and set from any thread.
class monitor_board : public flash_board {
public:
    static constexpr uint8_t I2C_DEVICE = 0x65;
    static constexpr uint8_t HEARTBEAT = 19, FIRST_SETTING = 20, FIRST_READBACK = 34, SETTINGS = 7,
                             VERSION = 255;

    monitor_board();

    uint8_t fpga_register(uint8_t reg) const { return registers_[reg]; }
    void set_fpga_register(uint8_t reg, uint8_t value) { registers_[reg] = value; }
    // How often the bridge wrote the heartbeat register / read a register since the start.
    int heartbeat_writes() const { return heartbeat_writes_; }
    int register_reads(uint8_t reg) const { return reads_[reg]; }

    void i2c_start() override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read(bool ack) override;
    void i2c_stop() override;

private:
    void write_register(uint8_t reg, uint8_t value);

    enum class phase { idle, address, reg, data, read, ignored };
    phase phase_ = phase::idle;
    uint8_t pointer_ = 0;
    std::array<std::atomic<uint8_t>, 256> registers_{};
    std::array<std::atomic<int>, 256> reads_{};
    std::atomic<int> heartbeat_writes_{0};
};

}  // namespace sim
