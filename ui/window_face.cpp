// The window as the flow's face: each call of the flow mapped onto the widgets, and the 100 ms
// timer that drives the flow.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <chrono>

#include "clock.h"
#include "colour.h"
#include "main_window.h"
#include "parse_file.h"
#include "target_tiles.h"
#include "texts.h"

void MyGUI::refresh()
{
    supervise();
    QTimer::singleShot(refresh_period, _main_window, [this] { refresh(); });
}

void MyGUI::supervise()
{
    supervisor.supervise();
    // A bench's further flows pass once the window's own has taken the catalogue.
    if (!_bench || !catalogue_read_)
        return;
    if (_bench->supervise() && first_stopped_)
        QCoreApplication::exit(0);
    const bool running = _bench->running();
    if (bench_was_running_ && !running)
        bench_runs_over();
    bench_was_running_ = running;
}

void MyGUI::bench_runs_over()
{
    set_window_locked(wanted_locked_);
    set_flash_button(wanted_form_);
    // The unlock turns the live controls off; a monitor still live on the first bridge keeps them.
    if (!wanted_locked_ && supervisor.monitor_is_alive)
        _monitor_frame->setting_enable();
}

void MyGUI::status(const flow::message& m)
{
    _statusbar_frame->status_label_set_text(QString::fromStdString(m.text), tone_colour(m.tone),
                                            QString::fromStdString(m.reason));
    // The reason stays in sight (and can be copied) until the next run, past later texts that
    // bring none.
    if (!m.reason.empty())
        _statusbar_frame->details_set(QString::fromStdString(m.reason));
    if (_bench)
        _bench->first_line().status(m);
}

void MyGUI::show_row_details(int number, const std::string& reason)
{
    std::string line = "VTX " + std::to_string(number) + " of this row: " +
                       flow::texts::row_summary(row_.updated, row_.failed) + ".";
    if (!reason.empty())
        line += " " + reason;
    _statusbar_frame->details_set(QString::fromStdString(line));
}

void MyGUI::status_cleared()
{
    _statusbar_frame->label_hidden();
    if (_bench)
        _bench->first_line().status_cleared();
}

void MyGUI::progress(const flow::progress_report& p)
{
    _statusbar_frame->progress_bar_set_value(p.percent);
    _statusbar_frame->progress_bar_set_stage(QString::fromStdString(flow::texts::stage_text(p.stage, p.part)));
    if (_bench)
        _bench->first_line().progress(p);
}

void MyGUI::flash_control(flash_form form) { set_flash_button(form); }

void MyGUI::run_locked(bool locked)
{
    set_window_locked(locked);
    if (_bench)
        _bench->first_line().run_locked(locked);
}

void MyGUI::choice_cleared(bool local_name_too)
{
    frame_programmer& bar = *_programmer_frame;
    bar.version_combobox_set_default();
    if (local_name_too)
        bar.local_fw_button_set_str_default();
    bar.deselect();
}

void MyGUI::catalogue_ready(const flow::catalogue_report& c)
{
    // On a slow start the catalogue can be ready before its window was shown; from here on the
    // window must not appear (it would lock the main window for good).
    const bool window_shown = downloading_window_status == 1;
    catalogue_read_ = true;
    downloading_window_status = 1;
    if (c.failed) {
        if (window_shown) {
            set_downloading_label(flow::texts::catalogue_failed);
            // Draw the text now; the main window is disabled, so no user action runs here.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            sleep_for(std::chrono::seconds(1));
        }
        // A lasting notice of why the online choice is off: the status line (with the reason
        // in the details line) and the online button's tool tip.
        status({flow::status_kind::warning, flow::texts::catalogue_failed, flow::tone::fail, c.reason});
        _programmer_frame->offline_notice =
            QString::fromStdString(std::string(flow::texts::catalogue_failed) + ". " + c.reason);
        _programmer_frame->online_fw_button_set_str_default();
        clear_details();
    }
    destroy_downloading_firmware_window();
    // Selects the first target, which fills the version list.
    _vtx_frame->create_radio_button_list(c.vtx_targets, [this] { on_select_vtx_target(); },
                                         cut_target_tiles(my_parse->vtx_target_strip));
    _main_window->setEnabled(true);
}

// The controls take values only while enabled: enable before filling, reset before disabling.
void MyGUI::monitor_found(const flow::monitor_settings& s)
{
    _monitor_frame->setting_enable();
    monitor_bar_available();
    _monitor_frame->write_setting(s.brightness, s.contrast, s.saturation, s.backlight, s.cell_count,
                                  s.warning_cell_voltage, s.osd);
}

void MyGUI::monitor_gone()
{
    _monitor_frame->reset_scale();
    _monitor_frame->setting_disable();
    monitor_bar_available();
}

void MyGUI::monitor_bar_available()
{
    frame_programmer& bar = *_programmer_frame;
    bar.version_combobox_enable();
    bar.online_fw_button_enable();
    bar.local_fw_button_enable();
    // A chosen file stays the choice (the flash control flashes it): its name stays in sight.
    if (bar.local_fw_button->isChecked())
        bar.local_fw_button_set_str(bar.local_file_path_shorten);
    else
        bar.local_fw_button_set_str_default();
}

void MyGUI::monitor_heartbeat() { _monitor_frame->usb_heart(); }

// Window-modal and opened, not run: the refresh loop keeps serving the flow while it stands.
void MyGUI::target_question_asked(const flow::target_question& q)
{
    auto* box = new QMessageBox(QMessageBox::Question, title, QString::fromStdString(q.text),
                                QMessageBox::Yes | QMessageBox::No, _main_window);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [this, box](QAbstractButton* b) {
        target_box = nullptr;
        supervisor.answer_target(box->standardButton(b) == QMessageBox::Yes);
    });
    target_box = box;
    box->open();
    // The line speaks of the VTX asked about, not of the last one.
    show_row_details(q.number, {});
}

void MyGUI::notice(const std::string& text) { _statusbar_frame->details_set(QString::fromStdString(text)); }

void MyGUI::target_question_withdrawn()
{
    if (!target_box)
        return;
    QMessageBox* box = target_box;
    target_box = nullptr;
    box->disconnect();  // closing it is no answer
    box->close();
}

void MyGUI::unit_ended(const flow::unit_result& u)
{
    if (_bench)
        _bench->first_line().unit_ended(u);
    if (u.device != device_kind::vtx)
        return;
    row_ = u;
    show_row_details(u.number, u.reason);
}

void MyGUI::stopped()
{
    first_stopped_ = true;
    if (!_bench || _bench->stopped())
        QCoreApplication::exit(0);
}
