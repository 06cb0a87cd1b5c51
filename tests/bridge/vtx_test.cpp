#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"
#include "ch341.h"
#include "ch341a.h"
#include "clock.h"
#include "flash_board.h"
#include "recording_library.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t TARGET = 0x2A;
constexpr uint32_t ID_ADDRESS = 0x010000;

// What every VTX test needs: an image file, a VTX board, the device, and a check of the layout.
struct vtx_base : ::testing::Test {
    scoped_virtual_clock clock;
    std::shared_ptr<sim::flash_board> vtx = plugged_vtx();
    std::unique_ptr<ch341_class> dev;
    // Tests run in parallel in one folder: one image file per test.
    std::string path = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".bin";

    void use(std::shared_ptr<ch341_library> lib)
    {
        dev = std::make_unique<ch341_class>(std::move(lib));
        dev->fw_path = path;
        dev->target_id = TARGET;
    }
    void TearDown() override { std::filesystem::remove_all(path); }

    // A fresh VTX whose flash holds no 0xFF anywhere but its blank target identity, so every
    // erased byte shows; `identity` gives it one.
    static std::shared_ptr<sim::flash_board> plugged_vtx(uint8_t identity = 0xFF)
    {
        auto b = std::make_shared<sim::flash_board>(sim::vtx_board_layout);
        std::fill(b->flash().memory().begin(), b->flash().memory().end(), 0x00);
        b->flash().memory()[ID_ADDRESS] = identity;
        return b;
    }
    std::vector<uint8_t> save_image(size_t size)
    {
        std::vector<uint8_t> image(size);
        for (size_t i = 0; i < size; ++i)
            image[i] = uint8_t(i * 7 + 3 + i / 251);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(size));
        return image;
    }
    // One worker pass on `state`; the state it leaves.
    int pass(int state)
    {
        dev->status.store(state);
        EXPECT_TRUE(dev->worker_pass());
        return dev->status.load();
    }
    int connect_and_update()
    {
        EXPECT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED);
        return pass(VTX_UPDATE);
    }
    // The flash holds the layout of a finished update of `image`, and nothing else was touched.
    void expect_layout(const std::vector<uint8_t>& m, const std::vector<uint8_t>& image)
    {
        EXPECT_TRUE(std::equal(image.begin(), image.end(), m.begin()));
        EXPECT_TRUE(std::all_of(m.begin() + image.size(), m.begin() + ID_ADDRESS, [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(m[ID_ADDRESS], TARGET);
        EXPECT_TRUE(std::all_of(m.begin() + ID_ADDRESS + 1, m.begin() + ID_ADDRESS + 0x1000, [](uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(m.begin() + ID_ADDRESS + 0x1000, m.end(), [](uint8_t b) { return b == 0x00; }));
    }
};

// The real USB driver and the simulated CH341A, with the VTX behind its pins.
struct vtx_fixture : vtx_base {
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();

    void SetUp() override
    {
        chip->attach(vtx);
        use(sim::make_simulated_library(chip));
    }
    void plug(std::shared_ptr<sim::flash_board> b)
    {
        vtx = std::move(b);
        chip->attach(vtx);
    }
};

// A library that writes every call down, for the exact exchanges and for acting mid-run.
struct vtx_recorded : vtx_base {
    std::shared_ptr<recording_library> lib = std::make_shared<recording_library>();

    void SetUp() override
    {
        lib->board = vtx;
        use(lib);
    }
};

}  // namespace

TEST_F(vtx_fixture, UpdateLeavesTheFlashLayoutAndProgress)
{
    struct {
        size_t size;
        long long written;
    } cases[] = {{1, 256}, {1000, 1024}, {65535, 65536}};
    for (const auto& c : cases) {
        plug(plugged_vtx());
        const auto image = save_image(c.size);
        EXPECT_EQ(connect_and_update(), VTX_UPDATEDONE) << c.size;
        expect_layout(vtx->flash().memory(), image);
        EXPECT_EQ(dev->written_len, c.written) << c.size;
        EXPECT_EQ(dev->to_write_len, (long long)c.size);
    }
}

TEST_F(vtx_recorded, ExchangesOfAOnePageUpdate)
{
    save_image(1);
    pass(VTX_DISCONNECTED);
    lib->calls.clear();
    ASSERT_EQ(pass(VTX_UPDATE), VTX_UPDATEDONE);

    // Every exchange sits between stream modes 129 and 128; runs of status polls fold into one.
    std::vector<std::string> frames;
    for (size_t i = 0; i < lib->calls.size(); i += 3) {
        ASSERT_EQ(lib->calls[i], "SetStream 0 129");
        ASSERT_EQ(lib->calls[i + 2], "SetStream 0 128");
        const std::string frame = lib->calls[i + 1].substr(std::string("SPI 0 128 ").size());
        if (frame != "05 00" || frames.back() != "polls")
            frames.push_back(frame == "05 00" ? "polls" : frame);
    }
    std::vector<uint8_t> page_data(256, 0xFF);
    page_data[0] = 3;  // the image's one byte
    const std::vector<uint8_t> filler(256, 0x00);
    const std::vector<std::string> expected = {
        "03 01 00 00 00",                                             // the identity it holds
        "06", "D8 00 00 00", "polls", "04",                           // block 0
        "06", "20 01 00 00", "polls", "04",                           // identity sector
        "06", "02 01 00 00 2A", "04", "polls", "03 01 00 00 00",      // target identity, read back
        "06", "02 00 00 00 " + recording_library::hex(page_data.data(), 256), "04", "polls",
        "03 00 00 00 " + recording_library::hex(filler.data(), 256),  // read-back
    };
    EXPECT_EQ(frames, expected);
}

TEST_F(vtx_fixture, UnusableImageIsAFirmwareErrorWithItsReasonAndTouchesNothing)
{
    struct {
        const char* name;
        std::function<void()> make;
        long long to_write;
        std::string reason;
    } cases[] = {
        {"empty", [&] { save_image(0); }, 0, "The file holds 0 bytes; a VTX image must be 1 to 65535 bytes."},
        {"one byte too long", [&] { save_image(65536); }, 65536,
         "The file holds 65536 bytes; a VTX image must be 1 to 65535 bytes."},
        {"vanished", [&] { std::filesystem::remove_all(path); }, 0, "Cannot read the firmware file " + path + "."},
        {"a folder", [&] { std::filesystem::create_directory(path); }, 0, "Cannot read the firmware file " + path + "."},
    };
    for (const auto& c : cases) {
        c.make();
        pass(VTX_DISCONNECTED);
        chip->reset_counters();
        testing::internal::CaptureStdout();
        EXPECT_EQ(pass(VTX_UPDATE), VTX_FW_ERROR) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.reason + "\n");
        EXPECT_EQ(dev->fail_reason, c.reason);
        EXPECT_EQ(chip->counters().round_trips, 0u) << c.name;
        EXPECT_EQ(dev->written_len, 0);
        EXPECT_EQ(dev->to_write_len, c.to_write) << c.name;
        std::filesystem::remove_all(path);
    }
    EXPECT_EQ(std::count(vtx->flash().memory().begin(), vtx->flash().memory().end(), 0x00), (1 << 20) - 1);
    // The next run starts without the last one's reason.
    save_image(10);
    EXPECT_EQ(pass(VTX_UPDATE), VTX_UPDATEDONE);
    EXPECT_EQ(dev->fail_reason, "");
}

TEST_F(vtx_fixture, ProbeAcceptsOneKnownIdThroughAllThreeSelects)
{
    using sim::board_layout;
    const board_layout same_ids_5e{"5E", {{0x5E6014, {0x43, 0x83, 0xC8}}}};
    const board_layout same_ids_85{"85", {{0x856014, {0x43, 0x83, 0xC8}}}};
    const board_layout unknown_id{"EF4018", {{0xEF4018, {0x43, 0x83, 0xC8}}}};
    const board_layout mixed{"mixed", {{0xEF4014, {0x43}}, {0x5E6014, {0x83}}, {0xEF4014, {0xC8}}}};
    const board_layout missing_on_2{"two selects", {{0xEF4014, {0x43, 0x83}}}};
    struct {
        const board_layout* layout;
        int expected;
    } cases[] = {
        {&sim::vtx_board_layout, 1}, {&same_ids_5e, 1}, {&same_ids_85, 1},
        {&unknown_id, 0}, {&mixed, 0}, {&missing_on_2, 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        if (c.layout)
            chip->attach(std::make_shared<sim::flash_board>(*c.layout));
        else
            chip->detach();
        EXPECT_EQ(dev->connect_vtx(), c.expected) << (c.layout ? c.layout->name : "no bridge");
        EXPECT_EQ(pass(VTX_DISCONNECTED), c.expected ? VTX_CONNECTED : VTX_DISCONNECTED);
    }
    // Nothing to find: the next probe follows at once, without the idle pause.
    const auto before = clock->now();
    EXPECT_EQ(pass(VTX_DISCONNECTED), VTX_DISCONNECTED);
    EXPECT_LT(clock->now() - before, 100ms);
    // Select 2 stays in force after a probe: the update writes through it.
    chip->attach(std::make_shared<sim::flash_board>(board_layout{"select 2 only", {{0xEF4018, {0xC8}}}}));
    EXPECT_EQ(dev->connect_vtx(), 0);
    EXPECT_EQ(dev->flash_read_id(), 0xEF4018);
}

TEST_F(vtx_fixture, ReconnectNeedsARemovalThenAnArrival)
{
    const auto image = save_image(300);
    ASSERT_EQ(connect_and_update(), VTX_UPDATEDONE);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);  // the written VTX is still attached
    chip->detach();
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);
    EXPECT_EQ(dev->reconnect_vtx, 1);
    chip->attach(std::make_shared<sim::flash_board>(sim::board_layout{"not a VTX", {{0xEF4018, {}}}}));
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);

    plug(plugged_vtx());
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECTDONE);
    EXPECT_EQ(dev->reconnect_vtx, 0);
    EXPECT_EQ(pass(VTX_UPDATE), VTX_UPDATEDONE);  // same image and target, next VTX
    expect_layout(vtx->flash().memory(), image);
}

