// The window's questions and notes on whole runs: the VTX target question, files checked as they
// are chosen, the details line, the stage on the bar and the VTX row's counts.
#include <QMessageBox>

#include "e2e_fixture.h"
#include "production_record.h"
#include "texts.h"

namespace {

// Compared verbatim with the status line. A run that ends here has the worker waiting in its
// repeat loop for the next VTX.
const QString vtx_done =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";
// Shown instead of the success text when the target question is answered No or the VTX is
// unplugged while it is open. The row still waits for the next VTX.
const QString not_written =
    "Nothing was written to this VTX. Connect another VTX(the same type) to update, or click cancel to finish.";

// Plugs VTXs that already hold an old image and a chosen target ID, so the run has to decide
// whether to ask. It also answers the target question box and checks that a refused VTX kept its
// old contents.
class WindowNotes : public e2e_test {
protected:
    // A VTX that holds the target `id` and an old image.
    std::shared_ptr<gated<sim::flash_board>> plug_vtx_holding(uint8_t id)
    {
        auto vtx = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
        auto& mem = vtx->flash().memory();
        // The first 4096 bytes are filled with 0x5a so that any write over them shows. The ID is
        // set after the fill, so it survives even when its address lies inside the filled range.
        std::fill(mem.begin(), mem.begin() + 4096, uint8_t(0x5a));
        mem[target_id_address] = id;
        return plug(vtx);
    }
    // The box pointer is empty before any question is asked and after it closes, so it is tested
    // before its visibility.
    bool question_open() { return gui().target_box && gui().target_box->isVisible(); }
    void answer_question(QMessageBox::StandardButton answer)
    {
        // The question opens only after the worker has read the VTX's ID, so the click waits for
        // it. A failed ASSERT in this void helper returns from the helper only; the test goes on,
        // with the failure still recorded.
        ASSERT_TRUE(wait_until([&] { return question_open(); })) << "no question";
        gui().target_box->button(answer)->click();
    }
    static bool untouched(sim::flash_board& vtx, uint8_t id)
    {
        // Only the fill's first and last bytes and the ID byte are sampled.
        const auto& mem = vtx.flash().memory();
        return mem[0] == 0x5a && mem[4095] == 0x5a && mem[target_id_address] == id;
    }
    QString details() { return gui()._statusbar_frame->details_text(); }
};

}  // namespace

TEST_F(WindowNotes, BlankOrSameTargetIsWrittenWithoutAQuestion)
{
    const auto image = image_pattern(1024, 5);
    start();
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    // 0xFF is erased flash, and first_target_id matches the chosen target. Neither opens a
    // question, and both end up holding first_target_id. Unplugging between the two lets the
    // repeat loop probe for the next VTX.
    for (uint8_t held : {uint8_t(0xFF), first_target_id}) {
        SCOPED_TRACE(int(held));
        auto vtx = plug_vtx_holding(held);
        ASSERT_TRUE(wait_for_text(vtx_done));
        EXPECT_FALSE(gui().target_box) << "never asked";
        EXPECT_EQ(vtx->flash().memory()[target_id_address], first_target_id);
        unplug_and_wait_for_probe();
    }
}

TEST_F(WindowNotes, AnotherTargetIsAskedAboutAndYesWritesIt)
{
    const auto image = image_pattern(1024, 6);
    start();
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    auto vtx = plug_vtx_holding(0x20);
    ASSERT_TRUE(wait_until([&] { return question_open(); }));
    EXPECT_EQ(gui().target_box->text(),
              "This VTX holds tavrix_race (ID 0x20). You chose tavrix_freestyle_v1 (ID 0x10). Flash it anyway?");
    // Window-modal, so the main event loop keeps running under the box. That is why let_runs_pass
    // can show the worker still sitting in VTX_TARGET_MISMATCH with the flash untouched.
    EXPECT_EQ(gui().target_box->windowModality(), Qt::WindowModal) << "the window's loop goes on under it";
    let_runs_pass(3);
    EXPECT_EQ(my_ch341->status.load(), VTX_TARGET_MISMATCH) << "nothing happens without an answer";
    EXPECT_TRUE(untouched(*vtx, 0x20));
    answer_question(QMessageBox::Yes);
    ASSERT_TRUE(wait_for_text(vtx_done));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), vtx->flash().memory().begin()));
    EXPECT_EQ(vtx->flash().memory()[target_id_address], first_target_id);
}

