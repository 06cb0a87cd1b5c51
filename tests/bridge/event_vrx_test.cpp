#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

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
        // Everything but the bus time of the USB round trips and the SPI bytes: the run's own waits.
        const auto c = chip->counters();
        waited = clock->now() - begin - c.round_trips * 1ms - c.spi_bytes * sim::ch341a::default_spi_byte_time;
        return outcome;
    }
    std::string output;
    clock_source::duration waited{};
};

}  // namespace

// The same chunks and pages on every board. One whose reads work has its erases polled and both
// regions read back; one whose input line floats high or low is written blind, with exactly the
// fixed waits of the plain sequence and no read of any kind once the first erase is sent, and
// ends written but unverified, with the reason the flow shows.
TEST_F(EventVrxTest, RegionsAreWrittenInChunksOfTenPages)
{
    struct {
        size_t n, second;
        size_t pages_7314, pages_fpga;  // pages each region covers, from address 0 upward
        long long progress;             // counted without read-back
        // Pages of 0xFF at the end of each region (an empty chunk's): sent blind; with reads
        // the erase left them so, and only the read-back looks at them.
        size_t erased_7314 = 0, erased_fpga = 0;
    } cases[] = {
        {0, 1, 1, 1, FIXED_PROGRESS + 3840 + 2304, 1, 0},  // each region: one page
        {1000, 100, 4, 1, FIXED_PROGRESS + 3840 + 2304},   // 232 bytes in the fourth page
        {2560, 300, 10, 2, FIXED_PROGRESS + 3840 + 2304},
        {5121, 2560, 21, 11, FIXED_PROGRESS + 3 * 3840 + 2 * 2304, 0, 1},  // third chunk of one byte
        {100, 2 * 2560, 1, 21, FIXED_PROGRESS + 3840 + 3 * 2304, 0, 1},    // empty third chunk at 5120
    };
    const std::optional<uint8_t> boards[] = {std::nullopt, 0xFF, 0x00};  // the input line as wired
    for (const auto& miso : boards)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.n);
            SCOPED_TRACE(c.second);
            SCOPED_TRACE(miso ? int(*miso) : -1);
            const bool blind = miso.has_value();
            board->miso_stuck_at(miso);
            std::fill(mem(EVENT_VRX_7314).begin(), mem(EVENT_VRX_7314).begin() + 65536, 0x00);
            std::fill(mem(EVENT_VRX_FPGA).begin(), mem(EVENT_VRX_FPGA).begin() + 65536, 0x00);
            const auto first = pattern(c.n, 1), second = pattern(c.second, 2);
            // The page programs on the wire, by the chip they reach: addresses in order; and the
            // commands that read anything once the first erase went out.
            std::vector<uint32_t> pages[2];
            bool erased = false;
            int reads_after_erase = 0;
            board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
                if (f.empty())
                    return;
                if (f[0] == 0x02) {
                    EXPECT_EQ(f.size(), 260u);
                    pages[route == 0x80].push_back(uint32_t(f[1]) << 16 | f[2] << 8 | f[3]);
                }
                erased = erased || f[0] == 0xC7;
                reads_after_erase += erased && (f[0] == 0x05 || f[0] == 0x03);
                EXPECT_LE(dev.written_len.load(), dev.to_write_len.load());  // the bar never wraps
            };
            EXPECT_EQ(update(container(header_for(c.n), first, second)), EVENT_VRX_UPDATEDONE);
            EXPECT_EQ(dev.fail_kind.load(), blind ? FAILURE_UNVERIFIED : FAILURE_NONE);
            EXPECT_EQ(dev.fail_reason, blind ? "Its flash chips do not answer reads, so the firmware could not be read "
                                               "back to check it. Check that the Event VRX is connected and the clip "
                                               "seated, then flash it again."
                                             : "");
            EXPECT_TRUE(dev.unit_changed.load());
            // With reads, each page counts once seen written and once read back.
            const long long read_back = blind ? 0 : 2 * (c.pages_7314 + c.pages_fpga) * 256;
            EXPECT_EQ(dev.written_len.load(), c.progress + read_back);
            EXPECT_EQ(dev.to_write_len.load(), dev.written_len.load());
            EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
            EXPECT_EQ(first_not(mem(EVENT_VRX_7314), c.n, 65536, 0xFF), -1);
            EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
            EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), c.second, 65536, 0xFF), -1);
            // Fixed waits: the probe's two routing pauses; 1 s and 65 s for the erases, three
            // routing pauses, 100 ms after every chunk but the first region's last (1 s), and
            // 3 ms between the pages of a chunk. With reads, the erases end when the FPGA's 40 s
            // are over (its polls' bus time taken off) and each page is polled, not waited for.
            const size_t chunks1 = std::max<size_t>(1, (c.n + 2559) / 2560), chunks2 = c.second / 2560 + 1;
            const auto writing = (chunks1 - 1) * 100ms + 1s + chunks2 * 100ms +
                                 long(c.pages_7314 - chunks1 + c.pages_fpga - chunks2) * 3ms;
            if (blind) {
                EXPECT_EQ(waited, 20ms + 66s + 30ms + writing);
                EXPECT_EQ(reads_after_erase, 0);
                EXPECT_EQ(output, "file:  " + dev.fw_path +
                                      "\nThis Event VRX cannot be verified: its flash chips do not answer reads. "
                                      "Writing it without read-back.\n");
            } else {
                EXPECT_GT(waited, 40s);
                EXPECT_LT(waited, 41s);
                EXPECT_EQ(output, "file:  " + dev.fw_path + "\n");
            }
            for (size_t chip_index : {EVENT_VRX_7314, EVENT_VRX_FPGA}) {
                const size_t expected_pages = chip_index == EVENT_VRX_7314 ? c.pages_7314 - (blind ? 0 : c.erased_7314)
                                                                           : c.pages_fpga - (blind ? 0 : c.erased_fpga);
                ASSERT_EQ(pages[chip_index].size(), expected_pages) << chip_index;
                for (size_t i = 0; i < expected_pages; ++i)
                    EXPECT_EQ(pages[chip_index][i], i * 256) << chip_index;
            }
            board->on_frame = nullptr;
            clock->advance(1min);  // the erases of a blind run may still be going on
        }
}

