#pragma once
// The eight operations of the CH341 bridge library that the programmer calls, with the
// vendor library's names and argument order. Device index is always 0.
#include <cstdint>
#include <memory>

class ch341_library {
public:
    virtual ~ch341_library() = default;
    // Below 0: no bridge.
    virtual long CH341OpenDevice(uint32_t index) = 0;
    virtual void CH341CloseDevice(uint32_t index) = 0;
    virtual bool CH341SetStream(uint32_t index, uint32_t mode) = 0;
    // One SPI exchange of `length` bytes; the received bytes replace the sent ones in `buffer`.
    virtual bool CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) = 0;
    virtual bool CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data) = 0;
    virtual bool CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value) = 0;
    virtual bool CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value) = 0;
    virtual bool CH341SetDelaymS(uint32_t index, uint32_t ms) = 0;
};
