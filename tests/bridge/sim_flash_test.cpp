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

}  // namespace
