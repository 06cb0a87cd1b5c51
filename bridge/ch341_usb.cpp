#include "ch341_usb.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <utility>

#include "ch341_protocol.h"

namespace {

using namespace std::chrono_literals;

// Good drivers give every transfer a second.
constexpr auto TIMEOUT = 1000ms;
// A packet left unread is already queued in the chip when we open, so it arrives within a few
// bus frames; waiting the full time-out would add a second to every plug-in.
constexpr auto STALE_DRAIN_TIMEOUT = 20ms;

using namespace ch341;
constexpr size_t SPI_CHUNK = usb::PACKET - 1;
// D0-D2 chip selects high (idle), D3 clock low (SPI mode 0), D4 D5 high; D5-D0 all outputs.
constexpr uint8_t UIO_IDLE = 0x37, UIO_ALL_OUT = 0x3F;

// Pads to the next packet boundary with zeros: the chip ignores what follows a stream's END
// and the rest of a SET_OUTPUT packet. Never used after a short SPI packet, whose every byte
// is clocked out.
void pad_to_packet(std::vector<uint8_t>& buf)
{
    buf.resize((buf.size() + usb::PACKET - 1) / usb::PACKET * usb::PACKET, 0);
}

// Starts a new command on its own packet.
void put_command(std::vector<uint8_t>& buf, std::initializer_list<uint8_t> bytes)
{
    pad_to_packet(buf);
    buf.insert(buf.end(), bytes);
}

// The chip shifts SPI bytes out LSB first; flash chips want MSB first.
uint8_t reverse_bits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

const char* const ch341_usb::ACCESS_DENIED_TEXT =
    "CH341 bridge (USB 1a86:5512) found, but this user may not open it (permission denied). "
    "Install the udev rule packaging/linux/60-tavrix-programmer.rules: "
    "sudo cp packaging/linux/60-tavrix-programmer.rules /etc/udev/rules.d/ && "
    "sudo udevadm control --reload-rules && sudo udevadm trigger; then plug the bridge in again.";

ch341_usb::ch341_usb(std::unique_ptr<usb::transport> transport) : transport_(std::move(transport)) {}

ch341_usb::~ch341_usb()
{
    if (open_)
        transport_->close();
}

ch341_usb::usage ch341_usb::counters() const
{
    return {round_trips_.load(std::memory_order_relaxed), transfers_.load(std::memory_order_relaxed)};
}

void ch341_usb::count_round_trip(size_t transfers)
{
    round_trips_.fetch_add(1, std::memory_order_relaxed);
    transfers_.fetch_add(transfers, std::memory_order_relaxed);
}

void ch341_usb::drop_handle()
{
    transport_->close();
    open_ = false;
    held_.clear();
}

bool ch341_usb::send(std::vector<uint8_t> out, std::span<const size_t> in_lengths, std::span<uint8_t> in,
                     const std::vector<uint8_t>& tail)
{
    std::vector<uint8_t> first = std::move(held_);
    held_.clear();
    if (!out.empty()) {
        pad_to_packet(first);
        first.insert(first.end(), out.begin(), out.end());
    }
    // Requests of at most 4096 bytes (a multiple of the packet size, so packets stay whole).
    std::vector<std::span<const uint8_t>> outs;
    const std::array<const std::vector<uint8_t>*, 2> transfers{&first, &tail};
    for (const auto* buf : transfers)
        for (size_t at = 0; at < buf->size(); at += usb::MAX_REQUEST)
            outs.emplace_back(buf->data() + at, std::min(usb::MAX_REQUEST, buf->size() - at));
    size_t expected = 0;
    for (size_t n : in_lengths)
        expected += n;

    count_round_trip(outs.size() + in_lengths.size());
    const long got = transport_->round_trip(outs, in_lengths, in, TIMEOUT);
    if (got < 0 || static_cast<size_t>(got) != expected) {
        drop_handle();
        return false;
    }
    return true;
}

long ch341_usb::CH341OpenDevice(uint32_t index)
{
    if (index != 0)
        return -1;
    if (open_) {
        // Already open: still there? (a cheap control request; a pulled-out bridge fails it)
        std::array<uint8_t, 2> version{};
        count_round_trip(1);
        if (transport_->control_in(CMD_GET_VERSION, version, TIMEOUT) == 2)
            return 0;
        drop_handle();
    }
    switch (transport_->open()) {
    case usb::open_result::ok:
        break;
    case usb::open_result::access_denied:
        // Said once per episode: the worker probes many times a second.
        if (!access_reported_)
            std::cout << ACCESS_DENIED_TEXT << std::endl;
        access_reported_ = true;
        return -1;
    case usb::open_result::no_device:
        access_reported_ = false;
        return -1;
    case usb::open_result::failed:
        return -1;
    }
    access_reported_ = false;
    open_ = true;
    held_.clear();
    // A previous user may have left an IN packet unread: drain it so replies stay in step.
    // Nothing waiting is the usual case, so this read's time-out is no failure.
    std::array<uint8_t, usb::PACKET> stale{};
    const std::array<size_t, 1> one_packet{usb::PACKET};
    count_round_trip(1);
    transport_->round_trip({}, one_packet, stale, STALE_DRAIN_TIMEOUT);
    return 0;
}

void ch341_usb::CH341CloseDevice(uint32_t index)
{
    if (!ready(index))
        return;
    if (!held_.empty())
        send({});  // the chip keeps the stream mode: leave it as the caller set it
    if (open_)
        drop_handle();
}

bool ch341_usb::CH341SetStream(uint32_t index, uint32_t mode)
{
    if (!ready(index))
        return false;
    // Bit 7 (MSB first) only switches the host's bit reversal; bits 1-0 are the I2C speed and
    // bit 2 dual-I/O SPI.
    msb_first_ = (mode & 0x80) != 0;
    put_command(held_, {CMD_I2C_STREAM, static_cast<uint8_t>(I2C_SET | (mode & 0x0F)), I2C_END});
    return true;
}

bool ch341_usb::CH341SetDelaymS(uint32_t index, uint32_t ms)
{
    if (!ready(index))
        return false;
    // The chip waits at most 15 ms per delay command, before its next stream operation.
    for (uint32_t left = ms; left > 0;) {
        const uint32_t chunk = std::min(left, I2C_MAX_DELAY);
        put_command(held_, {CMD_I2C_STREAM, static_cast<uint8_t>(I2C_DELAY_MS | chunk), I2C_END});
        left -= chunk;
    }
    return true;
}

bool ch341_usb::CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer)
{
    if (!ready(index) || (length > 0 && !buffer))
        return false;
    // Chip select bit 7: drive a select line (bits 1-0: 0 = D0, 1 = D1, 2 = D2) low around the
    // stream.
    const bool use_select = (chip_select & 0x80) != 0;
    const auto selected = static_cast<uint8_t>(UIO_IDLE & ~(1u << (chip_select & 0x03)));

    std::vector<uint8_t> out;
    if (use_select)
        put_command(out, {CMD_UIO_STREAM, static_cast<uint8_t>(UIO_OUT | selected), UIO_DIR | UIO_ALL_OUT, UIO_END});
    std::vector<size_t> in_lengths;
    for (uint32_t at = 0; at < length; at += SPI_CHUNK) {
        const size_t n = std::min<size_t>(SPI_CHUNK, length - at);
        put_command(out, {CMD_SPI_STREAM});
        for (size_t i = 0; i < n; ++i)
            out.push_back(msb_first_ ? reverse_bits(buffer[at + i]) : buffer[at + i]);
        in_lengths.push_back(n);
    }
    // Only the last packet of a transfer may be short, and a short SPI packet carries exactly
    // its data: after one, the deselect goes in a second OUT transfer, queued at the same time.
    std::vector<uint8_t> deselect;
    if (use_select) {
        const bool short_tail = length % SPI_CHUNK != 0;
        put_command(short_tail ? deselect : out, {CMD_UIO_STREAM, UIO_OUT | UIO_IDLE, UIO_END});
    }

    std::vector<uint8_t> in(length);
    if (!send(std::move(out), in_lengths, in, deselect))
        return false;
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = msb_first_ ? reverse_bits(in[i]) : in[i];
    return true;
}

