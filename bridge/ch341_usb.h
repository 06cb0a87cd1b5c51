#pragma once
// The bridge library spoken directly over USB to a CH341A (Linux/macOS, and the simulated chip):
// each operation becomes the chip's own 32-byte command packets on a usb::transport.
//
// Cost: one USB round trip per operation that talks to the chip. SetStream and SetDelaymS only
// queue their packets, which then travel in the same round trip as the next operation, in the
// order they were called. SetOutput goes out at once: the boards settle on pin changes during
// the caller's own pauses.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ch341_library.h"
#include "usb_transport.h"

class ch341_usb : public ch341_library {
public:
    explicit ch341_usb(std::unique_ptr<usb::transport> transport);
    ~ch341_usb() override;

    // What the driver put on the bus since it was made (read from any thread).
    struct usage {
        uint64_t round_trips = 0;
        uint64_t transfers = 0;  // bulk OUT + bulk IN + control transfers
    };
    usage counters() const;

    long CH341OpenDevice(uint32_t index) override;
    void CH341CloseDevice(uint32_t index) override;
    bool CH341SetStream(uint32_t index, uint32_t mode) override;
    bool CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) override;
    bool CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data) override;
    bool CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value) override;
    bool CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value) override;
    bool CH341SetDelaymS(uint32_t index, uint32_t ms) override;

    // The diagnostic printed when the bridge is present but this user may not open it.
    static const char* const ACCESS_DENIED_TEXT;

private:
    bool ready(uint32_t index) const { return index == 0 && open_; }
    // One round trip: the queued packets followed by `out` in one OUT transfer (`tail`, when
    // not empty, in a second one queued at once), with IN transfers of `in_lengths` queued
    // alongside. False on any failure, which also drops the handle: a failed transfer means the
    // bridge is gone or out of step, and the next open starts afresh.
    bool send(std::vector<uint8_t> out, std::span<const size_t> in_lengths = {}, std::span<uint8_t> in = {},
              const std::vector<uint8_t>& tail = {});
    void drop_handle();
    void count_round_trip(size_t transfers);

    std::unique_ptr<usb::transport> transport_;
    bool open_ = false;
    bool access_reported_ = false;
    bool msb_first_ = false;      // host-side bit reversal for SPI (bit 7 of the stream mode)
    std::vector<uint8_t> held_;  // SetStream / SetDelaymS packets waiting for the next operation
    std::atomic<uint64_t> round_trips_{0};
    std::atomic<uint64_t> transfers_{0};
};
