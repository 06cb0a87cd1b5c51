// The file of the window's controls that the Windows check clicks by: each named control and tab
// with its screen rectangle, state and text, kept up to date.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <functional>
#include <map>
#include <optional>

#include "control_report.h"
#include "ui_fixture.h"

namespace {

struct control {
    QRect rect;
    bool enabled = false;
    bool shown = false;
    QString text;
};

// The file's lines by name; the tabs by their text (the name "tab" followed by it).
std::map<QString, control> read_controls(const QString& file)
{
    QFile in(file);
    std::map<QString, control> out;
    if (!in.open(QIODevice::ReadOnly))
        return out;
    for (const QString& line : QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        EXPECT_EQ(f.size(), 8) << line.toStdString();
        if (f.size() != 8)
            continue;
        const control c{{f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt()}, f[5] == "1", f[6] == "1", f[7]};
        out[f[0] == "tab" ? "tab " + f[7] : f[0]] = c;
    }
    return out;
}

// Waits (bounded for a hang only) until the file says of the control what `holds` wants; returns
// what it says then, nothing (a failure said) when it never does.
std::optional<control> wait_for_control(const QString& file, const QString& name,
                                        const std::function<bool(const control&)>& holds)
{
    std::optional<control> seen;
    const bool held = QTest::qWaitFor(
        [&] {
            const auto controls = read_controls(file);
            const auto it = controls.find(name);
            seen = it == controls.end() ? std::nullopt : std::optional<control>(it->second);
            return seen && holds(*seen);
        },
        60000);
    if (held)
        return seen;
    ADD_FAILURE() << name.toStdString() << " never as expected; last read: "
                  << (seen ? seen->text.toStdString() : std::string("no such line"));
    return std::nullopt;
}

QPoint middle(const QRect& r) { return r.topLeft() + QPoint(r.width() / 2, r.height() / 2); }

}  // namespace

class ControlReport : public ui_test {
protected:
    ControlReport()
    {
        open_window_with_catalogue();
        // Away from the screen's corner, so that window and screen coordinates differ.
        root->move(37, 53);
        file = QDir::current().absoluteFilePath("controls.txt");
    }
    QString file;
};

TEST_F(ControlReport, ListsTheControlsWhereAClickInTheirMiddleLands)
{
    const control_report report(file, root.get());
    QPushButton* flash = my_gui->_programmer_frame->update_button;
    const QRect flash_rect(flash->mapToGlobal(QPoint(0, 0)), flash->size());
    ASSERT_NE(flash_rect.topLeft(), flash->mapTo(root.get(), QPoint(0, 0)));
    const auto button = wait_for_control(file, "flash_button", [&](const control& c) { return c.rect == flash_rect; });
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text, "Flash VTX");
    EXPECT_FALSE(button->enabled);  // no firmware chosen yet
    EXPECT_TRUE(button->shown);
    EXPECT_EQ(QApplication::widgetAt(middle(button->rect)), flash);

    const auto controls = read_controls(file);
    struct expected {
        const char* name;
        bool enabled, shown;
        QString text;
    };
    for (const expected& e : {
             expected{"local_firmware", true, true, "Load Local Firmware"},
             expected{"online_firmware", true, true, "Load Online Firmware"},
             expected{"version_list", true, false, ""},  // shown only while a version is picked
             expected{"status", true, false, ""},
             expected{"tabs", true, true, "VTX"},
             expected{"control_port", true, false, "Found by description"},  // on the Radio tab
             expected{"tab VTX", true, true, "VTX"},
             expected{"tab Monitor", true, true, "Monitor"},
             expected{"tab Event VRX", true, true, "Event VRX"},
             expected{"tab Radio", true, true, "Radio"},
         }) {
        const auto it = controls.find(e.name);
        ASSERT_NE(it, controls.end()) << e.name;
        EXPECT_EQ(it->second.enabled, e.enabled) << e.name;
        EXPECT_EQ(it->second.shown, e.shown) << e.name;
        EXPECT_EQ(it->second.text, e.text) << e.name;
    }
    // The window's named controls and the tabs, and nothing of Qt's own inner widgets ("qt_...",
    // a tab bar's scroll buttons).
    QStringList names;
    for (const auto& [name, c] : controls)
        names << name;
    EXPECT_EQ(names, (QStringList{"control_port", "details", "esp_port", "flash_button", "local_firmware",
                                  "online_firmware", "progress", "status", "tab Event VRX", "tab Monitor",
                                  "tab Radio", "tab VTX", "tabs", "version_list"}));

    // Each tab is hit in its middle; a click there selects it, and the file follows.
    QTabBar* bar = my_gui->_tabCtrl->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        const QPoint at = middle(controls.at("tab " + bar->tabText(i)).rect);
        EXPECT_EQ(QApplication::widgetAt(at), bar) << i;
        EXPECT_EQ(bar->tabAt(bar->mapFromGlobal(at)), i);
    }
    const QPoint radio = middle(controls.at("tab Radio").rect);
    QTest::mouseClick(root->windowHandle(), Qt::LeftButton, {}, root->windowHandle()->mapFromGlobal(radio));
    EXPECT_EQ(my_gui->current_selected_tab(), TAB_RADIO);
    EXPECT_TRUE(wait_for_control(file, "tabs", [](const control& c) { return c.text == "Radio"; }));
    EXPECT_TRUE(wait_for_control(file, "control_port", [](const control& c) { return c.shown; }));
}

TEST_F(ControlReport, FollowsATextAndAStateAsTheyChangeAndReplacesTheFileWhole)
{
    const control_report report(file, root.get());
    ASSERT_TRUE(wait_for_control(file, "flash_button", [](const control& c) { return c.text == "Flash VTX"; }));

    my_gui->set_flash_button(flash_form::cancel_form);
    const auto cancel = wait_for_control(file, "flash_button", [](const control& c) { return c.text == "Cancel"; });
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->enabled);

    my_gui->_statusbar_frame->status_label_set_text("Firmware updated.", "green");
    my_gui->_statusbar_frame->label_show();
    EXPECT_TRUE(wait_for_control(file, "status", [](const control& c) {
        return c.shown && c.text == "Firmware updated.";
    }));
    // A text of several lines stays on its control's line.
    my_gui->_statusbar_frame->details_set("first\nsecond\tthird");
    EXPECT_TRUE(wait_for_control(file, "details", [](const control& c) { return c.text == "first second third"; }));

    // Written beside and renamed over: nothing else is left in the folder.
    const QStringList left = QDir::current().entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{"controls.txt"});
}

TEST_F(ControlReport, AFileThatCannotBeWrittenYetIsWrittenOnceItCan)
{
    const QString later = QDir::current().absoluteFilePath("later/controls.txt");
    const control_report report(later, root.get());  // its first look fails to write
    EXPECT_FALSE(QFile::exists(later));
    ASSERT_TRUE(QDir::current().mkdir("later"));
    EXPECT_TRUE(wait_for_control(later, "flash_button", [](const control& c) { return c.text == "Flash VTX"; }));
}
