// The refresh supervisor run by run, with the workers' answers stored by the test: the progress
// value, the radio estimate, and the situations in which a worker's answer comes late or the
// supervisor has no sound value to hand over.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <fstream>

#include "supervisor.h"
#include "tavrix_programmer.h"
#include "ui_fixture.h"

namespace {

class Refresh : public ui_test {
protected:
    MyGUI& gui() { return *my_gui; }
    frame_programmer& bar() { return *my_gui->_programmer_frame; }
    QString status_text() const
    {
        const QLabel* label = my_gui->_statusbar_frame->label;
        return label->isVisible() ? label->text() : QString();
    }
    double progress() const { return my_gui->_statusbar_frame->progress_bar_value(); }

    // A chosen local file on the selected tab, as the local firmware button leaves it.
    void choose_local(const std::string& path)
    {
        bar().mode = 1;
        bar().local_file_path = path;
        my_ch341->fw_path = path;
        bar().update_button_enable();
    }
    void write(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }
};

}  // namespace

TEST(ProgressValue, PercentModulo101WithZeroForAnEmptyTotal)
{
    struct {
        long long written, total;
        double shown;
    } cases[] = {
        {0, 1000, 0},      {500, 1000, 50},     {1000, 1000, 100},
        {1010, 1000, 0},   // exactly 101 %
        {1024, 1000, 1.4}, // the last page of a 1000-byte image counted whole
        {999, 3, 71},      // 33300 % wraps many times round: 33300 - 329 x 101
        {0, 0, 0},         {256, 0, 0},         // no total: nothing sound to show
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + "/" + std::to_string(c.total));
        EXPECT_NEAR(flow::progress_value(c.written, c.total), c.shown, 1e-9);
    }
}

TEST_F(Refresh, RadioEstimateCreepsToEachStagesCapAndFillsTheStm32StageInAHundredRuns)
{
    open_window_with_catalogue();
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    my_ch341->written_len = 0;
    my_ch341->to_write_len = 1000;
    struct {
        int state, fw_index;
        long long stage_start;  // what the worker stores as it enters the stage
        int runs;
        long long reached;
    } stages[] = {
        {RADIO_UPDATE_ELRS_TX, 0, 0, 50, 0},  // archive still being unpacked: no index yet
        {RADIO_UPDATE_ELRS_TX, 1, 0, 450, 400},
        {RADIO_UPDATE_ELRS_BACKPACK, 2, 400, 450, 800},
        {RADIO_UPDATE_STM32, 3, 800, 99, 998},
        {RADIO_UPDATE_STM32, 3, 998, 50, 1000},
    };
    for (const auto& s : stages) {
        SCOPED_TRACE(s.state);
        my_ch341->fw_index = s.fw_index;
        my_ch341->written_len = s.stage_start;
        my_ch341->status.store(s.state);
        for (int run = 0; run < s.runs; ++run)
            gui().supervise();
        EXPECT_EQ(my_ch341->written_len.load(), s.reached);
        EXPECT_NEAR(progress(), s.reached / 10.0, 0.05);
        EXPECT_EQ(my_ch341->status.load(), s.state) << "the estimate never moves the stage on";
    }
}

TEST_F(Refresh, DownloadDoneAfterACancelStartsNothingButAnUncancelledOneHandsOver)
{
    open_window_with_catalogue();
    choose_local("unused");
    bar().mode = 0;
    bar().url = "https://example.test/alpha-1.2.zip";
    struct {
        const char* what;
        bool cancel;
        bool flash_again;
    } cases[] = {
        {"cancelled after the last piece", true, false},
        {"cancelled, then a new run probing", true, true},
        {"not cancelled", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        my_ch341->fw_path = "before";
        bar().update_button->click();
        ASSERT_EQ(my_ch341->status.load(), VTX_DISCONNECTED);
        my_ch341->status.store(VTX_CONNECTED);  // the worker found a VTX
        gui().supervise();
        ASSERT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW);
        EXPECT_EQ(my_download->url, bar().url);
        if (c.cancel)
            bar().update_button->click();
        if (c.flash_again)
            bar().update_button->click();
        // The fetch had written its last piece before the Cancel: it ends as done all the same.
        my_download->status.store(DOWNLOAD_VTX_FW_DONE);
        gui().supervise();
        EXPECT_EQ(my_download->status.load(), IDLE) << "the answer is taken either way";
        if (!c.cancel) {
            EXPECT_EQ(my_ch341->status.load(), VTX_UPDATE);
            EXPECT_EQ(my_ch341->fw_path, "resource/FW");
            EXPECT_EQ(my_ch341->target_id.load(), 7);
        } else {
            EXPECT_EQ(my_ch341->status.load(), c.flash_again ? VTX_DISCONNECTED : IDLE);
            EXPECT_EQ(my_ch341->fw_path, "before");
        }
        my_ch341->status.store(IDLE);
        if (bar().is_cancel)
            bar().update_button->click();
        bar().update_button_enable();
    }
}

