// The demo mode's director on the simulated bridge with the real device worker, in virtual time.
// A small stand-in plays the user interface's side of each run (what it stores after each
// outcome), so the runs go round as they do in the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "../support/zip_writer.h"
#include "demo.h"
#include "device_fixture.h"
#include "esp_rom.h"
#include "program_radio.h"
#include "xmodem.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// `size` bytes of `fill` with `image` at offset `at`.
std::vector<uint8_t> chip_with(size_t size, uint8_t fill, size_t at, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> v(size, fill);
    std::copy(image.begin(), image.end(), v.begin() + long(at));
    return v;
}

// What the chip holds after the run wrote `image` at 0 into a chip that held all 0x00, the
// erase having cleared [0, erased).
std::vector<uint8_t> written_over_zeros(size_t size, size_t erased, const std::vector<uint8_t>& image)
{
    auto v = chip_with(size, 0x00, 0, std::vector<uint8_t>(erased, 0xFF));
    std::copy(image.begin(), image.end(), v.begin());
    return v;
}

constexpr size_t MB = 1 << 20;

struct DemoDirector : ::testing::Test {
    scoped_virtual_clock clock;
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    ch341_class dev{sim::make_simulated_library(chip)};
    status_word downloads{download_status::IDLE};
    std::filesystem::path folder = std::string("demo.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::shared_ptr<sim::radio_socket> radio = std::make_shared<sim::radio_socket>();
    sim::demo_director director{chip, radio, dev.status, dev.device_change, downloads, folder, {}};

    // The user interface's side: stores what follows an outcome.
    std::function<void(int state)> ui = [](int) {};
    // Every plug-in (true) and unplug (false) with its virtual time.
    std::vector<std::pair<bool, clock_source::time_point>> plugs;
    std::vector<clock_source::time_point> outcomes;

    DemoDirector()
    {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        reset_monitor_settings();
    }

    // One round: a worker pass, a look by the director, the user interface, 20 ms.
    void round()
    {
        dev.worker_pass();
        const bool before = chip->attached();
        director.step();
        if (chip->attached() != before)
            plugs.emplace_back(chip->attached(), clock->now());
        ui(dev.status.load());
        clock->advance(20ms);
    }
    // Rounds until `done` or a virtual hour passed.
    bool run_until(const std::function<bool()>& done)
    {
        const auto end = clock->now() + 1h;
        while (!done() && clock->now() < end)
            round();
        return done();
    }
    void run_for(clock_source::duration d)
    {
        const auto end = clock->now() + d;
        while (clock->now() < end)
            round();
    }
    void outcome(int next)
    {
        outcomes.push_back(clock->now());
        dev.status.store(next);
    }
    std::filesystem::path file(const char* device, size_t chip_index) { return director.flash_file(device, chip_index); }
};

// The seven settings as the worker last read them.
std::vector<int> settings()
{
    return {brightness, contrast, saturation, backlight, cell_count, warning_cell_voltage, osd};
}

}  // namespace

TEST_F(DemoDirector, FlashFilesAreNamedByDeviceAndChip)
{
    EXPECT_EQ(file("VTX", 0), folder / "vtx_flash.bin");
    EXPECT_EQ(file("monitor", 0), folder / "monitor_7314_flash.bin");
    EXPECT_EQ(file("monitor", 1), folder / "monitor_fpga_flash.bin");
    EXPECT_EQ(file("monitor", 2), folder / "monitor_2947_flash.bin");
    EXPECT_EQ(file("Event VRX", 0), folder / "event_vrx_7314_flash.bin");
    EXPECT_EQ(file("Event VRX", 1), folder / "event_vrx_fpga_flash.bin");
    EXPECT_EQ(file("radio", 0), folder / "radio_elrs_tx_flash.bin");
    EXPECT_EQ(file("radio", 1), folder / "radio_elrs_backpack_flash.bin");
    EXPECT_EQ(file("radio", 2), folder / "radio_stm32_flash.bin");
}

