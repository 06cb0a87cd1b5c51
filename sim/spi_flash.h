#pragma once
// A JEDEC SPI NOR flash as a board wires it: driven byte by byte between chip-select edges,
// with the timing and write-enable rules of a real part, so the programmer's command stream is
// checked against what a chip would actually do with it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "clock.h"

namespace sim {

// One kind of flash chip. Page program, sector and block erase times are the datasheet typicals
// shared by the 25-series parts; only the chip erase differs enough to be per part.
struct flash_chip {
    uint32_t jedec_id;  // manufacturer, memory type, capacity code (log2 of the size)
    uint32_t size;      // bytes
    clock_source::duration chip_erase_time;
};

// The parts the simulated boards carry.
std::span<const flash_chip> flash_chips();
// The table row of `jedec_id`; the program aborts on an unknown ID (a test fixture bug).
const flash_chip& flash_chip_by_id(uint32_t jedec_id);

class spi_flash {
public:
    // Datasheet typicals, also what the benchmark's projection uses.
    static constexpr auto page_program_time = std::chrono::microseconds(700);
    static constexpr auto sector_erase_time = std::chrono::milliseconds(45);   // 4 KB
    static constexpr auto block_erase_time = std::chrono::milliseconds(150);   // 64 KB
    static constexpr uint32_t page_size = 256, sector_size = 4096, block_size = 65536;
    // Status register 1 bits.
    static constexpr uint8_t BUSY = 0x01, WEL = 0x02;

    explicit spi_flash(const flash_chip& chip);  // starts erased (all 0xFF)

    // Chip select edges: a command starts on select; program, erase and write enable/disable
    // take effect on deselect, as on a real part (and only if the frame was complete).
    void select(bool selected);
    uint8_t transfer(uint8_t mosi);

    const flash_chip& chip() const { return chip_; }
    std::vector<uint8_t>& memory() { return memory_; }  // inspection and preloading
    uint8_t status() const;                           // status register 1 as read now

    // The contents kept in a file between runs. load() takes the file's first bytes, up to the
    // chip's size; the rest of the chip reads erased, all of it when the file is missing (then
    // false). save() writes the whole chip, replacing the file only once it is complete.
    bool load(const std::filesystem::path& file);
    bool save(const std::filesystem::path& file) const;

    // Fault hooks.
    void pull_out(bool out);  // nothing answers: every byte reads 0xFF, commands are lost
    void slow_erase(clock_source::duration extra);     // added to every erase from now on
    void stick_bits(uint32_t address, uint8_t mask, uint8_t value);  // bits `mask` stay `value`

private:
    void execute_on_deselect();
    void start_busy(clock_source::duration d);
    void erase(uint32_t address, uint32_t length, clock_source::duration d);
    void apply_stuck_bits();
    uint32_t address() const;  // the three address bytes received, within the chip

    const flash_chip& chip_;
    std::vector<uint8_t> memory_;
    bool selected_ = false;
    std::vector<uint8_t> frame_;  // bytes received since select
    bool wel_ = false;
    std::optional<clock_source::time_point> busy_until_;  // set while an operation runs
    bool pulled_out_ = false;
    clock_source::duration erase_extra_{0};
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuck_;  // address -> (mask, value)
};

}  // namespace sim