TEST_F(Refresh, NewRunWaitsForACancelledFetchToEndBeforeItPostsItsOwn)
{
    open_window_with_catalogue();
    bar().mode = 0;
    bar().url = "https://example.test/alpha-1.2.zip";
    bar().update_button_enable();
    bar().update_button->click();
    my_ch341->status.store(VTX_CONNECTED);
    gui().supervise();
    ASSERT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW);
    bar().update_button->click();  // Cancel: the fetch is still under way
    bar().url = "https://example.test/alpha-1.1.zip";
    bar().update_button->click();  // Flash again, with another version
    my_ch341->status.store(VTX_CONNECTED);
    gui().supervise();
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW) << "the old request is left to end";
    EXPECT_EQ(my_download->url, "https://example.test/alpha-1.2.zip") << "its address is not touched meanwhile";
    EXPECT_EQ(my_ch341->status.load(), VTX_CONNECTED) << "the answer waits";
    my_download->status.store_from(DOWNLOAD_VTX_FW, IDLE);  // the worker gives up on the cancel
    gui().supervise();
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW);
    EXPECT_EQ(my_download->url, "https://example.test/alpha-1.1.zip");
    EXPECT_EQ(my_ch341->status.load(), IDLE);
}

TEST_F(Refresh, DownloadFailureTextsEndTheRunWithTheButtonRedAndEnabledAndTheirReason)
{
    open_window_with_catalogue();
    struct {
        int tab, connected, request;
        const char* device;
        const char* text;
        std::string reason;  // the worker's words; none for the Monitor: the VTX's must not linger
    } cases[] = {
        {TAB_VTX, VTX_CONNECTED, DOWNLOAD_VTX_FW, "VTX", "Firmware update failed. Network error.",
         "The archive holds no TAVRIX_TX.bin at its root."},
        {TAB_MONITOR, MONITOR_CHECK_ALIVE, DOWNLOAD_MONITOR_FW, "Monitor", "Firmware update failed. Network error.", ""},
        {TAB_EVENT_VRX, EVENT_VRX_CONNECTED, DOWNLOAD_EVENT_VRX_FW, "Event VRX", "Firmware update failed. Network error",
         "The server answered 404 for https://example.test/fw.bin."},
        {TAB_RADIO, RADIO_CONNECTED, DOWNLOAD_RADIO_FW, "Radio", "Firmware update failed. Network error",
         "No reply from the server for https://example.test/fw.bin: Timeout was reached."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        gui()._tabCtrl->setCurrentIndex(c.tab);
        choose_version(gui(), 0);
        bar().update_button->click();
        my_ch341->monitor_connected = 1;
        my_ch341->status.store(c.connected);
        gui().supervise();
        ASSERT_EQ(my_download->status.load(), c.request);
        EXPECT_EQ(status_text(), "Downloading Firmware ...");
        my_download->fail_reason = c.reason;
        my_download->status.store(c.request + 2);  // the worker's failed state
        testing::internal::CaptureStdout();
        gui().supervise();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status_text(), c.text);
        EXPECT_EQ(gui()._statusbar_frame->label->toolTip().toStdString(), c.reason);
        if (!c.reason.empty()) {
            EXPECT_NE(printed.find(c.text + (" " + c.reason) + "\n"), std::string::npos) << printed;
        }
        EXPECT_EQ(progress(), 0);
        EXPECT_EQ(my_download->status.load(), IDLE);
        EXPECT_EQ(my_ch341->status.load(), c.tab == TAB_MONITOR ? MONITOR_CHECK_ALIVE : IDLE);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        EXPECT_EQ(bar().update_button->text(), QString("Flash ") + c.device);
        EXPECT_TRUE(bar().update_button->isEnabled());
        EXPECT_EQ(painted_colour(bar().update_button), QColor("red"));
        EXPECT_EQ(bar().is_cancel, 0);
    }
}

