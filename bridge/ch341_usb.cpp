#include "ch341_usb.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ch341_protocol.h"
#include "clock.h"
#include "diag.h"

namespace {

using namespace std::chrono_literals;

// Good drivers give every transfer a second.
constexpr auto TIMEOUT = 1000ms;
// A packet left unread is already queued in the chip when we open, so it arrives within a few
// bus frames; waiting the full time-out would add a second to every plug-in.
constexpr auto STALE_DRAIN_TIMEOUT = 20ms;
// Posted exchanges go out once this much waits, so that one round trip stays far inside the
// transfers' time-out (the chip clocks SPI at about 170 KB/s) and memory stays small.
constexpr size_t MAX_POSTED_OUT = 16 * 1024;

using namespace ch341;
constexpr size_t SPI_CHUNK = usb::PACKET - 1;
// D0-D2 chip selects high (idle), D3 clock low (SPI mode 0), D4 D5 high; D5-D0 all outputs.
constexpr uint8_t UIO_IDLE = 0x37, UIO_ALL_OUT = 0x3F;

// Chip select bit 7: drive a select line (bits 1-0: 0 = D0, 1 = D1, 2 = D2) low around the
// stream; -1: none.
int select_line(uint32_t chip_select) { return (chip_select & 0x80) ? int(chip_select & 0x03) : -1; }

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


void ch341_usb::batch::command(std::initializer_list<uint8_t> bytes)
{
    if (outs.empty() || last_ended_short) {
        outs.emplace_back();
        last_ended_short = false;
    }
    // Zeros up to the packet boundary: the chip ignores what follows a stream's END and the rest
    // of a SET_OUTPUT packet.
    auto& out = outs.back();
    const size_t padded = (out.size() + usb::PACKET - 1) / usb::PACKET * usb::PACKET;
    out_bytes += padded - out.size() + bytes.size();
    out.resize(padded, 0);
    out.insert(out.end(), bytes);
}

void ch341_usb::batch::spi(const uint8_t* data, uint32_t length, bool msb_first, int select_line, uint8_t* reply_to)
{
    // Drive the select line low around the stream; the others stay high.
    if (select_line >= 0)
        command({CMD_UIO_STREAM, static_cast<uint8_t>(UIO_OUT | (UIO_IDLE & ~(1u << select_line))),
                 UIO_DIR | UIO_ALL_OUT, UIO_END});
    for (uint32_t at = 0; at < length; at += SPI_CHUNK) {
        const size_t n = std::min<size_t>(SPI_CHUNK, length - at);
        command({CMD_SPI_STREAM});
        // Every byte of an SPI packet is clocked out, so a short one carries exactly its data
        // and ends its transfer.
        for (size_t i = 0; i < n; ++i)
            outs.back().push_back(msb_first ? reverse_bits(data[at + i]) : data[at + i]);
        out_bytes += n;
        last_ended_short = n < SPI_CHUNK;
        in_lengths.push_back(n);
    }
    if (select_line >= 0)
        command({CMD_UIO_STREAM, UIO_OUT | UIO_IDLE, UIO_END});
    replies.push_back({reply_to, length, msb_first});
}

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
    pending_ = {};
}

bool ch341_usb::send()
{
    const batch sending = std::exchange(pending_, {});
    // Requests of at most 4096 bytes (a multiple of the packet size, so packets stay whole).
    std::vector<std::span<const uint8_t>> outs;
    for (const auto& buf : sending.outs)
        for (size_t at = 0; at < buf.size(); at += usb::MAX_REQUEST)
            outs.emplace_back(buf.data() + at, std::min(usb::MAX_REQUEST, buf.size() - at));
    size_t expected = 0;
    for (size_t n : sending.in_lengths)
        expected += n;
    std::vector<uint8_t> in(expected);

    count_round_trip(outs.size() + sending.in_lengths.size());
    const long got = transport_->round_trip(outs, sending.in_lengths, in, TIMEOUT);
    if (got < 0 || static_cast<size_t>(got) != expected) {
        drop_handle();
        return false;
    }
    const uint8_t* from = in.data();
    for (const auto& r : sending.replies) {
        if (r.to)
            std::transform(from, from + r.length, r.to, [&](uint8_t b) { return r.reversed ? reverse_bits(b) : b; });
        from += r.length;
    }
    return true;
}

