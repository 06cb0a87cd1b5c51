// The Event VRX: two flash chips (the 7314 receiver's and the FPGA's) routed by output pins,
// erased whole and written chunk by chunk with fixed delays in place of most status polling.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "ch341.h"
#include "clock.h"
#include "file_ptr.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t HEADER_SIZE = 8;           // first region's length, ASCII decimal
constexpr long long MAX_FILE_SIZE = 10'000'000;
constexpr long long MAX_FIRST_REGION = 65536 + 2560 - 1;
constexpr int ERASE_TICKS = 65;             // one per second: the allowance for both chip erases
// Chip erase of the larger parts takes well over a minute at worst; past this the chip is
// taken as gone or broken.
constexpr auto ERASE_EXTRA_WAIT = 60s;
constexpr auto PROGRAM_WAIT = 1s;           // a page program takes a few ms at most
constexpr auto READY_POLL = 100ms;

// Progress steps, in units the progress bar divides by the file size.
constexpr long long ERASE_STEP = 15 * PAGE_SIZE;
constexpr long long TICK_STEP = 10 * PAGE_SIZE;
constexpr long long FIRST_CHUNK_STEP = 15 * PAGE_SIZE;
constexpr long long SECOND_CHUNK_STEP = 9 * PAGE_SIZE;

// The header as a number: digits with blanks around them and leading zeros. Letters, zero
// bytes or a negative number make it unusable.
std::optional<long long> parse_header(std::string_view h)
{
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!h.empty() && blank(h.front()))
        h.remove_prefix(1);
    while (!h.empty() && blank(h.back()))
        h.remove_suffix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), n);
    if (h.empty() || ec != std::errc() || end != h.data() + h.size() || n < 0)
        return std::nullopt;
    return n;
}

std::optional<long long> read_header(std::FILE* f)
{
    char h[HEADER_SIZE];
    return parse_header(std::string_view(h, std::fread(h, 1, HEADER_SIZE, f)));
}

}  // namespace

int ch341_class::connect_event_vrx()
{
    if (!library_ || library_->CH341OpenDevice(nIndex) < 0)  // no bridge library: no device
        return 0;
    library().CH341SetStream(nIndex, 0x81);
    return 1;
}

bool ch341_class::FlashChipErase()
{
    bool ok = library().CH341SetStream(nIndex, 0x80);
    for (uint8_t command : {WRITE_ENABLE, CHIP_ERASE, WRITE_DISABLE}) {
        iobuffer[0] = command;
        ok &= library().CH341StreamSPI4(nIndex, SELECT_FPGA_7314, 1, iobuffer.data());
    }
    return ok;
}

void ch341_class::data_cpy(uint8_t* dest, size_t dst_off, const uint8_t* src, size_t src_off, size_t length)
{
    std::copy_n(src + src_off, length, dest + dst_off);
}

bool ch341_class::write_SPI(uint32_t addr, const uint8_t* data_buf, uint32_t size)
{
    std::array<uint8_t, PAGE_SIZE + HEAD_SIZE> frame;
    bool ok = library().CH341SetStream(nIndex, 0x80);
    auto exchange = [&](uint32_t length) {
        ok &= library().CH341StreamSPI4(nIndex, SELECT_FPGA_7314, length, frame.data());
    };
    // One page: write enable, the 260-byte program frame (tail filled with 0xFF), write disable.
    auto program_page = [&](uint32_t page_addr, uint32_t pos, uint32_t length) {
        frame[0] = WRITE_ENABLE;
        exchange(1);
        frame.fill(0xFF);
        frame[0] = PAGE_PROGRAM;
        frame[1] = uint8_t(page_addr >> 16);
        frame[2] = uint8_t(page_addr >> 8);
        frame[3] = uint8_t(page_addr);
        if (length)
            data_cpy(frame.data(), HEAD_SIZE, data_buf, pos, length);
        exchange(frame.size());
        frame[0] = WRITE_DISABLE;
        exchange(1);
    };
    uint32_t pos = 0;
    while (size - pos > PAGE_SIZE) {
        program_page(addr + pos, pos, PAGE_SIZE);
        ok &= library().CH341SetDelaymS(nIndex, 2);  // the chip's programming time, timed by the bridge
        pos += PAGE_SIZE;
    }
    program_page(addr + pos, pos, size - pos);
    return ok;
}