// Every pause the run makes, by length, from its first page program on: the chunk pauses show
// as sleeps of exactly 100 ms and 1 s (no bus time is a whole number of those).
struct pause_counter : clock_source {
    explicit pause_counter(clock_source& inner) : inner(inner) {}
    time_point now() override { return inner.now(); }
    void sleep_for(duration d) override
    {
        if (writing)
            ++pauses[d];
        inner.sleep_for(d);
    }
    clock_source& inner;
    bool writing = false;
    std::map<duration, int> pauses;
};

// The 100 ms after each chunk and the 1 s after the first region are what paces a chip that
// cannot be read; one whose reads work has had each page seen done, and gets none of them.
TEST_F(EventVrxTest, ChunkPausesPaceOnlyABoardThatCannotBeRead)
{
    const auto first = pattern(3 * 2560 + 5, 1), second = pattern(2 * 2560 + 7, 2);  // 4 and 3 chunks
    for (const bool blind : {false, true}) {
        SCOPED_TRACE(blind);
        board->miso_stuck_at(blind ? std::optional<uint8_t>(0xFF) : std::nullopt);
        pause_counter counter(*clock);
        set_clock(&counter);
        board->on_frame = [&](uint8_t, const std::vector<uint8_t>& f) {
            counter.writing = counter.writing || (!f.empty() && f[0] == 0x02);
        };
        EXPECT_EQ(update(container(header_for(first.size()), first, second)), EVENT_VRX_UPDATEDONE);
        set_clock(&*clock);
        board->on_frame = nullptr;
        EXPECT_EQ(counter.pauses[100ms], blind ? 3 + 3 : 0);
        EXPECT_EQ(counter.pauses[1s], blind ? 1 : 0);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
        clock->advance(1min);  // a blind run's erases may still be going on
    }
    board->miso_stuck_at(std::nullopt);
}

