#pragma once
// Boards whose business is SPI flash: each flash chip sits behind the routing lines (the bridge's
// pins 15-8) that a board decodes to connect the bridge's SPI lines to it. A board kind is a row.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "board.h"
#include "spi_flash.h"

namespace sim {

struct flash_slot {
    uint32_t jedec_id;
    std::vector<uint8_t> routes;  // pins 15-8 that reach this chip; empty: wired straight
};

struct board_layout {
    const char* name;
    std::vector<flash_slot> flashes;
};

// One flash wired straight to the bridge.
extern const board_layout generic_board_layout;
// A VTX: its one flash answers through each of the three flash selects (0x43, 0x83, 0xC8).
extern const board_layout vtx_board_layout;

class flash_board : public board {
public:
    explicit flash_board(const board_layout& layout);

    spi_flash& flash(size_t index = 0) { return *flashes_[index]; }
    size_t flash_count() const { return flashes_.size(); }

    // Fault: the board does not bring the chips' output back to the bridge, so every SPI byte
    // read is `level` (0xFF floating high, 0x00 pulled low); commands still reach the chips.
    // nullopt wires it again.
    void miso_stuck_at(std::optional<uint8_t> level) { miso_stuck_ = level; }

    void set_pins(uint32_t data) override;
    void chip_select(bool selected) override;
    uint8_t spi_transfer(uint8_t mosi) override;
    // No I2C device on a plain flash board: nothing acknowledges, reads float high.
    void i2c_start() override {}
    bool i2c_write(uint8_t) override { return false; }
    uint8_t i2c_read(bool) override { return 0xFF; }
    void i2c_stop() override {}

private:
    std::vector<std::unique_ptr<spi_flash>> flashes_;
    std::vector<std::vector<uint8_t>> routes_;
    spi_flash* routed_ = nullptr;
    bool selected_ = false;
    std::optional<uint8_t> miso_stuck_;
};

}  // namespace sim
