#include "esp_rom.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "threads.h"

namespace sim {

using namespace esp;

namespace {

// Chip facts the ROM shows a flasher: the magic word at CHIP_MAGIC_REG and the words of
// FLASH_BEGIN (the C3 ROM takes a fifth one, the encryption flag).
uint32_t chip_magic(esp_chip c) { return c == esp_chip::esp32 ? 0x00F01D83 : 0x1B31506F; }
size_t begin_words(esp_chip c) { return c == esp_chip::esp32 ? 4 : 5; }
constexpr uint32_t C3_CHIP_ID = 5;
constexpr uint32_t CK8M_EFUSE = 200;  // eFuse byte of the ESP32's RC oscillator
constexpr double CRYSTAL = 40e6;     // the module's real crystal
// Two UARTs further apart than this see only garbage from each other.
constexpr double RATE_TOLERANCE = 0.025;
constexpr size_t SECTOR = 0x1000;

}  // namespace

esp_timeouts patient_timeouts()
{
    esp_timeouts t;
    t.sync_ms = 20000;
    t.command_ms = 20000;
    return t;
}

esp_rom::esp_rom(options o) : opt_(o), line_(make_serial_line(o.in_process)), flash_(o.flash_size, 0xFF) {}

esp_rom::~esp_rom() { stop(); }

bool esp_rom::start()
{
    if (!line_->ok() || thread_.joinable()) return false;
    thread_ = start_named_thread("esp_rom", [this] { serve(); });
    return true;
}

void esp_rom::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    line_->hang_up();
    if (inflater_) inflateEnd(inflater_.get());
    inflater_.reset();
}

std::vector<uint8_t> esp_rom::flash() const
{
    std::lock_guard lock(flash_mutex_);
    return flash_;
}

void esp_rom::set_flash(size_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(flash_mutex_);
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + static_cast<std::ptrdiff_t>(address));
}

std::chrono::nanoseconds esp_rom::wire_time(size_t bytes) const
{
    // 8N1: ten bit times per byte.
    return std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 10 * 1'000'000'000 / baud_.load());
}

void esp_rom::serve()
{
    slip_decoder decoder;
    uint8_t buf[4096];
    while (!stop_) {
        int n = line_->read(buf, sizeof buf, 20);
        if (n < 0) break;
        if (n == 0) continue;
        if (rate_set_ && std::abs(line_->port_baud() - baud_) > RATE_TOLERANCE * baud_) continue;  // garbage
        if (opt_.paced) rx_end_ = std::max(rx_end_, std::chrono::steady_clock::now()) + wire_time(n);
        for (int i = 0; i < n; ++i) {
            if (!decoder.feed(buf[i])) continue;
            if (decoder.frame().size() > 1 && decoder.frame()[1] == SYNC) ++syncs_;
            // A request is handled once its last byte would have crossed the line.
            if (opt_.paced) std::this_thread::sleep_until(rx_end_);
            if (!silent_ && !left_loader_) handle(decoder.frame());
        }
    }
}

void esp_rom::send(uint8_t cmd, uint32_t value, const std::vector<uint8_t>& payload, uint8_t error)
{
    auto packet = reply(cmd, value, payload, error);
    if ((cmd == FLASH_DATA || cmd == FLASH_DEFL_DATA) && corrupt_ > 0) {
        --corrupt_;
        packet[1] ^= 0xFF;
    }
    auto bytes = slip_encode(packet);
    // The host has the whole reply once its last byte has crossed the line.
    if (opt_.paced) std::this_thread::sleep_for(wire_time(bytes.size()));
    line_->write(bytes.data(), bytes.size());
}