// A page of all 0xFF is what the chip erase left: with reads it is not sent, and the read-back
// still proves it, so a cell that does not read 1 after the erase fails the run. Blind, with
// nothing to prove it, the page is sent as the plain sequence sends it.
TEST_F(EventVrxTest, AnErasedPageIsNotSentButIsReadBack)
{
    auto first = pattern(3000, 1), second = pattern(6000, 2);
    std::fill_n(first.begin() + 512, 256, 0xFF);    // the third page
    std::fill_n(second.begin() + 2560, 512, 0xFF);  // the first two pages of the second chunk
    std::fill(second.begin() + 5888, second.end(), 0xFF);  // the last page, ending the region
    const auto file = container(header_for(first.size()), first, second);
    for (const bool blind : {false, true}) {
        SCOPED_TRACE(blind);
        board->miso_stuck_at(blind ? std::optional<uint8_t>(0xFF) : std::nullopt);
        std::set<uint32_t> sent[2];
        board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
            if (!f.empty() && f[0] == 0x02)
                sent[route == 0x80].insert(uint32_t(f[1]) << 16 | f[2] << 8 | f[3]);
        };
        EXPECT_EQ(update(file), EVENT_VRX_UPDATEDONE);
        board->on_frame = nullptr;
        EXPECT_EQ(sent[EVENT_VRX_7314].count(512), blind ? 1u : 0u);
        EXPECT_EQ(sent[EVENT_VRX_7314].size(), blind ? 12u : 11u);
        for (uint32_t page : {2560u, 2816u, 5888u})
            EXPECT_EQ(sent[EVENT_VRX_FPGA].count(page), blind ? 1u : 0u) << page;
        EXPECT_EQ(sent[EVENT_VRX_FPGA].size(), blind ? 24u : 21u);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
        EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
        EXPECT_EQ(dev.written_len.load(), dev.to_write_len.load());  // the bar ends full
        clock->advance(1min);
    }
    board->miso_stuck_at(std::nullopt);
    // A bit the erase did not set, in a page that is not sent: the read-back finds it.
    const stuck_cell cases[] = {
        {EVENT_VRX_7314, 512 + 100, 0xFF, "7314", 0x10},
        {EVENT_VRX_FPGA, 5888 + 111, 0xFF, "FPGA", 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        attach(std::make_shared<hooked<sim::flash_board>>(sim::event_vrx_board_layout));
        c.stick(*board);
        EXPECT_EQ(update(file), EVENT_VRX_FW_ERROR);
        EXPECT_EQ(dev.fail_reason, c.reason());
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

TEST_F(EventVrxTest, UnusableFilesAreRefusedWithTheirReasonBeforeAnyBridgeCall)
{
    const std::string too_big = write_file({});
    std::filesystem::resize_file(too_big, 10'000'001);  // a zero-filled, sparse file
    {
        std::fstream f(too_big, std::ios::in | std::ios::out | std::ios::binary);
        f.write("0       ", 8);
    }
    struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {too_big, "The file holds 10000001 bytes; an Event VRX file holds at most 10000000."},
        {"no such file", "Cannot read the firmware file no such file."},
        {".", "Cannot read the firmware file .."},
        {write_file(container(header_for(1000), pattern(500, 1), {})),
         "The file holds 508 bytes; its header promises 1008 and a second region after them."},
        {write_file(container(header_for(1000), pattern(1000, 1), {})),
         "The file holds 1008 bytes; its header promises 1008 and a second region after them."},
        {write_file(container("1000abcd", pattern(1000, 1), pattern(10, 2))),
         "The file does not start with the first region's length in 8 decimal digits."},
        {write_file(container("00068096", pattern(68096, 1), pattern(10, 2))),
         "The header declares a first region of 68096 bytes; at most 68095 fit."},
    };
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
    for (const auto& c : cases) {
        dev.fw_path = c.path;
        chip->reset_counters();
        testing::internal::CaptureStdout();
        EXPECT_EQ(pass(EVENT_VRX_UPDATE), EVENT_VRX_FW_ERROR) << c.reason;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.reason + "\n");
        EXPECT_EQ(dev.fail_reason, c.reason);
        EXPECT_EQ(chip->counters().round_trips, 0u) << c.reason;
    }
    EXPECT_EQ(first_not(mem(EVENT_VRX_7314), 0, 65536, 0x00), -1);
    EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), 0, 65536, 0x00), -1);
    // A good file next: the reason of the last run is gone.
    EXPECT_EQ(update(container(header_for(100), pattern(100, 1), pattern(100, 2))), EVENT_VRX_UPDATEDONE);
    EXPECT_EQ(dev.fail_reason, "");
}

