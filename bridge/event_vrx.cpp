// The Event VRX: two flash chips (the 7314 receiver's and the FPGA's) routed by output pins,
// erased whole and written chunk by chunk with fixed delays; when the board returns the chips'
// reads, the erases and the pages are polled instead of waited for, and both regions read back.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "firmware_file.h"
#include "read_whole_file.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t HEADER_SIZE = 8;           // first region's length, ASCII decimal
constexpr long long MAX_FILE_SIZE = 10'000'000;
constexpr long long MAX_FIRST_REGION = 65536 + 2560 - 1;
constexpr int ERASE_TICKS = 65;             // one per second: the allowance for both chip erases
constexpr auto ERASE_POLL = 100ms;
// Written blind, a page gets the datasheet's longest page program time before the next one:
// a slow chip would ignore a write enable and program that came sooner.
constexpr uint32_t BLIND_PAGE_MS = 3;
// Progress steps, in units the progress bar divides by the file size.
constexpr long long ERASE_STEP = 15 * PAGE_SIZE;
constexpr long long TICK_STEP = 10 * PAGE_SIZE;
constexpr long long FIRST_CHUNK_STEP = 15 * PAGE_SIZE;
constexpr long long SECOND_CHUNK_STEP = 9 * PAGE_SIZE;
constexpr long long ERASE_PROGRESS = 3 * ERASE_STEP + ERASE_TICKS * TICK_STEP;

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

// The sizes of the chunks a region is written in: 2560 bytes each, the last one holding the
// rest. The first region has at least one chunk; the second ends with a short one, empty when
// its length is a multiple of 2560.
constexpr size_t CHUNK = ch341_class::buffer_size;

std::vector<size_t> first_region_chunks(size_t n)
{
    std::vector<size_t> chunks(std::max<size_t>(1, (n + CHUNK - 1) / CHUNK), CHUNK);
    chunks.back() = n - (chunks.size() - 1) * CHUNK;
    return chunks;
}

std::vector<size_t> second_region_chunks(size_t m)
{
    std::vector<size_t> chunks(m / CHUNK + 1, CHUNK);
    chunks.back() = m % CHUNK;
    return chunks;
}

// The bytes a region's chunks program: whole pages, and one page of 0xFF for an empty chunk.
uint32_t programmed(const std::vector<size_t>& chunks)
{
    size_t bytes = 0;
    for (size_t c : chunks)
        bytes += std::max<size_t>(1, (c + PAGE_SIZE - 1) / PAGE_SIZE) * PAGE_SIZE;
    return uint32_t(bytes);
}

}  // namespace

std::optional<std::string> event_vrx_file_size_refusal(std::uintmax_t file_size)
{
    if (file_size > uintmax_t(MAX_FILE_SIZE))
        return "The file holds " + std::to_string(file_size) + " bytes; an Event VRX file holds at most " +
               std::to_string(MAX_FILE_SIZE) + ".";
    return std::nullopt;
}

std::optional<std::string> event_vrx_container_refusal(std::string_view head, std::uintmax_t file_size)
{
    if (auto why = event_vrx_file_size_refusal(file_size))
        return why;
    const auto n = parse_header(head.substr(0, HEADER_SIZE));
    if (!n)
        return "The file does not start with the first region's length in 8 decimal digits.";
    if (*n > MAX_FIRST_REGION)
        return "The header declares a first region of " + std::to_string(*n) + " bytes; at most " +
               std::to_string(MAX_FIRST_REGION) + " fit.";
    // Both chips are erased: a file that cannot fill both would leave one blank.
    if (file_size <= HEADER_SIZE + std::uintmax_t(*n))
        return "The file holds " + std::to_string(file_size) + " bytes; its header promises " +
               std::to_string(HEADER_SIZE + *n) + " and a second region after them.";
    return std::nullopt;
}

int ch341_class::connect_event_vrx()
{
    if (!open_bridge())
        return 0;
    library().CH341SetStream(nIndex, 0x81);
    return 1;
}

bool ch341_class::FlashChipErase()
{
    // The write enable and the erase travel with the write disable, which waits: all three are
    // on the chip before the pause that follows.
    bool ok = library().CH341SetStream(nIndex, 0x80);
    for (uint8_t command : {WRITE_ENABLE, CHIP_ERASE}) {
        iobuffer[0] = command;
        ok &= library().stream_spi4_posted(nIndex, SELECT_FPGA_7314, 1, iobuffer.data(), nullptr);
    }
    iobuffer[0] = WRITE_DISABLE;
    return library().CH341StreamSPI4(nIndex, SELECT_FPGA_7314, 1, iobuffer.data()) && ok;
}

