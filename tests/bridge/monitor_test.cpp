#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "device_fixture.h"

using namespace std::chrono_literals;
using sim::MONITOR_2947;
using sim::MONITOR_7314;
using sim::MONITOR_FPGA;

namespace {

constexpr uint32_t BLOCK = 65536;

// A monitor container: two unused bytes, three little-endian sizes, then the images.
std::vector<uint8_t> container(uint32_t s1, uint32_t s2, uint32_t s3, const std::vector<uint8_t>& images = {})
{
    std::vector<uint8_t> c = {0xA5, 0x5A};
    for (uint32_t s : {s1, s2, s3})
        for (int i = 0; i < 4; ++i)
            c.push_back(uint8_t(s >> (8 * i)));
    c.insert(c.end(), images.begin(), images.end());
    return c;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct MonitorTest : device_fixture<sim::monitor_board> {
    MonitorTest()
    {
        attach(std::make_shared<hooked<sim::monitor_board>>());
        // Old contents everywhere, so every erase and every untouched byte shows.
        for (size_t i = 0; i < board->flash_count(); ++i)
            std::fill(board->flash(i).memory().begin(), board->flash(i).memory().end(), 0x00);
    }
    std::vector<uint8_t>& mem(size_t i) { return board->flash(i).memory(); }

    // A monitor update as the user interface runs it: the monitor seen, then the update.
    int update(const std::vector<uint8_t>& file)
    {
        EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
        EXPECT_EQ(dev.monitor_connected.load(), 1);
        dev.fw_path = write_file(file);
        dev.written_len = 0;
        return pass(MONITOR_UPDATE);
    }
};

}  // namespace

TEST_F(MonitorTest, ContainerSizeLimitsAndShortFiles)
{
    struct {
        std::vector<uint8_t> file;
        int accepted;
        uint32_t s1, s2, s3;
        size_t held1, held2, held3;
    } cases[] = {
        {container(65535, 0, 0, {1}), 1, 65535, 0, 0, 1, 0, 0},
        {container(65536, 0, 0), 0, 65536, 0, 0, 0, 0, 0},
        {container(0, 9'999'999, 0, {1, 2, 3}), 1, 0, 9'999'999, 0, 0, 3, 0},
        {container(0, 10'000'000, 0), 0, 0, 10'000'000, 0, 0, 0, 0},
        {container(2, 0, 9'999'999, {7, 8, 9}), 1, 2, 0, 9'999'999, 2, 0, 1},
        {container(0, 0, 10'000'000), 0, 0, 0, 10'000'000, 0, 0, 0},
        // Size fields cut short by the end of the file are made of the bytes present; an image
        // declared but never started is a cut file, and a container without images writes nothing.
        {{}, 0, 0, 0, 0, 0, 0, 0},
        {{0xA5, 0x5A}, 0, 0, 0, 0, 0, 0, 0},
        {{0xA5, 0x5A, 0x10, 0x01}, 0, 0x110, 0, 0, 0, 0, 0},
        {{0xA5, 0x5A, 0, 0, 0, 0, 0x34, 0x12, 0x05}, 0, 0, 0x51234, 0, 0, 0, 0},
        {container(0, 0, 0), 0, 0, 0, 0, 0, 0, 0},
        {container(10, 5, 0, pattern(10, 1)), 0, 10, 5, 0, 0, 0, 0},
        {container(10, 5, 0, pattern(11, 1)), 1, 10, 5, 0, 10, 1, 0},  // the last image cut inside
        {container(10, 0, 5, pattern(10, 1)), 0, 10, 0, 5, 0, 0, 0},
    };
    auto parse = [&](const std::string& path) {
        testing::internal::CaptureStdout();  // refusals say why
        const int accepted = dev.parse_monitor_fw(path);
        testing::internal::GetCapturedStdout();
        return accepted;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.size());
        EXPECT_EQ(parse(write_file(c.file)), c.accepted);
        EXPECT_EQ(dev.fw_7314_size, c.s1);
        EXPECT_EQ(dev.fw_fpga_size, c.s2);
        EXPECT_EQ(dev.fw_2947_size, c.s3);
        if (c.accepted) {
            EXPECT_EQ(dev.fw_7314_buf.size(), c.held1);
            EXPECT_EQ(dev.fw_fpga_buf.size(), c.held2);
            EXPECT_EQ(dev.fw_2947_buf.size(), c.held3);
        }
    }
    EXPECT_EQ(parse("no such file"), 0);
    EXPECT_EQ(parse("."), 0);  // a folder opens but cannot be read
}

