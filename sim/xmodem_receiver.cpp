/*
 * Implements the XMODEM receiver declared in xmodem_receiver.h. feed() adds incoming bytes to
 * pending_ and handles them in a loop. An EOT ends the transfer. Stray bytes before an SOH are
 * dropped. A block is checked only once all of it is buffered. The ACK and NAK bytes gathered in
 * the loop are returned together for the caller to send.
 */
#include "xmodem_receiver.h"

#include "xmodem.h"

namespace sim {

using namespace xmodem;

uint8_t xmodem_receiver::opening() const { return crc_mode_ ? CRC : NAK; }

std::vector<uint8_t> xmodem_receiver::feed(const uint8_t* data, size_t len)
{
    pending_.insert(pending_.end(), data, data + len);
    std::vector<uint8_t> answer;
    // Header of SOH, block number and its complement, then BLOCK_SIZE payload bytes, then a
    // two-byte CRC or a one-byte sum; with 128-byte blocks in CRC mode this is 133 bytes.
    const size_t block_len = 3 + BLOCK_SIZE + (crc_mode_ ? 2 : 1);
    while (!pending_.empty() && !done_) {
        if (pending_[0] == EOT) {
            pending_.erase(pending_.begin());
            answer.push_back(ACK);
            done_ = true;
            break;
        }
        if (pending_[0] != SOH) {  // line noise between blocks
            pending_.erase(pending_.begin());
            continue;
        }
        // A partial block stays in pending_ for the next call, which is what mid_block() reports.
        if (pending_.size() < block_len)
            break;
        started_ = true;
        const uint8_t number = pending_[1];
        const uint8_t* payload = pending_.data() + 3;
        bool good = pending_[2] == static_cast<uint8_t>(0xFF - number);
        if (crc_mode_) {
            const uint16_t crc = crc16(payload, BLOCK_SIZE);
            good = good && pending_[3 + BLOCK_SIZE] == (crc >> 8) && pending_[4 + BLOCK_SIZE] == (crc & 0xFF);
        } else {
            uint8_t sum = 0;
            for (size_t i = 0; i < BLOCK_SIZE; ++i)
                sum = static_cast<uint8_t>(sum + payload[i]);
            good = good && pending_[3 + BLOCK_SIZE] == sum;
        }
        if (good && number == expected_) {
            image_.insert(image_.end(), payload, payload + BLOCK_SIZE);
            ++expected_;
            answer.push_back(ACK);
        } else if (good && number == static_cast<uint8_t>(expected_ - 1)) {
            answer.push_back(ACK);  // our ACK was lost: the sender repeats the block
        } else {
            answer.push_back(NAK);
            ++naks_;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(block_len));
    }
    return answer;
}

}  // namespace sim