// While asked, nothing is erased: the bar starts afresh, the details line speaks of this VTX and
// the run can be cancelled. After a yes the VTX is written from the question's state: closing the
// window then waits for the write, and the unit is recorded as written.
TEST_F(WindowNotes, ClosingAfterYesWaitsForTheWriteAndRecordsTheVtxWritten)
{
    const auto image = image_pattern(3000, 12);
    production_record record(std::filesystem::current_path() / "record.csv");
    start();
    gui().supervisor.record_to(&record);
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    // A first VTX written without a question makes the row's count 1, so the details line for the
    // next one reads "VTX 2".
    auto first = plug_vtx_holding(first_target_id);
    ASSERT_TRUE(wait_for_text(vtx_done));
    EXPECT_EQ(progress(), 100);
    unplug_and_wait_for_probe();

    auto vtx = plug_vtx_holding(0x20);
    // The write is held at the third page program, which comes after the question is answered. The
    // window can then be closed while the write is in progress.
    vtx->hold_at(vtx->PAGE_PROGRAM, 3);  // the ID and one page of the image written
    ASSERT_TRUE(wait_until([&] { return question_open(); }));
    EXPECT_EQ(progress(), 0) << "not the last VTX's 100 %";
    EXPECT_EQ(details(), "VTX 2 of this row: 1 VTX updated, 0 failed.");
    EXPECT_EQ(flash_button().text, "Cancel");
    EXPECT_TRUE(flash_button().enabled);
    answer_question(QMessageBox::Yes);
    ASSERT_TRUE(wait_until([&] { return vtx->held.load(); }));
    // After the yes the worker writes without leaving VTX_TARGET_MISMATCH. The supervisor reports
    // a device change in progress, and Cancel is disabled.
    EXPECT_EQ(my_ch341->status.load(), VTX_TARGET_MISMATCH) << "written from the question's state";
    EXPECT_TRUE(gui().supervisor.device_changing());
    EXPECT_FALSE(flash_button().enabled) << "nothing to cancel during the write";

    // Closing in the middle of the write keeps the window visible with its tabs disabled and shows
    // the stop_after_write text. The worker keeps its status until the held page is released; only
    // then does it reach STATUS_EXIT.
    on_closing();
    let_runs_pass(3);
    EXPECT_TRUE(gui()._main_window->isVisible());
    EXPECT_FALSE(gui()._tabCtrl->isEnabled());
    EXPECT_EQ(status_text().toStdString(), flow::texts::stop_after_write);
    EXPECT_EQ(my_ch341->status.load(), VTX_TARGET_MISMATCH) << "the worker is not told to end mid-write";
    vtx->released = true;
    ASSERT_TRUE(wait_until([&] { return my_ch341->status.load() == STATUS_EXIT; })) << my_ch341->status.load();
    // The success text was still set before exit, so the outcome was taken before the window went.
    EXPECT_EQ(status_text(), vtx_done) << "the outcome was taken before the window went";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), vtx->flash().memory().begin()));
    EXPECT_EQ(vtx->flash().memory()[target_id_address], first_target_id);
    // Flushed before reading. The file must be exactly three lines, and ",updated,," must occur at
    // two different places, one for each VTX written. "cancelled" must not appear, even though the
    // window was closed mid-write.
    record.flush();
    const std::string lines = read_file("record.csv");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    EXPECT_NE(lines.find(",updated,,"), lines.rfind(",updated,,")) << "both VTXs written: " << lines;
    EXPECT_EQ(lines.find("cancelled"), std::string::npos) << lines;
}