void esp_rom::handle(const std::vector<uint8_t>& packet)
{
    if (packet.size() < 8 || packet[0] != 0x00) return;
    const uint8_t cmd = packet[1];
    const size_t size = packet[2] | packet[3] << 8;
    const uint32_t check = get_u32(&packet[4]);
    if (packet.size() != 8 + size) {
        if (synced_) send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        return;
    }
    const std::vector<uint8_t> data(packet.begin() + 8, packet.end());

    if (cmd == SYNC) {
        if (data != sync_payload()) return;
        synced_ = true;
        // The ROM answers SYNC several times over.
        for (int i = 0; i < 8; ++i) send(SYNC, 0, {});
        return;
    }
    // Until a SYNC has set the line rate the ROM understands nothing.
    if (!synced_) return;

    const bool flash_cmd = cmd == FLASH_BEGIN || cmd == FLASH_DATA || cmd == FLASH_DEFL_BEGIN ||
                           cmd == FLASH_DEFL_DATA || cmd == SPI_FLASH_MD5;
    if (flash_cmd && !attached_) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);

    switch (cmd) {
    case READ_REG: {
        if (data.size() != 4) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        const uint32_t reg = get_u32(data.data());
        const bool esp32 = opt_.chip == esp_chip::esp32;
        uint32_t value = reg == CHIP_MAGIC_REG                     ? chip_magic(opt_.chip)
                         : esp32 && reg == ESP32_RTC_CALI_REG    ? opt_.rtc_cali << 7
                         : esp32 && reg == ESP32_EFUSE_WORD4_REG ? CK8M_EFUSE
                                                                 : 0;
        return send(cmd, value, {});
    }
    case WRITE_REG:
        return send(cmd, 0, {}, data.size() == 16 ? 0 : ERR_INVALID_MESSAGE);
    case GET_SECURITY_INFO: {
        if (opt_.chip == esp_chip::esp32) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        // flags, flash-crypt count, seven key purposes, chip id, ECO revision
        std::vector<uint8_t> info;
        put_u32(info, 0);
        info.insert(info.end(), 8, 0);
        put_u32(info, C3_CHIP_ID);
        put_u32(info, 3);
        return send(cmd, 0, info);
    }
    case SPI_ATTACH:
        if (data.size() != 8) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        attached_ = true;
        return send(cmd, 0, {});
    case SPI_SET_PARAMS:
        return send(cmd, 0, {}, data.size() == 24 ? 0 : ERR_INVALID_MESSAGE);
    case CHANGE_BAUDRATE:
        if (data.size() != 8 || get_u32(data.data()) == 0) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        // The reply still goes out at the old rate.
        send(cmd, 0, {});
        if (opt_.chip == esp_chip::esp32) {
            // The ROM divides its estimate of the crystal, the UART runs from the real one.
            double estimate = esp32_rom_crystal_estimate(opt_.rtc_cali << 7, CK8M_EFUSE);
            baud_ = static_cast<int>(get_u32(data.data()) * CRYSTAL / estimate);
        } else {
            baud_ = static_cast<int>(get_u32(data.data()));
        }
        rate_set_ = true;
        return;
    case FLASH_BEGIN:
    case FLASH_DEFL_BEGIN:
        return send(cmd, 0, {}, begin(data, cmd == FLASH_DEFL_BEGIN));
    case FLASH_DATA:
    case FLASH_DEFL_DATA:
        return send(cmd, 0, {}, data_block(data, check, cmd == FLASH_DEFL_DATA));
    case FLASH_END:
    case FLASH_DEFL_END:
        send(cmd, 0, {});
        // Either way (reboot or run the application) the loader is left.
        left_loader_ = true;
        return;
    case SPI_FLASH_MD5: {
        if (data.size() != 16) return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
        uint32_t address = get_u32(data.data()), len = get_u32(data.data() + 4);
        if (uint64_t(address) + len > opt_.flash_size) return send(cmd, 0, {}, ERR_FLASH_READ);
        std::string hex;
        {
            std::lock_guard lock(flash_mutex_);
            hex = md5_hex(flash_.data() + address, len);
        }
        return send(cmd, 0, std::vector<uint8_t>(hex.begin(), hex.end()));
    }
    default:
        return send(cmd, 0, {}, ERR_INVALID_MESSAGE);
    }
}

