#pragma once
// The CH341A's command bytes in SPI / I2C / GPIO mode, shared by the USB driver that writes them
// and the simulated chip that reads them. Each command starts its own 32-byte USB packet, and
// the chip parses every packet alone.
#include <cstdint>

namespace ch341 {

constexpr uint8_t CMD_SET_OUTPUT = 0xA1;   // 11 bytes: A1 6A enable data/dir bytes
constexpr uint8_t CMD_SPI_STREAM = 0xA8;   // up to 31 data bytes, as many come back in one IN packet
constexpr uint8_t CMD_I2C_STREAM = 0xAA;   // I2C sub-commands follow
constexpr uint8_t CMD_UIO_STREAM = 0xAB;   // pin D5-D0 sub-commands follow
constexpr uint8_t CMD_GET_VERSION = 0x5F;  // vendor control request: chip version, 2 bytes

// I2C stream sub-commands. OUT | n writes n bytes (n = 0: one byte, and its ACK status byte
// comes back, bit 7 = NAK); IN | n reads n ACKed bytes (n = 0: one byte, then NAK); SET | m sets
// bits 1-0 I2C speed, bit 2 dual-I/O SPI; DELAY_US / DELAY_MS | n wait n (at most 15).
constexpr uint8_t I2C_END = 0x00, I2C_START = 0x74, I2C_STOP = 0x75, I2C_OUT = 0x80, I2C_IN = 0xC0,
                  I2C_SET = 0x60, I2C_DELAY_US = 0x40, I2C_DELAY_MS = 0x50;
constexpr uint32_t I2C_MAX_DELAY = 15;

// UIO stream sub-commands: OUT | b drives D5-D0, DIR | b sets their directions (1 = output),
// READ returns D7-D0, DELAY_US | n waits n us, END.
constexpr uint8_t UIO_READ = 0x00, UIO_END = 0x20, UIO_DIR = 0x40, UIO_OUT = 0x80, UIO_DELAY_US = 0xC0;

}  // namespace ch341
