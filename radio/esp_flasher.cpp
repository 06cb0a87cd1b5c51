/*
 * Writes firmware images to an ESP32 or ESP32-C3 through its ROM bootloader over a serial port,
 * and checks each one by MD5. run_esp_flasher reads an option list (parse_esp_arguments) and all
 * the image files, then opens the port at the ROM rate. It then drives esp_flasher in a fixed
 * order: connect (reset, SYNC, detect_chip), attach_flash, change_baud, then write and verify for
 * each image, and finally hard_reset. Every request is SLIP-framed, and replies pass through the
 * rx_/rx_pos_ buffer that read_frame fills and discard_input empties. flash_esp_api builds the
 * same option list from address/path pairs, using the time-outs last given to
 * set_esp_api_timeouts.
 */
#include "esp_flasher.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "clock.h"
#include "diag.h"
#include "esp_protocol.h"
#include "global_var.h"
#include "program_radio.h"
#include "read_whole_file.h"
#include "serial_port.h"

using namespace std::chrono_literals;

namespace {

// One supported chip. detect_chip matches it by security id or by a magic value; write reads
// begin_words and change_baud reads rc_clocked_uart.
struct chip_info {
    const char* name;   // as the argument list names it
    const char* title;  // as people name it
    std::vector<uint32_t> magic;  // values of the chip-magic register, one per silicon revision
    uint32_t security_id;         // chip id in GET_SECURITY_INFO; 0 where the ROM lacks it
    size_t begin_words;           // FLASH_BEGIN words: the C3 ROM takes an encryption flag too
    bool rc_clocked_uart;         // the ROM's UART rate drifts with its RC oscillator (ESP32)
};

// The two-entry table built on first call. parse_esp_arguments accepts only names found here, and
// detect_chip sets chip_ only from here.
const std::vector<chip_info>& chips()
{
    static const std::vector<chip_info> table{
        {"esp32", "ESP32", {0x00F01D83}, 0, 4, true},
        {"esp32c3", "ESP32-C3", {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F}, 5, 5, false},
    };
    return table;
}

// Exact match on the argument-list name, so "ESP32" in upper case gives nullptr. Once detect_chip
// has succeeded, chip_ is a table name, which is why later callers dereference the result
// unchecked.
const chip_info* chip_named(const std::string& name)
{
    for (auto& c : chips())
        if (name == c.name) return &c;
    return nullptr;
}

constexpr int ROM_BAUD = 115200;  // the ROM learns this rate from SYNC
// The modules' flash size as told to the ROM; it bounds the ROM's flash commands.
constexpr uint32_t FLASH_SIZE = 4u << 20;
// The ROM erases whole 4 KB sectors, so an image must start on one.
constexpr uint32_t SECTOR = 0x1000;
// The ROM addresses flash with 24 bits.
constexpr uint64_t ADDRESS_LIMIT = 1u << 24;

// Shortest hex form for the option list, e.g. 0x10000, which parse_number reads back through base
// 0.
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Zero-padded eight-digit form for messages, e.g. 0x00010000.
std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Appends each word with esp::put_u32 in turn, giving the argument block of a ROM command.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> out;
    for (uint32_t w : ws) esp::put_u32(out, w);
    return out;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal. Signs, trailing text and values above 32
// bits are refused, and stoull's exceptions become nullopt. Example: "0x1000" gives 4096, while
// "4096k" is refused because used stops at 4.
std::optional<uint32_t> parse_number(const std::string& s)
{
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(s, &used, 0);
        if (used != s.size() || v > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<uint32_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The ROM works in 4-byte units; erased flash reads 0xFF, so that is the fill.
std::vector<uint8_t> padded(std::vector<uint8_t> image)
{
    // Example: a 5-byte image becomes 8 bytes, the last three 0xFF; a size already a multiple of
    // four is unchanged.
    image.resize((image.size() + 3) / 4 * 4, 0xFF);
    return image;
}

// Counts what each piece of a zlib stream inflates to: the ROM writes that much flash before it
// answers a compressed block, so the block's time-out grows with it (a block of 0xFF padding
// can stand for hundreds of kilobytes).
class inflated_counter {
public:
    // If inflateInit fails, ok_ stays false and feed returns 0 for every piece.
    inflated_counter() { ok_ = inflateInit(&z_) == Z_OK; }
    ~inflated_counter() { inflateEnd(&z_); }
    // Keeps the stream state across calls, so pieces must be fed in the order they are sent. It
    // loops while input remains or the last step filled scratch_ (more output may be pending), and
    // stops at stream end or any zlib error.
    size_t feed(const std::vector<uint8_t>& piece)
    {
        size_t total = 0;
        z_.next_in = const_cast<uint8_t*>(piece.data());
        z_.avail_in = static_cast<uInt>(piece.size());
        int r = Z_OK;
        while (ok_ && r == Z_OK && (z_.avail_in > 0 || z_.avail_out == 0)) {
            z_.next_out = scratch_;
            z_.avail_out = sizeof scratch_;
            r = inflate(&z_, Z_NO_FLUSH);
            // The output itself is thrown away; only its length is added.
            total += sizeof scratch_ - z_.avail_out;
        }
        return total;
    }

private:
    z_stream z_{};
    bool ok_ = false;
    uint8_t scratch_[16384];
};

}  // namespace

// Builds the list parse_esp_arguments reads: options first, then write-flash and address/path
// pairs with hex addresses. Example: baud 921600 and one image at 65536 give --chip, chip, --port,
// port, --baud, 921600, write-flash, 0x10000, path.
std::vector<std::string> esp_flash_arguments(const std::string& port, int baud, const std::string& chip,
                                             const std::vector<std::pair<uint32_t, std::string>>& flash_args)
{
    std::vector<std::string> args{"--chip", chip, "--port", port, "--baud", std::to_string(baud), "write-flash"};
    for (auto& [address, path] : flash_args) {
        args.push_back(hex(address));
        args.push_back(path);
    }
    return args;
}

// Reads option/value pairs up to write-flash, each option at most once, then requires at least one
// address/file pair. On failure, error holds the reason and nullopt is returned; no image file is
// opened here.
std::optional<esp_job> parse_esp_arguments(const std::vector<std::string>& args, std::string& error)
{
    esp_job job;
    size_t i = 0;
    // The step of two means only even positions are compared with write-flash, so a value spelled
    // write-flash is taken as a value.
    for (; i < args.size() && args[i] != "write-flash"; i += 2) {
        const std::string& opt = args[i];
        if (i + 1 >= args.size()) {
            error = "option " + opt + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[i + 1];
        // Both text options share one duplicate test: a non-empty field means the option was
        // already given. An empty value passes here and is reported below as missing.
        std::string* text = opt == "--chip" ? &job.chip : opt == "--port" ? &job.port : nullptr;
        if (text) {
            if (!text->empty()) {
                error = "option " + opt + " given twice";
                return std::nullopt;
            }
            *text = value;
        } else if (opt == "--baud") {
            auto b = parse_number(value);
            // A nonzero job.baud means --baud came twice. Zero and rates above ten million are
            // refused too.
            if (job.baud || !b || *b == 0 || *b > 10'000'000) {
                error = "bad baud rate " + value;
                return std::nullopt;
            }
            job.baud = static_cast<int>(*b);
        } else {
            error = "unknown option " + opt;
            return std::nullopt;
        }
    }
    // Missing options are reported before an unknown chip name.
    if (job.chip.empty() || job.port.empty() || job.baud == 0) {
        error = "--chip, --port and --baud are required";
        return std::nullopt;
    }
    if (!chip_named(job.chip)) {
        error = "unknown chip " + job.chip + " (esp32 or esp32c3)";
        return std::nullopt;
    }
    if (i >= args.size()) {
        error = "expected the command write-flash";
        return std::nullopt;
    }
    ++i;
    // Example: write-flash 0x0 a 0x1000 b leaves four items and is accepted; write-flash alone, or
    // with three items, is refused.
    if (i == args.size() || (args.size() - i) % 2 != 0) {
        error = "write-flash takes pairs of address and file";
        return std::nullopt;
    }
    for (; i < args.size(); i += 2) {
        auto a = parse_number(args[i]);
        if (!a) {
            error = "bad address " + args[i];
            return std::nullopt;
        }
        // The ROM erases whole sectors, so 0x1000 passes and 0x1800 is refused.
        if (*a % SECTOR != 0) {
            error = "address " + args[i] + " is not on a 4 KB flash sector";
            return std::nullopt;
        }
        job.images.push_back({*a, args[i + 1]});
    }
    return job;
}

// The rate counts uncompressed bytes: 65536 bytes in 2.0 seconds gives 262.1 kbit/s. Zero seconds
// gives a rate of 0. The compressed count appears only when it is smaller.
std::string esp_write_summary(uint32_t address, const esp_write_stats& s)
{
    double kbit = s.seconds > 0 ? s.bytes * 8 / s.seconds / 1000 : 0;
    char packed[48] = "";
    if (s.compressed < s.bytes) std::snprintf(packed, sizeof packed, " (%zu compressed)", s.compressed);
    char buf[192];
    std::snprintf(buf, sizeof buf, "Wrote %zu bytes%s at %s in %.1f seconds (effective %.1f kbit/s)", s.bytes, packed,
                  hex(address).c_str(), s.seconds, kbit);
    return buf;
}

esp_flasher::esp_flasher(serial_port& port, esp_timeouts t) : port_(port), t_(t) {}

// Scales a per-megabyte time-out to a size, never below command_ms, using a 64-bit product.
// Example: 3000 ms per MB over 2 MB gives 6000 ms; over 4 KB it gives 11 ms, so command_ms wins.
unsigned esp_flasher::per_mb(unsigned ms_per_mb, size_t bytes) const
{
    return std::max<unsigned>(t_.command_ms, static_cast<unsigned>(uint64_t(ms_per_mb) * bytes / (1u << 20)));
}

// Returns the next whole frame, decoding bytes left in rx_ by an earlier call before reading the
// port. It returns nullopt at the deadline or on a port error. The decoder is new on each call, so
// a frame cut off by a time-out is not resumed.
std::optional<std::vector<uint8_t>> esp_flasher::read_frame(unsigned timeout_ms)
{
    // The port's time-outs are real time, so the deadline is too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    esp::slip_decoder decoder;
    for (;;) {
        while (rx_pos_ < rx_.size())
            if (decoder.feed(rx_[rx_pos_++])) return decoder.frame();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // When bytes are waiting they are all read with a 1 ms time-out. When none are, it waits
        // for one byte up to the time left, so the loop does not spin.
        int waiting = port_.bytes_waiting();
        if (waiting < 0) return std::nullopt;
        rx_.resize(std::max(waiting, 1));
        int n = port_.read(rx_.data(), rx_.size(), waiting > 0 ? 1 : static_cast<unsigned>(left.count()));
        // rx_ shrinks to what actually arrived, and rx_pos_ restarts so the next pass decodes it
        // from the start.
        rx_.resize(std::max(n, 0));
        rx_pos_ = 0;
        if (n < 0) return std::nullopt;
    }
}

// Sends one request and returns the first reply that echoes cmd with a consistent length. As
// parsed, a reply is: 0x01, the command, a two-byte little-endian length, a four-byte value, then
// data closed by the status bytes. Each frame gets the full timeout again, so the total wait can
// reach a hundred times timeout_ms.
std::optional<esp_flasher::response> esp_flasher::command(uint8_t cmd, const std::vector<uint8_t>& data,
                                                           unsigned timeout_ms, uint32_t check)
{
    auto bytes = esp::slip_encode(esp::request(cmd, data, check));
    if (port_.write(bytes.data(), bytes.size()) < 0) return std::nullopt;
    // Other frames (extra SYNC answers, a damaged reply) are passed over until the answer comes.
    for (int frames = 0; frames < 100; ++frames) {
        auto frame = read_frame(timeout_ms);
        if (!frame) return std::nullopt;
        // Under 12 bytes a frame cannot hold the eight header bytes and the four status bytes.
        if (frame->size() < 12 || (*frame)[0] != 0x01 || (*frame)[1] != cmd) continue;
        size_t size = (*frame)[2] | (*frame)[3] << 8;
        // Example: size 4 needs a 12-byte frame, which leaves an empty payload with status at byte
        // 8.
        if (size < 4 || frame->size() != 8 + size) continue;
        response r;
        r.value = esp::get_u32(&(*frame)[4]);
        // The ROM's four status bytes close every reply.
        r.payload.assign(frame->begin() + 8, frame->end() - 4);
        r.status = (*frame)[8 + size - 4];
        r.error = (*frame)[8 + size - 3];
        return r;
    }
    return std::nullopt;
}

// Both are cleared because read_frame reads buffered rx_ bytes before it reads the port.
void esp_flasher::discard_input()
{
    port_.flush_input();
    rx_.clear();
    rx_pos_ = 0;
}

// Logs which step failed, telling no answer apart from a ROM error and its text. The reply is
// moved into out only on success.
bool esp_flasher::checked(const char* what, uint8_t cmd, const std::vector<uint8_t>& data, unsigned timeout_ms,
                          response* out)
{
    auto r = command(cmd, data, timeout_ms);
    if (!r) {
        diag() << what << " failed: no answer from the chip";
        return false;
    }
    if (r->status != 0) {
        diag() << what << " failed: " << esp::rom_error_text(r->error);
        return false;
    }
    if (out) *out = std::move(*r);
    return true;
}

void esp_flasher::reset_into_bootloader(int attempt)
{
    // DTR drives IO0 and RTS drives EN through the bridge's auto-reset circuit (asserted = low).
    bool lines = port_.set_dtr(false) && port_.set_rts(true);  // EN low: chip held in reset
    // Returns at once without a reset and warns on the first attempt only, so connect still goes
    // on to send its SYNCs.
    if (!lines) {
        if (!warned_no_lines_)
            diag() << "The serial port has no DTR/RTS lines: the chip was not reset into its bootloader, "
                      "trying to connect anyway";
        warned_no_lines_ = true;
        return;
    }
    sleep_for(100ms);
    port_.set_dtr(true);  // IO0 low: boot into the loader
    port_.set_rts(false);  // EN released
    port_.set_dtr(true);   // some drivers only apply RTS when DTR is written after it
    // Some boards need longer for IO0 to settle: every other attempt waits longer.
    sleep_for(attempt % 2 ? 550ms : 50ms);
    port_.set_dtr(false);
}

// Each attempt resets the chip, clears input and sends up to syncs_per_attempt SYNCs 50 ms apart.
// The first accepted SYNC hands over to detect_chip, whose result is returned. A port error stops
// the loop at once instead of using up the attempts.
bool esp_flasher::connect()
{
    radio_stage = STAGE_CONNECTING;
    const auto sync = esp::sync_payload();
    for (int attempt = 0; attempt < t_.connect_attempts; ++attempt) {
        reset_into_bootloader(attempt);
        discard_input();
        for (int s = 0; s < t_.syncs_per_attempt; ++s) {
            auto r = command(esp::SYNC, sync, t_.sync_ms);
            if (r && r->status == 0) return detect_chip();
            if (port_.bytes_waiting() < 0) {
                diag() << "The serial port failed while connecting";
                return false;
            }
            sleep_for(50ms);
        }
    }
    diag() << "Failed to connect to the ESP bootloader: no answer to SYNC";
    return false;
}

bool esp_flasher::detect_chip()
{
    // The C3 ROM names itself in its security information; the ESP32 ROM refuses that command,
    // so the chip-magic register tells the rest.
    auto info = command(esp::GET_SECURITY_INFO, {}, t_.command_ms);
    if (info && info->status == 0 && info->payload.size() >= 20) {
        // The id is read at payload offset 12. A table entry whose security_id is 0 never matches,
        // so the ESP32 is found only by its magic value.
        uint32_t id = esp::get_u32(&info->payload[12]);
        for (auto& c : chips())
            if (c.security_id && c.security_id == id) chip_ = c.name;
    }
    if (chip_.empty()) {
        response magic;
        if (!checked("Reading the chip type", esp::READ_REG, words({esp::CHIP_MAGIC_REG}), t_.command_ms, &magic))
            return false;
        // Any of an entry's per-revision values selects it.
        for (auto& c : chips())
            if (std::count(c.magic.begin(), c.magic.end(), magic.value)) chip_ = c.name;
        if (chip_.empty()) {
            diag() << "Unknown chip (magic value " << hex8(magic.value) << ")";
            return false;
        }
    }
    diag() << "Connected to " << chip_named(chip_)->title;
    return true;
}

// The parameters are set only if the attach succeeds. FLASH_SIZE is the size reported to the ROM.
bool esp_flasher::attach_flash()
{
    return checked("Attaching the SPI flash", esp::SPI_ATTACH, words({0, 0}), t_.command_ms) &&
           checked("Setting the SPI flash parameters", esp::SPI_SET_PARAMS,
                   words({0, FLASH_SIZE, 0x10000, 0x1000, 0x100, 0xFFFF}), t_.command_ms);
}

// Nothing is sent at the ROM rate. Otherwise the port switches only after the ROM acknowledges at
// the old rate. If the port cannot switch, the chip is left at the new rate and the run fails.
bool esp_flasher::change_baud(int baud)
{
    if (baud == ROM_BAUD) return true;
    uint32_t asked = static_cast<uint32_t>(baud);
    if (chip_named(chip_)->rc_clocked_uart) {
        // Ask for the rate that the ROM's drifted clock estimate turns into the wanted one.
        response cali, efuse;
        if (!checked("Reading the clock calibration", esp::READ_REG, words({esp::ESP32_RTC_CALI_REG}), t_.command_ms,
                     &cali) ||
            !checked("Reading the clock calibration", esp::READ_REG, words({esp::ESP32_EFUSE_WORD4_REG}),
                     t_.command_ms, &efuse))
            return false;
        double estimate = esp::esp32_rom_crystal_estimate(cali.value, efuse.value);
        // The asked rate is baud times estimate over esp32_crystal(estimate): if that ratio were
        // 1.02, 921600 would be asked as 940032. A non-positive estimate keeps the plain rate.
        if (estimate > 0) asked = static_cast<uint32_t>(baud * estimate / esp::esp32_crystal(estimate));
    }
    // The ROM answers at the old rate and then switches.
    if (!checked("Changing the baud rate", esp::CHANGE_BAUDRATE, words({asked, 0}), t_.command_ms)) return false;
    if (!port_.set_baud(baud)) {
        diag() << "The serial port cannot run at " << baud << " baud";
        return false;
    }
    sleep_for(50ms);  // what the ROM sends while switching is garbage
    discard_input();
    diag() << "Changed the baud rate to " << baud;
    return true;
}

// Erases and writes one image, deflated when that makes it smaller. run_esp_flasher calls it only
// after connect, attach_flash and change_baud. The 64-bit sum catches an address plus size that
// would wrap. stats is filled only on success.
bool esp_flasher::write(uint32_t address, const std::vector<uint8_t>& raw, esp_write_stats* stats)
{
    const auto start = std::chrono::steady_clock::now();
    const auto image = padded(raw);
    if (address + uint64_t(image.size()) > ADDRESS_LIMIT) {
        diag() << "Image at " << hex8(address) << " runs past the 16 MB the ROM can address";
        return false;
    }
    uLongf packed_len = compressBound(image.size());
    std::vector<uint8_t> packed(packed_len);
    // A failed compression sets packed_len to the image size, so the plain path is chosen.
    if (compress2(packed.data(), &packed_len, image.data(), image.size(), 9) != Z_OK) packed_len = image.size();
    packed.resize(packed_len);
    // Compression only pays when the stream is smaller than the image.
    const bool deflate = packed.size() < image.size();
    const std::vector<uint8_t>& sent = deflate ? packed : image;
    const uint32_t B = esp::ROM_BLOCK_SIZE;
    // Rounds up: a stream of two and a half blocks is sent as three.
    const uint32_t blocks = static_cast<uint32_t>((sent.size() + B - 1) / B);
    // The deflate ROM wants the erase size in whole blocks.
    const uint32_t erase = deflate ? (uint32_t(image.size()) + B - 1) / B * B : uint32_t(image.size());

    std::vector<uint8_t> begin = words({erase, blocks, B, address});
    if (chip_named(chip_)->begin_words == 5) esp::put_u32(begin, 0);  // not encrypted
    radio_stage = STAGE_ERASING;  // the ROM erases the region before it answers FLASH_BEGIN
    // The erase time-out grows with the erase size.
    if (!checked("Starting the flash write", deflate ? esp::FLASH_DEFL_BEGIN : esp::FLASH_BEGIN, begin,
                 per_mb(t_.erase_ms_per_mb, erase)))
        return false;

    radio_stage = STAGE_WRITING;
    inflated_counter inflated;
    int last_percent = -1;
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        // The last block may be short; a deflate block stays short because the stream ends there.
        std::vector<uint8_t> block(sent.begin() + seq * B, sent.begin() + std::min<size_t>(sent.size(), (seq + 1) * B));
        if (!deflate) block.resize(B, 0xFF);  // the plain ROM write takes whole blocks
        std::vector<uint8_t> data = words({uint32_t(block.size()), seq, 0, 0});
        data.insert(data.end(), block.begin(), block.end());
        // The checksum covers only the block data, not the four header words.
        const uint32_t check = esp::checksum(block.data(), block.size());
        // A deflate block is timed by what it inflates to. It is fed once, before the retries, so
        // a resend is not counted twice and the counter stays in step with the stream.
        const unsigned timeout = per_mb(t_.erase_ms_per_mb, deflate ? inflated.feed(block) : block.size());
        bool ok = false;
        // The same sequence number is resent up to block_retries times; a port error ends the
        // retries early.
        for (int attempt = 0; !ok && attempt <= t_.block_retries; ++attempt) {
            auto r = command(deflate ? esp::FLASH_DEFL_DATA : esp::FLASH_DATA, data, timeout, check);
            ok = r && r->status == 0;
            if (!ok) {
                diag() << "Block " << seq << " at " << hex8(address) << ": "
                       << (r ? esp::rom_error_text(r->error) : "no answer")
                          << (attempt < t_.block_retries ? ", sending it again" : ", giving up");
                if (port_.bytes_waiting() < 0) break;
                // The next attempt starts on a clean line, without what is left of a damaged
                // answer.
                discard_input();
            }
        }
        if (!ok) return false;
        // A line is logged each time the tens digit changes. With 25 blocks, block 3 gives 12% and
        // logs; block 4 gives 16% and does not.
        int percent = static_cast<int>(100ull * (seq + 1) / blocks);
        if (percent / 10 != last_percent / 10) {
            // The address shown is a proportion of the image, not of the sent stream.
            diag() << "Writing at " << hex8(address + static_cast<uint32_t>(uint64_t(image.size()) * (seq + 1) / blocks))
                   << "... (" << percent << " %)";
            last_percent = percent;
        }
    }
    // bytes is the padded image size and compressed is the size actually sent.
    esp_write_stats s{image.size(), sent.size(),
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    diag() << esp_write_summary(address, s);
    if (stats) *stats = s;
    return true;
}

// Asks the ROM for the MD5 of the padded image's region and compares the payload, taken as text,
// with the local hex MD5 of the same padded bytes.
bool esp_flasher::verify(uint32_t address, const std::vector<uint8_t>& raw)
{
    radio_stage = STAGE_VERIFYING;
    const auto image = padded(raw);
    response r;
    if (!checked("Reading the flash MD5", esp::SPI_FLASH_MD5, words({address, uint32_t(image.size()), 0, 0}),
                 per_mb(t_.md5_ms_per_mb, image.size()), &r))
        return false;
    const std::string flash(r.payload.begin(), r.payload.end());
    const std::string expected = esp::md5_hex(image.data(), image.size());
    if (flash != expected) {
        diag() << "Verification failed at " << hex8(address) << ": flash MD5 " << flash << ", image MD5 "
               << expected;
        return false;
    }
    diag() << "Hash of data verified at " << hex8(address);
    return true;
}

bool esp_flasher::hard_reset()
{
    // Pulses EN low for 100 ms, leaving DTR where reset_into_bootloader left it. It returns false
    // only when RTS cannot be set.
    if (!port_.set_rts(true)) return false;  // EN low
    sleep_for(100ms);
    port_.set_rts(false);
    return true;
}

// Every check that needs no chip runs before the port opens. It returns true only when each image
// is written and its MD5 matches; a failed reset still counts as success.
bool run_esp_flasher(const std::vector<std::string>& args, serial_port& port, const esp_timeouts& t)
{
    std::string error;
    auto job = parse_esp_arguments(args, error);
    if (!job) {
        diag() << "ESP flasher: " << error;
        return false;
    }
    // Read every image before touching the chip, so a missing file changes nothing on it.
    std::vector<std::vector<uint8_t>> images;
    for (auto& img : job->images) {
        auto data = read_whole_file(img.path);
        if (!data) {
            diag() << "Cannot read image file " << img.path;
            return false;
        }
        // Writing nothing would end in success while the chip keeps its old firmware.
        if (data->empty()) {
            diag() << "Image file " << img.path << " is empty";
            return false;
        }
        images.emplace_back(data->begin(), data->end());
    }
    // Each pair is tested both ways. Images at 0x0 of 0x1800 bytes and at 0x1000 overlap. Two
    // images at one address always overlap, because empty files were refused.
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = 0; j < images.size(); ++j) {
            uint64_t a = job->images[i].address, b = job->images[j].address;
            if (i != j && a <= b && b < a + padded(images[i]).size()) {
                diag() << "Images " << job->images[i].path << " and " << job->images[j].path << " overlap";
                return false;
            }
        }

    if (!port.open(job->port, ROM_BAUD)) {
        diag() << port_open_reason(job->port, port.open_failure());
        return false;
    }
    // Closes the port on every return below, including a failed connect.
    struct closer {
        serial_port& p;
        ~closer() { p.close(); }
    } close_on_return{port};

    diag() << "Connecting to " << job->chip << " on " << job->port;
    esp_flasher flasher(port, t);
    if (!flasher.connect()) return false;
    // A mismatch ends the run before attach_flash, so nothing is erased.
    if (flasher.chip() != job->chip) {
        diag() << "This image set is for " << job->chip << " but the chip is " << chip_named(flasher.chip())->title
               << ": nothing written";
        return false;
    }
    if (!flasher.attach_flash() || !flasher.change_baud(job->baud)) return false;
    for (size_t i = 0; i < images.size(); ++i) {
        diag() << "Writing " << job->images[i].path << " at " << hex8(job->images[i].address);
        if (!flasher.write(job->images[i].address, images[i]) || !flasher.verify(job->images[i].address, images[i]))
            return false;
    }
    if (flasher.hard_reset())
        diag() << "Hard resetting the chip";
    else
        diag() << "Could not reset the chip (the port has no RTS line): repower it to start the new firmware";
    return true;
}

namespace {
// Holds a pointer, not a copy, so the pointed-to time-outs must outlive every flash_esp_api call
// that uses them. Null means default esp_timeouts.
std::atomic<const esp_timeouts*> api_timeouts{nullptr};
}  // namespace

void set_esp_api_timeouts(const esp_timeouts* t) { api_timeouts.store(t); }

bool flash_esp_api(serial_port& serial, const std::string& port, int baud, const std::string& chip,
                   const std::vector<std::pair<uint32_t, std::string>>& flash_args, std::string* open_failed)
{
    const esp_timeouts* t = api_timeouts.load();
    const bool done =
        run_esp_flasher(esp_flash_arguments(port, baud, chip, flash_args), serial, t ? *t : esp_timeouts{});
    // open_failed is set only when the port failed to open, with the same reason text
    // run_esp_flasher logged.
    if (open_failed && serial.open_failure() != port_open_failure::none)
        *open_failed = port_open_reason(port, serial.open_failure());
    return done;
}
