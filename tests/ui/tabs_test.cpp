// The VTX target tab, the picture tabs and the status bar.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "colour.h"
#include "frame_event_vrx.h"
#include "frame_radio.h"
#include "frame_statusbar.h"
#include "frame_vtx.h"
#include "program_folder.h"
#include "ui_fixture.h"

namespace {
QImage tile(const char* colour)
{
    // Builds a solid tile of 299 by 99 pixels, the size each button's icon is later expected to
    // take, so the icon keeps the tile's own size.
    QImage image(299, 99, QImage::Format_RGB32);
    image.fill(QColor(colour));
    return image;
}
}  // namespace

// Each test builds a frame_vtx inside its own tab widget; the handler handed to the frame only
// counts its runs in handled, so every expectation on handled is a count of handler calls.
class VtxTab : public ui_test {
protected:
    // The tab widget is shown before any clicks so that its buttons are visible when QTest clicks
    // on them.
    VtxTab() : tab(&tabs) { tabs.show(); }
    QTabWidget tabs;
    frame_vtx tab;
    int handled = 0;
    std::function<void()> count = [this] { ++handled; };
};

TEST_F(VtxTab, SixTargetsFillColumnsOfFourAndTheFirstIsSelectedOnce)
{
    const std::vector<std::string> targets = {"t0", "t1", "t2", "t3", "t4", "t5"};
    std::vector<QImage> tiles;
    for (const char* c : {"red", "green", "blue", "orange", "teal", "purple"})
        tiles.push_back(tile(c));
    tab.create_radio_button_list(targets, count, tiles);

    EXPECT_EQ(tabs.tabText(0), "VTX");
    EXPECT_EQ(tab.target_num, 6);
    ASSERT_EQ(tab.radio_button.size(), 6u);
    auto* grid = static_cast<QGridLayout*>(tab.frame()->layout());
    // Expected grid cells as {row, column}: buttons run down a column of four, then start the
    // next, so target i lands at row i % 4 and column i / 4, e.g. target 5 at row 1, column 1.
    const int cells[6][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 6; ++i) {
        int row, column, row_span, column_span;
        grid->getItemPosition(grid->indexOf(tab.radio_button[i]), &row, &column, &row_span, &column_span);
        EXPECT_EQ(row, cells[i][0]) << i;
        EXPECT_EQ(column, cells[i][1]) << i;
        EXPECT_EQ(tab.radio_button[i]->iconSize(), QSize(299, 99));
        EXPECT_EQ(tab.radio_button[i]->text(), "");
    }
    EXPECT_TRUE(tab.radio_button[0]->isChecked());
    EXPECT_EQ(tab.vtx_target(), "t0");
    // Building the list selects the first target and runs the handler exactly once.
    EXPECT_EQ(handled, 1);

    // A click selects that target and runs the handler, a second click on it runs it again.
    QTest::mouseClick(tab.radio_button[4], Qt::LeftButton);
    EXPECT_EQ(tab.vtx_target(), "t4");
    EXPECT_TRUE(tab.radio_button[4]->isChecked());
    EXPECT_FALSE(tab.radio_button[0]->isChecked());
    QTest::mouseClick(tab.radio_button[4], Qt::LeftButton);
    // One run at creation, one for the click that picked t4, and one more for clicking t4 again
    // while it is already selected, giving 3.
    EXPECT_EQ(handled, 3);

    tab.radio_button_disable();
    // With the buttons disabled, the click on t5 changes neither the selection nor the count.
    QTest::mouseClick(tab.radio_button[5], Qt::LeftButton);
    EXPECT_EQ(tab.vtx_target(), "t4");
    EXPECT_EQ(handled, 3);
    tab.radio_button_enable();
    // Reset selects the first target again and runs the handler a fourth time.
    tab.radio_button_reset();
    EXPECT_EQ(tab.vtx_target(), "t0");
    EXPECT_EQ(handled, 4);
}

TEST_F(VtxTab, EmptyListGivesAnEmptyTabAndResetDoesNothing)
{
    tab.create_radio_button_list({}, count, {});
    EXPECT_EQ(tab.target_num, 0);
    EXPECT_TRUE(tab.radio_button.empty());
    // With no buttons there is nothing to select, so reset leaves the handler unrun and the target
    // empty.
    tab.radio_button_reset();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(tab.vtx_target(), "");
}