long ch341_usb::CH341OpenDevice(uint32_t index)
{
    const auto started = clock_now();
    const long result = open_device(index);
    if (result < 0) {
        // libusb answers "no device" in microseconds, where the vendor's library takes
        // milliseconds.
        const auto left = started + failed_open_pace - clock_now();
        if (left > clock_source::duration::zero())
            sleep_for(left);
    }
    return result;
}

long ch341_usb::open_device(uint32_t index)
{
    if (index != 0)
        return -1;
    if (open_) {
        // Already open: still there? What is queued goes first (a pulled-out bridge fails it),
        // then a cheap control request.
        if (!pending_.empty() && !send())
            return open_device(index);  // the handle is gone: open afresh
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
            diag() << ACCESS_DENIED_TEXT;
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
    pending_ = {};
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
    if (!pending_.empty())
        send();  // the chip keeps the stream mode: leave it as the caller set it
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
    pending_.command({CMD_I2C_STREAM, static_cast<uint8_t>(I2C_SET | (mode & 0x0F)), I2C_END});
    return true;
}

bool ch341_usb::CH341SetDelaymS(uint32_t index, uint32_t ms)
{
    if (!ready(index))
        return false;
    // The chip waits at most 15 ms per delay command, before its next stream operation.
    for (uint32_t left = ms; left > 0;) {
        const uint32_t chunk = std::min(left, I2C_MAX_DELAY);
        pending_.command({CMD_I2C_STREAM, static_cast<uint8_t>(I2C_DELAY_MS | chunk), I2C_END});
        left -= chunk;
    }
    return true;
}

bool ch341_usb::CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer)
{
    if (!ready(index) || (length > 0 && !buffer))
        return false;
    pending_.spi(buffer, length, msb_first_, select_line(chip_select), buffer);
    return send();
}

bool ch341_usb::stream_spi4_posted(uint32_t index, uint32_t chip_select, uint32_t length, const uint8_t* data,
                                   uint8_t* reply)
{
    if (!ready(index) || (length > 0 && !data))
        return false;
    pending_.spi(data, length, msb_first_, select_line(chip_select), reply);
    return pending_.out_bytes < MAX_POSTED_OUT || send();
}

bool ch341_usb::CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data)
{
    if (!ready(index))
        return false;
    // Enable bits: 0 data 15-8, 1 dir 15-8, 2 data 7-0, 3 dir 7-0, 4 data 19-16 valid. Bit 12
    // is no pin: it is cleared in the data and set in the direction.
    pending_.command({CMD_SET_OUTPUT, 0x6A, static_cast<uint8_t>(enable & 0x1F),
                      static_cast<uint8_t>((data >> 8) & 0xEF), static_cast<uint8_t>((direction >> 8) | 0x10),
                      static_cast<uint8_t>(data), static_cast<uint8_t>(direction),
                      static_cast<uint8_t>((data >> 16) & 0x0F), 0, 0, 0});
    return send();
}

bool ch341_usb::CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value)
{
    if (!ready(index) || !value)
        return false;
    // Write the register address, repeated start, read one byte and NAK it.
    const auto addr = static_cast<uint8_t>(device << 1);
    pending_.command({CMD_I2C_STREAM, I2C_START, I2C_OUT | 2, addr, reg, I2C_START, I2C_OUT | 1,
                      static_cast<uint8_t>(addr | 1), I2C_IN, I2C_STOP, I2C_END});
    pending_.in_lengths.push_back(1);
    pending_.replies.push_back({value, 1, false});
    return send();
}

bool ch341_usb::CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value)
{
    if (!ready(index))
        return false;
    pending_.command({CMD_I2C_STREAM, I2C_START, I2C_OUT | 3, static_cast<uint8_t>(device << 1), reg, value,
                      I2C_STOP, I2C_END});
    return send();
}
