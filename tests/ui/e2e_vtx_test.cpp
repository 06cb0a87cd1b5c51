// Whole VTX runs: the window, the device worker on the simulated bridge, the download worker
// against the loopback server.
#include <cmath>

#include "e2e_fixture.h"
#include "sha256.h"

namespace {

const QString vtx_done =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";
const QString vtx_failed =
    "Firmware updated failed. Disconnect/reconnect the vtx to try again, or click cancel to finish.";

class VtxRunThreaded : public e2e_test {
protected:
    // What a written VTX holds: the image from address 0 and the target's ID.
    static void expect_written(sim::flash_board& vtx, const std::vector<uint8_t>& image, uint8_t id)
    {
        auto& mem = vtx.flash().memory();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin())) << "image not in the VTX";
        EXPECT_EQ(mem[target_id_address], id);
    }

    // The repeat loop's resting state after an outcome: waiting for the next VTX, Cancel offered.
    void expect_waiting_for_next_vtx()
    {
        EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT);
        const auto face = flash_button();
        EXPECT_EQ(face.text, "Cancel");
        EXPECT_TRUE(face.enabled);
        EXPECT_FALSE(gui()._tabCtrl->tabBar()->isEnabled());
    }
};

}  // namespace

TEST_F(VtxRunThreaded, OnlineRunThenTheRepeatLoopWritesTheNextVtxWithoutANewDownload)
{
    const auto image = image_pattern(5000, 1);  // not a whole number of pages
    serve_vtx_archive("/dl/v1.3.0/tavrix_freestyle.zip", image);
    start();
    ASSERT_EQ(gui()._vtx_frame->vtx_target(), first_target);
    choose_version(0);
    click_flash();
    EXPECT_EQ(status_text(), "Connecting VTX ...");
    EXPECT_EQ(flash_button().text, "Cancel");

    auto first = plug_vtx();
    ASSERT_TRUE(wait_for_text(vtx_done)) << status_text().toStdString();
    EXPECT_EQ(status_colour(), green);
    EXPECT_EQ(progress(), 100);
    expect_written(*first, image, first_target_id);
    expect_waiting_for_next_vtx();
    EXPECT_EQ(server.hits("/dl/v1.3.0/tavrix_freestyle.zip"), 1);

    // The next VTX: the bar starts again from 0 and climbs while the same image goes in.
    unplug_and_wait_for_probe();
    auto second = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    // Held at the first page of the second batch (the ID, then eight pages a batch): the first
    // batch's pages are written and seen done, all but perhaps its last. A page is seen done by
    // the status read that travels ahead of the next page's program (held here), or by a wait
    // for it where that read ended with the chip still busy. The reads' length is learnt from
    // the chip, whose page time the other threads' sleeps on the shared virtual clock can
    // shorten as the chip sees it; so the last page's pad may end busy or not.
    second->hold_at(second->PAGE_PROGRAM, 1 + 8 + 1);
    plug(second);
    ASSERT_TRUE(wait_until([&] { return second->held.load(); }));
    let_runs_pass(2);
    EXPECT_EQ(my_ch341->status.load(), VTX_UPDATE);
    EXPECT_EQ(status_text(), "") << "the old outcome is taken away for the new write";
    const auto pages_seen_done = [&](int pages) { return std::abs(progress() - 100.0 * pages * 256 / 5000) < 0.1; };
    EXPECT_TRUE(pages_seen_done(7) || pages_seen_done(8)) << progress();
    EXPECT_FALSE(flash_button().enabled) << "no Cancel in the middle of a write";
    second->released = true;
    ASSERT_TRUE(wait_for_text(vtx_done));
    expect_written(*second, image, first_target_id);
    expect_waiting_for_next_vtx();
    EXPECT_EQ(server.hits("/dl/v1.3.0/tavrix_freestyle.zip"), 1) << "the loop downloads nothing";

    // Cancel ends the loop and opens the window again.
    click_flash();
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
    EXPECT_EQ(flash_button().text, "Flash VTX");
    EXPECT_EQ(status_text(), "");
}

TEST_F(VtxRunThreaded, LocalRunWritesTheSelectedTargetsId)
{
    const auto image = image_pattern(3 * 256, 2);
    start();
    gui()._vtx_frame->radio_button[2]->click();  // the third target of the header: ID 0x20
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    auto vtx = plug_vtx();
    ASSERT_TRUE(wait_for_text(vtx_done));
    expect_written(*vtx, image, 0x20);
    expect_waiting_for_next_vtx();
}