TEST_F(MonitorTest, RejectedContainerSaysWhyAndTouchesNothing)
{
    struct {
        std::vector<uint8_t> file;
        std::string reason;
    } cases[] = {
        {container(65536, 10, 10, pattern(70000, 1)),
         "The container declares images of 65536, 10 and 10 bytes; they must stay below 65536, 10000000 and 10000000."},
        {{0xA5, 0x5A}, "The file holds 2 bytes and declares no image: nothing would be written."},
        {container(0, 0, 0, pattern(100, 1)), "The file holds 114 bytes and declares no image: nothing would be written."},
        {container(300, 2000, 0, pattern(300, 1)), "The file ends before image 2 (2000 bytes) starts."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(update(c.file), MONITOR_FW_ERROR) << c.reason;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.reason + "\n"), std::string::npos) << out;
        EXPECT_EQ(dev.fail_reason, c.reason);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(first_not(mem(i), 0, 4 * BLOCK, 0x00), -1) << i;
        EXPECT_EQ(dev.written_len.load(), 0);
    }
    dev.fw_path = "no such file";
    EXPECT_EQ(pass(MONITOR_UPDATE), MONITOR_FW_ERROR);
    EXPECT_EQ(dev.fail_reason, "Cannot read the firmware file no such file.");
}

TEST_F(MonitorTest, WritesEachImageBehindItsSelectErasingOnlyTheBlocksItCovers)
{
    const auto image1 = pattern(300, 1);
    const auto image2 = pattern(2 * BLOCK + 1, 2);  // one byte into a third block
    const auto image3 = pattern(1000, 3);
    // Image 3 declares 1000 bytes but the file ends after 600 of them.
    const auto file = concat({container(300, 2 * BLOCK + 1, 1000), image1, image2,
                              std::vector<uint8_t>(image3.begin(), image3.begin() + 600)});
    EXPECT_EQ(update(file), MONITOR_UPDATEDONE);

    EXPECT_EQ(first_difference(mem(MONITOR_7314), 0, image1), -1);
    EXPECT_EQ(first_not(mem(MONITOR_7314), 300, BLOCK, 0xFF), -1);   // padding and erased rest
    EXPECT_EQ(first_not(mem(MONITOR_7314), BLOCK, 4 * BLOCK, 0x00), -1);  // one erase only

    EXPECT_EQ(first_difference(mem(MONITOR_FPGA), 0, image2), -1);
    EXPECT_EQ(first_not(mem(MONITOR_FPGA), 2 * BLOCK + 1, 3 * BLOCK, 0xFF), -1);  // erased at 0, 64K, 128K
    EXPECT_EQ(first_not(mem(MONITOR_FPGA), 3 * BLOCK, 4 * BLOCK, 0x00), -1);

    EXPECT_EQ(first_difference(mem(MONITOR_2947), 0, std::vector<uint8_t>(image3.begin(), image3.begin() + 600)), -1);
    EXPECT_EQ(first_not(mem(MONITOR_2947), 600, BLOCK, 0xFF), -1);
    EXPECT_EQ(first_not(mem(MONITOR_2947), BLOCK, 4 * BLOCK, 0x00), -1);

    // Pages: 2 + 513 + 4, 256 counted for each as it is written and again as it is read back:
    // the bar runs once to 100.
    EXPECT_EQ(dev.written_len.load(), 2 * (2 + 513 + 4) * 256);
    EXPECT_EQ(dev.to_write_len.load(), dev.written_len.load());
    // The bridge was closed at the end: the next presence check opens it again.
    EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
    EXPECT_EQ(dev.monitor_connected.load(), 1);
}

TEST_F(MonitorTest, ImagesOfZeroBytesLeaveTheirChipsUntouched)
{
    const auto image2 = pattern(256, 4);
    EXPECT_EQ(update(concat({container(0, 256, 0), image2})), MONITOR_UPDATEDONE);
    EXPECT_EQ(first_not(mem(MONITOR_7314), 0, 4 * BLOCK, 0x00), -1);
    EXPECT_EQ(first_not(mem(MONITOR_2947), 0, 4 * BLOCK, 0x00), -1);
    EXPECT_EQ(first_difference(mem(MONITOR_FPGA), 0, image2), -1);
    EXPECT_EQ(dev.written_len.load(), 2 * 256);
}

