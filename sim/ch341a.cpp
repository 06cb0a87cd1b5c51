#include "ch341a.h"

#include <algorithm>
#include <utility>

#include "ch341_protocol.h"
#include "ch341_serialized.h"
#include "ch341_usb.h"
#include "bus_clock.h"
#include "clock.h"

namespace sim {

using namespace ch341;

namespace {

// Written apart from the driver's on purpose: the simulated chip is the driver's check.
uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
    return r;
}

constexpr uint8_t CHIP_VERSION = 0x30;  // CH341A3

}  // namespace

// One host-side handle: the generation of the plug-in it was opened on (0 = closed).
class ch341a::transport : public usb::transport {
public:
    explicit transport(std::shared_ptr<ch341a> chip) : chip_(std::move(chip)) {}

    usb::open_result open() override
    {
        std::lock_guard lock(chip_->mutex_);
        handle_ = 0;
        if (!chip_->board_)
            return usb::open_result::no_device;
        if (chip_->access_denied_)
            return usb::open_result::access_denied;
        handle_ = chip_->generation_;
        return usb::open_result::ok;
    }

    void close() override { handle_ = 0; }

    long control_in(uint8_t request, std::span<uint8_t> data, milliseconds timeout) override
    {
        sleep_for(chip_->bus_time());
        {
            std::lock_guard lock(chip_->mutex_);
            ++chip_->counters_.round_trips;
            ++chip_->counters_.control_transfers;
            if (chip_->alive(handle_)) {
                if (request != CMD_GET_VERSION || data.size() < 2)
                    return -1;  // stall
                data[0] = CHIP_VERSION;
                data[1] = 0;
                return 2;
            }
        }
        sleep_for(timeout);
        return -1;
    }

    long round_trip(std::span<const std::span<const uint8_t>> outs, std::span<const size_t> in_lengths,
                    std::span<uint8_t> in, milliseconds timeout) override
    {
        sleep_for(chip_->bus_time());
        bool ok = true;
        long received = 0;
        {
            std::lock_guard lock(chip_->mutex_);
            auto& c = chip_->counters_;
            ++c.round_trips;
            c.out_transfers += outs.size();
            c.in_transfers += in_lengths.size();
            ok = chip_->alive(handle_);
            // The IN transfers are queued before the OUT data: replies waiting from before go to
            // them first, then each reply as the chip makes it.
            chip_->reads_ = {in_lengths, in};
            ok = ok && chip_->deliver_unread();
            for (const auto& out : outs) {
                c.out_bytes += out.size();
                // Only the last packet of a transfer may be short.
                for (size_t at = 0; ok && at < out.size(); at += usb::PACKET)
                    ok = chip_->decode(out.data() + at, std::min(usb::PACKET, out.size() - at));
            }
            // An IN transfer that got no reply times out; one too short for its reply overflows.
            ok = ok && chip_->reads_.next == in_lengths.size() && !chip_->reads_.overflow;
            received = long(chip_->reads_.received);
            c.in_bytes += chip_->reads_.received;
            chip_->reads_ = {};
        }
        // The SPI bytes' clock time, owed while they were clocked, passes now.
        if (const auto owed = std::exchange(bus_time_owed, clock_source::duration::zero()); owed.count() > 0)
            sleep_for(owed);
        if (ok)
            return received;
        sleep_for(timeout);
        return -1;
    }

private:
    std::shared_ptr<ch341a> chip_;
    uint64_t handle_ = 0;
};

void ch341a::plug(std::shared_ptr<board> b)
{
    // A bridge that goes stops driving its select line, which the board pulls up: the frame
    // in progress ends there.
    if (board_ && selected_)
        board_->chip_select(false);
    board_ = std::move(b);
    ++generation_;
    in_queue_.clear();
    reads_ = {};
    d_out_ = 0xFF;
    d_dir_ = 0;
    selected_ = false;
    stream_mode_ = 0;
}

void ch341a::attach(std::shared_ptr<board> b)
{
    std::lock_guard lock(mutex_);
    plug(std::move(b));
}

void ch341a::detach()
{
    std::lock_guard lock(mutex_);
    plug(nullptr);
}

bool ch341a::attached() const
{
    std::lock_guard lock(mutex_);
    return board_ != nullptr;
}

std::shared_ptr<board> ch341a::current_board() const
{
    std::lock_guard lock(mutex_);
    return board_;
}

void ch341a::vanish_after_packets(uint64_t packets)
{
    std::lock_guard lock(mutex_);
    vanish_countdown_ = packets + 1;
}

void ch341a::deny_access(bool denied)
{
    std::lock_guard lock(mutex_);
    access_denied_ = denied;
}

void ch341a::set_round_trip_time(clock_source::duration d)
{
    std::lock_guard lock(mutex_);
    round_trip_time_ = d;
}

void ch341a::set_spi_byte_time(clock_source::duration d)
{
    std::lock_guard lock(mutex_);
    spi_byte_time_ = d;
}

clock_source::duration ch341a::bus_time() const
{
    std::lock_guard lock(mutex_);
    return round_trip_time_;
}

usb_counters ch341a::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

void ch341a::reset_counters()
{
    std::lock_guard lock(mutex_);
    counters_ = {};
}

uint8_t ch341a::stream_mode() const
{
    std::lock_guard lock(mutex_);
    return stream_mode_;
}

std::unique_ptr<usb::transport> ch341a::make_transport() { return std::make_unique<transport>(shared_from_this()); }

