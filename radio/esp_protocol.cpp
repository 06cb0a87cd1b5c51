/*
 * Builds and reads the ESP ROM loader's wire format: packets with little-endian fields, SLIP
 * framing, data-block checksums, the SYNC payload, ROM error texts, the ESP32 crystal estimate and
 * MD5 digests through OpenSSL. A message goes out through request (or reply) and then slip_encode.
 * Bytes coming back are fed one at a time to slip_decoder until a whole frame comes out.
 */
#include "esp_protocol.h"

#include <openssl/evp.h>

#include <cstdio>

namespace esp {

std::string rom_error_text(uint8_t error)
{
    switch (error) {
    case ERR_INVALID_MESSAGE: return "invalid message";
    case ERR_FAILED: return "operation failed";
    case ERR_CHECKSUM: return "checksum mismatch";
    case ERR_FLASH_WRITE: return "flash write failed";
    case ERR_FLASH_READ: return "flash read failed";
    case ERR_READ_LENGTH: return "bad read length";
    case ERR_DEFLATE: return "inflate failed";
    case ERR_DEFLATE_ADLER: return "inflate Adler-32 mismatch";
    case ERR_DEFLATE_PARAM: return "inflate parameter error";
    default: {
        char buf[32];
        // Codes without a name come out as their hex value, so 0x42 gives "error 0x42".
        std::snprintf(buf, sizeof buf, "error 0x%02x", error);
        return buf;
    }
    }
}

double esp32_rom_crystal_estimate(uint32_t rtc_cali_reg, uint32_t efuse_word4)
{
    // The mask keeps the 25 bits from bit 7 up. For example, a register value of 0x20000 gives
    // cali 1024, and with ck8m 100 the result is 1024 * 15625 * 100 / 40 = 40,000,000 Hz.
    return ((rtc_cali_reg >> 7) & 0x01FFFFFF) * 15625.0 * (efuse_word4 & 0xFF) / 40;
}

double esp32_crystal(double rom_estimate) { return rom_estimate > 33e6 ? 40e6 : 26e6; }

std::vector<uint8_t> sync_payload()
{
    std::vector<uint8_t> p{0x07, 0x07, 0x12, 0x20};
    p.insert(p.end(), 32, 0x55);
    return p;
}

uint8_t checksum(const uint8_t* data, size_t len)
{
    // An empty block keeps the seed and checksums to 0xEF.
    uint8_t c = 0xEF;
    for (size_t i = 0; i < len; ++i) c ^= data[i];
    return c;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    // Least significant byte first, so 0x12345678 is sent as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

namespace {
std::vector<uint8_t> packet(uint8_t direction, uint8_t cmd, size_t size, uint32_t word)
{
    std::vector<uint8_t> p{direction, cmd, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    put_u32(p, word);
    return p;
}
}  // namespace

std::vector<uint8_t> request(uint8_t cmd, const std::vector<uint8_t>& data, uint32_t check)
{
    // The fourth header word holds the data block's checksum where the command carries one, and 0
    // otherwise.
    auto p = packet(0x00, cmd, data.size(), check);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

std::vector<uint8_t> reply(uint8_t cmd, uint32_t value, const std::vector<uint8_t>& payload,
                           uint8_t error)
{
    // The size counts the four status bytes as well, so an empty payload declares a size of 4.
    auto p = packet(0x01, cmd, payload.size() + 4, value);
    p.insert(p.end(), payload.begin(), payload.end());
    // Status is 1 whenever the error byte is nonzero.
    p.insert(p.end(), {static_cast<uint8_t>(error ? 1 : 0), error, 0, 0});
    return p;
}

std::vector<uint8_t> slip_encode(const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> out;
    // Room for some escaped bytes plus the two delimiters.
    out.reserve(packet.size() + packet.size() / 16 + 2);
    out.push_back(0xC0);
    for (uint8_t b : packet) {
        if (b == 0xC0) out.insert(out.end(), {0xDB, 0xDC});
        else if (b == 0xDB) out.insert(out.end(), {0xDB, 0xDD});
        else out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

bool slip_decoder::feed(uint8_t b)
{
    // The finished frame stays readable through frame() until the next byte arrives, and only then
    // is it cleared.
    if (done_) {
        frame_.clear();
        done_ = false;
    }
    switch (state_) {
    case OUTSIDE:
        if (b == 0xC0) state_ = INSIDE;
        return false;
    case INSIDE:
        if (b == 0xC0) {
            // Repeated 0xC0 (the ROM sends extra ones after a baud change) are no frame.
            if (frame_.empty()) return false;
            done_ = true;
            state_ = OUTSIDE;
            return true;
        }
        if (b == 0xDB) state_ = ESCAPE;
        else frame_.push_back(b);
        return false;
    case ESCAPE:
        if (b == 0xDC || b == 0xDD) {
            frame_.push_back(b == 0xDC ? 0xC0 : 0xDB);
            state_ = INSIDE;
        } else {
            // A DB followed by anything but DC or DD drops the frame. If that byte is 0xC0, it
            // opens a new frame at once.
            frame_.clear();
            state_ = b == 0xC0 ? INSIDE : OUTSIDE;
        }
        return false;
    }
    return false;
}

std::string md5_hex(const uint8_t* data, size_t len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        // Each digest byte becomes two hex digits, so MD5's 16 bytes give 32 characters; buf holds
        // the two digits and the terminating NUL.
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

}  // namespace esp
