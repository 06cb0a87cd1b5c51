#pragma once
// What hangs off the simulated CH341A's pins: a board model. The simulated bridge decodes the
// USB packets as the chip does and drives the board at the signal level, MSB first.
#include <cstdint>

namespace sim {

class board {
public:
    virtual ~board() = default;
    // SET_OUTPUT: the 20-bit pin data word as driven (bits 15-8 route the board's SPI lines).
    virtual void set_pins(uint32_t data) = 0;
    // SPI chip select (D0): true while selected (D0 low).
    virtual void chip_select(bool selected) = 0;
    // One SPI byte, in bit order as on the wire (MSB first): the byte clocked in (MOSI) and
    // the byte the board returns (MISO). An unselected or absent chip returns 0xFF.
    virtual uint8_t spi_transfer(uint8_t mosi) = 0;
    // I2C at the byte level: start condition, one byte written (true = ACKed), one byte read
    // (ack = whether the host ACKs it), stop condition.
    virtual void i2c_start() = 0;
    virtual bool i2c_write(uint8_t byte) = 0;
    virtual uint8_t i2c_read(bool ack) = 0;
    virtual void i2c_stop() = 0;
};

// A bridge with nothing behind its pins: SPI reads 0xFF, I2C writes are not acknowledged.
class empty_board : public board {
public:
    void set_pins(uint32_t) override {}
    void chip_select(bool) override {}
    uint8_t spi_transfer(uint8_t) override { return 0xFF; }
    void i2c_start() override {}
    bool i2c_write(uint8_t) override { return false; }
    uint8_t i2c_read(bool) override { return 0xFF; }
    void i2c_stop() override {}
};

}  // namespace sim
