#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "device_fixture.h"

using namespace std::chrono_literals;
using sim::EVENT_VRX_7314;
using sim::EVENT_VRX_FPGA;

namespace {

// Progress counted before any chunk: three erase steps and 65 one-second ticks.
constexpr long long FIXED_PROGRESS = 3 * 3840 + 65 * 2560;

std::vector<uint8_t> container(const std::string& header, const std::vector<uint8_t>& first,
                               const std::vector<uint8_t>& second)
{
    std::vector<uint8_t> c(header.begin(), header.end());
    c.insert(c.end(), first.begin(), first.end());
    c.insert(c.end(), second.begin(), second.end());
    return c;
}

// The first region's length as an 8-digit header with leading zeros.
std::string header_for(size_t n)
{
    const std::string digits = std::to_string(n);
    return std::string(8 - digits.size(), '0') + digits;
}

struct EventVrxTest : device_fixture<sim::flash_board> {
    EventVrxTest()
    {
        attach(std::make_shared<hooked<sim::flash_board>>(sim::event_vrx_board_layout));
        for (size_t i = 0; i < 2; ++i)
            std::fill(board->flash(i).memory().begin(), board->flash(i).memory().end(), 0x00);
    }
    std::vector<uint8_t>& mem(size_t i) { return board->flash(i).memory(); }

    // A run as the user interface drives it: the bridge opened, then the update.
    int update(const std::vector<uint8_t>& file)
    {
        EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
        dev.fw_path = write_file(file);
        dev.written_len = 0;
        chip->reset_counters();
        const auto begin = clock->now();
        testing::internal::CaptureStdout();
        const int outcome = pass(EVENT_VRX_UPDATE);
        output = testing::internal::GetCapturedStdout();
        // Everything but the bus time of the USB round trips: the run's own waits.
        waited = clock->now() - begin - chip->counters().round_trips * 1ms;
        return outcome;
    }
    std::string output;
    clock_source::duration waited{};
};

}  // namespace

TEST_F(EventVrxTest, RegionsAreWrittenInChunksOfTenPages)
{
    struct {
        size_t n, second;
        size_t pages_7314, pages_fpga;  // page programs sent to each chip, from address 0 upward
        long long progress;
    } cases[] = {
        {0, 0, 1, 1, FIXED_PROGRESS + 3840 + 2304},        // each region: one page of 0xFF
        {1000, 100, 4, 1, FIXED_PROGRESS + 3840 + 2304},   // 232 bytes in the fourth page
        {2560, 300, 10, 2, FIXED_PROGRESS + 3840 + 2304},
        {5121, 2560, 21, 11, FIXED_PROGRESS + 3 * 3840 + 2 * 2304},  // third chunk of one byte
        {100, 2 * 2560, 1, 21, FIXED_PROGRESS + 3840 + 3 * 2304},   // empty third chunk at 5120
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        SCOPED_TRACE(c.second);
        std::fill(mem(EVENT_VRX_7314).begin(), mem(EVENT_VRX_7314).begin() + 65536, 0x00);
        std::fill(mem(EVENT_VRX_FPGA).begin(), mem(EVENT_VRX_FPGA).begin() + 65536, 0x00);
        const auto first = pattern(c.n, 1), second = pattern(c.second, 2);
        // The page programs on the wire, by the chip they reach: addresses in order.
        std::vector<uint32_t> pages[2];
        board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
            if (!f.empty() && f[0] == 0x02) {
                EXPECT_EQ(f.size(), 260u);
                pages[route == 0x80].push_back(uint32_t(f[1]) << 16 | f[2] << 8 | f[3]);
            }
        };
        EXPECT_EQ(update(container(header_for(c.n), first, second)), EVENT_VRX_UPDATEDONE);
        EXPECT_EQ(dev.written_len.load(), c.progress);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
        EXPECT_EQ(first_not(mem(EVENT_VRX_7314), c.n, 65536, 0xFF), -1);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
        EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), c.second, 65536, 0xFF), -1);
        // Fixed waits: 1 s and 65 s for the erases, three routing pauses, 100 ms after every
        // chunk but the first region's last (1 s), 2 ms between the pages of a chunk.
        const size_t chunks1 = std::max<size_t>(1, (c.n + 2559) / 2560), chunks2 = c.second / 2560 + 1;
        const auto expected = 66s + 30ms + (chunks1 - 1) * 100ms + 1s + chunks2 * 100ms +
                              (c.pages_7314 - chunks1 + c.pages_fpga - chunks2) * 2ms;
        EXPECT_EQ(waited, expected);
        EXPECT_EQ(output, "file:  " + dev.fw_path + "\n");
        for (size_t chip_index : {EVENT_VRX_7314, EVENT_VRX_FPGA}) {
            const size_t expected_pages = chip_index == EVENT_VRX_7314 ? c.pages_7314 : c.pages_fpga;
            ASSERT_EQ(pages[chip_index].size(), expected_pages) << chip_index;
            for (size_t i = 0; i < expected_pages; ++i)
                EXPECT_EQ(pages[chip_index][i], i * 256) << chip_index;
        }
        board->on_frame = nullptr;
    }
}