TEST_F(vtx_fixture, AChipThatNeverFinishesFailsTheRunAtTheBound)
{
    save_image(2000);
    vtx->flash().slow_erase(1h);
    chip->set_round_trip_time(50ms);  // fewer polls to reach the bound
    const auto start = clock->now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_and_update(), VTX_UPDATE_FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(clock->now() - start, 1h);  // gave up at its bound, not when the chip finished
    EXPECT_EQ(dev->fail_reason, "The VTX flash stayed busy for 200 s.");
    EXPECT_EQ(dev->written_len, 0);
}

TEST_F(vtx_fixture, BridgePulledOutMidRunFailsTheRun)
{
    save_image(65535);
    ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED);
    chip->vanish_after_packets(3000);  // inside the page loop
    testing::internal::CaptureStdout();
    EXPECT_EQ(pass(VTX_UPDATE), VTX_UPDATE_FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_GT(dev->written_len, 0);
    EXPECT_LT(dev->written_len, 65536);
    EXPECT_NE(dev->fail_reason.find("The bridge stopped answering"), std::string::npos) << dev->fail_reason;
}

// The page programs, write enables and disables and erase commands are posted: they travel with
// the status poll or read that follows. Wherever in the run the bridge goes, inside a posted
// exchange or one that waits, the run fails. Each run has a device object of its own, so that
// every run sends the same packets (the pipeline learns the chip's page time as it goes).
TEST_F(vtx_fixture, BridgeLostAnywhereInTheRunFailsIt)
{
    save_image(300);  // two pages: one rides with the other's poll, the last is polled alone
    ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED);
    chip->reset_counters();
    ASSERT_EQ(pass(VTX_UPDATE), VTX_UPDATEDONE);
    const uint64_t packets = chip->counters().out_packets;
    for (uint64_t n = 0; n < packets; ++n) {
        plug(plugged_vtx());
        use(sim::make_simulated_library(chip));
        ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED) << n;
        chip->vanish_after_packets(n);
        testing::internal::CaptureStdout();
        EXPECT_EQ(pass(VTX_UPDATE), VTX_UPDATE_FAILED) << "gone after " << n << " of " << packets << " packets";
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(dev->fail_reason.empty()) << n;
    }
}

