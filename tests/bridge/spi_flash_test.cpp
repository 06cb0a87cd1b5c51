#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "clock.h"
#include "device_boards.h"
#include "device_fixture.h"
#include "flash_board.h"
#include "spi_flash.h"

using namespace std::chrono_literals;
using sim::spi_flash;

namespace {

// Drives one chip-select frame and returns the bytes the chip clocked out.
std::vector<uint8_t> frame(spi_flash& f, std::vector<uint8_t> bytes)
{
    f.select(true);
    for (auto& b : bytes)
        b = f.transfer(b);
    f.select(false);
    return bytes;
}

std::vector<uint8_t> addressed(uint8_t command, uint32_t a, std::vector<uint8_t> data = {})
{
    data.insert(data.begin(), {command, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
    return data;
}

struct flash_fixture : ::testing::Test {
    scoped_virtual_clock clock;
    spi_flash flash{sim::flash_chip_by_id(0xEF4014)};
    std::vector<uint8_t>& mem = flash.memory();

    void write_enable() { frame(flash, {0x06}); }
    void settle() { clock->advance(1h); }
    void program(uint32_t a, std::vector<uint8_t> data)
    {
        write_enable();
        frame(flash, addressed(0x02, a, std::move(data)));
        settle();
    }
    uint8_t status() { return frame(flash, {0x05, 0x00})[1]; }
};

}  // namespace

TEST(FlashChipTable, RowsAreConsistentAndBoardsUseKnownParts)
{
    std::set<uint32_t> ids;
    for (const auto& c : sim::flash_chips()) {
        EXPECT_TRUE(ids.insert(c.jedec_id).second) << std::hex << c.jedec_id;
        // The ID's capacity code is log2 of the size; whole 64 KB blocks.
        EXPECT_EQ(1u << (c.jedec_id & 0xFF), c.size) << std::hex << c.jedec_id;
        EXPECT_EQ(c.size % spi_flash::block_size, 0u);
        EXPECT_GT(c.chip_erase_time, spi_flash::block_erase_time);
    }
    for (const auto* layout : {&sim::generic_board_layout, &sim::vtx_board_layout, &sim::monitor_board_layout,
                               &sim::event_vrx_board_layout})
        for (const auto& slot : layout->flashes)
            EXPECT_NO_THROW(sim::flash_chip_by_id(slot.jedec_id)) << layout->name;
    EXPECT_THROW(sim::flash_chip_by_id(0x123456), std::invalid_argument);
}

TEST_F(flash_fixture, ReadsIdAndDataAcrossPages)
{
    EXPECT_EQ(frame(flash, {0x9F, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x14}));
    mem[0x0FF] = 0x12;
    mem[0x100] = 0x34;
    EXPECT_EQ(frame(flash, addressed(0x03, 0x0FF, {0, 0})), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}));
    // Address bits above the 1 MB part are not decoded.
    EXPECT_EQ(frame(flash, addressed(0x03, 0x1000FF, {0}))[4], 0x12);
}

TEST_F(flash_fixture, ProgramOnlyClearsBitsAndWrapsInsideThePage)
{
    program(0x10, {0x0F, 0xAA});
    program(0x10, {0xF0, 0xFF});
    EXPECT_EQ(mem[0x10], 0x00);  // 0x0F & 0xF0: an erased bit is never set back by a program
    EXPECT_EQ(mem[0x11], 0xAA);

    // 32 bytes from 0x1F0: the second half lands at the start of the same page.
    std::vector<uint8_t> data(32);
    for (int i = 0; i < 32; ++i)
        data[i] = uint8_t(i);
    program(0x1F0, data);
    EXPECT_EQ(mem[0x1FF], 15);
    EXPECT_EQ(mem[0x100], 16);
    EXPECT_EQ(mem[0x10F], 31);
    EXPECT_EQ(mem[0x200], 0xFF);
    EXPECT_EQ(mem[0x110], 0xFF);

    // More than a page: the last byte sent for an offset wins.
    std::vector<uint8_t> long_data(257, 0xFF);
    long_data[0] = 0x00;
    long_data[256] = 0x5A;
    program(0x300, long_data);
    EXPECT_EQ(mem[0x300], 0x5A);
}

TEST_F(flash_fixture, EraseClearsExactlyItsAlignedRegion)
{
    struct {
        std::vector<uint8_t> command;
        uint32_t first, length;
    } cases[] = {
        {addressed(0x20, 0x012345), 0x012000, 0x1000},
        {addressed(0xD8, 0x023456), 0x020000, 0x10000},
        {{0xC7}, 0, 1u << 20},
    };
    for (const auto& c : cases) {
        std::fill(mem.begin(), mem.end(), 0x00);
        write_enable();
        frame(flash, c.command);
        settle();
        EXPECT_EQ(std::count(mem.begin(), mem.end(), 0xFF), c.length);
        EXPECT_EQ(mem[c.first], 0xFF);
        EXPECT_EQ(mem[c.first + c.length - 1], 0xFF);
        if (c.first > 0) {
            EXPECT_EQ(mem[c.first - 1], 0x00);
        }
    }
}

