#pragma once
// The USB transfers the CH341A driver needs, behind a small interface: the real one is libusb
// (libusb_transport.h), the tests and the demo mode plug in the simulated chip (sim/ch341a.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace usb {

// The bridge's identity and endpoints (interface 0; bulk endpoints with 32-byte packets).
constexpr uint16_t CH341_VENDOR = 0x1a86;
constexpr uint16_t CH341_PRODUCT = 0x5512;
constexpr uint8_t BULK_OUT = 0x02;
constexpr uint8_t BULK_IN = 0x82;
constexpr size_t PACKET = 32;
// The largest single bulk OUT request; longer OUT data goes as several transfers queued at once.
constexpr size_t MAX_REQUEST = 4096;

enum class open_result { ok, no_device, access_denied, failed };

class transport {
public:
    using milliseconds = std::chrono::milliseconds;
    virtual ~transport() = default;

    // Finds the first 1a86:5512, opens it, detaches a kernel driver bound to interface 0 and
    // claims it. access_denied: the device is there but this user may not open it.
    virtual open_result open() = 0;
    virtual void close() = 0;

    // Vendor control IN request (bmRequestType 0xC0, value 0, index 0). Returns the number of
    // bytes received, or -1 on an error or time-out.
    virtual long control_in(uint8_t request, std::span<uint8_t> data, milliseconds timeout) = 0;

    // One USB round trip: each element of `outs` is one bulk OUT transfer (endpoint 0x02), sent
    // in order; one bulk IN transfer (endpoint 0x82) per element of `in_lengths` is queued at
    // the same time, so nothing waits for anything between them. The IN transfers' bytes land
    // one after another in `in`, which holds at least the sum of `in_lengths`. Returns the
    // number of bytes received, or -1 when any transfer failed or timed out (the rest are then
    // cancelled). Each transfer gives up after `timeout`.
    virtual long round_trip(std::span<const std::span<const uint8_t>> outs,
                            std::span<const size_t> in_lengths, std::span<uint8_t> in,
                            milliseconds timeout) = 0;
};

}  // namespace usb