// A bus much faster than a page program: the first pages' status reads end with the chip still
// busy, so their read-backs are stale and their programs may have been ignored. Each such page
// is looked at once the chip is idle and sent again only if it did not take; the image still
// lands whole, every page read back once.
TEST_F(vtx_fixture, PagesSentWhileTheChipWasBusyAreSettledOnceItIsIdle)
{
    chip->set_round_trip_time(100us);  // shorter than a page program
    const auto image = save_image(1000);
    EXPECT_EQ(connect_and_update(), VTX_UPDATEDONE);
    expect_layout(vtx->flash().memory(), image);
    EXPECT_EQ(dev->write_crc, dev->read_crc);
    EXPECT_EQ(dev->written_len, 1024);
}

// The clip comes off mid-run: the bridge stays, the status reads all ones. The run fails within
// about a second, whether the chip went during a page program or during the long block erase.
TEST_F(vtx_recorded, FlashPulledOutMidRunFailsWithinASecond)
{
    save_image(2000);
    struct {
        const char* name;
        std::string frame;  // the chip goes right after this frame
        int nth;
        long long written;
    } cases[] = {
        {"during a page program", "SPI 0 128 02 00", 4, 3 * 256},
        {"during the block erase", "SPI 0 128 D8 00 00 00", 1, 0},
    };
    for (const auto& c : cases) {
        vtx = plugged_vtx();
        lib->board = vtx;
        dev->written_len = 0;
        int seen = 0;
        clock_source::time_point pulled{};
        lib->after_call = [&](const std::string& line) {
            if (line.rfind(c.frame, 0) == 0 && ++seen == c.nth) {
                vtx->flash().pull_out(true);
                pulled = clock->now();
            }
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(connect_and_update(), VTX_UPDATE_FAILED) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "The VTX holds target ID 0xFF (blank); chosen 0x2A.\n"
                                                          "The VTX flash stopped answering: its status reads all ones.\n");
        EXPECT_GE(clock->now() - pulled, 1s) << c.name;
        EXPECT_LT(clock->now() - pulled, 1100ms) << c.name;
        EXPECT_EQ(dev->written_len, c.written) << c.name;
        lib->after_call = nullptr;
    }
}

