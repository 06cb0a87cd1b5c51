#pragma once
// The bridge library spoken directly over USB to a CH341A (Linux/macOS, and the simulated chip):
// each operation becomes the chip's own 32-byte command packets on a usb::transport.
//
// Cost: one USB round trip per call that waits for the chip. SetStream, SetDelaymS and posted SPI
// exchanges (stream_spi4_posted) only queue their packets, which then travel in the same round
// trip as the next call that waits, in the order they were called; the IN transfers for every
// queued reply are submitted before the OUT data, so the chip never holds a reply no one reads,
// and the replies are handed out (or dropped) in order. SetOutput goes out at once: the boards
// settle on pin changes during the caller's own pauses.
#include <atomic>
#include <cstdint>
#include <initializer_list>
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
    bool stream_spi4_posted(uint32_t index, uint32_t chip_select, uint32_t length, const uint8_t* data,
                            uint8_t* reply) override;

    // The diagnostic printed when the bridge is present but this user may not open it.
    static const char* const ACCESS_DENIED_TEXT;

private:
    // The packets of the calls not sent yet, and where their replies go.
    struct batch {
        // Bulk OUT transfers. A short packet must end its transfer; the next packet starts another.
        std::vector<std::vector<uint8_t>> outs;
        bool last_ended_short = false;
        std::vector<size_t> in_lengths;  // one IN transfer per reply packet
        struct reply {
            uint8_t* to;  // null: received and dropped
            size_t length;
            bool reversed;  // sent MSB first: the bytes come back bit-reversed
        };
        std::vector<reply> replies;
        size_t out_bytes = 0;

        bool empty() const { return outs.empty(); }
        // Starts a command on a packet boundary.
        void command(std::initializer_list<uint8_t> bytes);
        // One SPI exchange within its chip select (when `select` is given).
        void spi(const uint8_t* data, uint32_t length, bool msb_first, int select_line, uint8_t* reply_to);
    };

    bool ready(uint32_t index) const { return index == 0 && open_; }
    long open_device(uint32_t index);
    // One round trip for everything queued, then the replies handed out. False on any failure,
    // which also drops the handle: a failed transfer means the bridge is gone or out of step, and
    // the next open starts afresh.
    bool send();
    void drop_handle();
    void count_round_trip(size_t transfers);

    std::unique_ptr<usb::transport> transport_;
    bool open_ = false;
    bool access_reported_ = false;
    bool msb_first_ = false;  // host-side bit reversal for SPI (bit 7 of the stream mode)
    batch pending_;
    std::atomic<uint64_t> round_trips_{0};
    std::atomic<uint64_t> transfers_{0};
};
