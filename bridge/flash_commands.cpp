// The SPI NOR flash commands, each one chip-select frame exchanged through the bridge.
#include <algorithm>
#include <chrono>

#include "ch341.h"
#include "clock.h"

namespace {

// The longest a healthy chip may stay busy: a 128 Mbit part's worst-case chip erase (200 s in
// its datasheet) covers every program and erase we send. Past it the chip is gone or dead.
constexpr auto busy_bound = std::chrono::seconds(200);

// The bridge's chip-select argument: bit 7 = drive a chip select, bits 1-0 = line D0.
constexpr uint32_t CHIP_SELECT_D0 = 0x80;
// Stream modes: bit 7 MSB first (flash chips want it); bits 1-0 the I2C speed.
constexpr uint32_t STREAM_AT_REST = 128, STREAM_EXCHANGE = 129;
// SetOutput: enable bits 0-1 (data and direction of pins 15-8), pins 15-8 as outputs.
constexpr uint32_t ROUTING_ENABLE = 3, ROUTING_DIRECTION = 0xFF00;
constexpr uint8_t READ_ID = 0x9F;
// MOSI bytes clocked out during a read; the flash ignores them.
constexpr uint8_t READ_FILLER = 0x00;

}  // namespace

void ch341_class::set_stream(bool cs) { library_->CH341SetStream(nIndex, cs ? STREAM_AT_REST : STREAM_EXCHANGE); }

void ch341_class::stream_spi4()
{
    // A failed exchange reads as an empty bus, all ones: a missing chip then looks busy and
    // unidentified, never like data.
    exchanged_ = library_->CH341StreamSPI4(nIndex, CHIP_SELECT_D0, ilength, iobuffer.data());
    if (!exchanged_)
        std::fill_n(iobuffer.begin(), ilength, 0xFF);
}

void ch341_class::exchange(uint32_t length)
{
    ilength = length;
    set_stream(false);
    stream_spi4();
    set_stream(true);
}

void ch341_class::put_address(uint8_t command, uint32_t address)
{
    iobuffer[0] = command;
    iobuffer[1] = uint8_t(address >> 16);
    iobuffer[2] = uint8_t(address >> 8);
    iobuffer[3] = uint8_t(address);
}

void ch341_class::route(uint32_t data) { library_->CH341SetOutput(nIndex, ROUTING_ENABLE, ROUTING_DIRECTION, data); }
void ch341_class::flash_switch0() { route(0x4300); }
void ch341_class::flash_switch1() { route(0x8300); }
void ch341_class::flash_switch2() { route(0xC800); }
void ch341_class::flash_release() { route(0xC200); }

int ch341_class::flash_read_id()
{
    // Byte 0 goes out with the command; manufacturer, type and capacity follow.
    std::fill_n(iobuffer.begin(), 6, READ_ID);
    exchange(6);
    return iobuffer[1] << 16 | iobuffer[2] << 8 | iobuffer[3];
}

void ch341_class::flash_write_enable()
{
    iobuffer[0] = WRITE_ENABLE;
    exchange(1);
}

void ch341_class::flash_write_disable()
{
    iobuffer[0] = WRITE_DISABLE;
    exchange(1);
}

void ch341_class::flash_erase_block64() { flash_erase_block64_m(0); }

void ch341_class::flash_erase_block64_m(uint32_t addr)
{
    put_address(BLOCK_ERASE_64K, addr);
    exchange(HEAD_SIZE);
}

void ch341_class::flash_erase_section(uint32_t addr)
{
    put_address(SECTOR_ERASE_4K, addr);
    exchange(HEAD_SIZE);
}

int ch341_class::flash_is_busy()
{
    iobuffer[0] = READ_STATUS_REG1;
    iobuffer[1] = 0x00;
    exchange(2);
    return iobuffer[1] & 0x01;
}

bool ch341_class::flash_wait_busy()
{
    // Polled back to back: each poll is a USB round trip already. A bridge that no longer
    // answers ends the wait at once: nothing will change while it is gone.
    const auto deadline = clock_now() + busy_bound;
    while (flash_is_busy()) {
        if (!exchanged_ || clock_now() >= deadline)
            return false;
    }
    return true;
}

bool ch341_class::flash_erase_flash(uint32_t block)
{
    flash_write_enable();
    flash_erase_block64_m(block);
    const bool done = flash_wait_busy();
    flash_write_disable();
    return done;
}

void ch341_class::flash_write_page(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size)
{
    put_address(PAGE_PROGRAM, base_address);
    for (uint32_t i = 0; i < length; ++i) {
        // Past the end of the source the page is filled as erased flash reads.
        const uint8_t b = i < fw_size ? fw[i] : 0xFF;
        iobuffer[HEAD_SIZE + i] = b;
        write_crc += b;
    }
    exchange(HEAD_SIZE + length);
}

void ch341_class::flash_read_page(uint32_t base_address, uint32_t length)
{
    put_address(READ_DATA, base_address);
    std::fill_n(iobuffer.begin() + HEAD_SIZE, length, READ_FILLER);
    exchange(HEAD_SIZE + length);
    for (uint32_t i = 0; i < length; ++i)
        read_crc += iobuffer[HEAD_SIZE + i];
}