// Differences the sums see and ones they do not: two cells of equal weight, two bytes holding
// each other's values. The first differing byte is named.
TEST_F(vtx_fixture, ReadBackDifferencesFailTheRunAndNameTheFirst)
{
    const auto image = save_image(1000);
    // Addresses in the image where bit 4 is set / clear.
    auto with_bit = [&](bool set, size_t from) {
        return uint32_t(std::find_if(image.begin() + from, image.end(), [&](uint8_t b) { return bool(b & 0x10) == set; }) -
                        image.begin());
    };
    const uint32_t a = with_bit(true, 700), b = with_bit(false, 800);
    ASSERT_LT(a, 800u);
    struct stuck {
        uint32_t address;
        uint8_t mask, value;
    };
    struct {
        const char* name;
        std::vector<stuck> cells;
        uint32_t first;
        uint8_t found;
    } cases[] = {
        {"one bit that stays 0", {{a, 0x10, 0x00}}, a, uint8_t(image[a] & ~0x10)},
        {"two cells that cancel in the sums", {{b, 0x10, 0x10}, {a, 0x10, 0x00}}, a, uint8_t(image[a] & ~0x10)},
        {"two bytes swapped", {{a, 0xFF, image[b]}, {b, 0xFF, image[a]}}, a, image[b]},
        {"a bit in the fill after the image", {{1010, 0x01, 0x00}}, 1010, 0xFE},
    };
    for (const auto& c : cases) {
        plug(plugged_vtx());
        for (const auto& cell : c.cells)
            vtx->flash().stick_bits(cell.address, cell.mask, cell.value);
        testing::internal::CaptureStdout();
        EXPECT_EQ(connect_and_update(), VTX_UPDATE_FAILED) << c.name;
        char reason[100];
        std::snprintf(reason, sizeof reason, "Verify failed: the VTX flash holds 0x%02X at 0x%06X where 0x%02X was written.",
                      c.found, c.first, c.first < image.size() ? image[c.first] : 0xFF);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "The VTX holds target ID 0xFF (blank); chosen 0x2A.\n" + std::string(reason) + "\n")
            << c.name;
        EXPECT_EQ(dev->fail_reason, reason);
        EXPECT_EQ(dev->written_len, 1024);  // every page was still written
    }
}

