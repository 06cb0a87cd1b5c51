// The catalogue step at start: the pre-fetch threads and the download worker against the
// loopback server, then the window opened with what was read.

#include "e2e_fixture.h"

namespace {
using CatalogueStepThreaded = e2e_test;
}  // namespace

TEST_F(CatalogueStepThreaded, EveryFileReadOpensTheWindowOnTheFirstTarget)
{
    MyGUI& gui = start();
    EXPECT_EQ(gui.supervisor.network_error, 0);
    EXPECT_EQ(gui.downloading_window, nullptr);
    EXPECT_TRUE(gui._tabCtrl->tabBar()->isEnabled());
    ASSERT_EQ(gui._vtx_frame->radio_button.size(), 6u) << "one button per target of the header";
    EXPECT_TRUE(gui._vtx_frame->radio_button[0]->isChecked());
    EXPECT_EQ(gui._vtx_frame->vtx_target(), first_target);
    EXPECT_EQ(versions_listed(bar()), QStringList({"v1.3.0", "v1.2.1"}));
    EXPECT_TRUE(bar().online_fw_button->isEnabled());
    EXPECT_EQ(my_download->status.load(), IDLE);
}

TEST_F(CatalogueStepThreaded, OneListingFailingShowsTheTextForASecondAndLeavesOnlyLocalFiles)
{
    server.serve_status("/repos/tav-rix/tavrix-vtx/releases", 403);
    // What the catalogue-download window shows while the window thread holds for its second.
    const auto ui_thread = std::this_thread::get_id();
    int holds = 0;
    QString held_text;
    bool held_visible = false;
    clock.on_sleep = [&](clock_source::duration d) {
        if (std::this_thread::get_id() != ui_thread || d != std::chrono::seconds(1))
            return;
        ++holds;
        held_text = my_gui->downloading_label ? my_gui->downloading_label->text() : QString();
        held_visible = my_gui->downloading_window && my_gui->downloading_window->isVisible();
    };
    MyGUI& gui = start();
    EXPECT_EQ(holds, 1);
    EXPECT_EQ(held_text, "Download firmware list failed");
    EXPECT_TRUE(held_visible);
    EXPECT_EQ(gui.supervisor.network_error, 1);
    EXPECT_EQ(gui.downloading_window, nullptr);
    // The header was read: every target has its button, without versions.
    EXPECT_EQ(gui._vtx_frame->radio_button.size(), 6u);
    EXPECT_EQ(versions_listed(bar()), QStringList());
    for (int tab : {TAB_VTX, TAB_MONITOR, TAB_EVENT_VRX, TAB_RADIO, TAB_VTX}) {
        SCOPED_TRACE(tab);
        gui._tabCtrl->setCurrentIndex(tab);
        EXPECT_FALSE(bar().online_fw_button->isEnabled());
        EXPECT_TRUE(bar().local_fw_button->isEnabled());
        // Why, in sight on every tab: the online button's tool tip and the details line.
        const QString notice =
            "Download firmware list failed. Catalogue files that could not be fetched or read: resource/vtx_releases.";
        EXPECT_EQ(bar().online_fw_button->toolTip(), notice);
        EXPECT_EQ(gui._statusbar_frame->details_text(), notice);
    }
    // A run's details line is the run's own: the notice at rest does not stay through it.
    gui._tabCtrl->setCurrentIndex(TAB_EVENT_VRX);
    choose_local_file(write_firmware("evrx.bin", event_vrx_container("00000300", image_pattern(300, 1),
                                                                     image_pattern(300, 2))));
    click_flash();
    EXPECT_EQ(gui._statusbar_frame->details_text(), "");
    click_flash();  // Cancel
}

// A listing that cannot be fetched keeps its last good copy, and the window reports the failure
// all the same: with a network error, nothing online is offered on any tab.
TEST_F(CatalogueStepThreaded, AListingKeptFromAFailedFetchStillReportsTheFailure)
{
    const std::string kept = release_listing({{"v2.0.0", {url("/dl/monitor-2.0.0.bin")}}});
    write_file("resource/monitor_releases", kept);
    server.serve_status("/repos/tav-rix/monitor/releases", 403);
    MyGUI& gui = start();
    EXPECT_EQ(gui.supervisor.network_error, 1);
    EXPECT_EQ(read_file("resource/monitor_releases"), kept);
    EXPECT_EQ(my_parse->monitor_info.size(), 1u) << "the kept copy is read";
    for (int tab : {TAB_VTX, TAB_MONITOR, TAB_EVENT_VRX, TAB_RADIO}) {
        SCOPED_TRACE(tab);
        gui._tabCtrl->setCurrentIndex(tab);
        EXPECT_FALSE(bar().online_fw_button->isEnabled());
    }
}