void ch341a::put_reply(std::vector<uint8_t> packet)
{
    if (packet.empty())
        return;
    in_queue_.push_back(std::move(packet));
    deliver_unread();
}

bool ch341a::deliver_unread()
{
    while (!in_queue_.empty() && reads_.next < reads_.lengths.size()) {
        const auto& packet = in_queue_.front();
        if (packet.size() > reads_.lengths[reads_.next]) {
            reads_.overflow = true;
            return false;
        }
        std::copy(packet.begin(), packet.end(), reads_.into.begin() + long(reads_.received));
        reads_.received += packet.size();
        ++reads_.next;
        in_queue_.pop_front();
    }
    return true;
}

bool ch341a::decode(const uint8_t* p, size_t n)
{
    if (vanish_countdown_ > 0 && --vanish_countdown_ == 0) {
        plug(nullptr);
        return false;
    }
    // Its replies not collected, the chip takes no more commands: the OUT transfer stalls.
    if (in_queue_.size() >= MAX_UNREAD_REPLIES)
        return false;
    ++counters_.out_packets;
    switch (p[0]) {
    case CMD_SET_OUTPUT:
        set_output(p, n);
        break;
    case CMD_SPI_STREAM:
        spi_stream(p, n);
        break;
    case CMD_I2C_STREAM:
        i2c_stream(p, n);
        break;
    case CMD_UIO_STREAM:
        uio_stream(p, n);
        break;
    default:  // 0x00 packets and commands no one sends here
        break;
    }
    return true;
}

void ch341a::update_select()
{
    // D0 is the SPI chip select, active low, when driven as an output.
    const bool selected = (d_dir_ & 0x01) && !(d_out_ & 0x01);
    if (selected != selected_) {
        selected_ = selected;
        board_->chip_select(selected);
    }
}

void ch341a::set_output(const uint8_t* p, size_t n)
{
    // [A1 6A enable data15-8 dir15-8 data7-0 dir7-0 data19-16 00 00 00]
    if (n < 8)
        return;
    const uint8_t enable = p[2];
    if (enable & 0x04)
        d_out_ = p[5];
    if (enable & 0x08)
        d_dir_ = p[6];
    board_->set_pins(static_cast<uint32_t>(p[3]) << 8 | p[5] | static_cast<uint32_t>(p[7] & 0x0F) << 16);
    update_select();
}

void ch341a::uio_stream(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> reply;
    for (size_t i = 1; i < n; ++i) {
        const uint8_t sub = p[i];
        if (sub == UIO_END)
            break;
        if (sub == UIO_READ) {  // D7-D0: outputs as driven, inputs pulled high
            reply.push_back(static_cast<uint8_t>((d_out_ & d_dir_) | ~d_dir_));
        } else if ((sub & 0xC0) == UIO_OUT) {
            d_out_ = static_cast<uint8_t>((d_out_ & 0xC0) | (sub & 0x3F));
            update_select();
        } else if ((sub & 0xC0) == UIO_DIR) {
            d_dir_ = static_cast<uint8_t>((d_dir_ & 0xC0) | (sub & 0x3F));
            update_select();
        } else if ((sub & 0xC0) == UIO_DELAY_US) {
            sleep_for(std::chrono::microseconds(sub & 0x3F));
        }
    }
    put_reply(std::move(reply));
}

void ch341a::spi_stream(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> reply;
    for (size_t i = 1; i < n; ++i) {
        reply.push_back(reverse_bits(board_->spi_transfer(reverse_bits(p[i]))));
        bus_time_owed += spi_byte_time_;
    }
    counters_.spi_bytes += n - 1;
    put_reply(std::move(reply));
}

void ch341a::i2c_stream(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> reply;
    for (size_t i = 1; i < n; ++i) {
        const uint8_t sub = p[i];
        if (sub == I2C_END)
            break;
        if (sub == I2C_START) {
            board_->i2c_start();
        } else if (sub == I2C_STOP) {
            board_->i2c_stop();
        } else if ((sub & 0xF8) == I2C_SET) {
            stream_mode_ = sub & 0x07;
        } else if ((sub & 0xF0) == I2C_DELAY_US) {
            sleep_for(std::chrono::microseconds(sub & 0x0F));
        } else if ((sub & 0xF0) == I2C_DELAY_MS) {
            sleep_for(std::chrono::milliseconds(sub & 0x0F));
        } else if ((sub & 0xC0) == I2C_OUT) {
            // OUT n bytes; n = 0: one byte, and its ACK status comes back (bit 7 set = NAK).
            const size_t count = sub & 0x3F;
            if (count == 0) {
                if (++i >= n)
                    break;
                reply.push_back(board_->i2c_write(p[i]) ? 0x00 : 0x80);
            }
            for (size_t k = 0; k < count && ++i < n; ++k)
                board_->i2c_write(p[i]);
        } else if ((sub & 0xC0) == I2C_IN) {
            // IN n bytes, each ACKed; n = 0: one byte, then NAK.
            const size_t count = sub & 0x3F;
            if (count == 0)
                reply.push_back(board_->i2c_read(false));
            for (size_t k = 0; k < count; ++k)
                reply.push_back(board_->i2c_read(true));
        }
    }
    put_reply(std::move(reply));
}

std::shared_ptr<ch341_library> make_simulated_library(std::shared_ptr<ch341a> chip)
{
    return std::make_shared<ch341_serialized>(std::make_shared<ch341_usb>(chip->make_transport()));
}

}  // namespace sim