TEST_F(WindowNotes, NoLeavesTheVtxAsItWasAndTheRowWaitsForTheNext)
{
    start();
    choose_local_file(write_firmware("vtx.bin", image_pattern(1024, 7)));
    click_flash();
    auto vtx = plug_vtx_holding(0x20);
    answer_question(QMessageBox::No);
    ASSERT_TRUE(wait_for_text(not_written));
    EXPECT_TRUE(untouched(*vtx, 0x20)) << "nothing written";
    EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT);
    EXPECT_EQ(flash_button().text, "Cancel");
    // A refusal counts as a failure for the row, and the reason shown names the ID found, 0x20.
    EXPECT_TRUE(details().contains("VTX 1 of this row: 0 VTXs updated, 1 failed.")) << details().toStdString();
    EXPECT_TRUE(details().contains("0x20")) << "the reason names the ID found: " << details().toStdString();
}

TEST_F(WindowNotes, UnknownIdIsShownAsItsNumberAndRemovingTheVtxClosesTheQuestion)
{
    start();
    choose_local_file(write_firmware("vtx.bin", image_pattern(1024, 8)));
    click_flash();
    // 0x77 is not among the header's targets, so the question shows the number where a name would
    // be.
    plug_vtx_holding(0x77);
    ASSERT_TRUE(wait_until([&] { return question_open(); }));
    EXPECT_EQ(gui().target_box->text(),
              "This VTX holds 0x77 (ID 0x77). You chose tavrix_freestyle_v1 (ID 0x10). Flash it anyway?");
    // Removing the VTX while the question is open closes the box. The VTX is counted as not
    // written, with "removed" in the details.
    unplug_and_wait_for_probe();
    ASSERT_TRUE(wait_for_text(not_written));
    EXPECT_FALSE(gui().target_box) << "the question went with the VTX";
    EXPECT_TRUE(details().contains("removed")) << details().toStdString();
    EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT);
}

// Three VTXs on one row: written, refused, written. The details line counts each one, and after
// Cancel only the totals stay.
TEST_F(WindowNotes, RowCountsEachVtxAndItsSummaryStaysAfterCancel)
{
    const auto image = image_pattern(1024, 9);
    start();
    choose_local_file(write_firmware("vtx.bin", image));
    click_flash();
    plug_vtx_holding(first_target_id);
    ASSERT_TRUE(wait_for_text(vtx_done));
    EXPECT_EQ(details(), "VTX 1 of this row: 1 VTX updated, 0 failed.");
    unplug_and_wait_for_probe();

    plug_vtx_holding(0x20);
    answer_question(QMessageBox::No);
    ASSERT_TRUE(wait_for_text(not_written));
    unplug_and_wait_for_probe();

    // The bar starts from 0 for the next VTX and names the stage while it climbs.
    auto third = std::make_shared<gated<sim::flash_board>>(sim::vtx_board_layout);
    // Held at the third page program, after the ID and the first of the four 256-byte image pages.
    // The bar has to be below half, with the stage name "Writing" at its front.
    third->hold_at(third->PAGE_PROGRAM, 1 + 2);
    plug(third);
    ASSERT_TRUE(wait_until([&] { return third->held.load(); }));
    let_runs_pass(2);
    EXPECT_LT(progress(), 50);
    EXPECT_TRUE(gui()._statusbar_frame->bar->text().startsWith("Writing  ")) << gui()._statusbar_frame->bar->text().toStdString();
    third->released = true;
    ASSERT_TRUE(wait_for_text(vtx_done));
    EXPECT_EQ(gui()._statusbar_frame->bar->text(), "100%");
    EXPECT_EQ(details(), "VTX 3 of this row: 2 VTXs updated, 1 failed.");

    click_flash();  // Cancel
    // Once the row has ended, the "VTX n of this row" prefix is gone and only the totals stay.
    EXPECT_EQ(details(), "2 VTXs updated, 1 failed");
    // A file refused once the row has ended says why, and nothing of the row.
    choose_local_file(write_firmware("empty.bin", {}));
    // A refused file replaces the row's summary with its own reason, giving the allowed size
    // range.
    EXPECT_EQ(details(), "The file holds 0 bytes; a VTX image must be 1 to 65535 bytes.");
    // A tab chosen afresh shows nothing of the run.
    gui()._tabCtrl->setCurrentIndex(TAB_MONITOR);
    gui()._tabCtrl->setCurrentIndex(TAB_VTX);
    EXPECT_EQ(progress(), 0);
    EXPECT_EQ(details(), "");
}