// A bit that does not take on any of the three chips, in an image or in the 0xFF that fills its
// last page, fails the run and names the chip, the address and both bytes.
TEST_F(MonitorTest, AStuckBitOnAnyChipIsCaughtByTheReadBack)
{
    const auto image1 = pattern(300, 1), image2 = pattern(BLOCK + 10, 2), image3 = pattern(1000, 3);
    const auto file = concat({container(300, BLOCK + 10, 1000), image1, image2, image3});
    const stuck_cell cases[] = {
        {MONITOR_7314, 200, image1[200], "7314"},
        {MONITOR_FPGA, BLOCK + 5, image2[BLOCK + 5], "FPGA"},
        {MONITOR_FPGA, BLOCK + 100, 0xFF, "FPGA"},  // in the fill of the last page
        {MONITOR_2947, 999, image3[999], "2947"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        attach(std::make_shared<hooked<sim::monitor_board>>());
        c.stick(*board);
        testing::internal::CaptureStdout();
        const int outcome = update(file);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, MONITOR_FW_ERROR);
        EXPECT_NE(out.find(c.reason() + "\n"), std::string::npos) << out;
        EXPECT_EQ(dev.fail_reason, c.reason());
        // The bridge was still closed and its lines released.
        EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
    }
    reset_monitor_settings();
}

// A page of all 0xFF is what its block's erase left: it is not sent, and the read-back still
// proves it, so a cell that does not read 1 after the erase fails the run.
TEST_F(MonitorTest, AnErasedPageIsNotSentButIsReadBack)
{
    auto image1 = pattern(300, 1), image2 = pattern(BLOCK + 600, 2);
    std::fill(image1.begin() + 256, image1.end(), 0xFF);         // the last page, with its fill
    std::fill_n(image2.begin() + 3 * 256, 2 * 256, 0xFF);        // two pages inside a batch
    std::fill_n(image2.begin() + BLOCK - 256, 256 + 256, 0xFF);  // the pages either side of the second erase
    const auto file = concat({container(300, BLOCK + 600, 0), image1, image2});
    std::set<uint32_t> sent[3];
    board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
        if (!f.empty() && f[0] == 0x02)
            sent[route == 0x43 ? 0 : route == 0x83 ? 1 : 2].insert(uint32_t(f[1]) << 16 | f[2] << 8 | f[3]);
    };
    EXPECT_EQ(update(file), MONITOR_UPDATEDONE);
    board->on_frame = nullptr;
    EXPECT_EQ(sent[MONITOR_7314], std::set<uint32_t>{0});
    for (uint32_t page : {3 * 256u, 4 * 256u, BLOCK - 256, BLOCK})
        EXPECT_EQ(sent[MONITOR_FPGA].count(page), 0u) << page;
    EXPECT_EQ(sent[MONITOR_FPGA].size(), 256u + 3 - 4);
    EXPECT_EQ(first_difference(mem(MONITOR_7314), 0, image1), -1);
    EXPECT_EQ(first_difference(mem(MONITOR_FPGA), 0, image2), -1);
    EXPECT_EQ(board->flash(MONITOR_FPGA).bytes_programmed_twice(), 0u);
    EXPECT_EQ(dev.written_len.load(), dev.to_write_len.load());  // the bar ends full

    const stuck_cell cases[] = {
        {MONITOR_7314, 299, 0xFF, "7314", 0x04},
        {MONITOR_FPGA, 4 * 256 + 7, 0xFF, "FPGA"},
        {MONITOR_FPGA, BLOCK + 200, 0xFF, "FPGA", 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        attach(std::make_shared<hooked<sim::monitor_board>>());
        c.stick(*board);
        testing::internal::CaptureStdout();
        EXPECT_EQ(update(file), MONITOR_FW_ERROR);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(dev.fail_reason, c.reason());
    }
    reset_monitor_settings();
}