TEST_F(VtxTab, TargetWithoutATileStillGetsAButtonNamedAfterIt)
{
    // Three targets but only two tiles: the second tile is a null image and the third has none,
    // and both fall back to a text label with the target's name.
    tab.create_radio_button_list({"t0", "t1", "t2"}, count, {tile("red"), QImage()});
    ASSERT_EQ(tab.radio_button.size(), 3u);
    EXPECT_EQ(tab.radio_button[0]->text(), "");
    EXPECT_EQ(tab.radio_button[1]->text(), "t1");
    EXPECT_EQ(tab.radio_button[2]->text(), "t2");
    QApplication::processEvents();  // lays the buttons out, as the event loop would
    QTest::mouseClick(tab.radio_button[2], Qt::LeftButton);
    EXPECT_EQ(tab.vtx_target(), "t2");
}

using PictureTabs = ui_test;

TEST_F(PictureTabs, ShowTheirPictureAtItsOwnSizeTopCentre)
{
    // The program's own default pictures, laid beside the test program like the program's.
    for (const char* name : {"event_vrx.png", "radio.png"})
        std::filesystem::copy_file(program_folder() / "data_folder" / name, std::filesystem::path("resource") / name);
    QTabWidget tabs;
    tabs.resize(800, 500);
    frame_event_vrx event_vrx(&tabs);
    frame_radio radio(&tabs, [] { return std::vector<port_info>{}; });
    tabs.show();
    EXPECT_EQ(tabs.tabText(0), "Event VRX");
    EXPECT_EQ(tabs.tabText(1), "Radio");
    // Both frames are reached through their frame_picture base so that one loop checks image_path,
    // label and frame for each.
    for (frame_picture* tab : {static_cast<frame_picture*>(&event_vrx), static_cast<frame_picture*>(&radio)}) {
        SCOPED_TRACE(tab->image_path);
        tabs.setCurrentWidget(tab->frame());
        const QImage file(QString::fromStdString(tab->image_path));
        ASSERT_FALSE(file.isNull());
        // The file's image is converted to the pixmap's own format first, so only the pixels are
        // compared, not how they are stored.
        EXPECT_EQ(tab->label->pixmap().toImage(), file.convertToFormat(tab->label->pixmap().toImage().format()));
        EXPECT_EQ(tab->label->size(), file.size());
        EXPECT_EQ(tab->label->y(), 0);
        // A label at y 0 whose centre has the frame's x is placed at the top and centred across
        // the width.
        EXPECT_EQ(tab->label->geometry().center().x(), tab->frame()->rect().center().x());
    }
}

TEST_F(PictureTabs, MissingPictureStillGivesATab)
{
    QTabWidget tabs;
    // No picture was copied into resource here, so the tab must still be added and say which file
    // it lacked.
    frame_radio radio(&tabs, [] { return std::vector<port_info>{}; });
    EXPECT_EQ(tabs.count(), 1);
    EXPECT_TRUE(radio.label->pixmap().isNull());
    EXPECT_EQ(radio.label->text(), "Picture not found: resource/radio.png");
}

// Under the picture, each of the radio's ports: found by its description unless one of the ports
// present is picked; a picked port that went stays picked (the run then says it is missing).
TEST_F(PictureTabs, RadioTabOffersThePortsPresentAndFindsThemByDescriptionByDefault)
{
    std::vector<port_info> present = {{"COM3", "STMicroelectronics Virtual COM Port (COM3)"},
                                      {"COM12", "USB-SERIAL CH340 (COM12) wch.cn"}};
    QTabWidget tabs;
    tabs.resize(800, 500);
    frame_radio radio(&tabs, [&] { return present; });
    tabs.show();
    // The default choice, finding the port by its description, reports an empty port name.
    EXPECT_EQ(radio.ports().control, "");
    EXPECT_EQ(radio.ports().esp, "");
    EXPECT_GE(radio.control_port->y(), radio.label->geometry().bottom());

    radio.esp_port->showPopup();
    // Opening the popup lists the ports the lambda returns, after the default entry: 1 + 2 = 3
    // items, each shown as name, two spaces, then description.
    ASSERT_EQ(radio.esp_port->count(), 3);
    EXPECT_EQ(radio.esp_port->itemText(0), "Found by description");
    EXPECT_EQ(radio.esp_port->itemText(2), "COM12  USB-SERIAL CH340 (COM12) wch.cn");
    radio.esp_port->setCurrentIndex(2);
    radio.esp_port->hidePopup();
    EXPECT_EQ(radio.ports().esp, "COM12");
    EXPECT_EQ(radio.ports().control, "");

    // COM12 disappears from the present ports; reopening the popup lists COM3 and COM4 yet keeps
    // the picked COM12, which stays the ESP choice.
    present = {{"COM3", "STMicroelectronics Virtual COM Port (COM3)"}, {"COM4", "USB Serial Device (COM4)"}};
    radio.esp_port->showPopup();
    radio.esp_port->hidePopup();
    EXPECT_EQ(radio.esp_port->count(), 4) << "COM3, COM4 and the picked COM12";
    EXPECT_EQ(radio.ports().esp, "COM12");

    // Disabling the tab turns off both port choosers.
    radio.set_enabled(false);
    EXPECT_FALSE(radio.control_port->isEnabled());
    EXPECT_FALSE(radio.esp_port->isEnabled());
}

