/*
 * Defines the flash layouts of the two boards and the monitor's FPGA register bank on I2C. Each
 * bus transaction runs i2c_start, an address byte, then either a register pointer and data bytes
 * or reads, and i2c_stop returns to idle.
 */
#include "device_boards.h"

namespace sim {

// Entries follow the flash index order of monitor_flash: 7314, FPGA, 2947.
const board_layout monitor_board_layout{"monitor", {{0xEF4014, {0x43}}, {0xEF4018, {0x83}}, {0xEF4018, {0xC8}}}};
const board_layout event_vrx_board_layout{"Event VRX", {{0xEF4014, {0x40}}, {0xEF4018, {0x80}}}};

monitor_board::monitor_board() : flash_board(monitor_board_layout)
{
    // A monitor as it leaves the factory: mid-range picture, full backlight, automatic cell
    // count, 3.3 V warning, OSD on.
    const uint8_t settings[SETTINGS] = {128, 128, 128, 100, 1, 33, 1};
    for (uint8_t i = 0; i < SETTINGS; ++i)
        write_register(FIRST_SETTING + i, settings[i]);
    registers_[VERSION] = 0x21;
}

void monitor_board::write_register(uint8_t reg, uint8_t value)
{
    registers_[reg] = value;
    // A settings write is mirrored into its readback; for example, register 22 also sets 22 - 20 +
    // 34 = 36.
    if (reg >= FIRST_SETTING && reg < FIRST_SETTING + SETTINGS)
        registers_[reg - FIRST_SETTING + FIRST_READBACK] = value;
}

void monitor_board::i2c_start() { phase_ = phase::address; }

bool monitor_board::i2c_write(uint8_t byte)
{
    switch (phase_) {
    case phase::address:
        // The top seven bits name the device, and the low bit picks read or register-pointer mode.
        // Other devices are ignored until the next start.
        if (byte >> 1 != I2C_DEVICE) {
            phase_ = phase::ignored;
            return false;
        }
        phase_ = (byte & 1) ? phase::read : phase::reg;
        return true;
    case phase::reg:
        pointer_ = byte;
        phase_ = phase::data;
        return true;
    case phase::data:
        if (pointer_ == HEARTBEAT)
            ++heartbeat_writes_;
        // The pointer advances after each byte, so a burst fills consecutive registers and wraps
        // from 255 to 0.
        write_register(pointer_++, byte);
        return true;
    default:
        return false;
    }
}

uint8_t monitor_board::i2c_read(bool)
{
    if (phase_ != phase::read)
        return 0xFF;  // nobody drives the bus
    ++reads_[pointer_];
    // Reads start at the pointer left by an earlier write, because i2c_start does not reset it.
    return registers_[pointer_++];
}

void monitor_board::i2c_stop() { phase_ = phase::idle; }

}  // namespace sim