TEST_F(MonitorTest, FirstContactReadOncePerPlugInWithItsDiagnostic)
{
    const uint8_t values[7] = {10, 20, 30, 40, 3, 35, 0};
    for (uint8_t i = 0; i < 7; ++i)
        board->set_fpga_register(sim::monitor_board::FIRST_READBACK + i, values[i]);
    board->set_fpga_register(sim::monitor_board::VERSION, 0x0F);
    auto reads = [&] { return board->register_reads(sim::monitor_board::VERSION); };

    // Time spent in a pass besides the bus time of its USB round trips.
    auto waited_in = [&](auto&& run) {
        chip->reset_counters();
        const auto before = clock->now();
        run();
        const auto c = chip->counters();
        return clock->now() - before - c.round_trips * 1ms - c.spi_bytes * sim::ch341a::default_spi_byte_time;
    };
    dev.library().CH341OpenDevice(0);  // a fresh open drains the bridge first, which takes time

    testing::internal::CaptureStdout();
    // The presence wait, then the settle pause before the read.
    EXPECT_EQ(waited_in([&] { EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE); }), 350ms + 500ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cell:3 warning_cell:35 fpga_version:0x f\n");
    EXPECT_EQ(dev.monitor_connected.load(), 1);
    const std::atomic<int>* settings[] = {&brightness, &contrast, &saturation, &backlight,
                                          &cell_count, &warning_cell_voltage, &osd};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(settings[i]->load(), values[i]) << i;

    // Still plugged in: seen again, not read again.
    EXPECT_EQ(waited_in([&] {
                  for (int i = 0; i < 3; ++i)
                      pass(MONITOR_CHECK_ALIVE);
              }),
              3 * 350ms);
    EXPECT_EQ(reads(), 1);

    // Unplugged: absent; plugged in again: read once more.
    chip->detach();
    pass(MONITOR_CHECK_ALIVE);
    EXPECT_EQ(dev.monitor_connected.load(), 0);
    chip->attach(board);
    pass(MONITOR_CHECK_ALIVE);
    pass(MONITOR_CHECK_ALIVE);
    EXPECT_EQ(dev.monitor_connected.load(), 1);
    EXPECT_EQ(reads(), 2);

    // The user interface asks for a fresh read by storing 0.
    dev.monitor_connected = 0;
    pass(MONITOR_CHECK_ALIVE);
    EXPECT_EQ(reads(), 3);
    reset_monitor_settings();
}

TEST_F(MonitorTest, OnlyTheMonitorsFlashIdentityCountsAsAMonitor)
{
    chip->attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));  // 0xEF4014 everywhere
    pass(MONITOR_CHECK_ALIVE);
    EXPECT_EQ(dev.monitor_connected.load(), 0);
    chip->attach(std::make_shared<sim::flash_board>(sim::event_vrx_board_layout));
    pass(MONITOR_CHECK_ALIVE);
    EXPECT_EQ(dev.monitor_connected.load(), 0);
    chip->attach(board);
    testing::internal::CaptureStdout();
    pass(MONITOR_CHECK_ALIVE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.monitor_connected.load(), 1);
    reset_monitor_settings();
}

TEST_F(MonitorTest, UnpluggedDuringTheRunIsAFirmwareError)
{
    const auto file = concat({container(300, BLOCK + 10, 300), pattern(300, 1), pattern(BLOCK + 10, 2), pattern(300, 3)});
    // The second run is the one measured: by then the pipeline has learnt the chips' page time,
    // and every run after sends the same packets.
    uint64_t whole_run = 0;
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
        chip->reset_counters();
        dev.fw_path = write_file(file);
        EXPECT_EQ(pass(MONITOR_UPDATE), MONITOR_UPDATEDONE);
        whole_run = chip->counters().out_packets;
    }
    EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);

    for (uint64_t at : {whole_run / 10, whole_run / 2, whole_run - 20}) {
        SCOPED_TRACE(at);
        dev.fw_path = write_file(file);
        chip->vanish_after_packets(at);
        testing::internal::CaptureStdout();
        EXPECT_EQ(pass(MONITOR_UPDATE), MONITOR_FW_ERROR);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("The bridge stopped answering"), std::string::npos);
        chip->attach(board);
        EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
    }
}