class StatusBar : public ui_test {
protected:
    // The parent is sized 800 by 40 and the status frame stretched to its full width, so the bar's
    // width can be checked against the frame's.
    StatusBar() : status(&parent)
    {
        parent.resize(800, 40);
        status.frame()->setGeometry(0, 0, 800, status.frame()->height());
        parent.show();
    }
    QWidget parent;
    frame_statusbar status;
};

TEST_F(StatusBar, MessageCoversTheWholeBarAndHidingItShowsTheProgressGivenMeanwhile)
{
    // A new status bar starts with the message hidden and the progress at 0.
    EXPECT_FALSE(status.label->isVisible());
    EXPECT_EQ(status.progress_bar_value(), 0);
    const int height = status.frame()->height();

    status.status_label_set_text("Downloading Firmware ...", "SystemButtonFace");
    EXPECT_TRUE(status.label->isVisible());
    // The message lies over the whole bar; the details line stays in sight under both.
    EXPECT_EQ(status.label->geometry(), status.bar->geometry());
    EXPECT_EQ(status.bar->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(status.bar->width(), status.frame()->width());
    EXPECT_GE(status.details->geometry().top(), status.bar->geometry().bottom());
    EXPECT_LE(status.details->geometry().bottom(), status.frame()->rect().bottom());
    EXPECT_TRUE(status.details->textInteractionFlags() & Qt::TextSelectableByMouse) << "the reason can be copied";
    // Showing the message leaves the frame's height unchanged.
    EXPECT_EQ(status.frame()->height(), height);
    EXPECT_EQ(painted_colour(status.label), colour_of("SystemButtonFace"));
    status.status_label_set_bg("red");
    EXPECT_EQ(painted_colour(status.label), QColor("red"));

    // A value set while the message covers the bar is kept: once the message is hidden, 50.5 is
    // reported and the bar is drawn past halfway.
    status.progress_bar_set_value(50.5);
    status.label_hidden();
    EXPECT_FALSE(status.label->isVisible());
    EXPECT_EQ(status.progress_bar_value(), 50.5);
    EXPECT_GT(status.bar->value(), (status.bar->maximum() - status.bar->minimum()) / 2);
    status.progress_bar_set_value(100);
    EXPECT_EQ(status.bar->value(), status.bar->maximum());
    EXPECT_EQ(status.bar->text(), "100%");
    status.progress_bar_set_stage("Verifying");
    // A stage name is put before the percentage, separated by two spaces.
    EXPECT_EQ(status.bar->text(), "Verifying  100%");
    // Showing the label again brings back the last message text.
    status.label_show();
    EXPECT_EQ(status.label->text(), "Downloading Firmware ...");
}

TEST_F(StatusBar, ValuesJustPast100ShowAFullBarAndTheMessageCarriesItsReasonAsToolTip)
{
    // The wrap-around starts at 101: below it, an overshooting count is a full bar, never the
    // value shown before.
    for (double past : {100.04, 100.5, 100.99}) {
        // Setting 30 before each value makes sure a full bar comes from the new value and not from
        // the one set on the previous pass.
        status.progress_bar_set_value(30);
        status.progress_bar_set_value(past);
        EXPECT_EQ(status.bar->value(), status.bar->maximum()) << past;
    }
    // The third argument is the reason, which becomes the message's tooltip.
    status.status_label_set_text("Firmware update failed. Firmware error", "red", "The file holds 0 bytes.");
    EXPECT_EQ(status.label->toolTip(), "The file holds 0 bytes.");
    status.status_label_set_text("Downloading Firmware ...", "SystemButtonFace");
    EXPECT_TRUE(status.label->toolTip().isEmpty()) << "a message without a reason clears the last one";
}
