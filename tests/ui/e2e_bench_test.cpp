// The window on a bench of several bridges: a line per bridge under the progress bar, one Flash
// for all, one Cancel for all, and a close that waits for every bridge being written. Each bridge
// has its own simulated CH341A and device worker; the download worker and the loopback server
// are shared, all on the virtual clock.
#include <QMessageBox>

#include "bench_face.h"
#include "e2e_fixture.h"

namespace {

const QString vtx_done =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";
const QString not_written =
    "Nothing was written to this VTX. Connect another VTX(the same type) to update, or click cancel to finish.";
const QString closing = "Closing when the firmware update has ended. Keep the device connected.";

bool starts_with(const std::vector<uint8_t>& memory, const std::vector<uint8_t>& image)
{
    return memory.size() >= image.size() && std::equal(image.begin(), image.end(), memory.begin());
}

class BenchThreaded : public e2e_test {
protected:
    // A bench of `n` bridges at "sim-1", "sim-2", ...: the first on the fixture's chip, each
    // further one on a chip of its own with an empty clip.
    void make_bench(int n)
    {
        my_ch341 = std::make_unique<ch341_class>(sim::make_simulated_library(chip), "sim-1");
        chips = {chip};
        for (int i = 2; i <= n; ++i) {
            chips.push_back(std::make_shared<sim::ch341a>());
            chips.back()->attach(std::make_shared<empty_clip>());
            more_bridges.push_back(
                std::make_unique<ch341_class>(sim::make_simulated_library(chips.back()), "sim-" + std::to_string(i)));
        }
    }

    // The window and the workers, each further bridge's on a thread of its own.
    void start_bench(int n)
    {
        make_bench(n);
        start();
        for (auto& bridge : more_bridges)
            threads.push_back(start_named_thread("ch341", [&bridge] { ch341_thread_proc_on(*bridge); }));
        ASSERT_TRUE(gui()._bench) << "no bench lines";
    }

    ~BenchThreaded() override
    {
        for (auto& bridge : more_bridges)
            bridge->status.store(STATUS_EXIT);
        stop_threads();
        my_gui.reset();
        more_bridges.clear();
    }

    bench_lines& lines() { return *gui()._bench->lines(); }
    QString line(int i, bench_lines::column c) { return lines().text(i, c); }

    // A VTX on bridge `i` (0: the first) that holds the target `id`.
    std::shared_ptr<gated<sim::flash_board>> plug_vtx_on(size_t i, uint8_t id = 0xFF)
    {
        auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
        vtx->flash().memory()[target_id_address] = id;
        chips[i]->attach(vtx);
        return vtx;
    }

    // The run under way on any bridge, each bridge's worker at rest (no run asks for a device).
    bool all_idle() const
    {
        for (const ch341_class* bridge : all_bridges())
            if (bridge->status.load() != IDLE)
                return false;
        return !gui_const().supervisor.running() && !gui_const()._bench->running();
    }
    static const MyGUI& gui_const() { return *my_gui; }

    std::vector<std::shared_ptr<sim::ch341a>> chips;
};

}  // namespace