// The FPGA's flash comes loose while the bridge stays: its status reads all ones, and the run
// fails within about a second instead of at the end of the erase bound.
TEST_F(MonitorTest, AChipPulledMidRunFailsWithinASecond)
{
    const auto file = concat({container(300, BLOCK + 10, 300), pattern(300, 1), pattern(BLOCK + 10, 2), pattern(300, 3)});
    clock_source::time_point pulled{};
    board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
        if (route == 0x83 && !f.empty() && f[0] == 0xD8 && f[1] == 0x01) {  // the second block's erase
            board->flash(MONITOR_FPGA).pull_out(true);
            pulled = clock->now();
        }
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(update(file), MONITOR_FW_ERROR);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The FPGA flash stopped answering: its status reads all ones.\n"), std::string::npos) << out;
    EXPECT_GE(clock->now() - pulled, 1s);
    EXPECT_LT(clock->now() - pulled, 1100ms);
    board->on_frame = nullptr;
    reset_monitor_settings();
}

TEST_F(MonitorTest, CancelOrExitDuringTheRunDropsTheOutcome)
{
    const auto image3 = pattern(1000, 3);
    const auto file = concat({container(0, 0, 1000), image3});
    for (int stored : {int(IDLE), int(STATUS_EXIT)}) {
        board->on_pins = [&](uint32_t data) {
            if ((data >> 8 & 0xFF) == 0xC8)  // the third image begins
                dev.status.store(stored);
        };
        EXPECT_EQ(update(file), stored);
        // The run still went to its end.
        EXPECT_EQ(first_difference(mem(MONITOR_2947), 0, image3), -1);
        board->on_pins = nullptr;
    }
}

// The monitor tab talks to the board's FPGA from its own thread through the same bridge: the
// registers as the board models them, over the real I2C stream.
TEST_F(MonitorTest, FpgaRegistersOverTheBridge)
{
    auto& lib = dev.library();
    ASSERT_GE(lib.CH341OpenDevice(0), 0);
    for (uint8_t i = 0; i < 7; ++i)
        lib.CH341WriteI2C(0, 0x65, 20 + i, 50 + i);  // setting registers
    for (uint8_t i = 0; i < 7; ++i) {
        EXPECT_EQ(dev.ch341read_i2c(34 + i), 50 + i);  // read back where the programmer reads
        EXPECT_EQ(board->fpga_register(20 + i), 50 + i);
    }
    for (uint8_t beat : {0, 1, 254})
        lib.CH341WriteI2C(0, 0x65, 19, beat);
    EXPECT_EQ(board->heartbeat_writes(), 3);
    EXPECT_EQ(board->fpga_register(19), 254);
    // Nothing else answers on the bus.
    lib.CH341WriteI2C(0, 0x66, 20, 1);
    EXPECT_EQ(board->fpga_register(20), 50);
    uint8_t value = 0;
    lib.CH341ReadI2C(0, 0x66, 34, &value);
    EXPECT_EQ(value, 0xFF);
}

// The worker keeps checking for the monitor while the monitor tab, on its own thread, sends its
// heartbeat through the same bridge: the settings read at first contact arrive whole with
// monitor_connected, and no write of the tab is lost between the worker's exchanges.
TEST_F(MonitorTest, ThreadedPresenceChecksAndTabWritesShareTheBridge)
{
    for (uint8_t i = 0; i < 7; ++i)
        board->set_fpga_register(sim::monitor_board::FIRST_READBACK + i, uint8_t(60 + i));
    testing::internal::CaptureStdout();
    dev.status.store(MONITOR_CHECK_ALIVE);
    std::thread worker([&] {
        while (dev.worker_pass()) {
        }
    });
    // The tab starts its heartbeat once it has seen the monitor (the bridge is open then).
    while (dev.monitor_connected.load(std::memory_order_acquire) == 0)
        std::this_thread::yield();
    const int seen[7] = {brightness, contrast, saturation, backlight, cell_count, warning_cell_voltage, osd};
    auto& lib = dev.library();
    constexpr int beats = 200;
    for (int i = 0; i < beats; ++i)
        lib.CH341WriteI2C(0, 0x65, 19, uint8_t(i % 255));
    dev.status.store(STATUS_EXIT);
    worker.join();
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(seen[i], 60 + i) << i;
    EXPECT_EQ(board->heartbeat_writes(), beats);
    reset_monitor_settings();
}