TEST_F(Refresh, UnreadableFileAtHandOverEndsTheRunAsAFirmwareError)
{
    open_window_with_catalogue();
    // Files that pass each tab's check at Flash: a monitor container of one byte, an Event VRX
    // container of two one-byte regions.
    const std::string monitor_file("\0\0\1\0\0\0\0\0\0\0\0\0\0\0\x5a", 15);
    const std::string event_vrx_file = "00000001ef";
    struct {
        int tab, connected;
        bool downloaded;  // handed over from the download's save path, else the local file
        const char* text;
        const std::string& file;
    } cases[] = {
        {TAB_MONITOR, MONITOR_CHECK_ALIVE, false, "Firmware udpate failed. Firmware error.", monitor_file},
        {TAB_MONITOR, MONITOR_CHECK_ALIVE, true, "Firmware udpate failed. Firmware error.", monitor_file},
        {TAB_EVENT_VRX, EVENT_VRX_CONNECTED, false, "Firmware update failed. Firmware error", event_vrx_file},
        {TAB_EVENT_VRX, EVENT_VRX_CONNECTED, true, "Firmware update failed. Firmware error", event_vrx_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tab) + (c.downloaded ? " downloaded" : " local"));
        gui()._tabCtrl->setCurrentIndex(c.tab);
        // A file that passes the check at Flash, then is gone when it is handed over.
        std::ofstream("gone.bin", std::ios::binary) << c.file;
        choose_local("gone.bin");
        bar().mode = c.downloaded ? 0 : 1;
        bar().url = "https://example.test/fw.bin";
        std::filesystem::remove("resource/FW");
        bar().update_button->click();
        ASSERT_EQ(bar().is_cancel, 1) << "the run started";
        std::filesystem::remove("gone.bin");
        my_ch341->monitor_connected = 1;
        my_ch341->status.store(c.connected);
        for (int run = 0; run < 3 && status_text() != c.text; ++run) {
            gui().supervise();
            if (my_download->status.load() == DOWNLOAD_MONITOR_FW || my_download->status.load() == DOWNLOAD_EVENT_VRX_FW)
                my_download->status.store(my_download->status.load() + 1);  // done, yet no file
        }
        EXPECT_EQ(status_text(), c.text);
        EXPECT_EQ(gui()._statusbar_frame->label->toolTip(),
                  QString("Cannot read the firmware file ") + (c.downloaded ? "resource/FW" : "gone.bin") + ".");
        EXPECT_EQ(progress(), 0);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        EXPECT_EQ(bar().update_button->text(), c.tab == TAB_MONITOR ? "Flash Monitor" : "Flash Event VRX");
        EXPECT_TRUE(bar().update_button->isEnabled());
        my_ch341->status.store(IDLE);
    }
}

TEST_F(Refresh, VtxHandOverWithoutATargetEndsAsAFirmwareError)
{
    build_window();  // a catalogue without VTX targets
    gui()._vtx_frame->create_radio_button_list({}, [] { my_gui->on_select_vtx_target(); }, {});
    gui().notebook_enable();
    write("vtx.bin", 1000);
    choose_local("vtx.bin");
    bar().update_button->click();
    my_ch341->status.store(VTX_CONNECTED);
    gui().supervise();
    gui().supervise();
    EXPECT_EQ(status_text(), "Firmware update failed. Firmware error");
    EXPECT_TRUE(gui()._statusbar_frame->label->toolTip().startsWith("No VTX target is selected"));
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
    EXPECT_EQ(bar().update_button->text(), "Flash VTX");
    EXPECT_FALSE(bar().update_button->isEnabled()) << "as after a bad image";
}

