#include "frame_monitor.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <chrono>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "global_var.h"
#include "setting_slider.h"

const std::array<frame_monitor::setting_range, 7> frame_monitor::settings = {{
    {"Brightness", 0, 254, 136, addr_usb_write_brightness, &::brightness},
    {"Contrast", 0, 254, 86, addr_usb_write_contrast, &::contrast},
    {"Saturation", 0, 254, 143, addr_usb_write_saturation, &::saturation},
    {"Backlight", 1, 100, 80, addr_usb_write_backlight, &::backlight},
    {"Cell Count", 1, 6, 1, addr_usb_write_cell_count, &::cell_count},
    {"Warning Cell Voltage", 28, 42, 28, addr_usb_write_warning_cell_voltage, &::warning_cell_voltage},
    {"Enable OSD", 0, 1, 1, addr_usb_write_osd, &::osd},
}};

namespace {
// A grid cell's content with fixed space on its left and right.
QHBoxLayout* padded(QWidget* widget, int left, int right)
{
    auto* row = new QHBoxLayout;
    row->addSpacing(left);
    row->addWidget(widget);
    row->addSpacing(right);
    row->addStretch(1);
    return row;
}
}  // namespace

frame_monitor::frame_monitor(QTabWidget* parent) : frame_(new QWidget(parent))
{
    parent->addTab(frame_, "Monitor");
    auto* grid = new QGridLayout(frame_);
    using handler = void (frame_monitor::*)(double);
    const std::array<handler, slider_count> handlers = {
        &frame_monitor::on_brightness_scale_changed,   &frame_monitor::on_contrast_scale_changed,
        &frame_monitor::on_saturation_scale_changed,   &frame_monitor::on_backlight_scale_changed,
        &frame_monitor::on_cell_count_scale_changed,   &frame_monitor::on_warning_cell_voltage_scale_changed,
    };
    for (int row = 0; row < slider_count; ++row) {
        const setting_range& s = settings[row];
        grid->setRowStretch(row, 1);
        grid->addLayout(padded(new QLabel(s.title, frame_), 20, 20), row, 0);
        scale[row] = new setting_slider(s.min, s.max, [this, h = handlers[row]](double v) { (this->*h)(v); }, frame_);
        scale[row]->setFixedWidth(350);
        grid->addLayout(padded(scale[row], 20, 20), row, 1);
        // The four plain numbers start at "0", even backlight, whose slider cannot go below 1.
        value_label[row] = new QLabel(label_text(static_cast<setting>(row), row <= BACKLIGHT ? 0 : s.min), frame_);
        grid->addLayout(padded(value_label[row], 10, 10), row, 2);
    }

    grid->setRowStretch(OSD, 1);
    grid->addLayout(padded(new QLabel(settings[OSD].title, frame_), 20, 20), OSD, 0);
    osd_checkbutton = new QCheckBox(frame_);
    grid->addLayout(padded(osd_checkbutton, 100, 100), OSD, 0);
    // clicked: the user only; ticking it from the program writes nothing.
    QObject::connect(osd_checkbutton, &QCheckBox::clicked, frame_, [this] { on_osd_checkoutbutton_changed(); });
    reset_button = new QPushButton("Reset settings", frame_);
    grid->addLayout(padded(reset_button, 100, 100), OSD, 1);
    QObject::connect(reset_button, &QPushButton::clicked, frame_, [this] { on_reset_button_press(); });

    library_ = my_ch341 && my_ch341->has_library() ? &my_ch341->library() : nullptr;
    if (!library_)
        diag() << "Please check ch341 driver";
}

QString frame_monitor::label_text(setting which, int value)
{
    switch (which) {
    case CELL_COUNT: {
        static const char* const cells[] = {"Auto", "2S", "3S", "4S", "5S", "6S"};
        return value >= 1 && value <= 6 ? cells[value - 1] : QString::number(value);
    }
    case WARNING_CELL_VOLTAGE:
        return QString::number(value / 10.0, 'f', 1);  // tenths of a volt
    default:
        return QString::number(value);
    }
}

