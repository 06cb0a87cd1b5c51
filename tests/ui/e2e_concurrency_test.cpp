// A user's action meeting a worker in the middle of its operation: a Cancel while the device
// worker probes, and closing the window while it writes a VTX.
#include "e2e_fixture.h"
#include "tavrix_programmer.h"

namespace {
using ConcurrencyThreaded = e2e_test;
}  // namespace

TEST_F(ConcurrencyThreaded, CancelDuringAProbeDropsTheLateAnswerAndStartsNothing)
{
    serve_vtx_archive("/dl/v1.3.0/tavrix_freestyle.zip", image_pattern(1000, 1));
    start();
    auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    vtx->hold_at(vtx->READ_ID, 1);  // the probe's first identity read
    plug(vtx);
    choose_version(0);
    click_flash();
    ASSERT_TRUE(wait_until([&] { return vtx->held.load(); }));
    click_flash();  // Cancel
    ASSERT_EQ(my_ch341->status.load(), IDLE);
    vtx->released = true;
    // The probe goes on to find the VTX; its answer comes after the Cancel.
    ASSERT_TRUE(wait_until([&] { return vtx->commands.load() >= 3; }));
    let_runs_pass(3);
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_EQ(my_download->status.load(), IDLE);
    EXPECT_EQ(server.hits("/dl/v1.3.0/tavrix_freestyle.zip"), 0) << "no download";
    EXPECT_EQ(vtx->flash().memory()[target_id_address], 0xFF) << "no update";
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash VTX");
    EXPECT_TRUE(face.enabled);
    EXPECT_EQ(status_text(), "");
    EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
}

namespace {
// Ends the process with `code` unless `ok`.
void require(bool ok, int code)
{
    if (!ok)
        std::_Exit(code);
}

// The whole program in this process, as start-up runs it, on the simulated devices: a local VTX
// run whose write is under way when the window is closed. The window stays while the write runs
// to its end, then closes; every thread ends and the process exits.
void close_the_window_during_a_vtx_write()
{
    e2e_clock clock;
    set_clock(&clock);
    std::filesystem::create_directory("resource");
    sim::https_server server(e2e_pki());
    serve_catalogue(server);
    auto chip = std::make_shared<sim::ch341a>();
    auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    vtx->hold_at(vtx->PAGE_PROGRAM, 3);  // the ID and one page of the image written
    chip->attach(vtx);
    my_ch341 = std::make_unique<ch341_class>(sim::make_simulated_library(chip));
    my_download = std::make_unique<download>(server.base_url(), server.base_url(), e2e_pki().ca_cert.string(),
                                             std::chrono::seconds(5));
    my_parse = std::make_unique<parse>();
    const auto image = image_pattern(4000, 9);
    write_file("vtx.bin", bytes_of(image));
    const std::string file = (std::filesystem::current_path() / "vtx.bin").generic_string();

    std::vector<std::thread> threads = start_threads({[] { ui_thread_proc(); }, ch341_thread_proc, prefetch_procs, download_thread_proc});
    bool open = false;
    for (int tries = 0; tries < 20000 && !open; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (QCoreApplication::instance())
            on_ui_thread([&] { open = my_gui && my_gui->downloading_window_status == 1 && !my_gui->downloading_window; });
    }
    require(open, 10);
    on_ui_thread([&] {
        pick_in_next_file_dialog(file);
        my_gui->_programmer_frame->local_fw_button->click();
        my_gui->_programmer_frame->update_button->click();
    });
    for (int tries = 0; tries < 20000 && !vtx->held.load(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    require(vtx->held.load() && my_ch341->status.load() == VTX_UPDATE, 11);
    bool still_open = false;
    on_ui_thread([&] {
        my_gui->_main_window->close();
        still_open = my_gui->_main_window->isVisible() && !my_gui->_tabCtrl->isEnabled();
    });
    require(still_open, 12);
    require(my_ch341->status.load() == VTX_UPDATE && my_download->status.load() != DOWNLOAD_EXIT, 17);
    vtx->released = true;
    for (auto& t : threads)
        t.join();
    require(my_ch341->status.load() == STATUS_EXIT, 13);
    const auto& mem = vtx->flash().memory();
    require(std::equal(image.begin(), image.end(), mem.begin()), 14);  // the write ran to its end
    require(mem[target_id_address] == first_target_id, 15);
    require(!my_gui, 16);
    std::exit(0);
}
}  // namespace

// The program's own window thread is driven through Qt's cross-thread calls, whose locking
// ThreadSanitizer cannot see (Qt is not built with it); the threaded test below covers the
// same flow with the window on the test's thread, and runs under it.
TEST(ConcurrencyDeathTest, ClosingTheWindowDuringAVtxWriteLetsItFinishAndEveryThreadEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_dir dir("tavrix_e2e_close");
    EXPECT_EXIT(close_the_window_during_a_vtx_write(), testing::ExitedWithCode(0), "");
}

TEST_F(ConcurrencyThreaded, ExitStatesDuringAVtxWriteLetTheWriteFinishAndDropItsOutcome)
{
    const auto image = image_pattern(3000, 4);
    start();
    choose_local_file(write_firmware("vtx.bin", image));
    auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    vtx->hold_at(vtx->PAGE_PROGRAM, 3);
    plug(vtx);
    click_flash();
    ASSERT_TRUE(wait_until([&] { return vtx->held.load(); }));
    ASSERT_EQ(my_ch341->status.load(), VTX_UPDATE);
    // What the close handler stores, in its order.
    my_download->status.store(DOWNLOAD_EXIT);
    my_ch341->status.store(STATUS_EXIT);
    vtx->released = true;
    for (auto& t : threads)
        t.join();
    threads.clear();
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT) << "the write's outcome does not replace it";
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    const auto& mem = vtx->flash().memory();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin())) << "the write ran to its end";
    EXPECT_EQ(mem[target_id_address], first_target_id);
}
