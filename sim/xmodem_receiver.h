#pragma once
// A plain XMODEM receiver, as a device's bootloader runs it: it opens with "C" (CRC-16) or NAK
// (checksum), acknowledges good blocks, asks again for bad ones and stores the data.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class xmodem_receiver {
public:
    explicit xmodem_receiver(bool crc_mode = true) : crc_mode_(crc_mode) {}

    // The byte that asks the sender to start; sent again while no block has come.
    uint8_t opening() const;
    // Takes bytes from the sender and returns the answer to send back (may be empty).
    std::vector<uint8_t> feed(const uint8_t* data, size_t len);

    bool started() const { return started_; }
    bool done() const { return done_; }
    // True while part of a block has come and the rest is awaited.
    bool mid_block() const { return !pending_.empty(); }
    // The data received so far, 128-byte blocks with the sender's fill.
    const std::vector<uint8_t>& image() const { return image_; }
    int naks_sent() const { return naks_; }

private:
    bool crc_mode_;
    bool started_ = false;
    bool done_ = false;
    uint8_t expected_ = 1;
    int naks_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> image_;
};

}  // namespace sim