TEST_F(DemoDirector, TheDevicePluggedInFollowsTheStatusWords)
{
    struct {
        const char* name;
        int device, download;
        size_t flashes;  // of the board plugged in; 0: none
    } cases[] = {
        {"nothing asked", IDLE, download_status::IDLE, 0},
        {"VTX probe", VTX_DISCONNECTED, download_status::IDLE, 1},
        {"VTX firmware download", IDLE, DOWNLOAD_VTX_FW, 1},
        {"VTX firmware downloaded", IDLE, DOWNLOAD_VTX_FW_DONE, 1},
        {"VTX download failed", IDLE, DOWNLOAD_VTX_FW_FAILED, 0},
        {"monitor tab", MONITOR_CHECK_ALIVE, download_status::IDLE, 3},
        {"monitor firmware download", IDLE, DOWNLOAD_MONITOR_FW, 3},
        {"Event VRX run", EVENT_VRX_DISCONNECTED, download_status::IDLE, 2},
        {"Event VRX firmware download", IDLE, DOWNLOAD_EVENT_VRX_FW, 2},
        {"radio run", RADIO_DISCONNECTED, download_status::IDLE, 0},
        {"radio firmware download", IDLE, DOWNLOAD_RADIO_FW, 0},
        {"catalogue parse", IDLE, FILE_PARSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status_word device{c.device}, download{c.download};
        std::atomic<int> change{CHANGE_FREE};
        sim::demo_director d{chip, radio, device, change, download, folder, {}};
        std::set<std::shared_ptr<sim::board>> seen;  // every board plugged in over 10 s
        for (int i = 0; i < 500; ++i) {
            ASSERT_TRUE(d.step());
            if (auto b = chip->current_board())
                seen.insert(b);
            clock->advance(20ms);
        }
        ASSERT_EQ(seen.size(), c.flashes ? 1u : 0u);
        const bool radio_run = c.device == RADIO_DISCONNECTED || c.download == DOWNLOAD_RADIO_FW;
        EXPECT_EQ(radio->list().empty(), !radio_run) << "the radio's ports are listed for its run only";
        if (c.flashes) {
            auto board = std::dynamic_pointer_cast<sim::flash_board>(*seen.begin());
            ASSERT_TRUE(board);
            EXPECT_EQ(board->flash_count(), c.flashes);
            EXPECT_EQ(std::dynamic_pointer_cast<sim::monitor_board>(board) != nullptr, c.flashes == 3);
        }
        device.store(STATUS_EXIT);
        EXPECT_FALSE(d.step());
        EXPECT_FALSE(chip->attached());
    }
}

TEST_F(DemoDirector, VtxRunLoopsOverVtxsAndEachOneKeepsWhatWasWrittenInItsFile)
{
    // The VTX on the desk held old contents everywhere, and the chosen target (one holding
    // another would wait for the user's answer).
    std::vector<uint8_t> old(MB, 0x00);
    old[0x10000] = 0x2A;
    write_bytes(file("VTX", 0), old);
    const auto image = pattern(5000, 3);
    const auto image_file = folder / "image.bin";
    write_bytes(image_file, image);
    ui = [&](int state) {
        if (state == VTX_CONNECTED || state == VTX_RECONNECTDONE) {
            dev.fw_path = image_file.string();
            dev.target_id = 0x2A;
            dev.status.store(VTX_UPDATE);
        } else if (state == VTX_UPDATEDONE) {
            outcome(VTX_RECONNECT);
        }
    };
    dev.status.store(VTX_DISCONNECTED);
    round();
    ASSERT_TRUE(chip->attached()) << "a VTX is attached as soon as the run waits for one";

    ASSERT_TRUE(run_until([&] { return outcomes.size() == 3; }));
    // Plugged in, then after each update: removed, another plugged in.
    ASSERT_EQ(plugs.size(), 5u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(plugs[1 + 2 * i].first);
        EXPECT_TRUE(plugs[2 + 2 * i].first);
        const auto removed_after = plugs[1 + 2 * i].second - outcomes[i];
        EXPECT_GE(removed_after, 3s);
        EXPECT_LT(removed_after, 3s + 100ms);
        EXPECT_GE(plugs[2 + 2 * i].second - plugs[1 + 2 * i].second, 2s);
    }

    // Image in block 0 (erased whole), the target identity at the start of the next sector
    // (erased), the rest as the VTX came.
    auto expected = written_over_zeros(MB, 0x10000, image);
    std::fill_n(expected.begin() + 0x10000, 0x1000, 0xFF);
    expected[0x10000] = 0x2A;
    const auto saved = read_file(file("VTX", 0));
    ASSERT_EQ(saved.size(), MB);
    EXPECT_EQ(first_difference(saved, 0, expected), -1);
}

TEST_F(DemoDirector, ReconnectWaitSwapsTheVtxUntilTheRunTakesTheNextOne)
{
    // No worker here: nobody notices the swaps, as when a probe missed one.
    dev.status.store(VTX_RECONNECT);
    const auto t0 = clock->now();
    for (int i = 0; i < 600; ++i) {  // 12 s
        const bool before = chip->attached();
        director.step();
        if (chip->attached() != before)
            plugs.emplace_back(chip->attached(), clock->now() - t0 + clock_source::time_point{});
        clock->advance(20ms);
    }
    const std::vector<std::pair<bool, clock_source::duration>> expected = {
        {true, 0s}, {false, 3s}, {true, 5s}, {false, 8s}, {true, 10s}};
    ASSERT_EQ(plugs.size(), expected.size());
    for (size_t i = 0; i < plugs.size(); ++i) {
        EXPECT_EQ(plugs[i].first, expected[i].first) << i;
        // Within a few looks of the director.
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(plugs[i].second.time_since_epoch());
        const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(expected[i].second);
        EXPECT_NEAR(double(at.count()), double(want.count()), 50) << i;
    }
}

TEST_F(DemoDirector, TheNextVtxOnceTakenUpStays)
{
    // The worker takes the VTX up just before its swap was due; the write follows a little later.
    dev.status.store(VTX_RECONNECT);
    auto step_for = [&](clock_source::duration d) {
        for (const auto end = clock->now() + d; clock->now() < end; clock->advance(20ms))
            director.step();
    };
    step_for(2900ms);
    ASSERT_TRUE(chip->attached());
    const auto vtx = chip->current_board();
    dev.status.store(VTX_RECONNECTDONE);
    step_for(200ms);
    dev.status.store(VTX_UPDATE);
    step_for(10s);
    EXPECT_EQ(chip->current_board(), vtx);
}

// A VTX that holds another target waits for the user's answer: it stays on the desk however long
// the question stands, as the first VTX of a row and as a later one, and is swapped only after
// the answer's outcome.
TEST_F(DemoDirector, AVtxAskedAboutStaysUntilItsOutcome)
{
    std::vector<uint8_t> other(MB, 0x00);
    other[0x10000] = 0x20;
    write_bytes(file("VTX", 0), other);
    const auto image_file = folder / "image.bin";
    write_bytes(image_file, pattern(2000, 4));
    ui = [&](int state) {
        if (state == VTX_CONNECTED || state == VTX_RECONNECTDONE) {
            dev.fw_path = image_file.string();
            dev.target_id = 0x2A;
            dev.target_answer = TARGET_ASK;
            dev.status.store(VTX_UPDATE);
        } else if (state == VTX_NOT_WRITTEN) {
            outcome(VTX_RECONNECT);
        }
    };
    dev.status.store(VTX_DISCONNECTED);
    for (int vtx = 1; vtx <= 2; ++vtx) {
        SCOPED_TRACE(vtx);
        ASSERT_TRUE(run_until([&] { return dev.status.load() == VTX_TARGET_MISMATCH; }));
        const size_t plugged = plugs.size();
        run_for(20s);
        EXPECT_EQ(dev.status.load(), VTX_TARGET_MISMATCH) << "still asked";
        EXPECT_EQ(plugs.size(), plugged) << "the VTX stayed while asked about";
        dev.target_answer = TARGET_SKIP;
        ASSERT_TRUE(run_until([&] { return outcomes.size() == size_t(vtx); }));
        // Swapped after the outcome: the next VTX (its file kept) is asked about in turn.
        ASSERT_TRUE(run_until([&] { return plugs.size() == plugged + 2; }));
        EXPECT_FALSE(plugs[plugged].first);
        EXPECT_GE(plugs[plugged].second - outcomes.back(), 3s);
    }
    EXPECT_EQ(read_file(file("VTX", 0)), other) << "nothing written";
}

TEST_F(DemoDirector, MonitorIsPresentWhileItsTabIsShownAndKeepsItsSettings)
{
    dev.status.store(MONITOR_CHECK_ALIVE);
    ASSERT_TRUE(run_until([&] { return dev.monitor_connected.load() == 1; }));
    EXPECT_EQ(settings(), (std::vector<int>{128, 128, 128, 100, 1, 33, 1}));  // the monitor as it came
    ASSERT_EQ(plugs.size(), 1u);

    // Live settings: the tab's register write reaches the monitor's FPGA.
    ASSERT_TRUE(dev.library().CH341WriteI2C(nIndex, ch341_class::addr_fpga_device, 20, 77));
    run_for(10s);
    EXPECT_EQ(plugs.size(), 1u) << "stays while the tab is shown";

    // The tab is left: the monitor goes after the grace period, its flash saved.
    dev.status.store(IDLE);
    const auto left = clock->now();
    run_for(5s);
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_GT(plugs[1].second - left, 2900ms);
    EXPECT_LT(plugs[1].second - left, 3500ms);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::filesystem::file_size(file("monitor", i)), i == 0 ? MB : 16 * MB) << i;

    // Back on the tab: the monitor comes back with the setting the tab made.
    dev.monitor_connected = 0;
    dev.status.store(MONITOR_CHECK_ALIVE);
    ASSERT_TRUE(run_until([&] { return dev.monitor_connected.load() == 1; }));
    EXPECT_EQ(brightness.load(), 77);
}