// A bit that does not take on either chip, in a region or in the 0xFF filling its last page,
// fails the run and names the chip, the address and both bytes.
TEST_F(EventVrxTest, AStuckBitOnEitherChipIsCaughtByTheReadBack)
{
    const auto first = pattern(3000, 1), second = pattern(6000, 2);
    const stuck_cell cases[] = {
        {EVENT_VRX_7314, 2999, first[2999], "7314", 0x80},
        {EVENT_VRX_7314, 3050, 0xFF, "7314", 0x80},  // in the fill of the last page
        {EVENT_VRX_FPGA, 4321, second[4321], "FPGA", 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        attach(std::make_shared<hooked<sim::flash_board>>(sim::event_vrx_board_layout));
        c.stick(*board);
        EXPECT_EQ(update(container(header_for(3000), first, second)), EVENT_VRX_FW_ERROR);
        EXPECT_EQ(output, "file:  " + dev.fw_path + "\n" + c.reason() + "\n");
        EXPECT_EQ(dev.fail_reason, c.reason());
    }
}

TEST_F(EventVrxTest, OpensAnyBridgeButNotAMissingOne)
{
    chip->detach();
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_DISCONNECTED);
    chip->attach(board);
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
}

// An erase is polled until both chips report it done, up to the bound of the longest chip erase;
// the run writes nothing unless both erases ended.
TEST_F(EventVrxTest, SlowErasesAreWaitedForAndStuckOnesFailTheRun)
{
    const auto first = pattern(3000, 7), second = pattern(3000, 8);
    struct {
        size_t chip;
        std::chrono::seconds extra;
        std::string reason;  // empty: written
    } cases[] = {
        {EVENT_VRX_FPGA, 50s, ""},  // 40 s + 50 s: past the fixed 65 s allowance
        {EVENT_VRX_7314, 80s, ""},
        {EVENT_VRX_FPGA, 150s, ""},  // a slow but healthy chip, inside the 200 s bound
        {EVENT_VRX_FPGA, 1000s, "The FPGA flash stayed busy for 200 s."},
        {EVENT_VRX_7314, 1000s, "The 7314 flash stayed busy for 200 s."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        SCOPED_TRACE(c.extra.count());
        for (size_t i = 0; i < 2; ++i) {
            std::fill(mem(i).begin(), mem(i).begin() + 65536, 0x00);
            board->flash(i).slow_erase(i == c.chip ? c.extra : 0s);
        }
        EXPECT_EQ(update(container(header_for(3000), first, second)),
                  c.reason.empty() ? EVENT_VRX_UPDATEDONE : EVENT_VRX_FW_ERROR);
        EXPECT_EQ(dev.fail_reason, c.reason);
        if (c.reason.empty()) {
            EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
            EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
            // The writes began within a poll of the slow erase's end (it started about 1 s
            // after the probe for the FPGA's flash, at once for the 7314's).
            const auto erase = sim::flash_chip_by_id(c.chip == EVENT_VRX_FPGA ? 0xEF4018 : 0xEF4014).chip_erase_time + c.extra;
            EXPECT_LT(waited, erase + 1s + 2s + 200ms);
        } else {
            // Both chips erased, neither written.
            EXPECT_EQ(first_not(mem(EVENT_VRX_7314), 0, 65536, 0xFF), -1);
            EXPECT_EQ(first_not(mem(EVENT_VRX_FPGA), 0, 65536, 0xFF), -1);
        }
        clock->advance(1h);  // let the stuck erase end before the next case
    }
}

// The bridge vanishes at points through the run, in a status wait among them: the run fails
// soon after, never at the end of a wait. Nothing reaches the board after the bridge went, and a
// transfer gives up after its one-second time-out (plus at most the 1 s pause before it).
TEST_F(EventVrxTest, UnpluggedDuringTheRunFailsWithinAboutASecond)
{
    const auto file = container(header_for(6000), pattern(6000, 1), pattern(6000, 2));
    EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
    chip->reset_counters();
    dev.fw_path = write_file(file);
    testing::internal::CaptureStdout();
    const int outcome = pass(EVENT_VRX_UPDATE);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome, EVENT_VRX_UPDATEDONE);
    const auto whole_run = chip->counters().out_packets;
    clock_source::time_point last_seen{};
    bool erased = false, programmed = false, in_erase_wait = false;
    int ended_in_erase_wait = 0;
    board->on_frame = [&](uint8_t, const std::vector<uint8_t>& f) {
        last_seen = clock->now();
        erased = erased || (!f.empty() && f[0] == 0xC7);
        programmed = programmed || (!f.empty() && f[0] == 0x02);
        in_erase_wait = erased && !programmed && !f.empty() && f[0] == 0x05;
    };
    for (uint64_t at = 5; at < whole_run; at += whole_run / 12) {
        SCOPED_TRACE(at);
        chip->attach(board);
        EXPECT_EQ(pass(EVENT_VRX_DISCONNECTED), EVENT_VRX_CONNECTED);
        clock->advance(1min);  // an erase the last case left running is over: each run is the same
        erased = programmed = false;
        last_seen = clock->now();
        chip->vanish_after_packets(at);
        testing::internal::CaptureStdout();
        const int outcome = pass(EVENT_VRX_UPDATE);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, EVENT_VRX_FW_ERROR);
        EXPECT_NE(dev.fail_reason.find("The bridge stopped answering"), std::string::npos) << dev.fail_reason;
        EXPECT_LT(clock->now() - last_seen, 2500ms);
        ended_in_erase_wait += in_erase_wait;
    }
    EXPECT_GT(ended_in_erase_wait, 0);  // some vanished in the middle of the erase wait
    board->on_frame = nullptr;
}

