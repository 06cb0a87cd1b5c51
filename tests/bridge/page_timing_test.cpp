// Every device's update on chips anywhere in their datasheet's page program time (typical 0.7 ms,
// at most 3 ms), over a USB bus of 1 ms and of 0.25 ms round trips, of images with pages of 0xFF
// among the others: the chips hold the whole file, and no byte is programmed twice between its
// erase and the end of the run.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "device_fixture.h"

using namespace std::chrono_literals;

namespace {

enum class device { vtx, monitor, event_vrx, event_vrx_blind };

struct timing_case {
    device what;
    clock_source::duration page_time, round_trip;
};

std::string name(const timing_case& c)
{
    const char* names[] = {"VTX", "monitor", "Event VRX", "blind Event VRX"};
    return std::string(names[int(c.what)]) + ", " +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.page_time).count()) + " us pages, " +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.round_trip).count()) +
           " us round trips";
}

void PrintTo(const timing_case& c, std::ostream* os) { *os << name(c); }

// One image region and where it must land.
struct landing {
    size_t flash;
    uint32_t address;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// `image` with `pages` pages of 0xFF from page `first` on: pages an erase leaves as they must be.
std::vector<uint8_t> with_erased_pages(std::vector<uint8_t> image, size_t first, size_t pages)
{
    std::fill_n(image.begin() + first * PAGE_SIZE, pages * PAGE_SIZE, 0xFF);
    return image;
}

struct PageTiming : bridge_rig, ::testing::WithParamInterface<timing_case> {
    std::shared_ptr<sim::flash_board> board;

    void attach(std::shared_ptr<sim::flash_board> b)
    {
        board = std::move(b);
        chip->attach(board);
    }
    // Runs the update of `file` on a board of the case's kind; what it must leave.
    int run(const std::vector<uint8_t>& file, int disconnected, int update)
    {
        for (size_t i = 0; i < board->flash_count(); ++i) {
            std::fill(board->flash(i).memory().begin(), board->flash(i).memory().end(), 0x00);
            board->flash(i).set_page_program_time(GetParam().page_time);
        }
        chip->set_round_trip_time(GetParam().round_trip);
        if (disconnected >= 0) {
            EXPECT_NE(pass(disconnected), disconnected);
        }
        dev.fw_path = write_file(file);
        testing::internal::CaptureStdout();
        const int outcome = pass(update);
        testing::internal::GetCapturedStdout();
        clock->advance(1min);  // a blind run's last pages may still be programming
        return outcome;
    }
};

TEST_P(PageTiming, EveryByteLandsAndIsProgrammedOnce)
{
    const auto& c = GetParam();
    SCOPED_TRACE(name(c));
    std::vector<landing> expected;
    int outcome = -1, done = -2;
    switch (c.what) {
    case device::vtx: {
        attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));
        dev.target_id = 0x2A;
        dev.target_answer = TARGET_WRITE;  // its flash holds zeros, the target ID too
        // Three batches of pages and a short last page.
        const auto image = with_erased_pages(pattern(20 * PAGE_SIZE + 100, 3), 5, 2);
        expected = {{0, 0, image}, {0, 0x010000, {0x2A}}};
        outcome = run(image, VTX_DISCONNECTED, VTX_UPDATE);
        done = VTX_UPDATEDONE;
        break;
    }
    case device::monitor: {
        attach(std::make_shared<sim::monitor_board>());
        // The second image crosses a 64 KB block, erased between its pages; pages of 0xFF
        // inside a batch and either side of that erase.
        const auto a = pattern(3000, 1), d = pattern(300, 3);
        const auto b = with_erased_pages(with_erased_pages(pattern(65536 + 700, 2), 3, 2), 255, 2);
        std::vector<uint8_t> file = {0xA5, 0x5A};
        for (const auto* image : {&a, &b, &d}) {
            const auto size = le32(uint32_t(image->size()));
            file.insert(file.end(), size.begin(), size.end());
        }
        for (const auto* image : {&a, &b, &d})
            file.insert(file.end(), image->begin(), image->end());
        expected = {{sim::MONITOR_7314, 0, a}, {sim::MONITOR_FPGA, 0, b}, {sim::MONITOR_2947, 0, d}};
        EXPECT_EQ(pass(MONITOR_CHECK_ALIVE), MONITOR_CHECK_ALIVE);
        outcome = run(file, -1, MONITOR_UPDATE);
        done = MONITOR_UPDATEDONE;
        break;
    }
    case device::event_vrx:
    case device::event_vrx_blind: {
        attach(std::make_shared<sim::flash_board>(sim::event_vrx_board_layout));
        if (c.what == device::event_vrx_blind)
            board->miso_stuck_at(0xFF);
        // Both regions run over several chunks of ten pages, with pages of 0xFF across a chunk's end.
        const auto first = with_erased_pages(pattern(6000, 4), 9, 2), second = with_erased_pages(pattern(9000, 5), 19, 3);
        std::vector<uint8_t> file = {'0', '0', '0', '0', '6', '0', '0', '0'};
        file.insert(file.end(), first.begin(), first.end());
        file.insert(file.end(), second.begin(), second.end());
        expected = {{sim::EVENT_VRX_7314, 0, first}, {sim::EVENT_VRX_FPGA, 0, second}};
        outcome = run(file, EVENT_VRX_DISCONNECTED, EVENT_VRX_UPDATE);
        done = EVENT_VRX_UPDATEDONE;
        break;
    }
    }
    EXPECT_EQ(outcome, done) << dev.fail_reason;
    for (const auto& l : expected) {
        auto& flash = board->flash(l.flash);
        EXPECT_EQ(first_difference(flash.memory(), l.address, l.bytes), -1) << "flash " << l.flash;
        // Each byte but 0xFF (which clears no bit) takes exactly one program.
        for (size_t i = 0; i < l.bytes.size(); ++i)
            ASSERT_EQ(flash.programs_since_erase(uint32_t(l.address + i)), l.bytes[i] == 0xFF ? 0 : 1)
                << "flash " << l.flash << " at " << i;
    }
    for (size_t i = 0; i < board->flash_count(); ++i)
        EXPECT_EQ(board->flash(i).bytes_programmed_twice(), 0u) << "flash " << i;
}

std::vector<timing_case> cases()
{
    std::vector<timing_case> all;
    for (auto what : {device::vtx, device::monitor, device::event_vrx, device::event_vrx_blind})
        for (auto page : {700us, 1500us, 3000us})
            for (auto round_trip : {1000us, 250us})
                all.push_back({what, page, round_trip});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Chips, PageTiming, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = name(info.param);
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

}  // namespace