TEST_F(flash_fixture, BusyStaysSetForTheModelledTimeAndIgnoresCommandsMeanwhile)
{
    struct {
        std::vector<uint8_t> command;
        clock_source::duration time;
    } cases[] = {
        {addressed(0x02, 0, {0}), 700us},
        {addressed(0x20, 0), 45ms},
        {addressed(0xD8, 0), 150ms},
        {{0xC7}, 2s},
    };
    for (const auto& c : cases) {
        write_enable();
        frame(flash, c.command);
        EXPECT_EQ(status(), spi_flash::BUSY | spi_flash::WEL);
        // A busy part neither reads nor takes a write disable or a new program.
        EXPECT_EQ(frame(flash, addressed(0x03, 0, {0}))[4], 0xFF);
        frame(flash, {0x04});
        frame(flash, addressed(0x02, 0, {0x00}));
        clock->advance(c.time - 1us);
        EXPECT_EQ(status() & spi_flash::BUSY, spi_flash::BUSY);
        clock->advance(1us);
        EXPECT_EQ(status(), 0);  // done, and the write enable latch is spent
    }
    EXPECT_EQ(mem[0], 0xFF);  // the program sent while busy was dropped

    flash.slow_erase(10s);
    write_enable();
    frame(flash, addressed(0x20, 0));
    clock->advance(10s);
    EXPECT_EQ(status() & spi_flash::BUSY, spi_flash::BUSY);
    clock->advance(45ms);
    EXPECT_EQ(status(), 0);
}

TEST_F(flash_fixture, ProgramAndEraseNeedTheWriteEnableLatch)
{
    std::fill(mem.begin(), mem.end(), 0x00);
    frame(flash, addressed(0x20, 0));  // no write enable
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(mem[0], 0x00);

    write_enable();
    EXPECT_EQ(status(), spi_flash::WEL);
    frame(flash, {0x04});
    EXPECT_EQ(status(), 0);
    frame(flash, addressed(0xD8, 0));
    EXPECT_EQ(mem[0], 0x00);

    // A frame cut short is not a command; the latch stays for the complete one.
    write_enable();
    frame(flash, {0x20, 0x00, 0x00});
    EXPECT_EQ(mem[0], 0x00);
    frame(flash, addressed(0x20, 0));
    settle();
    EXPECT_EQ(mem[0], 0xFF);

    // One enable serves one operation.
    frame(flash, addressed(0x20, 0x1000));
    EXPECT_EQ(mem[0x1000], 0x00);
}

TEST_F(flash_fixture, FaultHooks)
{
    flash.stick_bits(0x20, 0x01, 0x00);  // bit 0 will not erase
    flash.stick_bits(0x21, 0x80, 0x80);  // bit 7 will not program
    write_enable();
    frame(flash, addressed(0x20, 0));
    settle();
    program(0x21, {0x00});
    EXPECT_EQ(mem[0x20], 0xFE);
    EXPECT_EQ(mem[0x21], 0x80);

    flash.pull_out(true);
    EXPECT_EQ(frame(flash, {0x9F, 0, 0, 0}), (std::vector<uint8_t>(4, 0xFF)));
    EXPECT_EQ(status(), 0xFF);  // a missing chip reads as busy
    program(0x40, {0x00});
    flash.pull_out(false);
    EXPECT_EQ(mem[0x40], 0xFF);
    EXPECT_EQ(status(), 0);
}

TEST_F(flash_fixture, ContentsKeptInAFile)
{
    const std::filesystem::path file = "flash_fixture.ContentsKeptInAFile.bin";
    auto write = [&](size_t n, uint8_t value) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(n, char(value));
    };
    const size_t size = mem.size();
    struct {
        const char* name;
        long file_size;  // -1: no file
        bool loaded;
        size_t from_file;  // leading bytes that come from the file; the rest reads erased
    } cases[] = {
        {"missing", -1, false, 0},
        {"empty", 0, true, 0},
        {"short", 300, true, 300},
        {"whole chip", long(size), true, size},
        {"longer than the chip", long(size) + 5, true, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.file_size >= 0)
            write(size_t(c.file_size), 0x5A);
        std::fill(mem.begin(), mem.end(), 0x00);  // old contents must not survive a load
        EXPECT_EQ(flash.load(file), c.loaded);
        EXPECT_EQ(first_not(mem, 0, c.from_file, 0x5A), -1);
        EXPECT_EQ(first_not(mem, c.from_file, size, 0xFF), -1);
    }

    // A save writes the whole chip, byte for byte, over a longer or shorter file.
    for (size_t i = 0; i < size; i += 4093)
        mem[i] = uint8_t(i >> 12);
    write(size + 100, 0x11);
    ASSERT_TRUE(flash.save(file));
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(saved, mem);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));
    EXPECT_FALSE(flash.save("no_such_folder/chip.bin"));
}

TEST(FlashBoard, RoutingBytesReachTheirChip)
{
    scoped_virtual_clock clock;
    sim::flash_board vtx(sim::vtx_board_layout);
    auto read_id = [](sim::board& b) {
        b.chip_select(true);
        b.spi_transfer(0x9F);
        uint32_t id = 0;
        for (int i = 0; i < 3; ++i)
            id = id << 8 | b.spi_transfer(0);
        b.chip_select(false);
        return id;
    };
    for (uint32_t select : {0x4300u, 0x8300u, 0xC800u}) {
        vtx.set_pins(select);
        EXPECT_EQ(read_id(vtx), 0xEF4014u) << std::hex << select;
    }
    vtx.set_pins(0xC200);  // released: nothing on the lines
    EXPECT_EQ(read_id(vtx), 0xFFFFFFu);

    sim::flash_board generic(sim::generic_board_layout);
    EXPECT_EQ(read_id(generic), 0xEF4014u);
    EXPECT_FALSE(generic.i2c_write(0xCA));
}