bool ch341_class::write_event_vrx_fw_to_flash(const std::string& path)
{
    file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    const auto n = read_header(f.get());
    if (!n)
        return false;
    std::printf("file:  %s\n", path.c_str());
    std::fflush(stdout);

    auto select = [&](uint32_t routing) {
        return library().CH341SetOutput(nIndex, 3, 0xFFFFFFFF, routing);
    };
    // Polls the status register of the routed chip until it is idle or `bound` has passed. An
    // unplugged board reads all ones, so it never looks idle.
    auto ready_within = [&](clock_source::duration bound) {
        const auto deadline = clock_now() + bound;
        while (flash_is_busy()) {
            if (clock_now() >= deadline)
                return false;
            sleep_for(READY_POLL);
        }
        return true;
    };

    written_len += ERASE_STEP;
    bool ok = select(FLASH_SET_7314);
    sleep_for(10ms);
    ok &= FlashChipErase();
    written_len += ERASE_STEP;
    sleep_for(1s);
    ok &= select(FLASH_SET_FPGA);
    sleep_for(10ms);
    ok &= FlashChipErase();
    written_len += ERASE_STEP;
    for (int i = 0; i < ERASE_TICKS; ++i) {
        sleep_for(1s);
        written_len += TICK_STEP;
    }
    // Both erases must have finished before anything is written: the FPGA's chip is routed
    // now, the 7314's once selected for the first region.
    if (!ok || !ready_within(ERASE_EXTRA_WAIT))
        return false;
    ok = select(FLASH_SET_7314);
    sleep_for(10ms);
    if (!ok || !ready_within(ERASE_EXTRA_WAIT))
        return false;

    write_buffer.resize(buffer_size);
    // First region: N bytes in chunks of 2560, at least one chunk even for N = 0.
    const long long chunks = std::max(1LL, (*n + buffer_size - 1) / buffer_size);
    for (long long k = 0; k < chunks; ++k) {
        const size_t want = size_t(std::min<long long>(buffer_size, *n - k * buffer_size));
        const size_t got = std::fread(write_buffer.data(), 1, want, f.get());
        if (!write_SPI(FLASH_BASE_ADDR + uint32_t(k * buffer_size), write_buffer.data(), uint32_t(got)))
            return false;
        if (k + 1 < chunks) {
            written_len += FIRST_CHUNK_STEP;
            sleep_for(100ms);
        } else {
            sleep_for(1s);
            written_len += FIRST_CHUNK_STEP;
        }
    }
    // The last page done and the chip still there: the region was written.
    if (!ready_within(PROGRAM_WAIT) || !select(FLASH_SET_FPGA))
        return false;

    // Second region: the rest of the file; a short (possibly empty) chunk ends it.
    for (uint32_t k = 0;; ++k) {
        const size_t got = std::fread(write_buffer.data(), 1, buffer_size, f.get());
        if (!write_SPI(FLASH_BASE_ADDR + k * buffer_size, write_buffer.data(), uint32_t(got)))
            return false;
        sleep_for(100ms);
        written_len += SECOND_CHUNK_STEP;
        if (got < buffer_size)
            break;
    }
    const bool written = ready_within(PROGRAM_WAIT) && !std::ferror(f.get());
    f.reset();
    select(FLASH_SET_FPGA);
    return written;
}

void ch341_class::handle_event_vrx_disconnected(int handled)
{
    if (connect_event_vrx())
        status.store_from(handled, EVENT_VRX_CONNECTED);
}

void ch341_class::handle_event_vrx_update(int handled)
{
    bool usable = false;
    if (file_ptr f{std::fopen(fw_path.c_str(), "rb")}) {
        std::fseek(f.get(), 0, SEEK_END);
        const long long file_size = std::ftell(f.get());
        std::rewind(f.get());
        const auto n = read_header(f.get());
        usable = n && file_size >= 0 && file_size <= MAX_FILE_SIZE && *n <= MAX_FIRST_REGION;
    }
    const bool written = usable && write_event_vrx_fw_to_flash(fw_path);
    status.store_from(handled, written ? EVENT_VRX_UPDATEDONE : EVENT_VRX_FW_ERROR);
}
