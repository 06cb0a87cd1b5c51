#include "xmodem.h"

#include <algorithm>

#include "diag.h"

namespace xmodem {

uint16_t crc16(const uint8_t* data, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

}  // namespace xmodem

using namespace xmodem;

namespace {

// One byte from the receiver, or -1 when none came within the channel's time-out.
int read_byte(const xmodem_getc& getc)
{
    auto b = getc(1);
    return b.empty() ? -1 : b[0];
}

// Gives up on the transfer in a way the receiver understands.
bool abort_transfer(const xmodem_putc& putc)
{
    putc({CAN, CAN});
    return false;
}

std::vector<uint8_t> make_block(uint8_t number, const uint8_t* data, bool crc_mode)
{
    std::vector<uint8_t> block(3 + BLOCK_SIZE);
    block[0] = SOH;
    block[1] = number;
    block[2] = static_cast<uint8_t>(0xFF - number);
    std::copy(data, data + BLOCK_SIZE, block.begin() + 3);
    if (crc_mode) {
        uint16_t crc = crc16(data, BLOCK_SIZE);
        block.push_back(static_cast<uint8_t>(crc >> 8));
        block.push_back(static_cast<uint8_t>(crc & 0xFF));
    } else {
        uint8_t sum = 0;
        for (size_t i = 0; i < BLOCK_SIZE; ++i)
            sum = static_cast<uint8_t>(sum + data[i]);
        block.push_back(sum);
    }
    return block;
}

// Writes one packet (a block or the end) until the receiver acknowledges it; false once the
// phase has used up its retries. Anything but ACK (NAK, CAN, noise, silence) sends the packet
// again, except the receiver's opening byte before its first ACK: the receiver repeats it until
// a block reaches it, so repeats sent while we were held up are queued ahead of the real answer.
// Resending for each would spend a retry and draw a duplicate ACK, read later as the answer to
// the next block. A receiver that asks again with its opening byte (some do for a damaged first
// block) then falls quiet, and that silence sends the packet again.
class packet_sender {
public:
    packet_sender(const xmodem_getc& getc, const xmodem_putc& putc, uint8_t opening)
        : getc_(getc), putc_(putc), opening_(opening)
    {
    }

    bool send(const std::vector<uint8_t>& packet)
    {
        for (int errors = 0;;) {
            putc_(packet);
            int c = read_byte(getc_);
            while (c == opening_ && stale_left_ > 0) {
                --stale_left_;
                c = read_byte(getc_);
            }
            if (c == ACK) {
                stale_left_ = 0;  // the receiver has left its opening for good
                return true;
            }
            if (++errors > RETRIES)
                return false;
        }
    }

private:
    const xmodem_getc& getc_;
    const xmodem_putc& putc_;
    const uint8_t opening_;
    int stale_left_ = STALE_OPENINGS;
};

}  // namespace

bool xmodem_send(std::istream& image, const xmodem_getc& getc, const xmodem_putc& putc)
{
    // Opening: the receiver picks the check by the byte it sends first.
    int opening = -1;
    bool cancel_seen = false;
    for (int errors = 0;;) {
        opening = read_byte(getc);
        if (opening == NAK || opening == CRC)
            break;
        if (opening == EOT) {
            diag() << "XMODEM: receiver ended the transfer before it began";
            return false;
        }
        if (opening == CAN) {
            if (cancel_seen) {
                diag() << "XMODEM: receiver cancelled the transfer";
                return false;
            }
            cancel_seen = true;
        }
        if (++errors > RETRIES) {
            diag() << "XMODEM: no valid opening from the receiver";
            return abort_transfer(putc);
        }
    }
    const bool crc_mode = opening == CRC;
    packet_sender sender(getc, putc, static_cast<uint8_t>(opening));

    uint8_t number = 1;
    uint8_t data[BLOCK_SIZE];
    for (;;) {
        image.read(reinterpret_cast<char*>(data), BLOCK_SIZE);
        size_t got = static_cast<size_t>(image.gcount());
        if (got == 0)
            break;
        std::fill(data + got, data + BLOCK_SIZE, PAD);
        if (!sender.send(make_block(number, data, crc_mode))) {
            diag() << "XMODEM: block " << unsigned(number) << " not acknowledged";
            return abort_transfer(putc);
        }
        ++number;  // wraps at 256 as the protocol counts
    }

    if (!sender.send({EOT})) {
        diag() << "XMODEM: end of transfer not acknowledged";
        return abort_transfer(putc);
    }
    return true;
}
