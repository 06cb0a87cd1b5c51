#include "spi_flash.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include "bus_clock.h"
#include "own_file.h"

namespace sim {

namespace {

using std::chrono::seconds;

// Chip erase: datasheet typicals (8 Mbit parts about 2 s, 128 Mbit parts about 40 s).
constexpr std::array chips = {
    flash_chip{0xEF4014, 1u << 20, seconds(2)},
    flash_chip{0x5E6014, 1u << 20, seconds(2)},
    flash_chip{0x856014, 1u << 20, seconds(2)},
    flash_chip{0xEF4018, 1u << 24, seconds(40)},
};

constexpr uint8_t PAGE_PROGRAM = 0x02, READ_DATA = 0x03, WRITE_DISABLE = 0x04, READ_STATUS = 0x05,
                  WRITE_ENABLE = 0x06, SECTOR_ERASE = 0x20, CHIP_ERASE = 0xC7, CHIP_ERASE_ALT = 0x60,
                  READ_ID = 0x9F, BLOCK_ERASE = 0xD8;

}  // namespace

std::span<const flash_chip> flash_chips() { return chips; }

const flash_chip& flash_chip_by_id(uint32_t jedec_id)
{
    for (const auto& c : chips)
        if (c.jedec_id == jedec_id)
            return c;
    throw std::invalid_argument("no simulated flash chip with this JEDEC ID");
}

spi_flash::spi_flash(const flash_chip& chip) : chip_(chip), memory_(chip.size, 0xFF), programs_(chip.size, 0) {}

uint8_t spi_flash::status() const
{
    // WEL reads set for as long as the operation it enabled runs, and clear once it is done.
    const bool busy = busy_until_ && bus_now() < *busy_until_;
    return (busy ? BUSY | WEL : 0) | (wel_ ? WEL : 0);
}

bool spi_flash::load(const std::filesystem::path& file)
{
    std::fill(memory_.begin(), memory_.end(), 0xFF);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(memory_.data()), std::streamsize(memory_.size()));
    apply_stuck_bits();
    return in.is_open() && !in.bad();
}

bool spi_flash::save(const std::filesystem::path& file, std::error_code* why) const
{
    std::error_code ec;
    const bool done =
        write_whole(file, {reinterpret_cast<const char*>(memory_.data()), memory_.size()}, ec);
    if (why)
        *why = ec;
    return done;
}

void spi_flash::select(bool selected)
{
    if (pulled_out_)
        return;
    if (selected && !selected_)
        frame_.clear();
    if (!selected && selected_)
        execute_on_deselect();
    selected_ = selected;
}

uint32_t spi_flash::address() const
{
    // Address bits above the chip's size are ignored, as the parts do.
    return ((uint32_t(frame_[1]) << 16) | (uint32_t(frame_[2]) << 8) | frame_[3]) % chip_.size;
}

uint8_t spi_flash::transfer(uint8_t mosi)
{
    if (pulled_out_ || !selected_)
        return 0xFF;
    const size_t n = frame_.size();
    frame_.push_back(mosi);
    if (n == 0)
        return 0xFF;  // the command byte itself: nothing driven yet
    const uint8_t command = frame_[0];
    if (command == READ_STATUS)
        return status();  // read continuously, live
    if (status() & BUSY)
        return 0xFF;  // a busy part answers nothing but its status
    if (command == READ_ID && n <= 3)
        return uint8_t(chip_.jedec_id >> (8 * (3 - n)));
    if (command == READ_DATA && n >= 4)
        return memory_[(address() + n - 4) % chip_.size];  // runs on across pages
    return 0xFF;
}

void spi_flash::execute_on_deselect()
{
    if (!frame_.empty() && frame_[0] == PAGE_PROGRAM)
        ++program_frames_;
    if (frame_.empty() || (status() & BUSY))
        return;  // while busy every command but the status read is ignored
    const uint8_t command = frame_[0];
    const size_t n = frame_.size();
    if (command == WRITE_ENABLE && n == 1) {
        wel_ = true;
    } else if (command == WRITE_DISABLE && n == 1) {
        wel_ = false;
    } else if (!wel_) {
        // program and erase need the write enable latch
    } else if (command == PAGE_PROGRAM && n > 4) {
        // Data past the page's end wraps to its start; the last byte sent for an offset wins.
        const uint32_t start = address();
        const uint32_t page = start - start % page_size;
        std::array<uint8_t, page_size> data;
        data.fill(0xFF);
        for (size_t i = 4; i < n; ++i)
            data[(start + i - 4) % page_size] = frame_[i];
        for (uint32_t i = 0; i < page_size; ++i) {
            memory_[page + i] &= data[i];  // programming only clears bits
            if (data[i] != 0xFF) {
                programmed_twice_ += programs_[page + i] > 0;
                programs_[page + i] = uint8_t(std::min(programs_[page + i] + 1, 255));
            }
        }
        ++programs_taken_;
        apply_stuck_bits();
        start_busy(program_time_);
    } else if (command == SECTOR_ERASE && n == 4) {
        erase(address(), sector_size, sector_erase_time + erase_extra_);
    } else if (command == BLOCK_ERASE && n == 4) {
        erase(address(), block_size, block_erase_time + erase_extra_);
    } else if ((command == CHIP_ERASE || command == CHIP_ERASE_ALT) && n == 1) {
        erase(0, chip_.size, chip_.chip_erase_time + erase_extra_);
    }
}

void spi_flash::erase(uint32_t address, uint32_t length, clock_source::duration d)
{
    const uint32_t base = address - address % length;
    std::fill_n(memory_.begin() + base, length, 0xFF);
    std::fill_n(programs_.begin() + base, length, 0);
    apply_stuck_bits();
    start_busy(d);
}

void spi_flash::start_busy(clock_source::duration d)
{
    wel_ = false;  // shows as set through status() until the operation ends
    busy_until_ = bus_now() + d;
    busy_total_ += d;
}

void spi_flash::apply_stuck_bits()
{
    for (const auto& [address, bits] : stuck_)
        memory_[address] = uint8_t((memory_[address] & ~bits.first) | (bits.second & bits.first));
}

void spi_flash::pull_out(bool out)
{
    pulled_out_ = out;
    selected_ = false;
}

void spi_flash::slow_erase(clock_source::duration extra) { erase_extra_ = extra; }

void spi_flash::stick_bits(uint32_t address, uint8_t mask, uint8_t value)
{
    stuck_[address % chip_.size] = {mask, value};
    apply_stuck_bits();
}

}  // namespace sim