// Each tab offers its own file filters and checks the chosen file at once. On the VTX tab a zip
// holding a .bin is accepted, and a zip without one is refused. A VTX archive or image chosen on
// the Monitor, event VRX or Radio tab is refused.
TEST_F(WindowNotes, FilesAreCheckedAsTheyAreChosenAndTheDialogOffersTheTabsKinds)
{
    start();
    write_zip("vtx_release.zip", {{"TAVRIX_TX.bin", bytes_of(image_pattern(1024, 10))}});
    write_zip("other.zip", {{"readme.txt", "not firmware"}});
    write_firmware("vtx.bin", image_pattern(1024, 11));
    const auto here = [](const char* name) { return (std::filesystem::current_path() / name).generic_string(); };
    struct {
        int tab;
        std::string file;
        bool accepted;
        QStringList filters;
    } cases[] = {
        {TAB_VTX, here("vtx_release.zip"), true, {"VTX firmware (*.bin *.zip)", "All files (*)"}},
        {TAB_VTX, here("other.zip"), false, {"VTX firmware (*.bin *.zip)", "All files (*)"}},
        {TAB_MONITOR, here("vtx_release.zip"), false, {"Bin files (*.bin)", "All files (*)"}},
        {TAB_EVENT_VRX, here("vtx.bin"), false, {"Bin files (*.bin)", "All files (*)"}},
        {TAB_RADIO, here("vtx.bin"), false, {"Radio firmware (*.zip)", "All files (*)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " on tab " + std::to_string(c.tab));
        gui()._tabCtrl->setCurrentIndex(c.tab);
        QStringList filters;
        // The click opens a modal dialog and blocks in its own loop, so a timer polls every 5 ms
        // for the active modal widget. It then picks the file, accepts, and deletes itself.
        // `filters` is captured by reference; this holds because the click returns only after the
        // dialog has closed.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, &filters, file = c.file] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                filters = dialog->nameFilters();
                dialog->selectFile(QString::fromStdString(file));
                QMetaObject::invokeMethod(dialog, "accept");
                poll->deleteLater();
            }
        });
        poll->start(5);
        bar().local_fw_button->click();
        EXPECT_EQ(filters, c.filters);
        EXPECT_EQ(flash_button().enabled, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(status_text(), "");
            EXPECT_EQ(details(), "");
        } else {
            EXPECT_TRUE(status_text().contains("Firmware error")) << status_text().toStdString();
            EXPECT_EQ(status_colour(), red);
            EXPECT_FALSE(details().isEmpty()) << "the reason is in sight";
            EXPECT_TRUE(gui()._statusbar_frame->details->textInteractionFlags() & Qt::TextSelectableByMouse);
            EXPECT_EQ(bar().local_fw_button->text(), "Load Local Firmware");
        }
        // The monitor tab's worker polls on its own in MONITOR_CHECK_ALIVE, and the other tabs
        // stay IDLE. In every case no flashing run began.
        EXPECT_EQ(my_ch341->status.load(), c.tab == TAB_MONITOR ? MONITOR_CHECK_ALIVE : IDLE) << "no run started";
    }
}