TEST_F(DemoDirector, MonitorUpdateIsInItsFilesAfterTheMonitorRestarts)
{
    write_bytes(file("monitor", 0), std::vector<uint8_t>(MB, 0x00));
    write_bytes(file("monitor", 1), std::vector<uint8_t>(16 * MB, 0x00));
    write_bytes(file("monitor", 2), std::vector<uint8_t>(16 * MB, 0x00));
    const auto a = pattern(3000, 1), b = pattern(70000, 2), c = pattern(600, 3);
    std::vector<uint8_t> container = {0xA5, 0x5A};
    for (const auto& image : {a, b, c})
        for (int i = 0; i < 4; ++i)
            container.push_back(uint8_t(image.size() >> (8 * i)));
    for (const auto& image : {a, b, c})
        container.insert(container.end(), image.begin(), image.end());
    write_bytes(folder / "monitor.bin", container);

    ui = [&](int state) {
        if (state == MONITOR_UPDATEDONE) {
            dev.monitor_connected = 0;
            outcome(MONITOR_CHECK_ALIVE);
        }
    };
    dev.status.store(MONITOR_CHECK_ALIVE);
    ASSERT_TRUE(run_until([&] { return dev.monitor_connected.load() == 1; }));
    dev.fw_path = (folder / "monitor.bin").string();
    dev.status.store(MONITOR_UPDATE);
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    ASSERT_TRUE(run_until([&] { return plugs.size() == 3 && dev.monitor_connected.load() == 1; }))
        << "removed after the update, back again, seen again";
    EXPECT_GE(plugs[1].second - outcomes[0], 3s);
    EXPECT_GE(plugs[2].second - plugs[1].second, 2s);

    // Each image from the start of its chip; the chips erased block by block as far as written.
    EXPECT_EQ(read_file(file("monitor", 0)), written_over_zeros(MB, 0x10000, a));
    EXPECT_EQ(read_file(file("monitor", 1)), written_over_zeros(16 * MB, 0x20000, b));
    EXPECT_EQ(read_file(file("monitor", 2)), written_over_zeros(16 * MB, 0x10000, c));
}

