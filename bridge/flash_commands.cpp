// The SPI NOR flash commands, each one chip-select frame exchanged through the bridge.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "ch341.h"
#include "clock.h"
#include "diag.h"

namespace {

// The longest a healthy chip may stay busy: a 128 Mbit part's worst-case chip erase (200 s in
// its datasheet) covers every program and erase we send. Past it the chip is gone or dead.
constexpr auto busy_bound = std::chrono::seconds(200);
// A busy chip still drives its status; all ones is an empty bus. A page program takes
// milliseconds and a 4 KB erase under half a second, so a second of all ones means no chip.
constexpr auto gone_bound = std::chrono::seconds(1);
constexpr uint8_t EMPTY_BUS = 0xFF;
// Read-back exchanges fill the transfer buffer but its command header.
constexpr uint32_t READ_CHUNK = 0x10000;

// The bridge's chip-select argument: bit 7 = drive a chip select, bits 1-0 = line D0.
constexpr uint32_t CHIP_SELECT_D0 = 0x80;
// Stream modes: bit 7 MSB first (flash chips want it); bits 1-0 the I2C speed.
constexpr uint32_t STREAM_AT_REST = 128, STREAM_EXCHANGE = 129;
// SetOutput: enable bits 0-1 (data and direction of pins 15-8), pins 15-8 as outputs.
constexpr uint32_t ROUTING_ENABLE = 3, ROUTING_DIRECTION = 0xFF00;
constexpr uint8_t READ_ID = 0x9F;
// MOSI bytes clocked out during a read; the flash ignores them.
constexpr uint8_t READ_FILLER = 0x00;
// Pages sent in one round trip: the round trip's latency is shared by this many pages.
constexpr size_t PAGES_PER_BATCH = 8;
// The longest status pad: about 5.5 ms at 1.5 MHz, past any datasheet's page program time. A
// chip slower still has each page settled alone, which is slow but right.
constexpr uint32_t MAX_PAD = 1024;

}  // namespace

void ch341_class::set_stream(bool cs) { library_->CH341SetStream(nIndex, cs ? STREAM_AT_REST : STREAM_EXCHANGE); }

void ch341_class::stream_spi4()
{
    // A failed exchange reads as an empty bus, all ones: a missing chip then looks busy and
    // unidentified, never like data.
    exchanged_ = library_->CH341StreamSPI4(nIndex, CHIP_SELECT_D0, ilength, iobuffer.data());
    if (!exchanged_)
        std::fill_n(iobuffer.begin(), ilength, 0xFF);
}

void ch341_class::exchange(uint32_t length)
{
    ilength = length;
    set_stream(false);
    stream_spi4();
    set_stream(true);
}

void ch341_class::post(uint32_t length, uint8_t* reply)
{
    ilength = length;
    set_stream(false);
    // The USB driver reports a posted exchange's failure on the next exchange that waits (the
    // bridge is then closed); a library that runs it at once has nothing more to say than that
    // next exchange will.
    library_->stream_spi4_posted(nIndex, CHIP_SELECT_D0, ilength, iobuffer.data(), reply);
    set_stream(true);
}

void ch341_class::put_address(uint8_t command, uint32_t address)
{
    iobuffer[0] = command;
    iobuffer[1] = uint8_t(address >> 16);
    iobuffer[2] = uint8_t(address >> 8);
    iobuffer[3] = uint8_t(address);
}

void ch341_class::route(uint32_t data) { library_->CH341SetOutput(nIndex, ROUTING_ENABLE, ROUTING_DIRECTION, data); }
void ch341_class::flash_switch0() { route(0x4300); }
void ch341_class::flash_switch1() { route(0x8300); }
void ch341_class::flash_switch2() { route(0xC800); }
void ch341_class::flash_release() { route(0xC200); }

