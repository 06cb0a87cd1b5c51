/*
 * Tests the monitor tab's seven settings, which are written to bridge registers 20 to 26, and its
 * heartbeat on register 19. The first fixture checks the register writes the tab sends through the
 * test bridge and the shared setting variables, with delays counted on a virtual clock. A second
 * fixture drives the same tab through the simulated CH341 into a simulated monitor board and reads
 * back its FPGA registers. Expected write lists are built from ordered values: the i-th value goes
 * to register 20+i.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "ch341a.h"
#include "device_boards.h"
#include "frame_monitor.h"
#include "setting_slider.h"
#include "ui_fixture.h"

namespace {
using reg_writes = std::vector<std::pair<int, int>>;

// The registers of the seven settings, 20..26, written with `values` in order.
reg_writes setting_writes(const std::vector<int>& values)
{
    reg_writes out;
    // Six values give registers 20 to 25 only; that is the round the slider handlers write,
    // without the OSD register.
    for (std::size_t i = 0; i < values.size(); ++i)
        out.emplace_back(20 + static_cast<int>(i), values[i]);
    return out;
}

reg_writes concat(reg_writes a, const reg_writes& b)
{
    // `a` is taken by value, so it can be appended to and returned without touching the caller's
    // list.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

class MonitorTab : public ui_test {
protected:
    // `tabs` is declared before `tab`, so the parent exists when the tab is built on it.
    MonitorTab() : tab(&tabs) { tabs.show(); }

    QStringList labels() const
    {
        QStringList out;
        for (QLabel* l : tab.value_label)
            out << l->text();
        return out;
    }
    std::vector<int> shared() const
    {
        // The seven shared setting variables, in register order 20 to 26.
        return {brightness, contrast, saturation, backlight, cell_count, warning_cell_voltage, osd};
    }
    std::vector<double> positions() const
    {
        std::vector<double> out;
        for (setting_slider* s : tab.scale)
            out.push_back(s->get());
        return out;
    }

    QTabWidget tabs;
    frame_monitor tab;
};

TEST_F(MonitorTab, StartsEnabledWithTheLayoutLabels)
{
    EXPECT_EQ(tabs.tabText(0), "Monitor");
    // Cell count 1 is shown as "Auto". The warning voltage is stored in tenths, so 28 shows as
    // "2.8". Building the tab writes nothing.
    EXPECT_EQ(labels(), (QStringList{"0", "0", "0", "0", "Auto", "2.8"}));
    EXPECT_TRUE(tab.scale[0]->isEnabled());
    EXPECT_FALSE(tab.osd_checkbutton->isChecked());
    const int ranges[6][2] = {{0, 254}, {0, 254}, {0, 254}, {1, 100}, {1, 6}, {28, 42}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tab.scale[i]->minimum(), ranges[i][0]);
        EXPECT_EQ(tab.scale[i]->maximum(), ranges[i][1]);
        EXPECT_EQ(tab.scale[i]->width(), 350);
    }
    EXPECT_TRUE(bridge->writes.empty());
}

TEST_F(MonitorTab, WriteSettingReplacesOutOfRangeValuesByDefaultsAndWritesThemBack)
{
    // Rows in order: in range; at each maximum; one past each maximum; below each minimum. Values
    // out of range become the defaults 136, 86, 143, 80, 1, 28, 1 field by field. In the last row,
    // for example, brightness 0 is kept but backlight 0 (minimum 1) becomes 80, cell count 0
    // becomes 1, and voltage 27 becomes 28.
    struct {
        std::vector<int> read;
        std::vector<int> applied;
        QStringList shown;
        bool ticked;
    } cases[] = {
        {{10, 20, 30, 40, 3, 33, 0}, {10, 20, 30, 40, 3, 33, 0}, {"10", "20", "30", "40", "3S", "3.3"}, false},
        {{254, 0, 254, 100, 6, 42, 1}, {254, 0, 254, 100, 6, 42, 1}, {"254", "0", "254", "100", "6S", "4.2"}, true},
        {{255, 255, 255, 101, 7, 43, 2}, {136, 86, 143, 80, 1, 28, 1}, {"136", "86", "143", "80", "Auto", "2.8"}, true},
        {{0, 0, 0, 0, 0, 27, 0}, {0, 0, 0, 80, 1, 28, 0}, {"0", "0", "0", "80", "Auto", "2.8"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.applied[0]);
        bridge->writes.clear();
        tab.setting_enable();
        const auto& r = c.read;
        // write_setting writes all seven registers, then moves the sliders, whose handlers write
        // 20 to 25 again. Ticking the OSD box from the program writes nothing further.
        tab.write_setting(r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
        // All seven once, then the six sliders' handlers write theirs again.
        const std::vector<int> six(c.applied.begin(), c.applied.begin() + 6);
        EXPECT_EQ(bridge->registers(), concat(setting_writes(c.applied), setting_writes(six)));
        EXPECT_EQ(labels(), c.shown);
        EXPECT_EQ(tab.osd_checkbutton->isChecked(), c.ticked);
        EXPECT_EQ(shared(), c.applied);
        EXPECT_EQ(positions(), std::vector<double>(six.begin(), six.end()));
    }
}

TEST_F(MonitorTab, DisabledSlidersIgnoreValuesSetByTheProgram)
{
    tab.setting_enable();
    tab.write_setting(10, 20, 30, 40, 3, 33, 1);
    tab.setting_disable();
    bridge->writes.clear();
    // While disabled, the seven registers are still written once and the labels follow, but the
    // sliders keep their old places, so there is no second round of writes.
    tab.write_setting(50, 60, 70, 80, 5, 40, 0);
    EXPECT_EQ(bridge->registers(), setting_writes({50, 60, 70, 80, 5, 40, 0}));
    EXPECT_EQ(positions(), (std::vector<double>{10, 20, 30, 40, 3, 33}));
    EXPECT_EQ(labels(), (QStringList{"50", "60", "70", "80", "5S", "4.0"}));
    for (setting_slider* s : tab.scale)
        EXPECT_FALSE(s->isEnabled());
    EXPECT_FALSE(tab.osd_checkbutton->isEnabled());
    EXPECT_FALSE(tab.reset_button->isEnabled());
}

TEST_F(MonitorTab, SlidersTruncateAndRunOnEverySetAndEveryUserMove)
{
    tab.scale[frame_monitor::CELL_COUNT]->set(3.7);
    EXPECT_EQ(tab.value_label[frame_monitor::CELL_COUNT]->text(), "3S");
    EXPECT_EQ(tab.cell_count, 3);
    tab.scale[frame_monitor::WARNING_CELL_VOLTAGE]->set(33.9);
    EXPECT_EQ(tab.value_label[frame_monitor::WARNING_CELL_VOLTAGE]->text(), "3.3");
    EXPECT_EQ(tab.warning_cell_voltage, 33);
    // The same value again still runs the handler.
    tab.scale[frame_monitor::WARNING_CELL_VOLTAGE]->set(33.9);
    // Beyond the range: the slider stops at its end, as a user's drag would.
    tab.scale[frame_monitor::BACKLIGHT]->set(140);
    // 3.7 is truncated to 3, and 33.9 to 33. Setting the same 33 again still writes register 25,
    // and 140 stops at backlight's maximum of 100.
    EXPECT_EQ(bridge->registers(), (reg_writes{{24, 3}, {25, 33}, {25, 33}, {23, 100}}));

    bridge->writes.clear();
    tab.scale[frame_monitor::BRIGHTNESS]->setFocus();
    // One Right key step from 0 writes 1. SliderToMaximum then writes 254.
    QTest::keyClick(tab.scale[frame_monitor::BRIGHTNESS], Qt::Key_Right);
    tab.scale[frame_monitor::BRIGHTNESS]->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(bridge->registers(), (reg_writes{{20, 1}, {20, 254}}));
    EXPECT_EQ(tab.value_label[frame_monitor::BRIGHTNESS]->text(), "254");
    EXPECT_EQ(brightness, 254);
}

TEST_F(MonitorTab, OsdCheckButtonWritesOnlyWhenTheUserClicksIt)
{
    QTest::mouseClick(tab.osd_checkbutton, Qt::LeftButton);
    QTest::mouseClick(tab.osd_checkbutton, Qt::LeftButton);
    tab.osd_checkbutton->setChecked(true);
    // Only the two mouse clicks write register 26, first 1 then 0. setChecked from the program
    // writes nothing.
    EXPECT_EQ(bridge->registers(), (reg_writes{{26, 1}, {26, 0}}));
}

TEST_F(MonitorTab, ResetSettingsWritesAndShowsTheDefaults)
{
    tab.write_setting(10, 20, 30, 40, 3, 33, 0);
    bridge->writes.clear();
    QTest::mouseClick(tab.reset_button, Qt::LeftButton);
    // The six slider defaults are written first. Then cell count, voltage and OSD are written
    // again as 1, 28 and 1.
    EXPECT_EQ(bridge->registers(), concat(setting_writes({136, 86, 143, 80, 1, 28}), {{24, 1}, {25, 28}, {26, 1}}));
    EXPECT_EQ(labels(), (QStringList{"136", "86", "143", "80", "Auto", "2.8"}));
    EXPECT_TRUE(tab.osd_checkbutton->isChecked());
    EXPECT_EQ(shared(), (std::vector<int>{136, 86, 143, 80, 1, 28, 1}));
}

TEST_F(MonitorTab, ResetScaleShowsTheMinimumsAndSendsNothing)
{
    tab.write_setting(10, 20, 30, 40, 3, 33, 1);
    bridge->writes.clear();
    // In live mode: sliders, labels and tick go to the minimums.
    tab.reset_scale();
    tab.setting_disable();
    EXPECT_TRUE(bridge->registers().empty()) << "the monitor may still be attached: its settings stay";
    EXPECT_EQ(labels(), (QStringList{"0", "0", "0", "1", "Auto", "2.8"}));
    EXPECT_EQ(positions(), (std::vector<double>{0, 0, 0, 1, 1, 28}));
    EXPECT_FALSE(tab.osd_checkbutton->isChecked());
    EXPECT_FALSE(tab.scale[0]->isEnabled());
    EXPECT_EQ(shared(), (std::vector<int>{10, 20, 30, 40, 3, 33, 1})) << "what the monitor reported stays";

    // After a run, with the controls disabled: sliders keep their places, labels show minimums.
    tab.setting_enable();
    tab.write_setting(10, 20, 30, 40, 3, 33, 1);
    tab.setting_disable();
    bridge->writes.clear();
    // After setting_disable, the sliders keep their places and only the labels show the minimums.
    tab.reset_scale();
    EXPECT_TRUE(bridge->registers().empty());
    EXPECT_EQ(positions(), (std::vector<double>{10, 20, 30, 40, 3, 33}));
    EXPECT_EQ(labels(), (QStringList{"0", "0", "0", "1", "Auto", "2.8"}));
}

TEST_F(MonitorTab, HeartbeatRunsOneTo254ThenZeroAndNever255)
{
    // 256 beats send 1 to 254, then 0, then 1. The counter wraps after 254 and never sends 255.
    for (int i = 0; i < 256; ++i)
        tab.usb_heart();
    reg_writes expected;
    for (int i = 1; i <= 254; ++i)
        expected.emplace_back(19, i);
    expected.emplace_back(19, 0);
    expected.emplace_back(19, 1);
    EXPECT_EQ(bridge->registers(), expected);
}

TEST_F(MonitorTab, EachWriteHoldsTheUiThreadOneMillisecond)
{
    const auto before = clock->now();
    tab.usb_heart();
    tab.write_brightness(5);
    // Each register write pauses the UI thread for 1 ms of virtual time, so two writes add up to 2
    // ms.
    EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(2));
}

TEST(MonitorTabWithoutBridge, SaysSoAndItsControlsStillWork)
{
    test_app();
    scoped_virtual_clock clock;
    // With an empty library the tab reports the missing driver as it is built. Writes are skipped,
    // along with their pauses, but labels and shared values still update.
    my_ch341 = std::make_unique<ch341_class>(nullptr);
    QTabWidget tabs;
    testing::internal::CaptureStdout();
    frame_monitor tab(&tabs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please check ch341 driver\n");
    const auto before = clock->now();
    tab.write_setting(10, 20, 30, 40, 3, 33, 1);
    tab.usb_heart();
    EXPECT_EQ(clock->now(), before);  // nothing sent, so no pauses either
    EXPECT_EQ(tab.value_label[0]->text(), "10");
    EXPECT_EQ(brightness, 10);
}

// The same tab against the simulated bridge and monitor: what reaches the FPGA's registers.
class MonitorTabOnBoard : public ui_test {
protected:
    MonitorTabOnBoard()
    {
        // The board is attached before the library is made, and the device is opened before the
        // tab is built. The tab is built last because it checks the bridge as it is constructed.
        chip->attach(board);
        auto library = sim::make_simulated_library(chip);
        library->CH341OpenDevice(0);  // the device worker's presence check opened it
        my_ch341 = std::make_unique<ch341_class>(library);
        tab = std::make_unique<frame_monitor>(&tabs);
        tabs.show();
    }
    std::vector<int> settings_registers() const
    {
        std::vector<int> out;
        for (int reg = 20; reg <= 26; ++reg)
            out.push_back(board->fpga_register(reg));
        return out;
    }

    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::shared_ptr<sim::monitor_board> board = std::make_shared<sim::monitor_board>();
    QTabWidget tabs;
    std::unique_ptr<frame_monitor> tab;
};

TEST_F(MonitorTabOnBoard, SettingsResetSlidersAndHeartbeatReachTheFpgaRegisters)
{
    struct {
        const char* action;
        std::function<void(frame_monitor&)> run;
        std::vector<int> registers;  // 20..26 afterwards
    } steps[] = {
        {"settings read from the monitor, some out of range",
         [](frame_monitor& t) { t.write_setting(255, 20, 30, 0, 7, 33, 2); }, {136, 20, 30, 80, 1, 33, 1}},
        {"cell count slider to 3.7", [](frame_monitor& t) { t.scale[frame_monitor::CELL_COUNT]->set(3.7); },
         {136, 20, 30, 80, 3, 33, 1}},
        {"warning slider to 39.9, OSD unticked by the user",
         [](frame_monitor& t) {
             t.scale[frame_monitor::WARNING_CELL_VOLTAGE]->set(39.9);
             QTest::mouseClick(t.osd_checkbutton, Qt::LeftButton);
         },
         {136, 20, 30, 80, 3, 39, 0}},
        {"Reset settings", [](frame_monitor& t) { QTest::mouseClick(t.reset_button, Qt::LeftButton); },
         {136, 86, 143, 80, 1, 28, 1}},
        {"controls reset to the minimums", [](frame_monitor& t) { t.reset_scale(); }, {136, 86, 143, 80, 1, 28, 1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        step.run(*tab);
        EXPECT_EQ(settings_registers(), step.registers);
    }
    // Heartbeats are counted from the board's total, and the tab's counter starts fresh, so three
    // beats leave register 19 at 3.
    const int before = board->heartbeat_writes();
    for (int i = 0; i < 3; ++i)
        tab->usb_heart();
    EXPECT_EQ(board->heartbeat_writes(), before + 3);
    EXPECT_EQ(board->fpga_register(19), 3);
}
