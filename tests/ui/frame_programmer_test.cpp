/*
 * Tests the firmware bar: the path shortener that fits a file path into a label, and the bar
 * widget's radio choices, version list, flash button and local-file dialog. A fixture builds the
 * bar under a shown parent, and each test drives the bar through its public members and then
 * checks what it shows. The dialog test answers the modal file dialog from a polling timer,
 * because the call that opens the dialog blocks in the dialog's own event loop. The answer records
 * the dialog's title, filters and folder so the test can check them after that call returns.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "colour.h"
#include "frame_programmer.h"
#include "ui_fixture.h"

namespace {
// Reads the whole file as raw bytes; if the file cannot be opened nothing is inserted and the
// result is an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers the next file dialog the way a user would: `pick` a file, or cancel when empty.
// The dialog's title, filters and starting folder are handed to `seen`.
struct dialog_answer {
    std::string pick;
    QString title;
    QStringList filters;
    QString directory;
    // Set only once a file dialog was found as the active modal widget, so a test can assert that
    // a dialog opened before it trusts the other fields.
    bool opened = false;
};

// Must be called before the call that opens the dialog: that call blocks in the dialog's event
// loop, and this timer fires every 5 ms inside that loop. The answer is written through a
// reference, so it must outlive the dialog.
void answer_next_dialog(dialog_answer& answer)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &answer] {
        // Ticks that come before the dialog appears find no modal file dialog and simply wait for
        // the next tick.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer.opened = true;
        answer.title = dialog->windowTitle();
        answer.filters = dialog->nameFilters();
        answer.directory = dialog->directory().absolutePath();
        if (answer.pick.empty()) {
            dialog->reject();
        } else {
            dialog->selectFile(QString::fromStdString(answer.pick));
            // accept is called by name through the meta-object system, so the dialog takes the
            // selected file as if the user had confirmed it.
            QMetaObject::invokeMethod(dialog, "accept");
        }
        // The timer deletes itself after answering one dialog, so each dialog a test expects needs
        // its own call.
        poll->deleteLater();
    });
    poll->start(5);
}
}  // namespace

TEST(ShortenPath, KeepsTheNearestFoldersThatFitAndAlwaysEnds)
{
    const std::string folder78 = "C:/work/projects/devices/builds/nightly/week-05-01/output/images";
    const std::string path64 = "C:/" + std::string(50, 'a') + "/fw.bin";  // 3 + 50 + 7 = 60 ...
    const std::string exactly64 = path64 + "xxxx";                          // ... 64
    // Each case gives a path, a limit and the exact text expected. In the first case the kept
    // prefix "C:/work/projects/devices/builds/nightly" is 39 characters. With the 4-character
    // marker and the 13-character file name that makes 56, and the next folder, "/week-05-01",
    // would push it to 67, past 64. In every shown case the marker is a backslash and three dots,
    // and a root that ends in a separator is followed by the dots alone.
    struct {
        std::string path;
        std::size_t max_length;
        std::string shown;
    } cases[] = {
        {folder78 + "/vtx_image.bin", 64, "C:/work/projects/devices/builds/nightly\\...vtx_image.bin"},
        {exactly64, 64, exactly64},
        {exactly64 + "y", 64, "C:\\...fw.binxxxxy"},
        // Backslash paths split the same way.
        {"D:\\firmware\\releases\\2024\\" + std::string(30, 'r') + "\\image.bin", 40, "D:\\firmware\\releases\\2024\\...image.bin"},
        // A root that ends in a separator takes no second one.
        {"/" + std::string(70, 'd') + "/monitor.bin", 64, "/...monitor.bin"},
        // The file name alone is too long: its end is kept.
        {"C:/fw/" + std::string(60, 'n') + ".bin", 64, "..." + std::string(57, 'n') + ".bin"},
        {std::string(80, 'n'), 64, "..." + std::string(61, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string shown = shorten_path(c.path, c.max_length);
        EXPECT_EQ(shown, c.shown);
        // Every result must fit the limit. A file name of 64 characters becomes "..." plus its
        // last 61 characters: 3 + 57 + 4 = 64.
        EXPECT_LE(shown.size(), c.max_length);
    }
    // Without a limit given, the same path also comes out at 56 characters.
    EXPECT_EQ(shorten_path(folder78 + "/vtx_image.bin").size(), 56u);
}

class FirmwareBar : public ui_test {
protected:
    FirmwareBar()
    {
        parent = std::make_unique<QWidget>();
        bar = std::make_unique<frame_programmer>(parent.get());
        // isVisible is true only when every ancestor is shown, so the parent is shown here for the
        // visibility checks in the tests to mean anything.
        parent->show();
    }
    // Declared before bar, so bar is destroyed first: members are destroyed in reverse order of
    // declaration.
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<frame_programmer> bar;
};

TEST_F(FirmwareBar, StartsWithTwoDisabledRadioButtonsNoneSelectedAndAGreyDisabledFlashButton)
{
    EXPECT_FALSE(bar->version_combobox->isVisible());
    EXPECT_TRUE(bar->online_fw_button->isVisible());
    EXPECT_FALSE(bar->online_fw_button->isEnabled());
    EXPECT_EQ(bar->online_fw_button->text(), "Load Online Firmware");
    EXPECT_TRUE(bar->local_fw_button->isVisible());
    EXPECT_FALSE(bar->local_fw_button->isEnabled());
    EXPECT_EQ(bar->local_fw_button->text(), "Load Local Firmware");
    // is_load_online gives an empty string while neither radio button is checked.
    EXPECT_EQ(bar->is_load_online(), "");
    EXPECT_EQ(bar->update_button->text(), "Flash VTX");
    EXPECT_FALSE(bar->update_button->isEnabled());
    EXPECT_EQ(painted_colour(bar->update_button), colour_of("SystemButtonFace"));
    EXPECT_EQ(bar->is_cancel, 0);
    EXPECT_EQ(bar->mode, 0);
}

// The version list shows the offer's labels in its order; the online button opens only while
// the offer says the online choice is available (offline: nothing saved for the tab).
TEST_F(FirmwareBar, TheOfferFillsTheVersionListAndDecidesTheOnlineButton)
{
    // Each offered entry pairs a version with the label the list shows: the list takes the second
    // string, while offered keeps the entry, whose version is the first string.
    bar->offer({true, {{"v2", "v2 (saved)", "https://x/2", std::string(64, 'a'), {}, true},
                       {"v1", "v1", "https://x/1", {}, {}, false}}});
    // Enabling is asked for after the offer, and the offer's availability flag decides whether it
    // takes effect.
    bar->online_fw_button_enable();
    EXPECT_TRUE(bar->online_fw_button->isEnabled());
    EXPECT_EQ(bar->online_list, (QStringList{"v2 (saved)", "v1"}));
    EXPECT_EQ(bar->version_combobox->count(), 2);
    ASSERT_EQ(bar->offered.size(), 2u);
    EXPECT_EQ(bar->offered[0].version, "v2");

    // An offer marked unavailable, with no entries, empties the list, and the online button stays
    // disabled when enabling is asked for.
    bar->offer({false, {}});
    bar->online_fw_button_enable();
    EXPECT_FALSE(bar->online_fw_button->isEnabled());
    EXPECT_EQ(bar->version_combobox->count(), 0);
}

TEST_F(FirmwareBar, HidingTheOnlineButtonDropsTheVersionListDownInItsPlace)
{
    bar->version_combobox_update_values({"v2", "v1"});
    bar->version_combobox_enable();
    bar->local_fw_button_set_str("C:/fw/x.bin");
    // With a version list in place, hiding the online button shows the combo box with its popup
    // open, and puts the local button back to its default text.
    bar->online_fw_button_hidden();
    EXPECT_TRUE(bar->version_combobox->isVisible());
    EXPECT_TRUE(bar->version_combobox->view()->isVisible());
    EXPECT_FALSE(bar->online_fw_button->isVisible());
    EXPECT_EQ(bar->local_fw_button->text(), "Load Local Firmware");
    // The list closed without a choice: the combo box stays, showing the default text.
    bar->version_combobox->hidePopup();
    EXPECT_TRUE(bar->version_combobox->isVisible());
    EXPECT_EQ(bar->version_combobox->currentIndex(), -1);
    EXPECT_EQ(bar->version_combobox->placeholderText(), "Load Online Firmware");
    // Showing the online button again hides the combo box in its place.
    bar->online_fw_button_show();
    EXPECT_FALSE(bar->version_combobox->isVisible());
    EXPECT_TRUE(bar->online_fw_button->isVisible());
}

TEST_F(FirmwareBar, DeselectClearsEitherChoice)
{
    // Both buttons start disabled, so the local one is enabled here before the loop checks each
    // button in turn.
    bar->local_fw_button_enable();
    for (QRadioButton* b : {bar->online_fw_button, bar->local_fw_button}) {
        b->setChecked(true);
        // "1" stands for an online choice and "0" for a local one.
        EXPECT_EQ(bar->is_load_online(), b == bar->online_fw_button ? "1" : "0");
        bar->deselect();
        EXPECT_EQ(bar->is_load_online(), "");
    }
}

TEST_F(FirmwareBar, ChosenFileIsRememberedAndTheNextDialogStartsInItsFolder)
{
    // The test works in the current folder, which is also where resource/local_path is read and
    // written.
    std::filesystem::create_directories("images/night");
    const std::string file = (std::filesystem::current_path() / "images/night/vtx.bin").string();
    std::ofstream(file) << "image";
    // A version is chosen first so the test can see that picking a local file clears the online
    // choice.
    bar->version_combobox_update_values({"v1"});
    bar->version_combobox->setCurrentIndex(0);
    bar->online_fw_button_set_str("v1");

    dialog_answer first{file};
    answer_next_dialog(first);
    bar->select_local_file("Bin files (*.bin);;All files (*)");  // no "resource/local_path" yet: starts in the current folder
    ASSERT_TRUE(first.opened);
    EXPECT_EQ(first.title, "select a firmware");
    EXPECT_EQ(first.filters, (QStringList{"Bin files (*.bin)", "All files (*)"}));
    EXPECT_EQ(first.directory, QString::fromStdString(std::filesystem::current_path().string()));
    EXPECT_EQ(bar->local_file_path, file);
    EXPECT_EQ(bar->mode, 1);
    EXPECT_EQ(bar->local_fw_button->text().toStdString(), shorten_path(file));
    // The remembered folder is the chosen path up to and including its last '/', so the next
    // dialog can start there.
    EXPECT_EQ(read_file("resource/local_path"), file.substr(0, file.rfind('/') + 1));
    EXPECT_EQ(bar->version_combobox->currentIndex(), -1);
    EXPECT_EQ(bar->online_fw_button->text(), "Load Online Firmware");

    // An empty pick makes the dialog reject, as a user cancelling would.
    dialog_answer second{};  // cancelled
    answer_next_dialog(second);
    bar->select_local_file("Bin files (*.bin);;All files (*)");
    ASSERT_TRUE(second.opened);
    // The dialog reports its folder without a trailing separator, so one is appended before
    // comparing it with the stored text.
    EXPECT_EQ(second.directory.toStdString() + "/", read_file("resource/local_path"));
    // Cancelling clears the stored path but leaves mode at 1, and the button still shows the
    // earlier file.
    EXPECT_EQ(bar->local_file_path, "");
    EXPECT_EQ(bar->mode, 1);
    EXPECT_EQ(bar->local_fw_button->text().toStdString(), shorten_path(file));
}