int ch341_class::flash_read_id()
{
    // Byte 0 goes out with the command; manufacturer, type and capacity follow.
    std::fill_n(iobuffer.begin(), 6, READ_ID);
    exchange(6);
    return iobuffer[1] << 16 | iobuffer[2] << 8 | iobuffer[3];
}

// The commands whose replies no one reads are posted: they travel with the next exchange that
// waits (a status poll, a read), which also reports their failure.
void ch341_class::flash_write_enable()
{
    iobuffer[0] = WRITE_ENABLE;
    post(1);
}

void ch341_class::flash_write_disable()
{
    iobuffer[0] = WRITE_DISABLE;
    post(1);
}

void ch341_class::flash_erase_block64() { flash_erase_block64_m(0); }

void ch341_class::flash_erase_block64_m(uint32_t addr)
{
    put_address(BLOCK_ERASE_64K, addr);
    post(HEAD_SIZE);
}

void ch341_class::flash_erase_section(uint32_t addr)
{
    put_address(SECTOR_ERASE_4K, addr);
    post(HEAD_SIZE);
}

int ch341_class::flash_read_status()
{
    iobuffer[0] = READ_STATUS_REG1;
    iobuffer[1] = 0x00;
    exchange(2);
    return iobuffer[1];
}

int ch341_class::flash_is_busy() { return flash_read_status() & STATUS_BUSY; }

bool ch341_class::flash_wait_busy(const std::function<void()>& between_polls)
{
    // Polled back to back unless the caller pauses: each poll is a USB round trip already. A
    // bridge that no longer answers ends the wait at once: nothing will change while it is gone.
    const auto start = clock_now();
    std::optional<clock_source::time_point> empty_since;
    for (int status = flash_read_status(); status & STATUS_BUSY; status = flash_read_status()) {
        const auto now = clock_now();
        if (!exchanged_)
            return bridge_lost("busy");
        if (status != EMPTY_BUS)
            empty_since.reset();
        else if (!empty_since)
            empty_since = now;
        else if (now - *empty_since >= gone_bound)
            return fail(std::string("The ") + routed_chip_ + " stopped answering: its status reads all ones.");
        if (now - start >= busy_bound)
            return fail(std::string("The ") + routed_chip_ + " stayed busy for " + std::to_string(busy_bound.count()) + " s.");
        if (between_polls)
            between_polls();
    }
    return true;
}

bool ch341_class::flash_erase_flash(uint32_t block)
{
    flash_write_enable();
    flash_erase_block64_m(block);
    const bool done = flash_wait_busy();
    flash_write_disable();
    return done;
}

void ch341_class::put_page_frame(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size)
{
    put_address(PAGE_PROGRAM, base_address);
    for (uint32_t i = 0; i < length; ++i) {
        // Past the end of the source the page is filled as erased flash reads.
        const uint8_t b = i < fw_size ? fw[i] : 0xFF;
        iobuffer[HEAD_SIZE + i] = b;
        write_crc += b;
    }
}

void ch341_class::flash_write_page(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size)
{
    put_page_frame(base_address, length, fw, fw_size);
    post(HEAD_SIZE + length);
}

void ch341_class::put_read_frame(uint32_t base_address, uint32_t length)
{
    put_address(READ_DATA, base_address);
    std::fill_n(iobuffer.begin() + HEAD_SIZE, length, READ_FILLER);
}

void ch341_class::add_read_sum(uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        read_crc += iobuffer[HEAD_SIZE + i];
}

void ch341_class::flash_read_page(uint32_t base_address, uint32_t length)
{
    put_read_frame(base_address, length);
    exchange(HEAD_SIZE + length);
    add_read_sum(length);
}

bool ch341_class::status_pad::observe(const uint8_t* statuses, uint32_t n, bool learn)
{
    // The chip goes idle once and stays idle: count the busy answers before it did.
    uint32_t busy = 0;
    while (busy < n && (statuses[busy] & STATUS_BUSY))
        ++busy;
    if (!learn)
        return busy < n;
    seen = true;
    longest_busy = std::max(longest_busy, busy);

    too_short = too_short || busy == n;
    return busy < n;
}

