/*
 * Tests the main window as a whole: its fixed, centred geometry and locked tabs, the flash
 * button's forms, what entering a tab resets, and flash runs started, refused and cancelled on
 * each of the four tabs. Fixture helpers build the window, fill the device catalogue and choose
 * versions. The tests read the device worker's status through my_ch341 and the download cancel
 * count through my_download. Helpers here make files of exact sizes, ZIP archives and monitor
 * headers, so local-file checks can be driven to each bound and each refusal. Tool-tip tests
 * render rich text to plain text before comparing it with the release notes.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "../support/zip_writer.h"
#include "colour.h"
#include "firmware_file.h"
#include "setting_slider.h"
#include "ui_fixture.h"

namespace {
QStringList combo_items(QComboBox* box)
{
    // Collects the item texts in order, so a whole list can be compared in one check.
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// The four things a flash-button form fixes; is_cancel is 1 exactly while the button shows its
// Cancel form in these tests.
struct button_look {
    QString text;
    bool enabled;
    QString colour;
    int is_cancel;
};

void expect_flash_button(const MyGUI& gui, const button_look& look)
{
    QPushButton* b = gui._programmer_frame->update_button;
    EXPECT_EQ(b->text(), look.text);
    EXPECT_EQ(b->isEnabled(), look.enabled);
    // The colour name is added to the failure message, since two painted colours alone do not say
    // which form was expected.
    EXPECT_EQ(painted_colour(b), colour_of(look.colour)) << look.colour.toStdString();
    EXPECT_EQ(gui._programmer_frame->is_cancel, look.is_cancel);
}

// Whether a version, the online button and the local button can be chosen.
void expect_bar_usable(const MyGUI& gui, bool combo, bool online, bool local)
{
    EXPECT_EQ(gui._programmer_frame->version_combobox->isEnabled(), combo);
    EXPECT_EQ(gui._programmer_frame->online_fw_button->isEnabled(), online);
    EXPECT_EQ(gui._programmer_frame->local_fw_button->isEnabled(), local);
}

// A file of `size` bytes that starts with `head`; past the head it is sparse, so even gigabytes
// take no room and no time to make.
std::string sized_file(const std::string& name, std::uintmax_t size, const std::string& head = {})
{
    std::ofstream(name, std::ios::binary) << head;
    // resize_file extends the file with zero bytes. A file made with no head therefore reads as a
    // monitor header that declares three empty images.
    std::filesystem::resize_file(name, size);
    return name;
}

// A real ZIP file of `items`.
std::string zip_file(const std::string& name, const std::vector<zip_item>& items)
{
    write_zip(name, items);
    return name;
}

// A monitor container's header: two unused bytes, then the three images' sizes, little-endian.
std::string monitor_header(uint32_t s1, uint32_t s2, uint32_t s3)
{
    // Worked example: monitor_header(65536, 0, 0) is 14 bytes: two zeros, then 00 00 01 00 for
    // 65536, then eight more zeros.
    std::string h(2, '\0');
    for (uint32_t v : {s1, s2, s3})
        for (int i = 0; i < 4; ++i)
            h += char((v >> (8 * i)) & 0xFF);
    return h;
}

// 4 << 30 is 4294967296, one more than the largest 32-bit unsigned value; taken modulo 2^32 it is
// 0, so the refusal texts must carry the full value.
constexpr std::uintmax_t four_gib = std::uintmax_t(4) << 30;
}  // namespace

TEST(CentredOrigin, TruncatesTowardZeroAndGoesNegativeOnASmallScreen)
{
    // Worked numbers: (1920 − 800) / 2 = 560 and (1080 − 600) / 2 = 240. A 701-wide screen gives
    // −99 / 2 = −49, truncated toward zero, while a 499-high one gives −101 / 2 = −50.
    struct {
        int screen_w, screen_h;
        QPoint origin;
    } cases[] = {
        {1920, 1080, {560, 240}},
        {801, 601, {0, 0}},
        {700, 500, {-50, -50}},
        {701, 499, {-49, -50}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(centred_origin(c.screen_w, c.screen_h, 800, 600), c.origin) << c.screen_w << "x" << c.screen_h;
}

using MainWindow = ui_test;

TEST_F(MainWindow, IsBuiltFixedCentredWithItsTabsLockedUntilTheCatalogueIsRead)
{
    MyGUI& gui = build_window();
    EXPECT_EQ(root->windowTitle(), "Tavrix Programmer V2.1.0");
    EXPECT_EQ(root->minimumSize(), QSize(800, 600));
    EXPECT_EQ(root->maximumSize(), QSize(800, 600));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(root->pos(), centred_origin(screen.width(), screen.height(), 800, 600));
    // The application icon is asked for a 32-by-32 pixmap; a null icon would give an empty image
    // and fail the size check.
    EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage().size(), QSize(32, 32));
    EXPECT_FALSE(root->windowIcon().isNull());

    ASSERT_EQ(gui._tabCtrl->count(), 4);
    const char* titles[] = {"VTX", "Monitor", "Event VRX", "Radio"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(gui._tabCtrl->tabText(i), titles[i]);
    // The Monitor tab's page is the monitor frame's own widget and not a wrapper around it.
    EXPECT_EQ(gui._tabCtrl->widget(1), gui._monitor_frame->frame());
    EXPECT_EQ(gui.current_selected_tab(), TAB_VTX);
    EXPECT_FALSE(gui._tabCtrl->tabBar()->isEnabled());
    // Only the tab bar is disabled; the root stays enabled, so the bar and status bar below still
    // respond.
    EXPECT_TRUE(root->isEnabled());

    // Notebook on top, taking the height the bar and the status bar leave.
    const QRect tabs = gui._tabCtrl->geometry();
    const QRect bar = gui._programmer_frame->frame()->geometry();
    const QRect status = gui._statusbar_frame->frame()->geometry();
    // The three areas leave no gap: each starts one pixel below the bottom of the one above it,
    // and the status bar ends on row 599, the last of the 600-high window.
    EXPECT_EQ(tabs.top(), 0);
    EXPECT_EQ(bar.top(), tabs.bottom() + 1);
    EXPECT_EQ(status.top(), bar.bottom() + 1);
    EXPECT_EQ(status.bottom(), 599);
    EXPECT_GT(tabs.height(), 400);

    // Locked tabs: neither a click nor Ctrl+Tab changes the tab.
    QTest::mouseClick(gui._tabCtrl->tabBar(), Qt::LeftButton, {}, gui._tabCtrl->tabBar()->tabRect(2).center());
    // Ctrl+Tab sent to the tab widget would step to the next tab if the tab bar were enabled.
    QTest::keyClick(gui._tabCtrl, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(gui.current_selected_tab(), TAB_VTX);
    gui.notebook_enable();
    // Once the notebook is enabled, the same click on the third tab selects Event VRX.
    QTest::mouseClick(gui._tabCtrl->tabBar(), Qt::LeftButton, {}, gui._tabCtrl->tabBar()->tabRect(2).center());
    EXPECT_EQ(gui.current_selected_tab(), TAB_EVENT_VRX);
}

TEST_F(MainWindow, FlashButtonFormsAndBarGroups)
{
    MyGUI& gui = build_window();
    gui._tabCtrl->setCurrentIndex(TAB_MONITOR);
    // The Monitor tab is chosen so that the relabelled forms read "Flash Monitor".
    gui.set_flash_button(flash_form::cancel_form);
    expect_flash_button(gui, {"Cancel", true, "red", 1});
    // Relabelled keeps the enabled state and colour of the form before it.
    gui.set_flash_button(flash_form::relabelled_form);
    expect_flash_button(gui, {"Flash Monitor", true, "red", 0});
    gui.set_flash_button(flash_form::ready_form);
    expect_flash_button(gui, {"Flash Monitor", true, "#06b025", 0});
    // The busy form disables and greys the button, and a relabel after it keeps both.
    gui.set_flash_button(flash_form::busy_form);
    expect_flash_button(gui, {"Flash Monitor", false, "SystemButtonFace", 0});
    gui.set_flash_button(flash_form::relabelled_form);
    expect_flash_button(gui, {"Flash Monitor", false, "SystemButtonFace", 0});
    gui.set_flash_button(flash_form::cancel_form);
    expect_flash_button(gui, {"Cancel", true, "red", 1});

    // Unlocking opens all three bar controls, and locking closes all three.
    gui.set_window_locked(false);
    expect_bar_usable(gui, true, true, true);
    gui.set_window_locked(true);
    expect_bar_usable(gui, false, false, false);
    // With a network error, unlocking opens the version list and the local button but leaves the
    // online button disabled.
    gui.supervisor.network_error = 1;
    gui.set_window_locked(false);
    expect_bar_usable(gui, true, false, true);
}

TEST_F(MainWindow, EnteringATabSetsTheBarForItsCatalogueAndTheDeviceState)
{
    open_window_with_catalogue();
    MyGUI& gui = *my_gui;
    frame_programmer& bar = *gui._programmer_frame;
    // state_after is the device status the tab change must set; -1 means the change leaves it
    // alone. The status is set to VTX_UPDATE beforehand so the two can be told apart. Entering
    // Monitor starts the alive check, entering Event VRX or VTX sets IDLE, and entering Radio
    // leaves the status unchanged.
    struct {
        int from, to;
        int network_error;
        QStringList versions;
        int state_after;  // -1: left as it was
    } cases[] = {
        {TAB_VTX, TAB_MONITOR, 0, {"m3", "m2"}, MONITOR_CHECK_ALIVE},
        {TAB_MONITOR, TAB_EVENT_VRX, 0, {"e1"}, IDLE},
        // Offline only saved firmware is listed: none here.
        {TAB_EVENT_VRX, TAB_RADIO, 1, {}, -1},
        {TAB_RADIO, TAB_VTX, 1, {}, IDLE},
        {TAB_VTX, TAB_RADIO, 0, {"r5", "r4"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        // Switching to the from-tab first makes each case's switch a real tab change. The
        // leftovers are set afterwards, so only the second change can clear them.
        gui._tabCtrl->setCurrentIndex(c.from);
        // Leftovers from the earlier tab that the change must clear or keep.
        gui.supervisor.network_error = c.network_error;
        bar.local_fw_button->setChecked(true);
        bar.local_fw_button_set_str("C:/fw/old.bin");
        bar.online_fw_button_set_str("old");
        bar.online_fw_button_hidden();
        bar.version_combobox->hidePopup();
        gui.set_flash_button(flash_form::ready_form);
        gui._statusbar_frame->status_label_set_text("Firmware updated.", "#06b025");
        gui._statusbar_frame->progress_bar_set_value(100);
        // The second VTX target is selected so that entering VTX can be seen going back to the
        // first target, "alpha".
        gui._vtx_frame->radio_button[1]->click();
        // Puts the monitor into live mode: alive, connected and settings enabled.
        gui.supervisor.monitor_is_alive = 1;
        my_ch341->monitor_connected = 1;
        gui._monitor_frame->setting_enable();
        my_ch341->status.store(VTX_UPDATE);

        gui._tabCtrl->setCurrentIndex(c.to);

        EXPECT_EQ(my_ch341->status.load(), c.state_after == -1 ? VTX_UPDATE : c.state_after);
        EXPECT_EQ(combo_items(bar.version_combobox), c.versions);
        EXPECT_EQ(bar.version_combobox->currentIndex(), -1);
        // The online button is usable only without a network error; the version list and the local
        // button are usable after every change.
        expect_bar_usable(gui, true, c.network_error == 0, true);
        EXPECT_TRUE(bar.online_fw_button->isVisible());
        EXPECT_FALSE(bar.version_combobox->isVisible());
        EXPECT_EQ(bar.online_fw_button->text(), "Load Online Firmware");
        EXPECT_EQ(bar.local_fw_button->text(), "Load Local Firmware");
        EXPECT_EQ(bar.is_load_online(), "");
        // The flash button reads "Flash" plus the tab's device word, and stays disabled and grey
        // until a firmware is chosen.
        expect_flash_button(gui, {"Flash " + gui.device_word(), false, "SystemButtonFace", 0});
        EXPECT_FALSE(gui._statusbar_frame->label->isVisible());
        EXPECT_EQ(gui._statusbar_frame->progress_bar_value(), 0) << "a tab chosen afresh shows no earlier bar";
        if (c.to == TAB_VTX) {
            EXPECT_EQ(gui._vtx_frame->vtx_target(), "alpha");
        }
        // Only entering the Monitor tab ends live mode: both flags drop to 0 and the first
        // settings slider is disabled. Every other tab leaves them at 1 and the slider enabled.
        const bool watching = c.to == TAB_MONITOR;
        EXPECT_EQ(gui.supervisor.monitor_is_alive, watching ? 0 : 1);
        EXPECT_EQ(my_ch341->monitor_connected.load(), watching ? 0 : 1);
        EXPECT_EQ(gui._monitor_frame->scale[0]->isEnabled(), !watching);
    }
}

TEST_F(MainWindow, FlashStartsARunOnEachTabAndCancelEndsIt)
{
    open_window_with_catalogue();
    MyGUI& gui = *my_gui;
    frame_programmer& bar = *gui._programmer_frame;
    // start_state is the device status a run begins in. Monitor begins at IDLE, and the other tabs
    // begin in their own disconnected state.
    struct {
        int tab;
        int start_state;
        QString connecting;
    } cases[] = {
        {TAB_VTX, VTX_DISCONNECTED, "Connecting VTX ..."},
        {TAB_MONITOR, IDLE, "Connecting Monitor ..."},
        {TAB_EVENT_VRX, EVENT_VRX_DISCONNECTED, "Connecting Event VRX ..."},
        {TAB_RADIO, RADIO_DISCONNECTED, "Connecting Radio ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        gui._tabCtrl->setCurrentIndex(c.tab);
        // Choosing the first online version gives the run a URL and sets mode to 0.
        choose_version(gui, 0);
        if (c.tab == TAB_MONITOR) {  // in live mode
            gui.supervisor.monitor_is_alive = 1;
            my_ch341->monitor_connected = 1;
            gui._monitor_frame->setting_enable();
        }
        // The status is set to MONITOR_CHECK_ALIVE so every start state, IDLE included, differs
        // from what was there before the click.
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
        // The cancel count carries over between cases, so each case compares against the count it
        // saw at its start.
        const unsigned cancels = my_download->cancels.load();
        // The progress is set to 40 so the start can be seen resetting it to 0.
        gui._statusbar_frame->progress_bar_set_value(40);

        QTest::mouseClick(bar.update_button, Qt::LeftButton);
        EXPECT_EQ(my_ch341->status.load(), c.start_state);
        EXPECT_EQ(my_download->cancels.load(), cancels) << "a start cancels nothing";
        EXPECT_FALSE(gui._tabCtrl->tabBar()->isEnabled());
        expect_flash_button(gui, {"Cancel", true, "red", 1});
        // During a run the tabs and all three bar controls are locked; only the Cancel button
        // stays active.
        expect_bar_usable(gui, false, false, false);
        EXPECT_TRUE(gui._statusbar_frame->label->isVisible());
        EXPECT_EQ(gui._statusbar_frame->label->text(), c.connecting);
        EXPECT_EQ(painted_colour(gui._statusbar_frame->label), colour_of("SystemButtonFace"));
        EXPECT_EQ(gui._statusbar_frame->progress_bar_value(), 0);
        EXPECT_FALSE(gui._vtx_frame->radio_button[0]->isEnabled());
        EXPECT_FALSE(gui._monitor_frame->scale[0]->isEnabled());
        EXPECT_FALSE(gui._monitor_frame->reset_button->isEnabled());
        // is_update_monitor is set only for a Monitor run, and that start also drops
        // monitor_connected to 0.
        EXPECT_EQ(gui.supervisor.is_update_monitor, c.tab == TAB_MONITOR ? 1 : 0);
        if (c.tab == TAB_MONITOR) {
            EXPECT_EQ(my_ch341->monitor_connected.load(), 0);
        }

        gui._statusbar_frame->progress_bar_set_value(40);
        // The second click, made while the button shows its Cancel form, ends the run.
        QTest::mouseClick(bar.update_button, Qt::LeftButton);
        EXPECT_EQ(my_ch341->status.load(), IDLE);
        EXPECT_EQ(my_download->cancels.load(), cancels + 1) << "Cancel ends a download under way";
        EXPECT_TRUE(gui._tabCtrl->tabBar()->isEnabled());
        expect_flash_button(gui, {"Flash " + gui.device_word(), true, "#06b025", 0});
        expect_bar_usable(gui, true, true, true);
        EXPECT_FALSE(gui._statusbar_frame->label->isVisible());
        EXPECT_EQ(gui._statusbar_frame->progress_bar_value(), 0);
        EXPECT_TRUE(gui._vtx_frame->radio_button[0]->isEnabled());
        // After a cancel the monitor settings stay disabled and monitor_is_alive is 0, so live
        // mode is not restored.
        EXPECT_FALSE(gui._monitor_frame->scale[0]->isEnabled());
        EXPECT_EQ(gui.supervisor.is_update_monitor, 0);
        EXPECT_EQ(gui.supervisor.monitor_is_alive, 0);
        // The choice stays for the next run.
        EXPECT_EQ(bar.mode, 0);
        EXPECT_FALSE(bar.url.empty());

        // Flash again at once: a new run, starting with the search again.
        QTest::mouseClick(bar.update_button, Qt::LeftButton);
        EXPECT_EQ(my_ch341->status.load(), c.start_state);
        // The count is still one above the start: starting the new run cancelled nothing.
        EXPECT_EQ(my_download->cancels.load(), cancels + 1);
        // Cancels again, so the next case begins from an idle window.
        QTest::mouseClick(bar.update_button, Qt::LeftButton);
    }
}

TEST_F(MainWindow, ChoosingAVersionTakesItsUrlFromTheTabsCatalogue)
{
    open_window_with_catalogue();
    MyGUI& gui = *my_gui;
    frame_programmer& bar = *gui._programmer_frame;
    struct {
        int tab;
        int index;
        std::string version, url;
    } cases[] = {
        {TAB_VTX, 1, "v1.1", "https://example.test/alpha-1.1.zip"},
        {TAB_MONITOR, 1, "m2", "https://example.test/m2.bin"},
        {TAB_EVENT_VRX, 0, "e1", "https://example.test/e1.bin"},
        {TAB_RADIO, 0, "r5", "https://example.test/r5.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        gui._tabCtrl->setCurrentIndex(c.tab);
        // mode is set to 1 first, so choosing a version can be seen setting it back to 0.
        bar.mode = 1;
        choose_version(gui, c.index);
        EXPECT_EQ(bar.url, c.url);
        EXPECT_EQ(bar.mode, 0);
        // After the choice the combo box closes, and the online button shows the chosen version in
        // its place.
        EXPECT_TRUE(bar.online_fw_button->isVisible());
        EXPECT_FALSE(bar.version_combobox->isVisible());
        EXPECT_EQ(bar.online_fw_button->text().toStdString(), c.version);
        expect_flash_button(gui, {"Flash " + gui.device_word(), true, "#06b025", 0});
    }
    // Another VTX target afterwards: the bar shows its defaults, the run keeps the chosen URL.
    gui._tabCtrl->setCurrentIndex(TAB_VTX);
    choose_version(gui, 1);
    // Clicking the second target runs the target handler, which refills the version list from
    // beta's catalogue entry.
    gui._vtx_frame->radio_button[1]->click();
    EXPECT_EQ(gui._vtx_frame->vtx_target(), "beta");
    EXPECT_EQ(combo_items(bar.version_combobox), QStringList{"v2.0"});
    EXPECT_EQ(bar.online_fw_button->text(), "Load Online Firmware");
    EXPECT_EQ(bar.url, "https://example.test/alpha-1.1.zip");
    // The target change does not disable flashing: the URL taken for alpha is still set.
    EXPECT_TRUE(bar.update_button->isEnabled());
}

namespace {
// What a tool tip shows, as text: rich-text tool tips are rendered, plain ones shown as they are.
QString shown_text(const QString& tip)
{
    // mightBeRichText is a heuristic. Plain tips come back unchanged, and rich ones go through
    // QTextDocument, so their markup is rendered and their entities resolved before comparison.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}
}  // namespace

// The chosen version's release notes show over the version, as the plain text they are and no
// longer than 40 lines; a version without notes has no tool tip, and neither has the placeholder.
TEST_F(MainWindow, ChosenVersionShowsItsReleaseNotesAsToolTip)
{
    fill_catalogue();
    std::string notes = "## Fixes\r\n- <b>not bold</b> & <script>x</script>\r\n";
    QStringList shown = {"## Fixes", "- <b>not bold</b> & <script>x</script>"};
    for (int i = 3; i <= 45; ++i) {
        notes += "line " + std::to_string(i) + "\r\n";
        if (i <= 40)
            shown << "line " + QString::number(i);
    }
    // Only m3 among the monitor versions gets notes, so choosing m2 later must show no tip.
    my_parse->monitor_info["m3"].notes = notes;
    my_parse->vtx_info["alpha"].versions["v1.1"].notes = "Faster boot.";
    MyGUI& gui = build_window();
    // The VTX targets are made here, with on_select_vtx_target as the click handler, and the
    // notebook is enabled directly afterwards.
    gui._vtx_frame->create_radio_button_list({"alpha", "beta"}, [] { my_gui->on_select_vtx_target(); },
                                             tiles());
    gui.notebook_enable();
    frame_programmer& bar = *gui._programmer_frame;
    // The tip is checked on both the combo box and the online button, so whichever of the two is
    // visible shows it.
    const auto expect_tip = [&](const QString& text) {
        EXPECT_EQ(shown_text(bar.version_combobox->toolTip()), text);
        EXPECT_EQ(shown_text(bar.online_fw_button->toolTip()), text);
    };

    gui._tabCtrl->setCurrentIndex(TAB_MONITOR);
    choose_version(gui, 0);
    ASSERT_EQ(bar.online_fw_button->text(), "m3");
    // The CRLF lines come out as 40 lines joined by plain newlines.
    expect_tip(shown.join('\n'));
    gui._tabCtrl->setCurrentIndex(TAB_RADIO);  // another tab: no version chosen there yet
    expect_tip("");
    gui._tabCtrl->setCurrentIndex(TAB_MONITOR);
    choose_version(gui, 1);
    ASSERT_EQ(bar.online_fw_button->text(), "m2");
    expect_tip("");

    gui._tabCtrl->setCurrentIndex(TAB_VTX);
    choose_version(gui, 1);
    ASSERT_EQ(bar.online_fw_button->text(), "v1.1");
    expect_tip("Faster boot.");
    gui._vtx_frame->radio_button[1]->click();  // another target: back to the placeholder
    expect_tip("");
}

TEST(NotesToolTip, PlainTextOfTheFirstFortyLines)
{
    // The cases cover the tip's rules: blank lines at either end are dropped while inner ones
    // stay, a lone CR becomes a newline, markup and UTF-8 pass through as written, and empty or
    // blank notes give no text.
    struct {
        const char* what;
        std::string notes;
        QString shown;
    } cases[] = {
        {"none", "", ""},
        {"white space only", " \r\n\t\n", ""},
        {"blank lines around are dropped", "\n\nOne\n\nTwo\n\n", "One\n\nTwo"},
        {"markup is shown as written", "a < b && <i>c</i>", "a < b && <i>c</i>"},
        {"UTF-8", "Neues Ziel: Nano ✓ 修正", "Neues Ziel: Nano ✓ 修正"},
        {"old Mac line ends", "a\rb", "a\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_text(notes_tool_tip(c.notes)), c.shown) << c.what;
    std::string many;
    for (int i = 1; i <= 41; ++i)
        many += std::to_string(i) + "\n";
    // 41 numbered lines with a final newline; only notes_tool_tip_lines lines are shown, and the
    // last one is "40", so the 41st is cut.
    EXPECT_EQ(shown_text(notes_tool_tip(many)).split('\n').size(), notes_tool_tip_lines);
    EXPECT_TRUE(shown_text(notes_tool_tip(many)).endsWith("\n40"));
}

TEST_F(MainWindow, TargetSelectionWithoutACatalogueEntryKeepsTheVersionList)
{
    fill_catalogue();
    MyGUI& gui = build_window();
    frame_programmer& bar = *gui._programmer_frame;
    // A known list is put in place first, so a handler that should leave it alone can be seen
    // doing so.
    bar.version_combobox_update_values({"kept"});
    // No target selected (the catalogue has none yet).
    gui.on_select_vtx_target();
    EXPECT_EQ(combo_items(bar.version_combobox), QStringList{"kept"});
    expect_bar_usable(gui, true, true, true);

    // A target that the catalogue lacks.
    gui._vtx_frame->create_radio_button_list({"gamma", "alpha"}, [] { my_gui->on_select_vtx_target(); }, {});
    EXPECT_EQ(gui._vtx_frame->vtx_target(), "gamma");
    EXPECT_EQ(combo_items(bar.version_combobox), QStringList{"kept"});
    gui._vtx_frame->radio_button[1]->click();
    // Alpha has a catalogue entry, so clicking it fills the list with its versions, newest first.
    EXPECT_EQ(combo_items(bar.version_combobox), (QStringList{"v1.2", "v1.1"}));
    bar.local_fw_button_set_str("C:/fw/a.bin");
    gui.supervisor.network_error = 1;
    // Going back to gamma while offline keeps alpha's versions in the list but still resets the
    // local button. The online button stays disabled.
    gui._vtx_frame->radio_button[0]->click();
    EXPECT_EQ(combo_items(bar.version_combobox), (QStringList{"v1.2", "v1.1"}));
    EXPECT_EQ(bar.local_fw_button->text(), "Load Local Firmware");
    expect_bar_usable(gui, true, false, true);
    // Offline a target offers its saved versions only: here none.
    gui._vtx_frame->radio_button[1]->click();
    EXPECT_EQ(combo_items(bar.version_combobox), QStringList());
    expect_bar_usable(gui, true, false, true);
}

TEST_F(MainWindow, CatalogueDownloadWindowLocksTheMainWindowUntilItIsDestroyed)
{
    MyGUI& gui = build_window();
    // The window is made as a separate fixed 300 by 50 window without a frame, and the root stays
    // disabled while it exists.
    gui.create_downloading_firmware_window();
    ASSERT_NE(gui.downloading_window, nullptr);
    // downloading_window_status is 1 while the window exists.
    EXPECT_EQ(gui.downloading_window_status, 1);
    EXPECT_TRUE(gui.downloading_window->isVisible());
    EXPECT_TRUE(gui.downloading_window->isWindow());
    EXPECT_EQ(gui.downloading_window->size(), QSize(300, 50));
    EXPECT_EQ(gui.downloading_window->minimumSize(), gui.downloading_window->maximumSize());
    EXPECT_TRUE(gui.downloading_window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(gui.downloading_window->windowFlags() & Qt::BypassWindowManagerHint);
    EXPECT_EQ(gui.downloading_window->windowTitle(), "Downloading");
    EXPECT_FALSE(gui.downloading_window->windowIcon().isNull());
    EXPECT_EQ(gui.downloading_label->text(), "Downloading firmware list from github ...");
    EXPECT_FALSE(root->isEnabled());

    gui.set_downloading_label("Download firmware list failed");
    EXPECT_EQ(gui.downloading_label->text(), "Download firmware list failed");

    // Destroying the window clears the pointer, so the tests can tell whether a download window is
    // open.
    gui.destroy_downloading_firmware_window();
    EXPECT_EQ(gui.downloading_window, nullptr);
    // The catalogue step enables the main window itself, right after.
    EXPECT_TRUE(gui._tabCtrl->tabBar()->isEnabledTo(root.get()));
}

TEST_F(MainWindow, FlashRefusesAtOnceALocalFileThatTheTabsDeviceCannotTake)
{
    open_window_with_catalogue();
    MyGUI& gui = *my_gui;
    frame_programmer& bar = *gui._programmer_frame;
    // A folder named like a firmware file gives a path that exists but cannot be read as a file.
    std::filesystem::create_directory("folder.bin");
    // Each case names a tab, a file, the label text and the reason in the label's tip; the label
    // text differs by tab and is compared exactly. The monitor file m_on_e.bin is 14 + 10 + 20 +
    // 56 = 100 bytes, its exact length, so it reads as a monitor container and is refused by its
    // format. The file zip_on_m.bin starts with the ZIP local-file signature, and missing.zip is
    // never created.
    struct {
        int tab;
        std::string file;
        QString text;
        QString reason;
    } cases[] = {
        {TAB_VTX, sized_file("empty.bin", 0), "Firmware update failed. Firmware error",
         "The file holds 0 bytes; a VTX image must be 1 to 65535 bytes."},
        {TAB_VTX, sized_file("64k.bin", 65536), "Firmware update failed. Firmware error",
         "The file holds 65536 bytes; a VTX image must be 1 to 65535 bytes."},
        {TAB_VTX, sized_file("huge.bin", four_gib), "Firmware update failed. Firmware error",
         "The file holds 4294967296 bytes; a VTX image must be 1 to 65535 bytes."},
        {TAB_VTX, "folder.bin", "Firmware update failed. Firmware error", "Cannot read the firmware file folder.bin."},
        {TAB_MONITOR, sized_file("m1.bin", 100, monitor_header(65536, 0, 0)), "Firmware udpate failed. Firmware error.",
         "The container declares images of 65536, 0 and 0 bytes; they must stay below 65536, 10000000 and 10000000."},
        {TAB_MONITOR, sized_file("m0.bin", four_gib), "Firmware udpate failed. Firmware error.",
         "The file holds 4294967296 bytes and declares no image: nothing would be written."},
        {TAB_EVENT_VRX, sized_file("e.bin", 10'000'001, "00001000"), "Firmware update failed. Firmware error",
         "The file holds 10000001 bytes; an Event VRX file holds at most 10000000."},
        {TAB_EVENT_VRX, sized_file("e4g.bin", four_gib, "00001000"), "Firmware update failed. Firmware error",
         "The file holds 4294967296 bytes; an Event VRX file holds at most 10000000."},
        {TAB_EVENT_VRX, sized_file("e_head.bin", 5000, "0x100   "), "Firmware update failed. Firmware error",
         "The file does not start with the first region's length in 8 decimal digits."},
        // Another device's file, told by its format.
        {TAB_EVENT_VRX, sized_file("m_on_e.bin", 100, monitor_header(10, 20, 56)), "Firmware update failed. Firmware error",
         "The file is a monitor firmware file, not an Event VRX firmware file (.bin)."},
        {TAB_MONITOR, sized_file("zip_on_m.bin", 100, std::string("PK\x03\x04", 4)), "Firmware udpate failed. Firmware error.",
         "The file is a ZIP archive, not a monitor firmware file (.bin)."},
        {TAB_VTX, zip_file("not_release.zip", {{"readme.txt", "not a VTX image"}}), "Firmware update failed. Firmware error",
         "The ZIP archive holds no TAVRIX_TX.bin at its root: it is not a VTX release archive."},
        {TAB_RADIO, "missing.zip", "Firmware update failed, Firmware error.", "Cannot read the firmware file missing.zip."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        gui._tabCtrl->setCurrentIndex(c.tab);
        if (c.tab == TAB_MONITOR) {  // in live mode, which a refusal must leave alone
            gui.supervisor.monitor_is_alive = 1;
            my_ch341->monitor_connected = 1;
            gui._monitor_frame->setting_enable();
        }
        // The local choice is set directly, as a dialog pick would leave it, and the flash button
        // is enabled so the click reaches it.
        bar.mode = 1;
        bar.local_file_path = c.file;
        bar.local_fw_button->setChecked(true);
        bar.local_fw_button->setText(QString::fromStdString(c.file));
        bar.update_button_enable();
        // The status, the cancel count and a progress of 40 are recorded, so the test can show
        // that a refusal changes none of them except the progress, which goes back to 0.
        const int device_state = my_ch341->status.load();
        const unsigned cancels = my_download->cancels.load();
        gui._statusbar_frame->progress_bar_set_value(40);

        QTest::mouseClick(bar.update_button, Qt::LeftButton);
        // No run started: the device is not looked for and nothing is locked.
        EXPECT_EQ(my_ch341->status.load(), device_state);
        EXPECT_EQ(my_download->cancels.load(), cancels);
        EXPECT_EQ(gui.supervisor.is_update_monitor, 0);
        EXPECT_TRUE(gui._tabCtrl->tabBar()->isEnabled());
        EXPECT_TRUE(bar.local_fw_button->isEnabled());
        if (c.tab == TAB_VTX) {  // as after the worker refused an image: another is to be chosen
            expect_flash_button(gui, {"Flash VTX", false, "SystemButtonFace", 0});
            EXPECT_FALSE(bar.local_fw_button->isChecked());
            EXPECT_EQ(bar.local_fw_button->text(), "Load Local Firmware");
        } else {
            // On the other tabs the choice and the ready form stay as they were.
            expect_flash_button(gui, {"Flash " + gui.device_word(), true, "#06b025", 0});
        }
        EXPECT_EQ(gui._statusbar_frame->label->text(), c.text);
        // The short failure text goes on the label, and the detailed reason goes into its tool
        // tip.
        EXPECT_EQ(gui._statusbar_frame->label->toolTip(), c.reason);
        EXPECT_EQ(painted_colour(gui._statusbar_frame->label), colour_of("red"));
        EXPECT_EQ(gui._statusbar_frame->progress_bar_value(), 0);
        if (c.tab == TAB_MONITOR) {
            EXPECT_EQ(gui.supervisor.monitor_is_alive, 1);
            EXPECT_TRUE(gui._monitor_frame->scale[0]->isEnabled());
        }
    }
}

TEST_F(MainWindow, FlashStartsARunWithALocalFileWithinItsDevicesRules)
{
    open_window_with_catalogue();
    MyGUI& gui = *my_gui;
    frame_programmer& bar = *gui._programmer_frame;
    // Each file sits on a bound: VTX images of exactly 65535 and 1 bytes, monitor declared sizes
    // each one below the limits refused earlier, and an Event VRX file of exactly 10,000,000
    // bytes.
    struct {
        int tab;
        std::string file;
        int start_state;
    } cases[] = {
        {TAB_VTX, sized_file("v.bin", 65535), VTX_DISCONNECTED},
        {TAB_VTX, sized_file("v1.bin", 1), VTX_DISCONNECTED},
        // A monitor's limits are on the images its header declares; bytes after them are not read.
        {TAB_MONITOR, sized_file("m.bin", 20'000'000, monitor_header(65535, 9'999'999, 9'999'999)), IDLE},
        {TAB_EVENT_VRX, sized_file("e.bin", 10'000'000, "00001000"), EVENT_VRX_DISCONNECTED},
        // A radio archive's bounds are on its entries: the worker tells them while it unpacks.
        // The resource folder holds the rest of a whole radio.
        {TAB_RADIO, zip_file("r.zip", {{"tavrix_radio_stm32.bin", "stm32 image"}}), RADIO_DISCONNECTED},
    };
    // Before the cases run, every radio image is written into radio_resource_folder, with its
    // folders created as needed.
    for (const char* image : radio_images) {
        const auto kept = radio_resource_folder / image;
        std::filesystem::create_directories(kept.parent_path());
        std::ofstream(kept) << "an earlier archive's";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        gui._tabCtrl->setCurrentIndex(c.tab);
        bar.mode = 1;
        bar.local_file_path = c.file;
        // Unlike the refusal test, the local button is not checked here; mode 1 and the path are
        // set directly.
        bar.update_button_enable();
        QTest::mouseClick(bar.update_button, Qt::LeftButton);
        EXPECT_EQ(my_ch341->status.load(), c.start_state);
        // A start that is not refused shows the tab's connecting text and turns the button into
        // Cancel.
        EXPECT_EQ(gui._statusbar_frame->label->text(), "Connecting " + gui.device_word() + " ...");
        expect_flash_button(gui, {"Cancel", true, "red", 1});
        QTest::mouseClick(bar.update_button, Qt::LeftButton);  // Cancel
    }
}
