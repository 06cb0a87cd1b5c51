// Whole Monitor and Event VRX runs, and the Monitor tab's live mode, through the window, the
// device worker on the simulated bridge and the download worker.
#include <QCheckBox>

#include "e2e_fixture.h"
#include "setting_slider.h"

namespace {

// One entry per monitor setting: index i pairs the FPGA readback register FIRST_READBACK + i with
// the tab's control i, and the OSD checkbox has the index frame_monitor::OSD.
constexpr int settings_count = 7;

// Compares only the first image.size() bytes. memory must hold at least that many bytes, because
// std::equal with three iterators reads that far into it.
bool starts_with(const std::vector<uint8_t>& memory, const std::vector<uint8_t>& image)
{
    return std::equal(image.begin(), image.end(), memory.begin());
}

// Fixture for whole Monitor runs. It has a simulated monitor board that no test plugs until it
// calls plug, and three images of 300, 700 and 200 bytes. The tests find those images at the start
// of the 7314, FPGA and 2947 chips after a good run, in that order.
class MonitorRunThreaded : public e2e_test {
protected:
    // The fixture keeps the board so the tests can set and read its registers and flash before
    // plug, during a run and after unplug.
    std::shared_ptr<sim::monitor_board> monitor = std::make_shared<sim::monitor_board>();
    const std::vector<uint8_t> image1 = image_pattern(300, 1), image2 = image_pattern(700, 2),
                               image3 = image_pattern(200, 3);

    // The window open on the Monitor tab, with the monitor's settings as the FPGA reports them.
    void start_on_monitor_tab(const std::array<uint8_t, settings_count>& reported)
    {
        // The registers are seeded before start() and plug, so the live mode's first read of the
        // monitor already finds these values.
        for (int i = 0; i < settings_count; ++i)
            monitor->set_fpga_register(uint8_t(sim::monitor_board::FIRST_READBACK + i), reported[i]);
        start();
        gui()._tabCtrl->setCurrentIndex(TAB_MONITOR);
        // Making the Monitor tab current puts the device worker into MONITOR_CHECK_ALIVE by the
        // time setCurrentIndex returns. The ASSERT stops the test if it does not.
        ASSERT_EQ(my_ch341->status.load(), MONITOR_CHECK_ALIVE);
    }

    // Only the value 1 counts as live, so any other value reads as not live.
    bool live() const { return my_gui->supervisor.monitor_is_alive == 1; }
    // Looks at the OSD checkbox, the reset button and every slider. A mix of enabled and disabled
    // controls fails the test through the EXPECT. The result is true only when all of them are
    // enabled, so a mixed state returns false.
    bool controls_enabled() const
    {
        frame_monitor& tab = *my_gui->_monitor_frame;
        bool all = tab.osd_checkbutton->isEnabled() && tab.reset_button->isEnabled();
        bool none = !tab.osd_checkbutton->isEnabled() && !tab.reset_button->isEnabled();
        for (auto* s : tab.scale) {
            all = all && s->isEnabled();
            none = none && !s->isEnabled();
        }
        EXPECT_TRUE(all || none) << "the live controls are enabled and disabled together";
        return all;
    }
    // Sliders fill entries 0 up to slider_count, and the checkbox gives 1 or 0 at the OSD index.
    // Any entry that neither covers stays 0 from the value-initialised array.
    std::array<int, settings_count> shown() const
    {
        frame_monitor& tab = *my_gui->_monitor_frame;
        std::array<int, settings_count> v{};
        for (int i = 0; i < frame_monitor::slider_count; ++i)
            v[i] = int(tab.scale[i]->get());
        v[frame_monitor::OSD] = tab.osd_checkbutton->isChecked() ? 1 : 0;
        return v;
    }
    // Reads back the same seven registers that start_on_monitor_tab wrote, so comparing this with
    // shown() checks that the screen and the FPGA agree.
    std::array<int, settings_count> in_fpga() const
    {
        std::array<int, settings_count> v{};
        for (int i = 0; i < settings_count; ++i)
            v[i] = monitor->fpga_register(uint8_t(sim::monitor_board::FIRST_READBACK + i));
        return v;
    }
    // The shared end state of a finished Monitor run: is_update_monitor is back to 0, the tab bar
    // is usable again, and Flash reads "Flash Monitor", enabled and green. colour is the status
    // colour only; the button is expected green whatever it is.
    void expect_run_ended(const QColor& colour, double bar)
    {
        EXPECT_EQ(status_colour(), colour);
        EXPECT_EQ(progress(), bar);
        EXPECT_EQ(gui().supervisor.is_update_monitor, 0);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        const auto face = flash_button();
        EXPECT_EQ(face.text, "Flash Monitor");
        EXPECT_TRUE(face.enabled);
        EXPECT_EQ(face.colour, green);
    }
};

}  // namespace

