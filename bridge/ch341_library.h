#pragma once
// The eight operations of the CH341 bridge library that the programmer calls, with the
// vendor library's names and argument order. Device index is always 0.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

// The shortest a probe that finds no bridge takes. The device worker probes back to back while
// it waits for one, so this is its pace: 20 probes a second keep a waiting program near idle, and
// a bridge plugged in is seen well within its own USB enumeration time.
constexpr std::chrono::milliseconds failed_open_pace{50};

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

    // Not a vendor function: the same SPI exchange for a caller that does not wait for it (write
    // enable, page program, erase, a status poll sent along with a read). The bytes to send are
    // taken at once. A driver may hold the exchange and send it with the next call that waits
    // for the chip; that call then also fails when this one failed. `reply`, when not null,
    // holds the received bytes once that call has returned true. The vendor's library has no
    // such call, so by default the exchange runs at once.
    virtual bool stream_spi4_posted(uint32_t index, uint32_t chip_select, uint32_t length, const uint8_t* data,
                                    uint8_t* reply)
    {
        std::vector<uint8_t> buffer(data, data + length);
        const bool ok = CH341StreamSPI4(index, chip_select, length, buffer.data());
        if (reply)
            std::copy(buffer.begin(), buffer.end(), reply);
        return ok;
    }
};
