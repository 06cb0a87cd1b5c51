#pragma once
// The Monitor tab: the connected monitor's seven image and power settings as live controls.
// Every change is written to the monitor's FPGA over I2C at once; a heartbeat tells the
// monitor that the programmer is still there.
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;
class ch341_library;
class setting_slider;

class frame_monitor {
public:
    // The FPGA's I2C device and its write registers (the device address 0x65).
    static constexpr uint8_t addr_usb_write_fpga_device = 101;
    static constexpr uint8_t addr_usb_heart = 19;
    static constexpr uint8_t addr_usb_write_brightness = 20;
    static constexpr uint8_t addr_usb_write_contrast = 21;
    static constexpr uint8_t addr_usb_write_saturation = 22;
    static constexpr uint8_t addr_usb_write_backlight = 23;
    static constexpr uint8_t addr_usb_write_cell_count = 24;
    static constexpr uint8_t addr_usb_write_warning_cell_voltage = 25;
    static constexpr uint8_t addr_usb_write_osd = 26;

    // The settings in the order they are written; the first six have a slider.
    enum setting : int { BRIGHTNESS, CONTRAST, SATURATION, BACKLIGHT, CELL_COUNT, WARNING_CELL_VOLTAGE, OSD };
    struct setting_range {
        const char* title;
        int min, max, default_value;
        uint8_t reg;
        std::atomic<int>* shared;  // the value the threads share
    };
    static const std::array<setting_range, 7> settings;
    static constexpr int slider_count = 6;

    explicit frame_monitor(QTabWidget* parent);
    QWidget* frame() const { return frame_; }

    void write_i2c(uint8_t addr, uint8_t byte);
    void write_brightness(int b) { write(BRIGHTNESS, b); }
    void write_contrast(int c) { write(CONTRAST, c); }
    void write_saturation(int s) { write(SATURATION, s); }
    void write_backlight(int l) { write(BACKLIGHT, l); }
    void write_cell_count(int cell) { write(CELL_COUNT, cell); }
    void write_warning_cell_voltage(int warning_cell) { write(WARNING_CELL_VOLTAGE, warning_cell); }
    void write_osd(int value) { write(OSD, value); }
    void usb_heart();
    void write_setting(int b, int c, int s, int l, int cell, int warning_cell, int osd);

    void setting_enable();
    void setting_disable();
    // Controls and labels to the bottom of each range; nothing is sent to the monitor.
    void reset_scale();

    void on_brightness_scale_changed(double value) { on_scale_changed(BRIGHTNESS, value); }
    void on_contrast_scale_changed(double value) { on_scale_changed(CONTRAST, value); }
    void on_saturation_scale_changed(double value) { on_scale_changed(SATURATION, value); }
    void on_backlight_scale_changed(double value) { on_scale_changed(BACKLIGHT, value); }
    void on_cell_count_scale_changed(double value) { on_scale_changed(CELL_COUNT, value); }
    void on_warning_cell_voltage_scale_changed(double value) { on_scale_changed(WARNING_CELL_VOLTAGE, value); }
    void on_osd_checkoutbutton_changed();
    void on_reset_button_press();

    // The text a setting's value label shows for a whole value.
    static QString label_text(setting which, int value);

    int heart_cnt = 0;
    int cell_count = 1;            // last whole value taken from the cell-count slider
    int warning_cell_voltage = 28;  // last whole value taken from the warning slider

    std::array<setting_slider*, slider_count> scale{};
    std::array<QLabel*, slider_count> value_label{};
    QCheckBox* osd_checkbutton;  // its tick is the OSD flag
    QPushButton* reset_button;

private:
    void write(setting which, int value);
    void on_scale_changed(setting which, double value);

    QWidget* frame_;
    ch341_library* library_;  // null when no bridge library could be loaded
};
