#pragma once
// A JEDEC SPI NOR flash as a board wires it: driven byte by byte between chip-select edges,
// with the timing and write-enable rules of a real part, so the programmer's command stream is
// checked against what a chip would actually do with it.
#include <cstdint>
#include <filesystem>
#include <system_error>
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
    // Datasheet typicals (a page program takes up to 3 ms on the same parts).
    static constexpr auto page_program_time = std::chrono::microseconds(700);
    static constexpr auto page_program_time_max = std::chrono::milliseconds(3);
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
    // The cause of a failure ("No space left on device") goes to `why` when given.
    bool save(const std::filesystem::path& file, std::error_code* why = nullptr) const;

    // How long each page program keeps the chip busy from now on (the typical time unless set).
    void set_page_program_time(clock_source::duration d) { program_time_ = d; }

    // What the chip was given. A byte counts as programmed when a program command the chip
    // took sent it a value with a bit to clear: a 0xFF drives no cell. NOR cells are not to be
    // programmed again before their erase, so `bytes_programmed_twice` must stay 0.
    uint8_t programs_since_erase(uint32_t address) const { return programs_[address % chip_.size]; }
    uint64_t bytes_programmed_twice() const { return programmed_twice_; }
    uint64_t program_frames() const { return program_frames_; }  // page program commands received
    uint64_t programs_taken() const { return programs_taken_; }  // ... and carried out
    // The sum of the busy times of every program and erase carried out.
    clock_source::duration busy_time() const { return busy_total_; }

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
    clock_source::duration program_time_ = page_program_time;
    std::vector<uint8_t> programs_;  // per byte, since its erase (saturating)
    uint64_t programmed_twice_ = 0, program_frames_ = 0, programs_taken_ = 0;
    clock_source::duration busy_total_{0};
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuck_;  // address -> (mask, value)
};

}  // namespace sim
