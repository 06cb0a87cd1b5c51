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
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev.flash_wait_busy());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The flash stayed busy for 200 s.\n");
    EXPECT_GE(clock->now() - start, 200s);
    EXPECT_LT(clock->now() - start, 201s);
}

// Status reads of all ones are an empty bus, not a busy chip: for a second on end they end the
// wait; shorter runs of them (a glitch) between real busy reads do not.
TEST_F(command_layer, AStatusOfAllOnesForASecondMeansTheChipIsGone)
{
    struct {
        const char* name;
        std::function<uint8_t(clock_source::duration since_start)> status;
        bool done;
        clock_source::duration ends_after;
    } cases[] = {
        {"all ones from the start", [](auto) { return uint8_t(0xFF); }, false, 1s},
        {"all ones after 30 s of a real erase", [](auto t) { return uint8_t(t < 30s ? 0x03 : 0xFF); }, false, 31s},
        {"all ones for 900 ms at a time, then done",
         [](auto t) { return uint8_t(t >= 10s ? 0x00 : t % 1500ms < 900ms ? 0xFF : 0x03); }, true, 10s},
    };
    for (const auto& c : cases) {
        const auto start = clock->now();
        lib->reply = [&](uint8_t* b, uint32_t) { b[1] = c.status(clock->now() - start); };
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev.flash_wait_busy(), c.done) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.done ? "" : "The flash stopped answering: its status reads all ones.\n") << c.name;
        EXPECT_GE(clock->now() - start, c.ends_after) << c.name;
        EXPECT_LT(clock->now() - start, c.ends_after + 20ms) << c.name;
    }
}

// The region is read back in exchanges of 64 KB, each byte compared with the image and, past
// its end, with the 0xFF that filled its last page.
TEST_F(command_layer, VerifyReadsBackInLargeExchangesAndNamesTheFirstDifference)
{
    const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> v(70000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t(i * 7 + i / 256);
        return v;
    }();
    std::vector<uint8_t> flash(0x20000, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    lib->reply = [&](uint8_t* b, uint32_t n) {
        const uint32_t address = uint32_t(b[1]) << 16 | b[2] << 8 | b[3];
        std::copy_n(flash.begin() + address, n - 4, b + 4);
    };
    const uint32_t length = 70144;  // 274 pages
    struct {
        const char* name;
        uint32_t address;
        uint8_t value;
        std::string reason;
    } cases[] = {
        {"identical", 0, image[0], ""},
        {"in the second exchange", 0x10010, 0x00,
         "Verify failed: the flash holds 0x00 at 0x010010 where 0x" + recording_library::hex(&image[0x10010], 1) + " was written."},
        {"in the fill", 70100, 0x7F, "Verify failed: the flash holds 0x7F at 0x0111D4 where 0xFF was written."},
    };
    for (const auto& c : cases) {
        const uint8_t kept = flash[c.address];
        flash[c.address] = c.value;
        lib->calls.clear();
        dev.written_len = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev.flash_verify(length, image.data(), image.size()), c.reason.empty()) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.reason.empty() ? "" : c.reason + "\n") << c.name;
        // Two read frames: 64 KB at 0, the rest at 0x010000; every byte read is counted.
        ASSERT_EQ(lib->calls.size(), 6u) << c.name;
        EXPECT_EQ(lib->calls[1].substr(0, 21), "SPI 0 128 03 00 00 00");
        EXPECT_EQ(lib->calls[1].size(), 10 + 3 * (4 + 65536) - 1);
        EXPECT_EQ(lib->calls[4].substr(0, 21), "SPI 0 128 03 01 00 00");
        EXPECT_EQ(lib->calls[4].size(), 10 + 3 * (4 + length - 65536) - 1);
        EXPECT_EQ(dev.written_len, length);
        flash[c.address] = kept;
    }
    // A bridge that stops answering mid-read is a failure, not a difference.
    lib->spi_fails = [] { return true; };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev.flash_verify(length, image.data(), image.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The bridge stopped answering while the flash was read back.\n");
    EXPECT_EQ(dev.fail_reason, "The bridge stopped answering while the flash was read back.");
}

TEST_F(command_layer, FailedExchangeReadsAsAnEmptyBus)
{
    lib->spi_fails = [] { return true; };
    EXPECT_EQ(dev.flash_read_id(), 0xFFFFFF);
    EXPECT_EQ(dev.flash_is_busy(), 1);
    // A bridge that is gone ends a busy wait at its first poll instead of spinning on it.
    lib->calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev.flash_wait_busy());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The bridge stopped answering while the flash was busy.\n");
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

    lib->reply = [](uint8_t* b, uint32_t len) { if (len > 1) b[1] = 0x01; };
    lib->calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev.flash_erase_flash(0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lib->calls[lib->calls.size() - 2], "SPI 0 128 04");  // the latch is still dropped
}