TEST_F(DemoDirector, EventVrxAnswersItsRunAndGoesAfterItWithItsFlashSaved)
{
    const auto first = pattern(4000, 5), second = pattern(9000, 6);
    const std::string header = "00004000";
    std::vector<uint8_t> container(header.begin(), header.end());
    container.insert(container.end(), first.begin(), first.end());
    container.insert(container.end(), second.begin(), second.end());
    write_bytes(folder / "event_vrx.bin", container);
    ui = [&](int state) {
        if (state == EVENT_VRX_CONNECTED) {
            dev.fw_path = (folder / "event_vrx.bin").string();
            dev.status.store(EVENT_VRX_UPDATE);
        } else if (state == EVENT_VRX_UPDATEDONE) {
            outcome(IDLE);
        }
    };
    run_for(1s);
    EXPECT_TRUE(plugs.empty()) << "nothing until a run asks";
    dev.status.store(EVENT_VRX_DISCONNECTED);
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    run_for(5s);
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_GE(plugs[1].second - outcomes[0], 3s);
    // Both chips erased whole, each region from the start of its chip.
    EXPECT_EQ(read_file(file("Event VRX", 0)), chip_with(MB, 0xFF, 0, first));
    EXPECT_EQ(read_file(file("Event VRX", 1)), chip_with(16 * MB, 0xFF, 0, second));
}