void ch341_class::data_cpy(uint8_t* dest, size_t dst_off, const uint8_t* src, size_t src_off, size_t length)
{
    std::copy_n(src + src_off, length, dest + dst_off);
}

bool ch341_class::write_SPI(uint32_t addr, const uint8_t* data_buf, uint32_t size)
{
    std::array<uint8_t, PAGE_SIZE + HEAD_SIZE> frame;
    bool ok = library().CH341SetStream(nIndex, 0x80);
    // Only the chunk's last write disable waits: the whole chunk, the delays between its pages
    // included, goes out in one round trip before the pause that follows it.
    auto exchange = [&](uint32_t length, bool wait = false) {
        ok &= wait ? library().CH341StreamSPI4(nIndex, SELECT_FPGA_7314, length, frame.data())
                   : library().stream_spi4_posted(nIndex, SELECT_FPGA_7314, length, frame.data(), nullptr);
    };
    // One page: write enable, the 260-byte program frame (tail filled with 0xFF), write disable.
    auto program_page = [&](uint32_t page_addr, uint32_t pos, uint32_t length, bool last) {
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
        exchange(1, last);
    };
    uint32_t pos = 0;
    while (size - pos > PAGE_SIZE) {
        program_page(addr + pos, pos, PAGE_SIZE, false);
        ok &= library().CH341SetDelaymS(nIndex, BLIND_PAGE_MS);  // timed by the bridge
        pos += PAGE_SIZE;
    }
    program_page(addr + pos, pos, size - pos, true);
    return ok;
}