TEST_F(BenchThreaded, OneFlashWritesTheVtxOnEveryBridgeAndEachLineEndsWithItsOutcome)
{
    const auto image = image_pattern(5000, 3);
    serve_vtx_archive("/dl/v1.3.0/tavrix_freestyle.zip", image);
    start_bench(3);
    ASSERT_EQ(lines().rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line(i, bench_lines::place_column), QString("sim-%1").arg(i + 1));
        EXPECT_EQ(line(i, bench_lines::unit_column), "");
        EXPECT_EQ(line(i, bench_lines::percent_column), "0 %");
    }
    EXPECT_TRUE(lines().isVisible());

    choose_version(0);
    click_flash();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(line(i, bench_lines::stage_column), "Connecting VTX ...") << i;
    // The third bridge's VTX holds another target: nobody is asked, it stays as it was.
    std::vector<std::shared_ptr<gated<sim::flash_board>>> vtxs = {plug_vtx_on(0), plug_vtx_on(1), plug_vtx_on(2, 0x22)};
    for (int i = 0; i < 3; ++i) {
        const QString expected = i == 2 ? not_written : vtx_done;
        ASSERT_TRUE(wait_until([&] { return line(i, bench_lines::outcome_column) == expected; }))
            << "line " << i << ": " << line(i, bench_lines::outcome_column).toStdString() << " / "
            << line(i, bench_lines::stage_column).toStdString();
    }
    EXPECT_FALSE(gui().target_box) << "a further bridge asks no question";
    for (int i = 0; i < 2; ++i) {
        const auto& mem = vtxs[static_cast<size_t>(i)]->flash().memory();
        EXPECT_TRUE(starts_with(mem, image)) << "bridge " << i;
        EXPECT_EQ(mem[target_id_address], first_target_id) << "bridge " << i;
        EXPECT_EQ(line(i, bench_lines::percent_column), "100 %");
    }
    EXPECT_EQ(vtxs[2]->flash().memory()[target_id_address], 0x22);
    EXPECT_FALSE(starts_with(vtxs[2]->flash().memory(), image));
    EXPECT_NE(lines().item(2, bench_lines::outcome_column)->toolTip().indexOf("0x22"), -1)
        << "the reason is at hand: " << lines().item(2, bench_lines::outcome_column)->toolTip().toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line(i, bench_lines::unit_column), "1");
        EXPECT_EQ(line(i, bench_lines::stage_column), "");
    }
    // The first bridge drives the window as alone: its outcome in the status, its bar full.
    EXPECT_EQ(status_text(), vtx_done);
    EXPECT_EQ(progress(), 100);

    // Each row waits for its next VTX; one Cancel ends them all.
    ASSERT_TRUE(wait_until([] {
        for (const ch341_class* bridge : all_bridges())
            if (bridge->status.load() != VTX_RECONNECT)
                return false;
        return true;
    }));
    EXPECT_EQ(flash_button().text, "Cancel");
    click_flash();
    EXPECT_TRUE(all_idle());
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash VTX");
    EXPECT_TRUE(face.enabled);
    EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(line(i, bench_lines::outcome_column), i == 2 ? not_written : vtx_done) << "the last outcome stays";
}

TEST_F(BenchThreaded, CancelWhileAFurtherBridgeWritesEndsItsRunAtItsOutcomeAndHoldsTheWindowTillThen)
{
    const auto image = image_pattern(5000, 4);
    start_bench(2);
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    // The first bridge waits for its VTX; the second is in the middle of its write.
    auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    vtx->hold_at(vtx->PAGE_PROGRAM, 3);
    chips[1]->attach(vtx);
    ASSERT_TRUE(wait_until([&] { return vtx->held.load(); }));
    let_runs_pass(2);
    EXPECT_EQ(line(1, bench_lines::unit_column), "1");
    EXPECT_EQ(line(1, bench_lines::stage_column), "Writing");
    ASSERT_EQ(flash_button().text, "Cancel");

    click_flash();
    EXPECT_FALSE(gui().supervisor.running());
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    // The write goes on; the window stays locked with its Cancel offered.
    let_runs_pass(3);
    EXPECT_EQ(more_bridges[0]->status.load(), VTX_UPDATE);
    EXPECT_TRUE(gui()._bench->running());
    EXPECT_FALSE(gui()._tabCtrl->tabBar()->isEnabled());
    EXPECT_EQ(flash_button().text, "Cancel");

    vtx->released = true;
    ASSERT_TRUE(wait_until([&] { return line(1, bench_lines::outcome_column) == vtx_done; }));
    ASSERT_TRUE(wait_until([&] { return all_idle(); })) << "the Cancel waited for the outcome, then ended the run";
    EXPECT_TRUE(starts_with(vtx->flash().memory(), image));
    ASSERT_TRUE(wait_until([&] { return gui()._tabCtrl->tabBar()->isEnabled(); }));
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash VTX");
    EXPECT_TRUE(face.enabled);
}

