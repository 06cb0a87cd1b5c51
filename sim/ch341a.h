#pragma once
// A simulated CH341A USB bridge. It takes the USB transfers of the real driver (bridge/ch341_usb.h)
// through its usb::transport, decodes every 32-byte OUT packet as the chip does and drives the
// board behind its pins at the signal level (sim/board.h):
//   0xA1 SET_OUTPUT  -> board.set_pins(data word as sent, bits 19-0; bit 12 always 0), and D0
//   0xAB UIO stream  -> D5-D0; D0 driven low = board.chip_select(true), high = chip_select(false)
//   0xA8 SPI stream  -> board.spi_transfer per byte. The chip shifts LSB first, so the board gets
//                       each byte bit-reversed: with the host in MSB-first mode that is the
//                       byte the caller sent. The replies go back in one IN packet per SPI packet.
//   0xAA I2C stream  -> START/STOP, OUT n bytes (i2c_write), IN n bytes (i2c_read); SET (speed),
//                       delays in us / ms (slept on the_clock()), END.
//   a packet starting with 0x00, or any other command, is ignored.
// Replies go to the IN transfers the host has queued, in order, as the chip makes them. The host
// that queues its IN transfers before its OUT data never leaves one unread; with
// MAX_UNREAD_REPLIES replies unread the chip takes no more OUT packets, and the transfer
// carrying them fails after its time-out (public drivers report stalls around four packets
// when the host does not read concurrently; the exact limit is not documented).
//
// Use in tests (and the demo mode):
//   auto chip = std::make_shared<sim::ch341a>();  // always held by a shared_ptr
//   chip->attach(my_board);                       // plugs the bridge in, my_board behind its pins
//   auto lib = sim::make_simulated_library(chip); // the real driver over this chip, serialised
//   lib->CH341OpenDevice(0); ...
//   chip->counters().round_trips                  // what went over the simulated bus
//
// Attach, detach and swap at any time from any thread. Detached, the USB device is gone: an open
// finds nothing, and a transfer on a handle opened before fails after its time-out (waited on
// the_clock(), so virtual time makes that instant). A swap is an unplug and a plug-in: handles
// opened before it are dead. Time-outs, delays and the bus time of each round trip (1 ms unless
// set otherwise) all pass through the_clock().
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "board.h"
#include "ch341_library.h"
#include "clock.h"
#include "usb_transport.h"

namespace sim {

struct usb_counters {
    uint64_t round_trips = 0;        // round_trip() and control requests received
    uint64_t out_transfers = 0;      // bulk OUT transfers
    uint64_t in_transfers = 0;       // bulk IN transfers
    uint64_t control_transfers = 0;  // control requests
    uint64_t out_packets = 0;        // 32-byte (or shorter, last) OUT packets decoded
    uint64_t out_bytes = 0;          // bytes of the bulk OUT transfers
    uint64_t spi_bytes = 0;          // bytes clocked on the SPI bus
    uint64_t in_bytes = 0;           // bytes received by the bulk IN transfers
    uint64_t transfers() const { return out_transfers + in_transfers + control_transfers; }
};

class ch341a : public std::enable_shared_from_this<ch341a> {
public:
    static constexpr size_t MAX_UNREAD_REPLIES = 4;

    // Plugs the bridge in with `b` behind its pins; when already plugged in, this is a swap
    // (unplug, then plug in with the new board).
    void attach(std::shared_ptr<board> b);
    // Unplugs the bridge.
    void detach();
    bool attached() const;
    std::shared_ptr<board> current_board() const;

    // Fault: the bridge vanishes (as detach()) after it has decoded `packets` further OUT packets,
    // in the middle of the transfer that carries them; that transfer then fails after its
    // time-out.
    void vanish_after_packets(uint64_t packets);
    // The device is there but this user may not open it (no udev rule).
    void deny_access(bool denied);

    // Bus time of one USB round trip (full speed: about 1 ms), slept on the_clock() at every
    // round trip and control request, so polling loops move virtual time on as on hardware.
    void set_round_trip_time(clock_source::duration d);
    // Clock time of one SPI byte (the chip clocks SPI at about 1.5 MHz: 5.33 us a byte), charged
    // for every byte it exchanges; the chips see each byte at its own moment (sim/bus_clock.h).
    void set_spi_byte_time(clock_source::duration d);
    static constexpr auto default_spi_byte_time = std::chrono::nanoseconds(5333);

    usb_counters counters() const;
    void reset_counters();
    // The I2C stream's last SET sub-command's bits 2-0 (bits 1-0 speed, bit 2 dual-I/O SPI).
    uint8_t stream_mode() const;

    // A host-side handle on this chip, as libusb would give (one per driver).
    std::unique_ptr<usb::transport> make_transport();

private:
    class transport;
    using milliseconds = usb::transport::milliseconds;

    clock_source::duration bus_time() const;
    // Called with mutex_ held. handle: the generation the caller opened.
    bool alive(uint64_t handle) const { return board_ && handle == generation_; }
    void plug(std::shared_ptr<board> b);
    // Decodes one OUT packet; false once the bridge vanished or while it stalls.
    bool decode(const uint8_t* p, size_t n);
    // A reply packet: to the host's next waiting IN transfer, else left unread in the chip.
    void put_reply(std::vector<uint8_t> packet);
    // Unread replies to the IN transfers waiting; false when one does not fit its transfer.
    bool deliver_unread();
    void set_output(const uint8_t* p, size_t n);
    void uio_stream(const uint8_t* p, size_t n);
    void spi_stream(const uint8_t* p, size_t n);
    void i2c_stream(const uint8_t* p, size_t n);
    void update_select();

    mutable std::mutex mutex_;
    std::shared_ptr<board> board_;
    uint64_t generation_ = 1;  // changes at every plug and unplug; 0 is never a live handle
    bool access_denied_ = false;
    uint64_t vanish_countdown_ = 0;  // 0: no fault armed
    clock_source::duration round_trip_time_ = std::chrono::milliseconds(1);
    clock_source::duration spi_byte_time_ = default_spi_byte_time;
    usb_counters counters_;
    // Chip state, reset at plug-in.
    std::deque<std::vector<uint8_t>> in_queue_;  // IN packets waiting for the host
    // The IN transfers the host has queued in the round trip under way.
    struct host_reads {
        std::span<const size_t> lengths;
        std::span<uint8_t> into;
        size_t next = 0;  // the first IN transfer with no reply yet
        size_t received = 0;
        bool overflow = false;
    } reads_;
    uint8_t d_out_ = 0xFF, d_dir_ = 0;           // D7-D0 levels and directions (1 = output)
    bool selected_ = false;
    uint8_t stream_mode_ = 0;
};

// The bridge library over the simulated chip: the real USB driver on the chip's transport,
// serialised like the program's own.
std::shared_ptr<ch341_library> make_simulated_library(std::shared_ptr<ch341a> chip);

}  // namespace sim