unit_failure ch341_class::write_event_vrx_fw_to_flash(const std::string& path, int handled)
{
    const auto refused = [this](std::string why) {
        fail(std::move(why));
        return FAILURE_REFUSED;
    };
    // The whole container is read and checked before anything on the board is touched.
    std::error_code error;
    const auto file_size = std::filesystem::file_size(path, error);
    if (error)
        return refused(unreadable_file_reason(path));
    if (auto why = event_vrx_file_size_refusal(file_size))
        return refused(std::move(*why));
    const auto file = read_whole_file(path);
    if (!file)
        return refused(unreadable_file_reason(path));
    if (auto why = event_vrx_container_refusal(*file, file->size()))
        return refused(std::move(*why));
    const auto n = parse_header(std::string_view(*file).substr(0, HEADER_SIZE));
    diag() << "file:  " << path;
    std::fflush(stdout);

    const auto* first = reinterpret_cast<const uint8_t*>(file->data()) + HEADER_SIZE;
    const size_t first_size = size_t(*n), second_size = file->size() - HEADER_SIZE - first_size;
    const uint8_t* second = first + first_size;
    const auto chunks1 = first_region_chunks(first_size), chunks2 = second_region_chunks(second_size);

    auto select = [&](uint32_t routing, const char* chip) {
        routed_chip_ = chip;
        return library().CH341SetOutput(nIndex, 3, 0xFFFFFFFF, routing);
    };
    // Whether reads carry the routed chip's status: its write enable latch must follow our
    // commands, with the chip idle. An input line that floats high or low fails this.
    auto answers = [&] {
        flash_write_enable();
        const int enabled = flash_read_status();
        flash_write_disable();
        const int disabled = flash_read_status();
        return (enabled & (STATUS_BUSY | STATUS_WEL)) == STATUS_WEL && (disabled & (STATUS_BUSY | STATUS_WEL)) == 0;
    };
    bool ok = select(FLASH_SET_7314, "7314 flash");
    sleep_for(10ms);
    bool verified = answers();
    ok &= select(FLASH_SET_FPGA, "FPGA flash");
    sleep_for(10ms);
    verified = answers() && verified;
    if (!ok || !exchanged_) {
        fail("The bridge stopped answering before the Event VRX was erased.");
        return FAILURE_DEVICE;
    }
    if (!verified) {
        diag() << "This Event VRX cannot be verified: its flash chips do not answer reads. Writing it without read-back.";
        std::fflush(stdout);
    }
    // With reads, every page counts as it is seen written and again as it is read back.
    to_write_len = ERASE_PROGRESS + (long long)chunks1.size() * FIRST_CHUNK_STEP +
                   (long long)chunks2.size() * SECOND_CHUNK_STEP +
                   (verified ? 2 * (programmed(chunks1) + programmed(chunks2)) : 0);

    // Cancelled or closed meanwhile: nothing is erased, and the state stored then stays.
    if (!begin_change(handled))
        return FAILURE_DEVICE;
    work_stage = STAGE_ERASING_LONG;
    written_len += ERASE_STEP;
    ok = select(FLASH_SET_7314, "7314 flash");
    sleep_for(10ms);
    ok &= FlashChipErase();
    written_len += ERASE_STEP;
    sleep_for(1s);
    ok &= select(FLASH_SET_FPGA, "FPGA flash");
    sleep_for(10ms);
    ok &= FlashChipErase();
    written_len += ERASE_STEP;

    // With reads working, the erases end as soon as both chips report them done; blind, they
    // get the fixed allowance. The bar moves a tick a second either way.
    const auto erase_start = clock_now();
    int ticks = 0;
    auto erase_polled = [&] {
        return flash_wait_busy([&] {
            sleep_for(ERASE_POLL);
            for (; ticks < ERASE_TICKS && clock_now() - erase_start >= (ticks + 1) * 1s; ++ticks)
                written_len += TICK_STEP;
        });
    };
    if (verified && !erase_polled())
        return FAILURE_DEVICE;
    for (; !verified && ticks < ERASE_TICKS; ++ticks) {
        sleep_for(1s);
        written_len += TICK_STEP;
    }
    ok &= select(FLASH_SET_7314, "7314 flash");
    sleep_for(10ms);
    if (verified && !erase_polled())
        return FAILURE_DEVICE;
    written_len += (ERASE_TICKS - ticks) * TICK_STEP;

    write_buffer.resize(buffer_size);
    // One chunk's pages. With reads, each page waits for the one before as the chip reports it,
    // from chunk to chunk; blind, the bridge times them.
    auto write_chunk = [&](uint32_t addr, const uint8_t* chunk, size_t size) {
        if (!ok || (!verified && !write_SPI(addr, chunk, uint32_t(size))))
            return bridge_lost("written");
        // An empty chunk stands for one page of 0xFF, as the blind sequence sends.
        for (size_t at = 0; verified && (at == 0 || at < size); at += PAGE_SIZE)
            if (!flash_program_erased_page(addr + uint32_t(at), chunk + at, at < size ? size - at : 0))
                return false;
        return true;
    };
    // One region, chunk by chunk from address 0; read back once the chip is done with it.
    auto write_region = [&](const uint8_t* data, size_t size, const std::vector<size_t>& chunks, long long step,
                            clock_source::duration last_pause) {
        size_t at = 0;
        work_stage = STAGE_WRITING;
        for (size_t k = 0; k < chunks.size(); ++k) {
            data_cpy(write_buffer.data(), 0, data, at, chunks[k]);
            if (!write_chunk(FLASH_BASE_ADDR + uint32_t(at), write_buffer.data(), chunks[k]))
                return false;
            // The pauses pace a blind chip; one that answers has had each page seen done.
            if (!verified)
                sleep_for(k + 1 < chunks.size() ? 100ms : last_pause);
            written_len += step;
            at += chunks[k];
        }
        if (!verified)
            return true;
        if (!flash_program_finish())
            return false;
        work_stage = STAGE_VERIFYING;
        return flash_verify(programmed(chunks), data, size);
    };
    if (!write_region(first, first_size, chunks1, FIRST_CHUNK_STEP, 1s))
        return FAILURE_DEVICE;
    ok &= select(FLASH_SET_FPGA, "FPGA flash");
    if (!write_region(second, second_size, chunks2, SECOND_CHUNK_STEP, 100ms))
        return FAILURE_DEVICE;
    if (select(FLASH_SET_FPGA, "FPGA flash")) {
        if (verified)
            return FAILURE_NONE;
        fail_reason = "Its flash chips do not answer reads, so the firmware could not be read back to check it. Check "
                      "that the Event VRX is connected and the clip seated, then flash it again.";
        return FAILURE_UNVERIFIED;
    }
    fail("The bridge stopped answering after the Event VRX was written.");
    return FAILURE_DEVICE;
}

void ch341_class::handle_event_vrx_disconnected(int handled)
{
    if (connect_event_vrx())
        status.store_from(handled, EVENT_VRX_CONNECTED);
}

void ch341_class::handle_event_vrx_update(int handled)
{
    start_unit();
    const unit_failure failure = write_event_vrx_fw_to_flash(fw_path, handled);
    // An unverified write ended as written; its failure kind tells the flow that it is not proven.
    const bool ended = failure == FAILURE_NONE || failure == FAILURE_UNVERIFIED;
    end_unit(handled, ended ? EVENT_VRX_UPDATEDONE : EVENT_VRX_FW_ERROR, failure);
}
