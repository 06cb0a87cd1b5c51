#include <gtest/gtest.h>

#include <functional>

#include "ch341.h"
#include "clock.h"
#include "recording_library.h"

using namespace std::chrono_literals;
using lines = std::vector<std::string>;

namespace {

struct command_layer : ::testing::Test {
    scoped_virtual_clock clock;
    std::shared_ptr<recording_library> lib = std::make_shared<recording_library>();
    ch341_class dev{lib};

    // One command as it must appear: stream mode 129 around the exchange, 128 after it.
    static lines exchange(const std::string& frame)
    {
        return {"SetStream 0 129", "SPI 0 128 " + frame, "SetStream 0 128"};
    }
};

}  // namespace

TEST_F(command_layer, EachCommandIsOneFrameBetweenStreamModes)
{
    struct {
        const char* name;
        std::function<void(ch341_class&)> call;
        std::string frame;
    } cases[] = {
        {"write enable", [](ch341_class& d) { d.flash_write_enable(); }, "06"},
        {"write disable", [](ch341_class& d) { d.flash_write_disable(); }, "04"},
        {"status", [](ch341_class& d) { d.flash_is_busy(); }, "05 00"},
        {"read id", [](ch341_class& d) { d.flash_read_id(); }, "9F 9F 9F 9F 9F 9F"},
        {"block 0", [](ch341_class& d) { d.flash_erase_block64(); }, "D8 00 00 00"},
        {"block at", [](ch341_class& d) { d.flash_erase_block64_m(0x123456); }, "D8 12 34 56"},
        {"bits above 23 unsent", [](ch341_class& d) { d.flash_erase_block64_m(0x7F010000); }, "D8 01 00 00"},
        {"identity sector", [](ch341_class& d) { d.flash_erase_section(0x010000); }, "20 01 00 00"},
        {"read page", [](ch341_class& d) { d.flash_read_page(0x00FF00, 4); }, "03 00 FF 00 00 00 00 00"},
        {"one byte page", [](ch341_class& d) { const uint8_t b = 0x5A; d.flash_write_page(0x010000, 1, &b, 1); },
         "02 01 00 00 5A"},
    };
    for (const auto& c : cases) {
        lib->calls.clear();
        c.call(dev);
        EXPECT_EQ(lib->calls, exchange(c.frame)) << c.name;
    }
}

TEST_F(command_layer, FlashSelectsDriveTheRoutingPins)
{
    dev.flash_switch0();
    dev.flash_switch1();
    dev.flash_switch2();
    dev.flash_release();
    EXPECT_EQ(lib->calls, (lines{"SetOutput 0 3 FF00 4300", "SetOutput 0 3 FF00 8300", "SetOutput 0 3 FF00 C800",
                                 "SetOutput 0 3 FF00 C200"}));
}

TEST_F(command_layer, ResultsComeOnlyFromTheirReceivedBytes)
{
    // Bytes the chip drives outside the answer must not leak into it.
    lib->reply = [](uint8_t* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            b[i] = uint8_t(0xA1 + i);
        b[0] = 0x01;  // bit 0 set outside the status byte
    };
    EXPECT_EQ(dev.flash_read_id(), 0xA2A3A4);
    EXPECT_EQ(dev.flash_is_busy(), 0);  // received byte 1 is 0xA2: bit 0 clear
    lib->reply = [](uint8_t* b, uint32_t) { b[0] = 0x00; b[1] = 0x03; };
    EXPECT_EQ(dev.flash_is_busy(), 1);
}

TEST_F(command_layer, PageSumsCountEveryByteOnTheWireIncludingTheFill)
{
    const uint8_t src[3] = {0x01, 0x02, 0x03};
    dev.write_crc = 1000;  // the layer only adds; the caller resets
    dev.flash_write_page(0x000100, 8, src, 3);
    EXPECT_EQ(lib->calls[1], "SPI 0 128 02 00 01 00 01 02 03 FF FF FF FF FF");
    EXPECT_EQ(dev.write_crc, 1000u + 6 + 5 * 255);

    lib->reply = [](uint8_t* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            b[i] = 0xFE;  // the header's echo must not count
    };
    dev.flash_read_page(0, 256);
    EXPECT_EQ(dev.read_crc, 256u * 0xFE);
    EXPECT_EQ(lib->calls.back(), "SetStream 0 128");
}

TEST_F(command_layer, BusyWaitPollsUntilClearAndGivesUpAtItsBound)
{
    int busy_polls = 3;
    lib->reply = [&](uint8_t* b, uint32_t) { b[1] = busy_polls-- > 0 ? 0x03 : 0x00; };
    EXPECT_TRUE(dev.flash_wait_busy());
    EXPECT_EQ(std::count(lib->calls.begin(), lib->calls.end(), "SPI 0 128 05 00"), 4);

    // A chip that never finishes: the wait ends, failed, once the bound has passed.
    lib->reply = [](uint8_t* b, uint32_t) { b[1] = 0x01; };
    const auto start = clock->now();
    EXPECT_FALSE(dev.flash_wait_busy());
    EXPECT_GE(clock->now() - start, 200s);
    EXPECT_LT(clock->now() - start, 201s);
}

TEST_F(command_layer, FailedExchangeReadsAsAnEmptyBus)
{
    lib->spi_fails = [] { return true; };
    EXPECT_EQ(dev.flash_read_id(), 0xFFFFFF);
    EXPECT_EQ(dev.flash_is_busy(), 1);
    // A bridge that is gone ends a busy wait at its first poll instead of spinning on it.
    lib->calls.clear();
    EXPECT_FALSE(dev.flash_wait_busy());
    EXPECT_EQ(lib->calls, exchange("05 00"));
}

TEST_F(command_layer, EraseFlashEnablesErasesWaitsAndDisables)
{
    int busy_polls = 1;
    lib->reply = [&](uint8_t* b, uint32_t n) {
        if (n == 2)
            b[1] = busy_polls-- > 0 ? 0x03 : 0x00;
    };
    EXPECT_TRUE(dev.flash_erase_flash(0x020000));
    lines expected;
    for (auto f : {"06", "D8 02 00 00", "05 00", "05 00", "04"})
        for (auto& l : exchange(f))
            expected.push_back(l);
    EXPECT_EQ(lib->calls, expected);

    lib->reply = [](uint8_t* b, uint32_t) { b[1] = 0x01; };
    lib->calls.clear();
    EXPECT_FALSE(dev.flash_erase_flash(0));
    EXPECT_EQ(lib->calls[lib->calls.size() - 2], "SPI 0 128 04");  // the latch is still dropped
}