TEST_F(VtxRunThreaded, WriteFailureAsksForAnotherVtxAndTheLoopGoesOn)
{
    const auto image = image_pattern(2048, 3);
    start();
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    auto bad = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    bad->flash().stick_bits(700, 0x01, image[700] & 0x01 ? 0 : 1);  // one bit that cannot take the image
    plug(bad);
    ASSERT_TRUE(wait_for_text(vtx_failed));
    EXPECT_EQ(status_colour(), red);
    EXPECT_EQ(progress(), 0);
    expect_waiting_for_next_vtx();

    unplug_and_wait_for_probe();
    auto good = plug_vtx();
    ASSERT_TRUE(wait_for_text(vtx_done));
    expect_written(*good, image, first_target_id);
}

TEST_F(VtxRunThreaded, BadImageSizeIsRefusedWhenChosenWithTheFlashButtonDisabled)
{
    start();
    plug_vtx();
    for (size_t size : {size_t(0), size_t(65536)}) {
        SCOPED_TRACE(size);
        choose_local_file(write_firmware("vtx" + std::to_string(size) + ".bin", image_pattern(size, 4)));
        EXPECT_EQ(status_text(), "Firmware update failed. Firmware error") << "at once, before any Flash";
        EXPECT_EQ(status_colour(), red);
        EXPECT_EQ(progress(), 0);
        EXPECT_EQ(my_ch341->status.load(), IDLE);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        EXPECT_TRUE(gui()._vtx_frame->radio_button[0]->isEnabled());
        const auto face = flash_button();
        EXPECT_EQ(face.text, "Flash VTX");
        EXPECT_FALSE(face.enabled) << "another image has to be chosen first";
        EXPECT_EQ(bar().local_fw_button->text(), "Load Local Firmware");
    }
}

TEST_F(VtxRunThreaded, DownloadFailureEndsTheRunWithTheButtonRedAndEnabledForARetry)
{
    server.serve_status("/dl/v1.3.0/tavrix_freestyle.zip", 404);
    start();
    choose_version(0);
    const std::string chosen = bar().url;
    click_flash();
    auto vtx = plug_vtx();
    ASSERT_TRUE(wait_for_text("Firmware update failed. Network error."));
    EXPECT_EQ(status_colour(), red);
    EXPECT_EQ(progress(), 0);
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_EQ(my_download->status.load(), IDLE);
    EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash VTX");
    EXPECT_TRUE(face.enabled);
    EXPECT_EQ(face.colour, red);
    EXPECT_EQ(vtx->flash().memory()[target_id_address], 0xFF) << "nothing was written";

    // The choice stays: the button retries the same version.
    EXPECT_EQ(bar().url, chosen);
    serve_vtx_archive("/dl/v1.3.0/tavrix_freestyle.zip", image_pattern(600, 5));
    click_flash();
    ASSERT_TRUE(wait_for_text(vtx_done));
    expect_written(*vtx, image_pattern(600, 5), first_target_id);
}

// The listing publishes each archive's SHA-256: an archive that does not match it is refused as a
// failed download before anything is unpacked or written.
TEST_F(VtxRunThreaded, ArchiveThatDoesNotMatchItsPublishedDigestIsNeverWritten)
{
    serve_vtx_archive("/dl/v1.3.0/tavrix_freestyle.zip", image_pattern(700, 3));
    const std::string good = file_sha256("archive.zip").value();
    const std::string published(64, 'e');
    server.serve("/repos/tav-rix/tavrix-vtx/releases",
                 R"([{"tag_name":"v1.3.0","assets":[{"digest":"sha256:)" + published + R"(","browser_download_url":")" +
                     url("/dl/v1.3.0/tavrix_freestyle.zip") + R"("}]}])");
    ::testing::internal::CaptureStdout();
    start();
    choose_version(0);
    click_flash();
    auto vtx = plug_vtx();
    const bool shown = wait_for_text("Firmware update failed. Network error.");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shown);
    EXPECT_EQ(status_colour(), red);
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_EQ(vtx->flash().memory()[target_id_address], 0xFF) << "nothing was written";
    EXPECT_FALSE(std::filesystem::exists("resource/FW.zip")) << "the refused archive is deleted";
    EXPECT_FALSE(std::filesystem::exists("resource/FW"));
    const std::string reason = "Downloaded file does not match its published digest: published sha256:" + published +
                               ", downloaded sha256:" + good;
    EXPECT_NE(printed.find(reason + "\n"), std::string::npos) << printed;
    EXPECT_EQ(gui()._statusbar_frame->label->toolTip().toStdString(), reason) << "the status bar's tool tip says why";
}