TEST_F(vtx_fixture, TargetIdentityThatDoesNotTakeFailsTheRun)
{
    const auto image = save_image(1000);
    vtx->flash().stick_bits(ID_ADDRESS, 0x02, 0x00);  // 0x2A reads as 0x28, the blank byte as 0xFD
    dev->target_answer = TARGET_WRITE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_and_update(), VTX_UPDATE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The VTX holds target ID 0xFD; chosen 0x2A.\n"
              "Target ID 0xFD differs; answer given in advance: write it.\n"
              "Verify failed: the VTX flash holds 0x28 at 0x010000 where 0x2A was written.\n");
    EXPECT_EQ(dev->written_len, 0);  // the image is not written over an identity that failed
}

TEST_F(vtx_recorded, ACancelOrExitStoredDuringAHandlerIsNeverOverwritten)
{
    save_image(1000);
    for (int stored : {int(IDLE), int(STATUS_EXIT)}) {
        // During an update: the write still finishes, its outcome is dropped.
        vtx = plugged_vtx();
        lib->board = vtx;
        pass(VTX_DISCONNECTED);
        lib->after_call = [&](const std::string& line) {
            if (line.rfind("SPI 0 128 02 00 00 00", 0) == 0)
                dev->status.store(stored);
        };
        dev->status.store(VTX_UPDATE);
        EXPECT_TRUE(dev->worker_pass());
        EXPECT_EQ(dev->status.load(), stored);
        EXPECT_EQ(dev->written_len, 1024);
        EXPECT_EQ(dev->worker_pass(), stored != STATUS_EXIT);

        // During a probe that then succeeds.
        lib->after_call = [&](const std::string& line) {
            if (line == "Open 0")
                dev->status.store(stored);
        };
        dev->status.store(VTX_DISCONNECTED);
        EXPECT_TRUE(dev->worker_pass());
        EXPECT_EQ(dev->status.load(), stored);
        lib->after_call = nullptr;
    }
}

TEST_F(vtx_fixture, ThreadedExitDuringAWriteEndsTheWorkerAfterIt)
{
    const auto image = save_image(65535);
    pass(VTX_DISCONNECTED);  // leaves select 2 in force, as the worker's own probe would
    my_ch341 = std::move(dev);
    my_ch341->status.store(VTX_UPDATE);
    std::thread worker(ch341_thread_proc);
    while (my_ch341->written_len.load() == 0)
        std::this_thread::yield();
    my_ch341->status.store(STATUS_EXIT);
    worker.join();  // a hang here fails the test by its time-out
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
    EXPECT_EQ(my_ch341->written_len, 65536);
    expect_layout(vtx->flash().memory(), image);
    my_ch341.reset();
}

// A release archive chosen by hand is unpacked as a downloaded one is; one without the image at
// its root is refused before anything is erased.
TEST_F(vtx_fixture, AHandChosenReleaseArchiveIsUnpackedAndWritten)
{
    scratch_dir dir{"tavrix_vtx_archive"};
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + 5);
    write_zip("release.zip", {{"TAVRIX_TX.bin", std::string(image.begin(), image.end())}, {"notes.txt", "notes"}});
    write_zip("other.zip", {{"build/TAVRIX_TX.bin", "image in a folder"}});
    dev->fw_path = "release.zip";
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_and_update(), VTX_UPDATEDONE);
    testing::internal::GetCapturedStdout();
    expect_layout(vtx->flash().memory(), image);
    EXPECT_EQ(dev->to_write_len, 3000);
    EXPECT_EQ(read_file("resource/FW"), std::string(image.begin(), image.end()));

    plug(plugged_vtx());
    dev->fw_path = "other.zip";
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_and_update(), VTX_FW_ERROR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev->fail_reason, "The archive holds no TAVRIX_TX.bin at its root.");
    EXPECT_EQ(std::count(vtx->flash().memory().begin(), vtx->flash().memory().end(), 0x00), (1 << 20) - 1);
}

