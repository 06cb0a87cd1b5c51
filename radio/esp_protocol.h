#pragma once
// The wire format of the ESP serial ROM bootloader, shared by our flasher and the emulator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace esp {

// Command codes of the ROM loader.
enum command : uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    SYNC = 0x08,
    WRITE_REG = 0x09,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    CHANGE_BAUDRATE = 0x0F,
    FLASH_DEFL_BEGIN = 0x10,
    FLASH_DEFL_DATA = 0x11,
    FLASH_DEFL_END = 0x12,
    SPI_FLASH_MD5 = 0x13,
    GET_SECURITY_INFO = 0x14,
};

// Error byte of a failed reply (status 1).
enum rom_error : uint8_t {
    ERR_INVALID_MESSAGE = 0x05,  // also an unknown command or an oversized block
    ERR_FAILED = 0x06,
    ERR_CHECKSUM = 0x07,
    ERR_FLASH_WRITE = 0x08,
    ERR_FLASH_READ = 0x09,
    ERR_READ_LENGTH = 0x0A,
    ERR_DEFLATE = 0x0B,
    ERR_DEFLATE_ADLER = 0x0C,
    ERR_DEFLATE_PARAM = 0x0D,
};
std::string rom_error_text(uint8_t error);

// The ROM writes flash in blocks of this size (the ESP32-C3 ROM refuses 2048 and more).
constexpr uint32_t ROM_BLOCK_SIZE = 0x400;
// The register whose value names the chip family.
constexpr uint32_t CHIP_MAGIC_REG = 0x40001000;
// The ESP32 ROM clocks its UART from the internal 8 MHz RC oscillator calibrated against the
// crystal, and so sets a new baud rate from its estimate of the crystal, which drifts with the
// RC oscillator: cali * 15625 * ck8m / 40 Hz, cali being bits 7-31 of the calibration register
// and ck8m the low byte of eFuse word 4. The estimate rounds to a 40 or 26 MHz crystal.
constexpr uint32_t ESP32_RTC_CALI_REG = 0x3FF5F06C;
constexpr uint32_t ESP32_EFUSE_WORD4_REG = 0x3FF5A010;
double esp32_rom_crystal_estimate(uint32_t rtc_cali_reg, uint32_t efuse_word4);
double esp32_crystal(double rom_estimate);

// SYNC's payload: 07 07 12 20 and 32 bytes of 0x55, from which the ROM learns the baud rate.
std::vector<uint8_t> sync_payload();

// Data blocks carry a checksum: 0xEF XORed with every byte of the block (not its header).
uint8_t checksum(const uint8_t* data, size_t len);

void put_u32(std::vector<uint8_t>& out, uint32_t v);
uint32_t get_u32(const uint8_t* p);

// A request: direction 0, command, u16 size, u32 checksum, data; all little-endian.
std::vector<uint8_t> request(uint8_t cmd, const std::vector<uint8_t>& data, uint32_t check = 0);
// A reply of the ROM: direction 1, command, u16 size, u32 value, payload and the four status
// bytes (status, error, 0, 0).
std::vector<uint8_t> reply(uint8_t cmd, uint32_t value, const std::vector<uint8_t>& payload,
                           uint8_t error);

// SLIP framing: each frame between 0xC0 bytes; 0xC0 inside is sent as DB DC, 0xDB as DB DD.
std::vector<uint8_t> slip_encode(const std::vector<uint8_t>& packet);

class slip_decoder {
public:
    // Takes one byte from the line; true when it completed a frame, then in frame(). Bytes
    // outside a frame (boot messages) and frames with a broken escape are dropped.
    bool feed(uint8_t b);
    const std::vector<uint8_t>& frame() const { return frame_; }

private:
    enum { OUTSIDE, INSIDE, ESCAPE } state_ = OUTSIDE;
    std::vector<uint8_t> frame_;
    bool done_ = false;
};

// MD5 as the ROM reports it: 32 lower-case hexadecimal characters.
std::string md5_hex(const uint8_t* data, size_t len);

}  // namespace esp
