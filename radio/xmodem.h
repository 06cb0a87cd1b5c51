#pragma once
// XMODEM sender (128-byte blocks, checksum or CRC-16 as the receiver asks) over a byte channel
// that the caller hands over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <vector>

// Reads up to `size` bytes; returns fewer or none when the line stays quiet for the channel's
// time-out. May throw when the line itself has failed; the sender lets that through.
using xmodem_getc = std::function<std::vector<uint8_t>(size_t size)>;
// Writes the bytes; returns how many were written.
using xmodem_putc = std::function<size_t(const std::vector<uint8_t>& data)>;

namespace xmodem {
constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC = 'C', PAD = 0x1A;
constexpr size_t BLOCK_SIZE = 128;
// Errors allowed in one phase (opening, one block, end); the next one aborts the transfer.
constexpr int RETRIES = 16;
// Opening bytes skipped, over the whole transfer, while nothing has been acknowledged yet: more
// than half a minute of a receiver that repeats its opening ten times a second. Past that the
// receiver is taken to have missed the packet, and its opening bytes count as errors again.
constexpr int STALE_OPENINGS = 340;

// CRC-16 of XMODEM: polynomial 0x1021, initial value 0.
uint16_t crc16(const uint8_t* data, size_t len);
}  // namespace xmodem

// Sends the whole of `image`. True once the receiver has acknowledged the end of transfer;
// false when the receiver cancelled or stopped answering.
bool xmodem_send(std::istream& image, const xmodem_getc& getc, const xmodem_putc& putc);