void ch341_class::status_pad::learn()
{
    // A pad that ended busy costs a page settled alone, several round trips: the longest pad
    // once costs far less, and the next batch shortens it to what the chip needed.
    if (too_short)
        length = MAX_PAD;
    else if (seen)
        length = longest_busy + longest_busy / 32 + 4;  // a little room for a slower page
    longest_busy = 0;
    seen = too_short = false;
}

bool ch341_class::flash_program_page(uint32_t address, const uint8_t* fw, size_t fw_size, bool read_back)
{
    // A fresh run of pages starts with no difference seen.
    if (queued_.empty() && !programming_)
        pages_same_ = true;
    put_page_frame(address, PAGE_SIZE, fw, fw_size);
    page_in_program& page = queued_.emplace_back(page_in_program{address, read_back, {}});
    std::copy_n(iobuffer.begin(), page.frame.size(), page.frame.begin());
    return queued_.size() < PAGES_PER_BATCH || send_pages();
}

bool ch341_class::flash_program_erased_page(uint32_t address, const uint8_t* fw, size_t fw_size)
{
    const size_t held = std::min<size_t>(fw_size, PAGE_SIZE);
    if (std::all_of(fw, fw + held, [](uint8_t b) { return b == 0xFF; })) {
        written_len += PAGE_SIZE;
        return true;
    }
    return flash_program_page(address, fw, fw_size, false);
}

bool ch341_class::send_pages()
{
    const auto pages = std::exchange(queued_, {});
    auto before = std::exchange(programming_, std::nullopt);
    struct replies {
        std::vector<uint8_t> status, read;  // the pad before the page, the page before read back
    };
    std::vector<replies> got(pages.size());
    // The first pad times the round trip between batches, unless the last batch ended waiting
    // for the chip: then it saw the page before long done, which says nothing of the next.
    const bool first_pad_timed = !std::exchange(waited_since_batch_, false);
    for (size_t i = 0; i < pages.size(); ++i) {
        // The first page of a run follows a wait: the chip is idle, nothing to look at.
        const page_in_program* previous = i ? &pages[i - 1] : before ? &*before : nullptr;
        if (previous) {
            auto& r = got[i];
            r.status.assign(1 + (i ? inner_pad_ : first_pad_).length, 0x00);
            r.status[0] = READ_STATUS_REG1;
            std::copy(r.status.begin(), r.status.end(), iobuffer.begin());
            post(uint32_t(r.status.size()), r.status.data());
            if (previous->read_back) {
                r.read.resize(HEAD_SIZE + PAGE_SIZE);
                put_read_frame(previous->address, PAGE_SIZE);
                post(HEAD_SIZE + PAGE_SIZE, r.read.data());
            }
        }
        flash_write_enable();
        std::copy(pages[i].frame.begin(), pages[i].frame.end(), iobuffer.begin());
        post(HEAD_SIZE + PAGE_SIZE);
    }
    // The write disable waits for its reply, which sends the whole batch. A busy chip ignores it.
    iobuffer[0] = WRITE_DISABLE;
    exchange(1);
    if (!exchanged_)
        return bridge_lost("written");

    for (size_t i = 0; i < pages.size(); ++i) {
        auto& r = got[i];
        // Idle when its pad ended: the page's write enable and program came after the page
        // before was done, and the read that rode with them holds that page.
        const bool taken = r.status.empty() || (i ? inner_pad_ : first_pad_)
                                                      .observe(r.status.data() + 1, uint32_t(r.status.size() - 1),
                                                               i || first_pad_timed);
        if (before && taken) {
            if (before->read_back) {
                std::copy(r.read.begin() + HEAD_SIZE, r.read.end(), iobuffer.begin() + HEAD_SIZE);
                add_read_sum(PAGE_SIZE);
            }
            page_done(*before);
        } else if (before && !finish_page(*before)) {
            return false;
        }
        before.reset();
        if (taken)
            before = pages[i];
        else if (!settle_page(pages[i]))
            return false;
        waited_since_batch_ = waited_since_batch_ || !taken;
    }
    first_pad_.learn();
    inner_pad_.learn();
    programming_ = std::move(before);
    return true;
}