TEST_F(EventVrxTest, HeaderForms)
{
    struct {
        std::string header;
        bool accepted;
        size_t n;
    } cases[] = {
        {"00001000", true, 1000},
        {"  1000  ", true, 1000},
        {"\t42\r\n   ", true, 42},
        {"68095   ", true, 68095},  // 65536 + 2560 - 1
        {"00068096", false, 0},
        {std::string("1000\0\0\0\0", 8), false, 0},
        {"1000abcd", false, 0},
        {"0x100   ", false, 0},
        {"        ", false, 0},
        {"-1000   ", false, 0},  // a negative length would run the regions backwards
        {"", false, 0},          // an empty file has no header
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::fill(mem(EVENT_VRX_7314).begin(), mem(EVENT_VRX_7314).begin() + 70000, 0x00);
        const auto first = pattern(c.n, 5);
        const int outcome = update(container(c.header, first, pattern(c.accepted ? 10 : 5000, 6)));
        EXPECT_EQ(outcome, c.accepted ? EVENT_VRX_UPDATEDONE : EVENT_VRX_FW_ERROR);
        if (c.accepted) {
            EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
        } else {
            EXPECT_EQ(first_not(mem(EVENT_VRX_7314), 0, 70000, 0x00), -1);  // nothing erased
            EXPECT_EQ(dev.written_len.load(), 0);
        }
    }
}

TEST_F(EventVrxTest, FileSizeLimitAndUnreadableFiles)
{
    dev.fw_path = write_file({});
    std::filesystem::resize_file(dev.fw_path, 10'000'001);  // a zero-filled, sparse file
    {
        std::fstream f(dev.fw_path, std::ios::in | std::ios::out | std::ios::binary);
        f.write("0       ", 8);
    }
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
    EXPECT_EQ(pass(EVENT_VRX_UPDATE), EVENT_VRX_FW_ERROR);
    for (const char* path : {"no such file", "."}) {
        dev.fw_path = path;
        EXPECT_EQ(pass(EVENT_VRX_UPDATE), EVENT_VRX_FW_ERROR);
    }
    EXPECT_EQ(first_not(mem(EVENT_VRX_7314), 0, 65536, 0x00), -1);
    EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), 0, 65536, 0x00), -1);
}

TEST_F(EventVrxTest, OpensAnyBridgeButNotAMissingOne)
{
    chip->detach();
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_DISCONNECTED);
    chip->attach(board);
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
}

// An erase still running after the fixed allowance: the run waits a bounded time more for it
// and writes nothing unless both chips report the erase done.
TEST_F(EventVrxTest, SlowErasesAreWaitedForAndStuckOnesFailTheRun)
{
    const auto first = pattern(3000, 7), second = pattern(3000, 8);
    struct {
        size_t chip;
        std::chrono::seconds extra;
        int outcome;
    } cases[] = {
        {EVENT_VRX_FPGA, 50s, EVENT_VRX_UPDATEDONE},  // 40 s + 50 s: done 25 s after the allowance
        {EVENT_VRX_7314, 80s, EVENT_VRX_UPDATEDONE},
        {EVENT_VRX_FPGA, 1000s, EVENT_VRX_FW_ERROR},
        {EVENT_VRX_7314, 1000s, EVENT_VRX_FW_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        SCOPED_TRACE(c.extra.count());
        for (size_t i = 0; i < 2; ++i) {
            std::fill(mem(i).begin(), mem(i).begin() + 65536, 0x00);
            board->flash(i).slow_erase(i == c.chip ? c.extra : 0s);
        }
        EXPECT_EQ(update(container(header_for(3000), first, second)), c.outcome);
        if (c.outcome == EVENT_VRX_UPDATEDONE) {
            EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
            EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
        } else {
            // Both chips erased, neither written.
            EXPECT_EQ(first_not(mem(EVENT_VRX_7314), 0, 65536, 0xFF), -1);
            EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), 0, 65536, 0xFF), -1);
        }
        clock->advance(1h);  // let the stuck erase end before the next case
    }
}

TEST_F(EventVrxTest, UnpluggedDuringTheRunIsAFirmwareError)
{
    const auto file = container(header_for(6000), pattern(6000, 1), pattern(6000, 2));
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
    chip->reset_counters();
    dev.fw_path = write_file(file);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pass(EVENT_VRX_UPDATE), EVENT_VRX_UPDATEDONE);
    const auto whole_run = chip->counters().out_packets;
    for (uint64_t at : {uint64_t(5), whole_run / 3, whole_run * 2 / 3, whole_run - 10}) {
        SCOPED_TRACE(at);
        chip->attach(board);
        EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
        chip->vanish_after_packets(at);
        EXPECT_EQ(pass(EVENT_VRX_UPDATE), EVENT_VRX_FW_ERROR);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(EventVrxTest, CancelOrExitDuringTheRunDropsTheOutcome)
{
    const auto first = pattern(3000, 3), second = pattern(3000, 4);
    for (int stored : {int(IDLE), int(STATUS_EXIT)}) {
        board->on_pins = [&](uint32_t) { dev.status.store(stored); };
        EXPECT_EQ(update(container(header_for(3000), first, second)), stored);
        board->on_pins = nullptr;
        // The run still went to its end.
        EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
    }
}

// No bridge library could be loaded: the probes find nothing and the worker goes on serving.
TEST(NoBridgeLibrary, MonitorAndEventVrxProbesFindNothing)
{
    scoped_virtual_clock clock;
    ch341_class dev(nullptr);
    dev.monitor_connected = 1;
    for (int state : {int(MONITOR_CHECK_ALIVE), int(EVENT_VRX_DISCONNECTED)}) {
        dev.status.store(state);
        EXPECT_TRUE(dev.worker_pass());
        EXPECT_EQ(dev.status.load(), state);
    }
    EXPECT_EQ(dev.monitor_connected.load(), 0);
}