// The FPGA's flash comes loose during the erase wait while the bridge stays: its status reads
// all ones, and the run fails within about a second, not at the end of the 200 s bound.
TEST_F(EventVrxTest, AChipPulledDuringTheEraseFailsWithinASecond)
{
    clock_source::time_point pulled{};
    board->on_frame = [&](uint8_t route, const std::vector<uint8_t>& f) {
        if (route == 0x80 && !f.empty() && f[0] == 0xC7) {
            board->flash(EVENT_VRX_FPGA).pull_out(true);
            pulled = clock->now();
        }
    };
    EXPECT_EQ(update(container(header_for(3000), pattern(3000, 1), pattern(3000, 2))), EVENT_VRX_FW_ERROR);
    EXPECT_EQ(dev.fail_reason, "The FPGA flash stopped answering: its status reads all ones.");
    EXPECT_GE(clock->now() - pulled, 1s);
    EXPECT_LT(clock->now() - pulled, 1200ms);
    board->on_frame = nullptr;
}

// A Cancel or an exit stored while the chips are checked: nothing is erased. Stored once the
// erase began: the run still goes to its end, and only its outcome is dropped.
TEST_F(EventVrxTest, CancelOrExitBeforeTheEraseKeepsTheChipsAndDuringTheRunDropsTheOutcome)
{
    const auto first = pattern(3000, 3), second = pattern(3000, 4);
    for (int stored : {int(IDLE), int(STATUS_EXIT)}) {
        // The first two routings check the chips; the third starts the erase.
        for (int at : {1, 3}) {
            SCOPED_TRACE(std::to_string(stored) + " at routing " + std::to_string(at));
            std::fill(mem(EVENT_VRX_7314).begin(), mem(EVENT_VRX_7314).begin() + 65536, 0x00);
            std::fill(mem(EVENT_VRX_FPGA).begin(), mem(EVENT_VRX_FPGA).begin() + 65536, 0x00);
            int routings = 0;
            board->on_pins = [&](uint32_t) {
                if (++routings == at)
                    dev.status.store(stored);
            };
            EXPECT_EQ(update(container(header_for(3000), first, second)), stored);
            board->on_pins = nullptr;
            EXPECT_EQ(dev.device_change.load(), CHANGE_FREE) << "nothing left claimed";
            EXPECT_EQ(dev.unit_changed.load(), at == 3);
            if (at == 3) {
                EXPECT_EQ(first_difference(mem(EVENT_VRX_7314), 0, first), -1);
                EXPECT_EQ(first_difference(mem(EVENT_VRX_FPGA), 0, second), -1);
            } else {
                EXPECT_EQ(mem(EVENT_VRX_7314)[0], 0x00) << "not erased";
                EXPECT_EQ(mem(EVENT_VRX_FPGA)[0], 0x00) << "not erased";
            }
        }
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