bool ch341_class::settle_page(const page_in_program& page)
{
    if (!flash_wait_busy())
        return false;
    put_read_frame(page.address, PAGE_SIZE);
    exchange(HEAD_SIZE + PAGE_SIZE);
    if (!exchanged_)
        return bridge_lost("read back");
    // The page was erased before: anything but all ones means its program was taken, and this
    // read is its read-back. All ones: not taken (or a page of 0xFF, which programs no cell).
    const auto data = iobuffer.begin() + HEAD_SIZE;
    if (std::any_of(data, data + PAGE_SIZE, [](uint8_t b) { return b != 0xFF; })) {
        if (page.read_back)
            add_read_sum(PAGE_SIZE);
        page_done(page);
        return true;
    }
    flash_write_enable();
    std::copy(page.frame.begin(), page.frame.end(), iobuffer.begin());
    post(HEAD_SIZE + PAGE_SIZE);
    iobuffer[0] = WRITE_DISABLE;
    exchange(1);
    return finish_page(page);
}

bool ch341_class::flash_program_finish()
{
    const bool sent = send_pages();
    const auto last = std::exchange(programming_, std::nullopt);
    const bool done = sent && (!last || finish_page(*last));
    return done && std::exchange(pages_same_, true);
}

bool ch341_class::finish_page(const page_in_program& page)
{
    if (!flash_wait_busy())
        return false;
    if (page.read_back) {
        flash_read_page(page.address, PAGE_SIZE);
        if (!exchanged_)
            return bridge_lost("read back");
    }
    page_done(page);
    return true;
}

void ch341_class::page_done(const page_in_program& page)
{
    // Every page is written even after a difference; the first one found is the one reported.
    if (page.read_back)
        pages_same_ = pages_same_ && check_read_back(page.address, PAGE_SIZE, page.frame.data() + HEAD_SIZE, PAGE_SIZE);
    written_len += PAGE_SIZE;
}

bool ch341_class::flash_verify(uint32_t length, const uint8_t* expected, size_t expected_size)
{
    for (uint32_t at = 0; at < length;) {
        const uint32_t n = std::min(READ_CHUNK, length - at);
        flash_read_page(at, n);
        if (!exchanged_)
            return bridge_lost("read back");
        written_len += n;
        const size_t skip = std::min<size_t>(at, expected_size);
        if (!check_read_back(at, n, expected + skip, expected_size - skip))
            return false;
        at += n;
    }
    return true;
}

bool ch341_class::check_read_back(uint32_t address, uint32_t length, const uint8_t* expected, size_t expected_size)
{
    for (uint32_t i = 0; i < length; ++i) {
        // Past the image the page was filled with 0xFF, so erased flash is what must be there.
        const uint8_t meant = i < expected_size ? expected[i] : 0xFF;
        const uint8_t found = iobuffer[HEAD_SIZE + i];
        if (found != meant) {
            char reason[160];
            std::snprintf(reason, sizeof reason, "Verify failed: the %s holds 0x%02X at 0x%06X where 0x%02X was written.",
                          routed_chip_, found, unsigned(address + i), meant);
            return fail(reason);
        }
    }
    return true;
}

bool ch341_class::bridge_lost(const char* doing)
{
    return fail(std::string("The bridge stopped answering while the ") + routed_chip_ + " was " + doing + ".");
}

bool ch341_class::fail(std::string reason)
{
    diag() << reason;
    std::fflush(stdout);
    fail_reason = std::move(reason);
    return false;
}
