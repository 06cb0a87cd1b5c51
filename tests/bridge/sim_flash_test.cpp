// The whole bridge stack on simulated hardware: the flash command layer over the USB driver over
// the simulated CH341A, with a flash board behind it.
#include <gtest/gtest.h>

#include <algorithm>

#include "ch341.h"
#include "ch341a.h"
#include "clock.h"
#include "flash_board.h"

namespace {

TEST(SimFlashThroughTheBridge, IdentifyEraseProgramAndReadBackWithTransfersCounted)
{
    scoped_virtual_clock clock;
    auto board = std::make_shared<sim::flash_board>(sim::generic_board_layout);
    auto chip = std::make_shared<sim::ch341a>();
    chip->attach(board);
    ch341_class dev{sim::make_simulated_library(chip)};
    ASSERT_GE(dev.library().CH341OpenDevice(0), 0);
    auto& memory = board->flash().memory();
    std::fill(memory.begin(), memory.begin() + 0x10000, 0x00);
    chip->reset_counters();

    EXPECT_EQ(dev.flash_read_id(), 0xEF4014);
    EXPECT_EQ(chip->counters().round_trips, 1u);  // the stream mode rides with the exchange

    ASSERT_TRUE(dev.flash_erase_flash(0));
    EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));

    std::vector<uint8_t> page(256);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 13 + 5);
    chip->reset_counters();
    dev.flash_write_enable();
    dev.flash_write_page(0x000100, 256, page.data(), page.size());
    ASSERT_TRUE(dev.flash_wait_busy());
    dev.flash_write_disable();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), memory.begin() + 0x100));

    const auto c = chip->counters();
    // The erase's write disable, the write enable and the page program are posted: they travel
    // with the first status poll, which finds the program just begun; the second finds it done
    // (the 0.7 ms program ends within its 1 ms bus time). This write disable waits for the next
    // exchange. Every exchange ends on a short SPI packet, so each deselect starts another OUT
    // transfer; 1 + 1 + 9 + 1 and 1 IN packets come back.
    EXPECT_EQ(c.round_trips, 2u);
    EXPECT_EQ(c.out_transfers, 5u + 2u);
    EXPECT_EQ(c.in_transfers, 12u + 1u);

    dev.read_crc = 0;
    dev.flash_read_page(0x000100, 256);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), dev.iobuffer.begin() + HEAD_SIZE));
    uint64_t sum = 0;
    for (uint8_t b : page)
        sum += b;
    EXPECT_EQ(dev.read_crc, sum);
}

// The bridge clocks SPI at 1.5 MHz: every byte costs its clock time, and the chip sees each byte
// at its own moment. A status read that lasts longer than a page program shows the chip busy,
// then idle, at the byte where the program's time ran out, whatever the chip's page time.
TEST(SimFlashThroughTheBridge, EverySpiByteTakesItsClockTimeAndTheChipSeesItPass)
{
    using namespace std::chrono_literals;
    for (const auto page_time : {700us, 3000us}) {
        SCOPED_TRACE(page_time.count());
        scoped_virtual_clock clock;
        auto board = std::make_shared<sim::flash_board>(sim::generic_board_layout);
        board->flash().set_page_program_time(page_time);
        auto chip = std::make_shared<sim::ch341a>();
        chip->attach(board);
        ch341_class dev{sim::make_simulated_library(chip)};
        ASSERT_GE(dev.library().CH341OpenDevice(0), 0);
        const auto byte = sim::ch341a::default_spi_byte_time;

        const std::vector<uint8_t> page(256, 0x5A);
        dev.flash_write_enable();
        dev.flash_write_page(0, 256, page.data(), page.size());
        // The status read goes out in the same round trip, right after the program frame.
        constexpr uint32_t status_bytes = 1000;
        std::vector<uint8_t> statuses(1 + status_bytes);
        dev.iobuffer[0] = ch341_class::READ_STATUS_REG1;
        std::fill_n(dev.iobuffer.begin() + 1, status_bytes, 0x00);
        chip->reset_counters();
        const auto start = clock->now();
        ASSERT_TRUE(dev.library().CH341StreamSPI4(0, 0x80, 1 + status_bytes, dev.iobuffer.data()));

        const auto c = chip->counters();
        EXPECT_EQ(c.spi_bytes, 1u + 260u + 1u + status_bytes);
        EXPECT_EQ(clock->now() - start, 1ms + long(c.spi_bytes) * byte);
        // Busy from the first status byte to the one the program's time ends in, idle after.
        const long busy_bytes = std::count_if(dev.iobuffer.begin() + 1, dev.iobuffer.begin() + 1 + status_bytes,
                                              [](uint8_t s) { return s & ch341_class::STATUS_BUSY; });
        EXPECT_EQ(busy_bytes, (page_time - 1ns) / byte);  // the k-th status byte is read k bytes in
        EXPECT_EQ(dev.iobuffer[status_bytes] & ch341_class::STATUS_BUSY, 0);
        EXPECT_EQ(board->flash().programs_taken(), 1u);
    }
}

}  // namespace