void frame_monitor::write_i2c(uint8_t addr, uint8_t byte)
{
    if (!library_)
        return;
    // The result is not examined: a write to an absent monitor simply has no effect.
    library_->CH341WriteI2C(nIndex, addr_usb_write_fpga_device, addr, byte);
    // The FPGA needs 1 ms between register writes.
    sleep_for(std::chrono::milliseconds(1));
}

void frame_monitor::write(setting which, int value)
{
    settings[which].shared->store(value);
    write_i2c(settings[which].reg, static_cast<uint8_t>(value));
}

void frame_monitor::on_scale_changed(setting which, double value)
{
    const int whole = static_cast<int>(value);  // truncation: 3.7 is 3
    value_label[which]->setText(label_text(which, whole));
    if (which == CELL_COUNT)
        cell_count = whole;
    if (which == WARNING_CELL_VOLTAGE)
        warning_cell_voltage = whole;
    write(which, whole);
}

void frame_monitor::on_osd_checkoutbutton_changed()
{
    write_osd(osd_checkbutton->isChecked() ? 1 : 0);
}

void frame_monitor::usb_heart()
{
    // 1..254 then 0: the monitor never sees 255.
    if (++heart_cnt == 255)
        heart_cnt = 0;
    write_i2c(addr_usb_heart, static_cast<uint8_t>(heart_cnt));
}

void frame_monitor::write_setting(int b, int c, int s, int l, int cell, int warning_cell, int osd)
{
    std::array<int, 7> values = {b, c, s, l, cell, warning_cell, osd};
    // A value the monitor should never hold is replaced by the default, not the nearest bound.
    for (int i = 0; i < 7; ++i)
        if (values[i] < settings[i].min || values[i] > settings[i].max)
            values[i] = settings[i].default_value;
    for (int i = 0; i < 7; ++i)
        write(static_cast<setting>(i), values[i]);
    for (int i = 0; i < slider_count; ++i)
        scale[i]->set(values[i]);
    osd_checkbutton->setChecked(values[OSD] == 1);
    for (int i = 0; i < slider_count; ++i)
        value_label[i]->setText(label_text(static_cast<setting>(i), values[i]));
}

void frame_monitor::on_reset_button_press()
{
    // While enabled, each slider's handler updates its label and writes its register.
    for (int i = 0; i < slider_count; ++i)
        scale[i]->set(settings[i].default_value);
    osd_checkbutton->setChecked(true);
    // The labels and the last three writes also hold while the sliders are disabled.
    for (int i : {BRIGHTNESS, CONTRAST, SATURATION, BACKLIGHT})
        value_label[i]->setText(label_text(static_cast<setting>(i), settings[i].default_value));
    on_cell_count_scale_changed(settings[CELL_COUNT].default_value);
    on_warning_cell_voltage_scale_changed(settings[WARNING_CELL_VOLTAGE].default_value);
    osd_checkbutton->setChecked(true);
    on_osd_checkoutbutton_changed();
}

void frame_monitor::reset_scale()
{
    // Shows the bottom of each range and sends nothing: after a run, or a rejected file, the
    // monitor is often still attached, and its pilot's settings (the low-battery warning above
    // all) must stay as they are. The shared values keep what the monitor reported.
    for (int i = 0; i < slider_count; ++i) {
        scale[i]->move_to(settings[i].min);
        value_label[i]->setText(label_text(static_cast<setting>(i), settings[i].min));
    }
    cell_count = settings[CELL_COUNT].min;
    warning_cell_voltage = settings[WARNING_CELL_VOLTAGE].min;
    osd_checkbutton->setChecked(false);
}

void frame_monitor::setting_enable()
{
    for (auto* s : scale)
        s->setEnabled(true);
    osd_checkbutton->setEnabled(true);
    reset_button->setEnabled(true);
}

void frame_monitor::setting_disable()
{
    for (auto* s : scale)
        s->setEnabled(false);
    osd_checkbutton->setEnabled(false);
    reset_button->setEnabled(false);
}