TEST_F(DemoDirector, ExitUnplugsAndSavesEvenInTheMiddleOfARun)
{
    dev.status.store(VTX_DISCONNECTED);
    round();
    ASSERT_TRUE(chip->attached());
    EXPECT_FALSE(std::filesystem::exists(file("VTX", 0)));
    dev.status.store(STATUS_EXIT);
    EXPECT_FALSE(director.step());
    EXPECT_FALSE(chip->attached());
    EXPECT_EQ(read_file(file("VTX", 0)), std::vector<uint8_t>(MB, 0xFF));  // a new VTX: erased
}

TEST(DemoMode, OnlyTheSimulateOptionStartsItOnTheBridgesItCounts)
{
    const std::string error = sim::simulated_bridges_error;
    struct {
        std::vector<const char*> args;
        size_t bridges;
        std::string error;
    } cases[] = {
        {{"tavrix_programmer"}, 0, ""},
        {{"tavrix_programmer", "--simulated"}, 0, ""},
        {{"tavrix_programmer", "-simulate"}, 0, ""},
        {{"tavrix_programmer", "simulate"}, 0, ""},
        {{"tavrix_programmer", "--simulate"}, 1, ""},
        {{"tavrix_programmer", "x", "--simulate"}, 1, ""},
        {{"--simulate"}, 0, ""},  // the program's own name is no option
        {{"tavrix_programmer", "--simulate", "3"}, 3, ""},
        {{"tavrix_programmer", "--simulate=16"}, 16, ""},
        {{"tavrix_programmer", "--simulate", "1"}, 1, ""},
        {{"tavrix_programmer", "--simulate", "x"}, 1, ""},  // another argument, not its count
        {{"tavrix_programmer", "--simulate", "0"}, 0, error},
        {{"tavrix_programmer", "--simulate", "17"}, 0, error},
        {{"tavrix_programmer", "--simulate=2x"}, 0, error},
        {{"tavrix_programmer", "--simulate="}, 0, error},
        {{"tavrix_programmer", "--simulate", "4x"}, 0, error},
    };
    for (const auto& c : cases) {
        const auto asked = sim::demo_requested(int(c.args.size()), c.args.data());
        EXPECT_EQ(asked.bridges, c.bridges) << c.args.back();
        EXPECT_EQ(asked.error, c.error) << c.args.back();
    }
}

// The director and the worker on their own threads, the test playing the user interface. With
// several threads sleeping, virtual time would race past the worker's own time-outs, so this
// one runs on the real clock with the director's waits cut short. The VTX stays away a little
// longer than a transfer's time-out (1 s), so a probe caught by the removal still sees it gone.
TEST(DemoDirectorThreaded, VtxLoopWithWorkerAndDirectorThreads)
{
    const std::filesystem::path folder = "demo.Threaded";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto chip = std::make_shared<sim::ch341a>();
    ch341_class dev{sim::make_simulated_library(chip)};
    status_word downloads{download_status::IDLE};
    sim::demo_director director{chip, std::make_shared<sim::radio_socket>(), dev.status, dev.device_change, downloads, folder,
                                {300ms, 1100ms, 2s, 5ms}};
    const auto image = pattern(3000, 9);
    write_bytes(folder / "image.bin", image);

    std::thread worker([&] {
        while (dev.worker_pass()) {
        }
    });
    std::thread directing([&] { director.run(); });
    dev.status.store(VTX_DISCONNECTED);
    int updates = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (updates < 2 && std::chrono::steady_clock::now() < give_up) {
        const int state = dev.status.load();
        if (state == VTX_CONNECTED || state == VTX_RECONNECTDONE) {
            dev.fw_path = (folder / "image.bin").string();
            dev.target_id = 7;
            dev.status.store(VTX_UPDATE);
        } else if (state == VTX_UPDATEDONE || state == VTX_UPDATE_FAILED) {
            updates += state == VTX_UPDATEDONE ? 1 : 100;  // a failure ends the loop at once
            dev.status.store(VTX_RECONNECT);
        }
        std::this_thread::sleep_for(2ms);
    }
    dev.status.store(STATUS_EXIT);
    worker.join();
    directing.join();
    EXPECT_EQ(updates, 2);
    EXPECT_FALSE(chip->attached());
    auto expected = written_over_zeros(MB, 0x10000, image);
    std::fill(expected.begin() + 0x10000, expected.end(), 0xFF);
    expected[0x10000] = 7;
    EXPECT_EQ(first_difference(read_file(director.flash_file("VTX", 0)), 0, expected), -1);
}