// The identity byte a VTX holds decides whether it is written at once: blank or the chosen
// target, yes; another target only on the front end's answer, which the worker waits for pass by
// pass, erasing nothing meanwhile.
TEST_F(vtx_fixture, AVtxHoldingAnotherTargetIsWrittenOnlyOnTheAnswer)
{
    constexpr uint8_t OTHER = 0x17;
    struct {
        const char* name;
        uint8_t holds;
        int in_advance;                // target_answer before VTX_UPDATE
        int answer;                    // given while the question stands; TARGET_ASK: none
        bool remove_while_asked;
        int outcome;
        std::vector<std::string> log;  // the worker's lines
    } cases[] = {
        {"blank", 0xFF, TARGET_ASK, TARGET_ASK, false, VTX_UPDATEDONE,
         {"The VTX holds target ID 0xFF (blank); chosen 0x2A.", "VTX written with target ID 0x2A."}},
        {"same target", TARGET, TARGET_ASK, TARGET_ASK, false, VTX_UPDATEDONE,
         {"The VTX holds target ID 0x2A; chosen 0x2A.", "VTX written with target ID 0x2A."}},
        {"other, write it", OTHER, TARGET_ASK, TARGET_WRITE, false, VTX_UPDATEDONE,
         {"The VTX holds target ID 0x17; chosen 0x2A.", "Target ID 0x17 differs; answer: write it.",
          "VTX written with target ID 0x2A."}},
        {"other, skip it", OTHER, TARGET_ASK, TARGET_SKIP, false, VTX_NOT_WRITTEN,
         {"The VTX holds target ID 0x17; chosen 0x2A.", "Target ID 0x17 differs; answer: skip it."}},
        {"other, removed while asked", OTHER, TARGET_ASK, TARGET_ASK, true, VTX_NOT_WRITTEN,
         {"The VTX holds target ID 0x17; chosen 0x2A.", "The VTX was removed before the target question was answered."}},
        {"other, forced in advance", OTHER, TARGET_WRITE, TARGET_ASK, false, VTX_UPDATEDONE,
         {"The VTX holds target ID 0x17; chosen 0x2A.", "Target ID 0x17 differs; answer given in advance: write it.",
          "VTX written with target ID 0x2A."}},
        {"other, refused in advance", OTHER, TARGET_SKIP, TARGET_ASK, false, VTX_NOT_WRITTEN,
         {"The VTX holds target ID 0x17; chosen 0x2A.", "Target ID 0x17 differs; answer given in advance: skip it."}},
    };
    const auto image = save_image(700);
    for (const auto& c : cases) {
        plug(plugged_vtx(c.holds));
        const auto before = vtx->flash().memory();
        dev->target_answer = c.in_advance;
        testing::internal::CaptureStdout();
        ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED) << c.name;
        int state = pass(VTX_UPDATE);
        EXPECT_EQ(dev->found_target_id, c.holds) << c.name;
        const bool asked = c.holds != 0xFF && c.holds != TARGET && c.in_advance == TARGET_ASK;
        if (asked) {
            // The question stands: each pass only looks at the VTX, and nothing is erased.
            EXPECT_EQ(state, VTX_TARGET_MISMATCH) << c.name;
            for (int i = 0; i < 3; ++i)
                state = pass(VTX_TARGET_MISMATCH);
            EXPECT_EQ(state, VTX_TARGET_MISMATCH) << c.name;
            EXPECT_EQ(vtx->flash().memory(), before) << c.name;
            if (c.remove_while_asked)
                chip->detach();
            dev->target_answer = c.answer;
            state = pass(VTX_TARGET_MISMATCH);
        }
        EXPECT_EQ(state, c.outcome) << c.name;
        std::vector<std::string> lines;
        std::istringstream out(testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        EXPECT_EQ(lines, c.log) << c.name;
        if (c.outcome == VTX_UPDATEDONE) {
            expect_layout(vtx->flash().memory(), image);
            EXPECT_EQ(dev->fail_reason, "") << c.name;
        } else {
            EXPECT_EQ(vtx->flash().memory(), before) << c.name;
            EXPECT_EQ(dev->fail_reason, c.remove_while_asked
                                            ? "The VTX was removed before the target question was answered; "
                                              "nothing was written."
                                            : "The VTX holds target ID 0x17; it was skipped and nothing was written.")
                << c.name;
            // A removed VTX is already gone: the reconnect wait waits for the next one.
            EXPECT_EQ(dev->reconnect_vtx, c.remove_while_asked ? 1 : 0) << c.name;
        }
        dev->target_answer = TARGET_ASK;
    }
}