TEST_F(MonitorRunThreaded, LiveModeFillsTheControlsBeatsOncePerRunAndResetsWhenTheMonitorGoes)
{
    // Saturation 255 is out of its range: the default 143 replaces it, on screen and in the FPGA.
    start_on_monitor_tab({10, 20, 255, 40, 3, 35, 0});
    EXPECT_FALSE(controls_enabled());
    plug(monitor);
    ASSERT_TRUE(wait_until([&] { return live(); }));
    EXPECT_TRUE(controls_enabled());
    // Entry 2 holds 143, not the 255 that was reported. in_fpga() below shows that the replacement
    // was also written back to the register.
    const std::array<int, settings_count> expected = {10, 20, 143, 40, 3, 35, 0};
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(in_fpga(), expected);
    // Going live also copies brightness (entry 0) and saturation (entry 2) into the fixture's
    // atomics, the saturation already replaced.
    EXPECT_EQ(brightness.load(), 10);
    EXPECT_EQ(saturation.load(), 143);

    // One heartbeat per supervisor run.
    const int beats = monitor->heartbeat_writes();
    // Each supervise() call is one supervisor run. Counting from beats leaves out the heartbeats
    // written while the monitor was going live.
    for (int run = 0; run < 5; ++run)
        gui().supervise();
    EXPECT_EQ(monitor->heartbeat_writes() - beats, 5);

    // After the unplug the probe finds no monitor, the live flag drops and the controls are
    // disabled together.
    unplug_and_wait_for_probe();
    ASSERT_TRUE(wait_until([&] { return !live(); }));
    EXPECT_FALSE(controls_enabled());
    // Back to the bottom of each range, OSD off.
    const std::array<int, settings_count> minimums = {0, 0, 0, 1, 1, 28, 0};
    EXPECT_EQ(shown(), minimums);
    // Counted from here, after live mode has ended, so any heartbeat from the runs before the
    // unplug is not charged to the three runs below.
    const int after = monitor->heartbeat_writes();
    for (int run = 0; run < 3; ++run)
        gui().supervise();
    EXPECT_EQ(monitor->heartbeat_writes(), after) << "no heartbeat without a monitor";
}

TEST_F(MonitorRunThreaded, OnlineRunFromLiveModeWritesTheThreeChipsAndReturnsToLiveMode)
{
    // The container is served once; the hits check below proves the run fetched it once and not
    // again when live mode returned.
    server.serve("/dl/monitor.bin", bytes_of(monitor_container(image1, image2, image3)));
    start_on_monitor_tab({100, 90, 80, 70, 2, 30, 1});
    plug(monitor);
    ASSERT_TRUE(wait_until([&] { return live(); }));
    choose_version(0);
    click_flash();
    // The controls are disabled as soon as Flash is clicked, before the worker has connected to
    // the monitor.
    EXPECT_FALSE(controls_enabled()) << "no live changes during a run";
    EXPECT_EQ(status_text(), "Connecting Monitor ...");
    ASSERT_TRUE(wait_for_text("Firmware updated."));
    expect_run_ended(green, 100);
    // The container's images go in order to the 7314, FPGA and 2947 chips.
    EXPECT_TRUE(starts_with(monitor->flash(sim::MONITOR_7314).memory(), image1));
    EXPECT_TRUE(starts_with(monitor->flash(sim::MONITOR_FPGA).memory(), image2));
    EXPECT_TRUE(starts_with(monitor->flash(sim::MONITOR_2947).memory(), image3));
    EXPECT_EQ(server.hits("/dl/monitor.bin"), 1);

    // The run ended in live mode: the monitor is read again and its controls come back, showing
    // the settings it had before the run, which nothing changed.
    EXPECT_EQ(my_ch341->status.load(), MONITOR_CHECK_ALIVE);
    const std::array<int, settings_count> before = {100, 90, 80, 70, 2, 30, 1};
    // Read before live mode comes back, so the kept values come from the run leaving the registers
    // alone and not from a later restore.
    EXPECT_EQ(in_fpga(), before);
    ASSERT_TRUE(wait_until([&] { return live() && controls_enabled(); }));
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(in_fpga(), before);
}