TEST_F(Refresh, CatalogueBeforeItsWindowWasShownStillOpensTheWindowForGood)
{
    struct {
        const char* missing;  // a catalogue file that did not arrive; null: all did
        int network_error;
        QString text;  // with no catalogue-download window, a failure shows in the status bar
    } cases[] = {
        {nullptr, 0, ""},
        {"radio_releases", 1, "Download firmware list failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing ? c.missing : "none");
        std::filesystem::remove_all("resource");
        std::filesystem::create_directory("resource");
        for (std::string file : {"vtx_common", "vtx_targets.png", "vtx_releases", "monitor_releases",
                                 "event_vrx_releases", "radio_releases"})
            if (!c.missing || file != c.missing)
                std::filesystem::copy_file(
                    std::filesystem::path(std::getenv("TAVRIX_SOURCE_DIR")) / "data_folder" / file,
                    std::filesystem::path("resource") / file);
        my_parse = std::make_unique<parse>();
        build_window();
        my_download->status.store(FILE_PARSE);
        gui().supervise();
        EXPECT_EQ(my_download->status.load(), IDLE);
        EXPECT_GT(my_parse->vtx_info.size(), 0u);
        EXPECT_EQ(gui()._vtx_frame->radio_button.size(), my_parse->vtx_info.size());
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        EXPECT_TRUE(gui()._main_window->isEnabled());
        EXPECT_EQ(gui().supervisor.network_error, c.network_error);
        EXPECT_EQ(status_text(), c.text);
        // The window's creation, scheduled at start, comes too late to lock anything.
        gui().create_downloading_firmware_window();
        EXPECT_EQ(gui().downloading_window, nullptr);
        EXPECT_TRUE(gui()._main_window->isEnabled());
        my_gui.reset();
    }
}

// A resource folder start-up could not prepare: the cause shows in the status bar as the window
// opens, and again once the catalogue step (whose failure it likely caused) has run.
TEST_F(Refresh, ResourceFolderProblemShowsInTheStatusBarWithItsCause)
{
    const std::string problem = "Cannot write in resource folder /home/pilot/resource: Permission denied";
    resource_problem = problem;
    build_window();
    EXPECT_EQ(status_text().toStdString(), problem);
    EXPECT_EQ(my_gui->_statusbar_frame->label->toolTip().toStdString(), problem);
    EXPECT_EQ(painted_colour(my_gui->_statusbar_frame->label), QColor("red"));
    my_download->status.store(FILE_PARSE);
    gui().supervise();  // no catalogue file at all: the list failed
    EXPECT_EQ(gui().supervisor.network_error, 1);
    EXPECT_EQ(status_text().toStdString(), problem);
    resource_problem.clear();

    my_gui.reset();
    build_window();
    EXPECT_EQ(status_text(), "") << "nothing to show when the folder serves";
}

TEST_F(Refresh, CloseDuringADeviceWriteWaitsForTheHandlerToEndWhileOtherStatesCloseAtOnce)
{
    struct {
        const char* what;
        int tab, state;
        // The worker's next states while it changes the device, the last one ending the write;
        // empty: no device is being changed, and the window closes at once.
        std::vector<int> then;
    } cases[] = {
        {"idle", TAB_VTX, IDLE, {}},
        {"waiting for the next VTX", TAB_VTX, VTX_RECONNECT, {}},
        {"watching for a monitor", TAB_MONITOR, MONITOR_CHECK_ALIVE, {}},
        {"searching for the Event VRX", TAB_EVENT_VRX, EVENT_VRX_DISCONNECTED, {}},
        {"VTX handed over, its image being read", TAB_VTX, VTX_UPDATE, {}},
        {"VTX asked about", TAB_VTX, VTX_TARGET_MISMATCH, {}},
        {"VTX write", TAB_VTX, VTX_UPDATE, {VTX_UPDATEDONE}},
        {"VTX written after a yes", TAB_VTX, VTX_TARGET_MISMATCH, {VTX_UPDATEDONE}},
        {"monitor write", TAB_MONITOR, MONITOR_UPDATE, {MONITOR_FW_ERROR}},
        {"Event VRX write", TAB_EVENT_VRX, EVENT_VRX_UPDATE, {EVENT_VRX_UPDATEDONE}},
        {"radio stages", TAB_RADIO, RADIO_UPDATE_ELRS_BACKPACK, {RADIO_UPDATE_STM32, RADIO_UPDATE_DONE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        my_gui.reset();
        root.reset();
        open_window_with_catalogue();
        gui()._tabCtrl->setCurrentIndex(c.tab);
        gui().supervisor.is_update_monitor = c.state == MONITOR_UPDATE ? 1 : 0;
        my_download->status.store(IDLE);
        my_ch341->status.store(c.state);
        my_ch341->device_change.store(c.then.empty() ? CHANGE_FREE : CHANGE_RUNNING);
        on_closing();
        if (c.then.empty()) {
            EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
            EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
            continue;
        }
        EXPECT_EQ(my_ch341->status.load(), c.state) << "the write goes on";
        EXPECT_EQ(my_download->status.load(), IDLE);
        EXPECT_TRUE(root->isVisible());
        EXPECT_EQ(status_text(), "Closing when the firmware update has ended. Keep the device connected.");
        EXPECT_FALSE(gui()._tabCtrl->isEnabled());
        EXPECT_FALSE(bar().update_button->isEnabled()) << "no Cancel that would stop the worker half-way";
        EXPECT_FALSE(bar().local_fw_button->isEnabled());
        on_closing();  // pressed again: still waiting
        gui().supervise();
        EXPECT_EQ(my_ch341->status.load(), c.state);
        for (size_t i = 0; i < c.then.size(); ++i) {
            my_ch341->status.store(c.then[i]);
            if (i + 1 == c.then.size())
                my_ch341->device_change.store(CHANGE_FREE);  // given back once the outcome is stored
            gui().supervise();
            if (i + 1 < c.then.size()) {
                EXPECT_EQ(my_ch341->status.load(), c.then[i]) << "the next stage is a write too";
            }
        }
        EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
        EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    }
}