// The repeat loop as the front end drives it, over a row of VTXs that hold another target: each
// is asked about afresh (an answer does not carry over), a skipped one must be taken away before
// the next is taken up, and a blank one after them is written without a question.
TEST_F(vtx_fixture, RepeatLoopAsksForEachVtxHoldingAnotherTarget)
{
    const auto image = save_image(300);
    plug(plugged_vtx(0x17));
    ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED);
    testing::internal::CaptureStdout();
    ASSERT_EQ(pass(VTX_UPDATE), VTX_TARGET_MISMATCH);
    dev->target_answer = TARGET_WRITE;
    ASSERT_EQ(pass(VTX_TARGET_MISMATCH), VTX_UPDATEDONE);
    expect_layout(vtx->flash().memory(), image);

    // The next VTX of the row holds another target too: asked again, skipped.
    dev->target_answer = TARGET_ASK;  // the front end's fields of the next update
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);
    chip->detach();
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);
    plug(plugged_vtx(0x17));
    const auto second = vtx->flash().memory();
    ASSERT_EQ(pass(VTX_RECONNECT), VTX_RECONNECTDONE);
    ASSERT_EQ(pass(VTX_UPDATE), VTX_TARGET_MISMATCH);
    dev->target_answer = TARGET_SKIP;
    ASSERT_EQ(pass(VTX_TARGET_MISMATCH), VTX_NOT_WRITTEN);
    EXPECT_EQ(vtx->flash().memory(), second);

    // The skipped VTX, still attached, is not taken up again; a blank one after it is written.
    dev->target_answer = TARGET_ASK;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);
    chip->detach();
    EXPECT_EQ(pass(VTX_RECONNECT), VTX_RECONNECT);
    plug(plugged_vtx());
    ASSERT_EQ(pass(VTX_RECONNECT), VTX_RECONNECTDONE);
    EXPECT_EQ(pass(VTX_UPDATE), VTX_UPDATEDONE);
    testing::internal::GetCapturedStdout();
    expect_layout(vtx->flash().memory(), image);
}

// A cancel or an exit stored while the question stands is kept: the answer that comes after it
// writes nothing.
TEST_F(vtx_fixture, ACancelWhileAskedWritesNothing)
{
    save_image(300);
    plug(plugged_vtx(0x17));
    const auto before = vtx->flash().memory();
    testing::internal::CaptureStdout();
    ASSERT_EQ(pass(VTX_DISCONNECTED), VTX_CONNECTED);
    ASSERT_EQ(pass(VTX_UPDATE), VTX_TARGET_MISMATCH);
    dev->target_answer = TARGET_WRITE;
    EXPECT_EQ(pass(IDLE), IDLE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vtx->flash().memory(), before);
}

// Without any bridge library (libusb cannot start, the vendor's library is missing) a probe
// finds nothing, and takes as long as a failed open: waiting for a device keeps no core busy.
TEST(NoBridgeLibrary, ProbesPauseLikeAFailedOpen)
{
    scoped_virtual_clock clock;
    ch341_class dev{nullptr};
    for (int state : {VTX_DISCONNECTED, MONITOR_CHECK_ALIVE, EVENT_VRX_DISCONNECTED}) {
        dev.status.store(state);
        const auto start = clock->now();
        EXPECT_TRUE(dev.worker_pass());
        EXPECT_EQ(dev.status.load(), state);
        EXPECT_GE(clock->now() - start, failed_open_pace) << state;
    }
}