uint8_t esp_rom::begin(const std::vector<uint8_t>& data, bool deflate)
{
    if (data.size() != 4 * begin_words(opt_.chip)) return ERR_INVALID_MESSAGE;
    const uint32_t erase = get_u32(&data[0]), blocks = get_u32(&data[4]),
                   block_size = get_u32(&data[8]), offset = get_u32(&data[12]);
    if (block_size == 0 || block_size > ROM_BLOCK_SIZE || offset % 4 != 0 ||
        uint64_t(offset) + erase > opt_.flash_size)
        return ERR_INVALID_MESSAGE;
    {
        // The ROM erases whole 4 KB sectors: whatever else shares them is lost too.
        const size_t first = offset / SECTOR * SECTOR;
        const size_t end = std::min<size_t>((uint64_t(offset) + erase + SECTOR - 1) / SECTOR * SECTOR, opt_.flash_size);
        std::lock_guard lock(flash_mutex_);
        std::fill(flash_.begin() + first, flash_.begin() + end, 0xFF);
        if (stuck_ >= 0) flash_[static_cast<size_t>(stuck_)] = 0;
    }
    write_pos_ = offset;
    block_size_ = block_size;
    blocks_ = blocks;
    next_seq_ = 0;
    if (inflater_) inflateEnd(inflater_.get());
    inflater_.reset();
    if (deflate) {
        inflater_ = std::make_unique<z_stream>();
        if (inflateInit(inflater_.get()) != Z_OK) {
            inflater_.reset();
            return ERR_DEFLATE;
        }
    }
    return 0;
}

uint8_t esp_rom::data_block(const std::vector<uint8_t>& data, uint32_t check, bool deflate)
{
    if (data.size() < 16 || block_size_ == 0 || deflate != bool(inflater_)) return ERR_INVALID_MESSAGE;
    const uint32_t len = get_u32(&data[0]), seq = get_u32(&data[4]);
    const uint8_t* bytes = data.data() + 16;
    if (len != data.size() - 16 || len > block_size_) return ERR_INVALID_MESSAGE;
    if (checksum(bytes, len) != (check & 0xFF)) return ERR_CHECKSUM;
    if (reject_ > 0) {
        --reject_;
        ++rejected_;
        return ERR_CHECKSUM;
    }
    // A block sent again because its answer was lost is already written: acknowledge it only.
    if (seq < next_seq_) return 0;
    if (seq != next_seq_ || seq >= blocks_) return ERR_INVALID_MESSAGE;
    ++next_seq_;
    ++written_;
    if (!deflate) {
        if (len != block_size_) return ERR_INVALID_MESSAGE;  // the ROM wants whole blocks
        return program(bytes, len);
    }
    z_stream& z = *inflater_;
    z.next_in = const_cast<uint8_t*>(bytes);
    z.avail_in = len;
    uint8_t out[4096];
    int r;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_DATA_ERROR)
            return z.msg && std::string(z.msg) == "incorrect data check" ? ERR_DEFLATE_ADLER : ERR_DEFLATE;
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return ERR_DEFLATE;
        if (uint8_t e = program(out, sizeof out - z.avail_out)) return e;
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    return 0;
}

uint8_t esp_rom::program(const uint8_t* bytes, size_t len)
{
    // Past the erased region the bits can only be cleared further, as on a real chip; what
    // comes out wrong there shows in the MD5.
    if (write_pos_ + len > opt_.flash_size) return ERR_FLASH_WRITE;
    std::lock_guard lock(flash_mutex_);
    // NOR flash: programming only clears bits.
    for (size_t i = 0; i < len; ++i) flash_[write_pos_ + i] &= bytes[i];
    write_pos_ += static_cast<uint32_t>(len);
    return 0;
}

}  // namespace sim