TEST_F(BenchThreaded, MonitorsOnEveryBridgeAndTheFirstOnesLiveModeComesBackOnceTheLastRunHasEnded)
{
    const auto image1 = image_pattern(300, 1), image2 = image_pattern(700, 2), image3 = image_pattern(200, 3);
    start_bench(2);
    gui()._tabCtrl->setCurrentIndex(TAB_MONITOR);
    EXPECT_EQ(more_bridges[0]->status.load(), MONITOR_CHECK_ALIVE) << "every bridge watches for its monitor";
    auto first = std::make_shared<sim::monitor_board>();
    auto second = std::make_shared<gated<sim::monitor_board>>();
    second->hold_at(second->PAGE_PROGRAM, 2);
    chip->attach(first);
    chips[1]->attach(second);
    const auto live = [] { return my_gui->supervisor.monitor_is_alive == 1; };
    const auto controls = [] { return my_gui->_monitor_frame->reset_button->isEnabled(); };
    ASSERT_TRUE(wait_until(live));
    choose_local_file(write_firmware("monitor.bin", monitor_container(image1, image2, image3)));
    click_flash();
    ASSERT_TRUE(wait_for_text("Firmware updated."));
    EXPECT_EQ(line(0, bench_lines::outcome_column), "Firmware updated.");
    ASSERT_TRUE(wait_until([&] { return second->held.load(); }));

    // The first bridge's run is over, the second's is not: the window stays locked, its button
    // the Cancel; the first monitor's live mode goes on.
    ASSERT_TRUE(wait_until([&] { return live() && controls(); }));
    EXPECT_FALSE(gui()._tabCtrl->tabBar()->isEnabled());
    EXPECT_EQ(flash_button().text, "Cancel");
    EXPECT_EQ(line(1, bench_lines::outcome_column), "");

    second->released = true;
    ASSERT_TRUE(wait_until([&] { return line(1, bench_lines::outcome_column) == "Firmware updated."; }));
    ASSERT_TRUE(wait_until([&] { return gui()._tabCtrl->tabBar()->isEnabled(); }));
    const auto face = flash_button();
    EXPECT_EQ(face.text, "Flash Monitor");
    EXPECT_TRUE(face.enabled);
    EXPECT_TRUE(live());
    EXPECT_TRUE(controls()) << "the first monitor's controls stay live";
    for (sim::monitor_board* m : {first.get(), static_cast<sim::monitor_board*>(second.get())}) {
        EXPECT_TRUE(starts_with(m->flash(sim::MONITOR_7314).memory(), image1));
        EXPECT_TRUE(starts_with(m->flash(sim::MONITOR_FPGA).memory(), image2));
        EXPECT_TRUE(starts_with(m->flash(sim::MONITOR_2947).memory(), image3));
    }
    ASSERT_TRUE(wait_until([] { return more_bridges[0]->status.load() == MONITOR_CHECK_ALIVE; }));
}

TEST_F(BenchThreaded, ClosingWaitsForEveryBridgeBeingWrittenThenCloses)
{
    const auto image = image_pattern(5000, 5);
    start_bench(2);
    // Only the second bridge has a VTX; the first waits for one.
    auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    vtx->hold_at(vtx->PAGE_PROGRAM, 3);
    chips[1]->attach(vtx);
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    ASSERT_TRUE(wait_until([&] { return vtx->held.load(); }));
    on_closing();  // what the window's close button calls
    EXPECT_EQ(status_text(), closing);
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT) << "the bridge with nothing to write stops at once";
    EXPECT_FALSE(gui()._tabCtrl->isEnabled());
    let_runs_pass(2);
    EXPECT_EQ(more_bridges[0]->status.load(), VTX_UPDATE) << "the worker was not asked to stop";
    EXPECT_NE(my_download->status.load(), DOWNLOAD_EXIT) << "the download worker ends with the last bridge";
    EXPECT_TRUE(root->isVisible());
    vtx->released = true;
    ASSERT_TRUE(wait_until([] { return more_bridges[0]->status.load() == STATUS_EXIT; }));
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    EXPECT_TRUE(starts_with(vtx->flash().memory(), image)) << "the write ran to its end";
    EXPECT_EQ(line(1, bench_lines::outcome_column), vtx_done);
    // The close ended the application's event loop while none ran here, which would end the
    // next test's file dialogs at once; a short run of the application's loop clears that.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TEST_F(BenchThreaded, TheRadioTabShowsNoBridgeLines)
{
    start_bench(2);
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    EXPECT_FALSE(lines().isVisible());
    gui()._tabCtrl->setCurrentIndex(TAB_MONITOR);
    EXPECT_TRUE(lines().isVisible());
}

using OneBridge = e2e_test;

TEST_F(OneBridge, ShowsNoBridgeLine)
{
    start();
    EXPECT_FALSE(gui()._bench);
    EXPECT_EQ(root->findChild<bench_lines*>(), nullptr);
}