bool ch341_usb::CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data)
{
    if (!ready(index))
        return false;
    // Enable bits: 0 data 15-8, 1 dir 15-8, 2 data 7-0, 3 dir 7-0, 4 data 19-16 valid. Bit 12
    // is no pin: it is cleared in the data and set in the direction.
    std::vector<uint8_t> out;
    put_command(out, {CMD_SET_OUTPUT, 0x6A, static_cast<uint8_t>(enable & 0x1F),
                      static_cast<uint8_t>((data >> 8) & 0xEF), static_cast<uint8_t>((direction >> 8) | 0x10),
                      static_cast<uint8_t>(data), static_cast<uint8_t>(direction),
                      static_cast<uint8_t>((data >> 16) & 0x0F), 0, 0, 0});
    return send(std::move(out));
}

bool ch341_usb::CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value)
{
    if (!ready(index) || !value)
        return false;
    // Write the register address, repeated start, read one byte and NAK it.
    const auto addr = static_cast<uint8_t>(device << 1);
    std::vector<uint8_t> out;
    put_command(out, {CMD_I2C_STREAM, I2C_START, I2C_OUT | 2, addr, reg, I2C_START, I2C_OUT | 1,
                      static_cast<uint8_t>(addr | 1), I2C_IN, I2C_STOP, I2C_END});
    const std::array<size_t, 1> one_byte{1};
    return send(std::move(out), one_byte, std::span<uint8_t>(value, 1));
}

bool ch341_usb::CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value)
{
    if (!ready(index))
        return false;
    std::vector<uint8_t> out;
    put_command(out, {CMD_I2C_STREAM, I2C_START, I2C_OUT | 3, static_cast<uint8_t>(device << 1), reg, value,
                      I2C_STOP, I2C_END});
    return send(std::move(out));
}
