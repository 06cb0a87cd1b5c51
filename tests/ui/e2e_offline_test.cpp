// Without network: a release flashed once is offered again from saved firmware. The window, the
// device worker on the simulated bridge and the download worker, first with the loopback server,
// then, as a later start of the program, with that server stopped.
#include "e2e_fixture.h"
#include "firmware_cache.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

const QString vtx_done =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";

class OfflineRunThreaded : public e2e_test {
protected:
    static constexpr const char* archive_path = "/dl/v1.3.0/tavrix_freestyle.zip";

    OfflineRunThreaded()
    {
        serve_vtx_archive(archive_path, image);
        sha = file_sha256("archive.zip").value();
        // v1.3.0 publishes its digest; v1.2.1 is listed but never downloaded.
        server.serve("/repos/tav-rix/tavrix-vtx/releases",
                     R"([{"tag_name":"v1.3.0","assets":[{"digest":"sha256:)" + sha + R"(","browser_download_url":")" +
                         url(archive_path) + R"("}]},{"tag_name":"v1.2.1","assets":[{"browser_download_url":")" +
                         url("/dl/v1.2.1/tavrix_freestyle.zip") + R"("}]}])");
        my_download->cache = std::make_unique<firmware_cache>(saved_folder);
    }

    // v1.3.0 flashed to a VTX with the server there; then the program closed, the server
    // stopped and the program started again, so that the catalogue cannot be fetched.
    void flash_online_then_start_offline()
    {
        start();
        choose_version(0);
        click_flash();
        auto vtx = plug_vtx();
        ASSERT_TRUE(wait_for_text(vtx_done));
        click_flash();  // Cancel: the row ends
        ASSERT_TRUE(fs::exists(saved_file())) << "the checked download was saved";
        ASSERT_EQ(server.hits(archive_path), 1);

        stop_threads();
        my_gui.reset();
        root.reset();
        server.stop();
        clip = std::make_shared<empty_clip>();
        chip->attach(clip);
        my_ch341 = std::make_unique<ch341_class>(sim::make_simulated_library(chip));
        my_download = std::make_unique<download>(server.base_url(), server.base_url(), e2e_pki().ca_cert.string(),
                                                 std::chrono::seconds(5));
        my_download->cache = std::make_unique<firmware_cache>(saved_folder);
        my_parse = std::make_unique<parse>();
        start();
        ASSERT_EQ(gui().supervisor.network_error, 1);
        ASSERT_EQ(gui()._vtx_frame->vtx_target(), first_target);
    }

    fs::path saved_file() const { return fs::path(saved_folder) / sha; }

    static constexpr const char* saved_folder = "saved";
    const std::vector<uint8_t> image = image_pattern(3000, 9);
    std::string sha;
};

}  // namespace

TEST_F(OfflineRunThreaded, AReleaseFlashedOnceIsOfferedAsSavedAndFlashedAgainWithoutNetwork)
{
    flash_online_then_start_offline();
    EXPECT_EQ(versions_listed(bar()), QStringList{"v1.3.0 (saved)"}) << "the version never downloaded is not offered";
    EXPECT_TRUE(bar().online_fw_button->isEnabled());
    choose_version(0);
    EXPECT_EQ(bar().online_fw_button->text(), "v1.3.0 (saved)");
    EXPECT_EQ(bar().version, "v1.3.0");

    ::testing::internal::CaptureStdout();
    click_flash();
    auto vtx = plug_vtx();
    const bool done = wait_for_text(vtx_done);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    auto& mem = vtx->flash().memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin())) << "the saved image, byte for byte";
    EXPECT_EQ(mem[target_id_address], first_target_id);
    EXPECT_NE(printed.find("Using saved firmware sha256:" + sha + " for " + url(archive_path) + ", nothing downloaded"),
              std::string::npos)
        << printed;
    EXPECT_EQ(server.hits(archive_path), 1) << "nothing was requested since the first run";
    click_flash();

    // A target and the tabs without saved firmware keep the online choice closed.
    gui()._vtx_frame->radio_button[1]->click();
    EXPECT_FALSE(bar().online_fw_button->isEnabled());
    EXPECT_EQ(versions_listed(bar()), QStringList());
    for (int tab : {TAB_MONITOR, TAB_EVENT_VRX, TAB_RADIO}) {
        SCOPED_TRACE(tab);
        gui()._tabCtrl->setCurrentIndex(tab);
        EXPECT_FALSE(bar().online_fw_button->isEnabled());
        EXPECT_TRUE(bar().local_fw_button->isEnabled());
    }
    gui()._tabCtrl->setCurrentIndex(TAB_VTX);
    EXPECT_TRUE(bar().online_fw_button->isEnabled()) << "the first target again";
}

TEST_F(OfflineRunThreaded, ASavedFileAlteredOnDiskIsRefusedRemovedAndNothingIsWritten)
{
    flash_online_then_start_offline();
    std::string altered = read_file(saved_file());
    altered[altered.size() / 2] ^= 1;
    write_file(saved_file(), altered);
    choose_version(0);
    click_flash();
    auto vtx = plug_vtx();
    ASSERT_TRUE(wait_for_text("Firmware update failed. Network error."));
    EXPECT_EQ(status_colour(), red);
    EXPECT_EQ(vtx->flash().memory()[0], 0xFF) << "nothing was written";
    EXPECT_EQ(vtx->flash().memory()[target_id_address], 0xFF);
    const std::string reason = gui()._statusbar_frame->label->toolTip().toStdString();
    const std::string refused =
        "Saved firmware " + saved_file().string() + " removed: its bytes no longer have the digest sha256:" + sha + ". ";
    EXPECT_EQ(reason.rfind(refused, 0), 0u) << reason;
    EXPECT_FALSE(fs::exists(saved_file()));
    EXPECT_FALSE(fs::exists(saved_file().string() + ".info"));
    // Nothing saved is left for the tab: the online choice closes.
    EXPECT_EQ(versions_listed(bar()), QStringList());
    EXPECT_FALSE(bar().online_fw_button->isEnabled());
}