TEST_F(MonitorRunThreaded, LocalRunsRejectedContainerThenAGoodOneAndTheSettingsSurviveBoth)
{
    // A 4S pack warned at 3.6 V: a reset to the bottom of the ranges would lower the warning.
    const std::array<int, settings_count> pilots = {10, 20, 30, 40, 4, 36, 1};
    start_on_monitor_tab({10, 20, 30, 40, 4, 36, 1});
    plug(monitor);
    ASSERT_TRUE(wait_until([&] { return live(); }));
    // Checks the registers at the run's end, then waits for live mode and checks both the
    // registers and the screen. ASSERT inside this void lambda returns only from the lambda, so a
    // timeout there skips the last two checks but not the rest of the test.
    const auto settings_kept = [&] {
        EXPECT_EQ(in_fpga(), pilots) << "at the run's end";
        ASSERT_TRUE(wait_until([&] { return live() && controls_enabled(); }));
        EXPECT_EQ(in_fpga(), pilots) << "back in live mode";
        EXPECT_EQ(shown(), pilots);
    };

    // The first image declares 65536 bytes, one more than its chip's block holds.
    // Refused as it is chosen: no run, and Flash waits for another file.
    std::vector<uint8_t> rejected = monitor_container(image_pattern(65536, 4), {}, {});
    choose_local_file(write_firmware("rejected.bin", rejected));
    EXPECT_EQ(status_text(), "Firmware udpate failed. Firmware error.");
    EXPECT_EQ(status_colour(), red);
    EXPECT_FALSE(flash_button().enabled);
    EXPECT_EQ(gui().supervisor.is_update_monitor, 0);
    // The 7314 chip's first byte, where image1 lands in a good run, is still 0xFF.
    EXPECT_EQ(monitor->flash(sim::MONITOR_7314).memory()[0], 0xFF) << "a rejected container writes nothing";
    // The settings must also survive a refusal, with no run between.
    settings_kept();

    choose_local_file(write_firmware("good.bin", monitor_container(image1, image2, image3)));
    click_flash();
    ASSERT_TRUE(wait_for_text("Firmware updated."));
    expect_run_ended(green, 100);
    EXPECT_TRUE(starts_with(monitor->flash(sim::MONITOR_FPGA).memory(), image2));
    settings_kept();
    // Back in live mode the enabled Flash flashes the same file again: its name stays in sight.
    EXPECT_TRUE(flash_button().enabled);
    // The button shows the shortened path of the chosen file, and that path still ends in the
    // file's name.
    EXPECT_EQ(bar().local_fw_button->text(), bar().local_file_path_shorten);
    EXPECT_TRUE(bar().local_fw_button->text().contains("good.bin")) << bar().local_fw_button->text().toStdString();
}

TEST_F(MonitorRunThreaded, DownloadFailureEndsTheRunAndTheTabWatchesForTheMonitorAgain)
{
    // A 404 for the container fails the download. The run ends red with the Flash button red too,
    // which differs from expect_run_ended, so the checks are written out here.
    server.serve_status("/dl/monitor.bin", 404);
    start_on_monitor_tab({10, 20, 30, 40, 1, 28, 1});
    plug(monitor);
    ASSERT_TRUE(wait_until([&] { return live(); }));
    choose_version(0);
    click_flash();
    ASSERT_TRUE(wait_for_text("Firmware update failed. Network error."));
    EXPECT_EQ(status_colour(), red);
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash Monitor");
    EXPECT_TRUE(face.enabled);
    EXPECT_EQ(face.colour, red);
    EXPECT_EQ(gui().supervisor.is_update_monitor, 0);
    // Live mode returns without replugging: the worker watches for the monitor again once the
    // failed run ends.
    ASSERT_TRUE(wait_until([&] { return live() && controls_enabled(); }));
}

using EventVrxRunThreaded = e2e_test;