// The simulated radio's ESP modules and ports are built on POSIX only (pseudo-terminals): a
// Windows build's demo mode has no radio.
#ifndef _WIN32
namespace {

// Virtual time in which the plugged radio answers what it was sent before each pause, as a
// real radio would during it.
class socket_clock : public virtual_clock {
public:
    explicit socket_clock(sim::radio_socket& s) : socket_(s) {}
    void sleep_for(duration d) override
    {
        socket_.settle();
        virtual_clock::sleep_for(d);
    }

private:
    sim::radio_socket& socket_;
};

}  // namespace

// The radio runs on its own threads (its ports and ESP modules).
TEST(DemoDirectorThreaded, RadioAnswersItsRunAndItsProcessorsKeepWhatWasWritten)
{
    const auto old_cwd = std::filesystem::current_path();
    const auto scratch = old_cwd / "demo.radio";
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch / "resource");
    std::filesystem::current_path(scratch);
    {
        auto socket = std::make_shared<sim::radio_socket>();
        socket_clock clock(*socket);
        set_clock(&clock);
        static const esp_timeouts patient = sim::patient_timeouts();
        set_esp_api_timeouts(&patient);
        my_radio = std::make_unique<radio_class>(socket);
        ch341_class dev{nullptr};
        status_word downloads{download_status::IDLE};
        sim::demo_director director{nullptr, socket, dev.status, dev.device_change, downloads, "simulated", {}};

        // An archive with the three processors' images.
        auto image = [](size_t n, uint8_t seed) {
            const auto v = pattern(n, seed);
            return std::string(v.begin(), v.end());
        };
        std::vector<zip_item> items;
        const char* esp_images[] = {"bootloader.bin", "partitions.bin", "boot_app0.bin", "firmware.bin"};
        uint8_t seed = 1;
        for (const char* part : {"elrs_tx", "elrs_backpack"})
            for (const char* name : esp_images)
                items.push_back({std::string(part) + "/" + name, image(2000, seed++)});
        items.push_back({"tavrix_radio_stm32.bin", image(3000, seed++)});
        write_zip("radio.zip", items);

        EXPECT_TRUE(socket->list().empty());
        dev.status.store(RADIO_DISCONNECTED);
        std::optional<clock_source::time_point> done;
        const auto give_up = clock.now() + 1h;
        while (clock.now() < give_up && (!done || clock.now() < *done + 5s)) {
            dev.worker_pass();
            director.step();
            const int state = dev.status.load();
            if (state == RADIO_CONNECTED) {
                dev.fw_path = "radio.zip";
                dev.status.store(RADIO_UPDATE_ELRS_TX);
            } else if (state >= RADIO_UPDATE_DONE && state <= RADIO_UPDATE_ELRS_FAILED) {
                EXPECT_EQ(state, RADIO_UPDATE_DONE);
                done = clock.now();
                dev.status.store(IDLE);
            }
            clock.advance(20ms);
        }
        ASSERT_TRUE(done);
        EXPECT_TRUE(socket->list().empty()) << "the radio goes after its run";

        // Each ESP module's flash with its four images at their addresses, the rest erased; the
        // STM32's image in whole XMODEM blocks, the last one filled.
        const struct {
            size_t chip;
            size_t first_item;
            uint32_t addresses[4];
        } modules[] = {{0, 0, {0x1000, 0x8000, 0xe000, 0x10000}}, {1, 4, {0x0, 0x8000, 0xe000, 0x10000}}};
        for (const auto& m : modules) {
            std::vector<uint8_t> expected(4 << 20, 0xFF);
            for (size_t k = 0; k < 4; ++k) {
                const auto& bytes = items[m.first_item + k].content;
                std::copy(bytes.begin(), bytes.end(), expected.begin() + m.addresses[k]);
            }
            EXPECT_EQ(read_file(director.flash_file("radio", m.chip)), expected) << m.chip;
        }
        const auto& stm32 = items.back().content;
        std::vector<uint8_t> expected(stm32.begin(), stm32.end());
        expected.resize((stm32.size() + 127) / 128 * 128, xmodem::PAD);
        EXPECT_EQ(read_file(director.flash_file("radio", 2)), expected);

        my_radio.reset();
        set_esp_api_timeouts(nullptr);
        set_clock(nullptr);
    }
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(scratch);
}
#endif