TEST_F(EventVrxRunThreaded, RunsEndByTheContainer)
{
    start();
    gui()._tabCtrl->setCurrentIndex(TAB_EVENT_VRX);
    auto board = plug(std::make_shared<sim::flash_board>(sim::event_vrx_board_layout));
    const auto first = image_pattern(3000, 1), second = image_pattern(900, 2);
    // The online container carries the two images in the opposite order to the local case below.
    // The 7314 chip holds the image after the string argument, so its start tells which container
    // was written last.
    server.serve("/dl/event_vrx.bin", bytes_of(event_vrx_container("00003000", second, first)));
    struct {
        const char* what;
        bool online;
        std::vector<uint8_t> file;
        QString text;
        QColor colour;
        double bar;
    } cases[] = {
        {"the online container", true, {}, "Firmware updated.", green, 100},
        {"a good local container", false, event_vrx_container("00003000", first, second), "Firmware updated.", green, 100},
    };
    // Numbers the local files, so each case writes its own file name.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.online)
            choose_version(0);
        else
            choose_local_file(write_firmware("event_vrx" + std::to_string(n++) + ".bin", c.file));
        click_flash();
        EXPECT_EQ(status_text(), "Connecting Event VRX ...");
        ASSERT_TRUE(wait_for_text(c.text));
        EXPECT_EQ(status_colour(), c.colour);
        EXPECT_EQ(progress(), c.bar);
        // Event VRX runs leave the device worker IDLE, whereas Monitor runs go back to
        // MONITOR_CHECK_ALIVE.
        EXPECT_EQ(my_ch341->status.load(), IDLE);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        const auto face = flash_button();
        EXPECT_EQ(face.text, "Flash Event VRX");
        EXPECT_TRUE(face.enabled);
        EXPECT_EQ(face.colour, green);
        if (c.online) {
            EXPECT_EQ(server.hits("/dl/event_vrx.bin"), 1);
            EXPECT_TRUE(starts_with(board->flash(sim::EVENT_VRX_7314).memory(), second));
        }
    }
    // The local container, written last, is what stays on both chips.
    EXPECT_TRUE(starts_with(board->flash(sim::EVENT_VRX_7314).memory(), first));
    EXPECT_TRUE(starts_with(board->flash(sim::EVENT_VRX_FPGA).memory(), second));
}

TEST_F(EventVrxRunThreaded, ClosingTheWindowDuringTheWriteWaitsForItThenCloses)
{
    start();
    gui()._tabCtrl->setCurrentIndex(TAB_EVENT_VRX);
    auto board = plug(std::make_shared<gated<sim::flash_board>>(sim::event_vrx_board_layout));
    board->hold_at(board->PAGE_PROGRAM, 4);  // a few pages of the first region written
    const auto first = image_pattern(3000, 5), second = image_pattern(900, 6);
    choose_local_file(write_firmware("event_vrx.bin", event_vrx_container("00003000", first, second)));
    click_flash();
    // Waits until the board holds the write partway through, so the close arrives while the write
    // is running.
    ASSERT_TRUE(wait_until([&] { return board->held.load(); }));
    on_closing();  // what the window's close button calls
    EXPECT_EQ(status_text(), "Closing when the firmware update has ended. Keep the device connected.");
    EXPECT_FALSE(flash_button().enabled);
    EXPECT_FALSE(gui()._tabCtrl->isEnabled());
    // Two supervisor runs pass with the write still held. Neither the worker's status nor the
    // download worker's is moved to exit, and the window stays open.
    let_runs_pass(2);
    EXPECT_EQ(my_ch341->status.load(), EVENT_VRX_UPDATE) << "the worker was not asked to stop";
    EXPECT_NE(my_download->status.load(), DOWNLOAD_EXIT);
    EXPECT_TRUE(root->isVisible());
    // Releasing the board lets the write finish. Only after that do the device worker and the
    // download worker reach their exit states.
    board->released = true;
    ASSERT_TRUE(wait_until([] { return my_ch341->status.load() == STATUS_EXIT; }));
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    EXPECT_TRUE(starts_with(board->flash(sim::EVENT_VRX_7314).memory(), first)) << "the write ran to its end";
    EXPECT_TRUE(starts_with(board->flash(sim::EVENT_VRX_FPGA).memory(), second));
    // The close ended the application's event loop while none ran here, which would end the
    // next test's file dialogs at once; a short run of the application's loop clears that.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}
