#pragma once
// The main window's controller: builds the window from its frames, turns the user's actions
// into requests to the workers (through the shared status words) and polls them in refresh.
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <chrono>
#include <memory>
#include <string>

#include "bench_face.h"
#include "frame_event_vrx.h"
#include "frame_monitor.h"
#include "frame_programmer.h"
#include "frame_radio.h"
#include "frame_statusbar.h"
#include "frame_vtx.h"
#include "supervisor.h"

class QLabel;
class QMessageBox;
class QWidget;

// A tab widget whose tabs stay fixed while it is disabled (mouse and keyboard alike).
class notebook : public QTabWidget {
public:
    using QTabWidget::QTabWidget;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Tab indices, in notebook order.
enum tab_index : int { TAB_VTX = 0, TAB_MONITOR = 1, TAB_EVENT_VRX = 2, TAB_RADIO = 3 };

// The forms of the flash button ("D" is the selected tab's device word):
// cancel_form "Cancel", enabled, red; ready_form "Flash D", enabled, green;
// busy_form "Flash D", disabled, button face; relabelled_form "Flash D", state and colour kept.
using flow::flash_form;

// Top-left corner that centres a window of w x h on a screen of screen_w x screen_h, each
// coordinate truncated toward zero (negative on a screen smaller than the window).
QPoint centred_origin(int screen_w, int screen_h, int w, int h);

// The window is the flow's face: it maps what the flow decides onto its widgets.
class MyGUI : public flow::face {
public:
    explicit MyGUI(QWidget* init_window_name);
    ~MyGUI() override;

    int winWidth = 800;
    int winHeight = 600;
    QString title = "Tavrix Programmer V2.1.0";
    std::unique_ptr<frame_programmer> _programmer_frame;
    QWidget* _main_window;
    notebook* _tabCtrl = nullptr;
    std::unique_ptr<frame_vtx> _vtx_frame;
    std::unique_ptr<frame_monitor> _monitor_frame;
    std::unique_ptr<frame_event_vrx> _event_vrx_frame;
    std::unique_ptr<frame_radio> _radio_frame;
    std::unique_ptr<frame_statusbar> _statusbar_frame;
    int downloading_window_status = 0;
    QWidget* downloading_window = nullptr;
    QLabel* downloading_label = nullptr;
    // The flow of the flash runs, with its state (network_error, is_update_monitor,
    // monitor_is_alive) and the session log's lines of the runs.
    flow::supervisor supervisor{*this};
    // With several bridges attached: the further bridges' flows and every bridge's line (the
    // first bridge's flow is `supervisor`); none with one bridge.
    std::unique_ptr<bridge_bench> _bench;
    // Time between two refresh runs.
    static constexpr std::chrono::milliseconds refresh_period{100};

    void notebook_disable();
    void notebook_enable();
    int current_selected_tab() const;
    // The word after "Flash " on the flash button for the selected tab.
    QString device_word() const;

    // Widget availability for a flash run, in one place: locked while a run is under way (tabs
    // fixed, VTX targets, firmware bar and Monitor live controls disabled), unlocked after it.
    // The live controls come back only through the Monitor tab's live mode.
    void set_window_locked(bool locked);
    void set_flash_button(flash_form form);

    void on_select_vtx_target();
    void on_select_version();
    void on_load_local_firmware();
    void on_update();
    void on_tab_changed();

    // A close request during a device write waits for the write to end: nothing can be started,
    // cancelled or chosen meanwhile.
    void lock_for_close();
    // Asks every bridge's worker to end (flow::supervisor::stop): true when all have been told;
    // false while a device is being changed on some bridge, and stopped() ends the window once
    // every one has ended its write.
    bool stop();
    // Each finished unit of every bridge gets a line in `record`.
    void record_to(production_record* record);

    void create_downloading_firmware_window();
    void set_downloading_label(const QString& str);
    void destroy_downloading_firmware_window();

    // The refresh supervisor: one run, then the next one scheduled refresh_period later.
    void refresh();
    // One run of the supervisor: one pass of the flow (the catalogue step when due, then the
    // selected tab's status cases).
    void supervise();

    // What the flow shows, on the widgets (ui/window_face.cpp).
    void status(const flow::message& m) override;
    void status_cleared() override;
    void progress(const flow::progress_report& p) override;
    void flash_control(flash_form form) override;
    void run_locked(bool locked) override;
    void choice_cleared(bool local_name_too) override;
    void catalogue_ready(const flow::catalogue_report& c) override;
    void monitor_found(const flow::monitor_settings& s) override;
    void monitor_gone() override;
    void monitor_heartbeat() override;
    void target_question_asked(const flow::target_question& q) override;
    void target_question_withdrawn() override;
    void notice(const std::string& text) override;
    void unit_ended(const flow::unit_result& u) override;
    void stopped() override;

    // The open target question, if any (window-modal: the refresh loop goes on under it).
    QPointer<QMessageBox> target_box;

private:
    // Shows the firmware bar's new local file, or refuses it at once with its reason.
    void take_local_file();
    // The details line of the VTX row: VTX `number`, the row's counts so far, then `reason`.
    void show_row_details(int number, const std::string& reason);
    // The VTX row's counts: the last unit ended; none before the first (number 0).
    flow::unit_result row_;
    void forget_row();
    void clear_details();
    // A bench's further runs have all ended after the first's: the window becomes what the
    // first bridge's flow last asked for.
    void bench_runs_over();
    // What the first bridge's flow last asked of the window's lock and flash control; a bench's
    // further runs hold the lock and the Cancel past it.
    bool wanted_locked_ = false;
    flash_form wanted_form_ = flash_form::busy_form;
    bool catalogue_read_ = false;
    bool bench_was_running_ = false;
    bool first_stopped_ = false;
    void init_main_window();
    void init_tab();
    void init_programmer();
    void init_statusbar();
    void init_vtx_frame();
    void init_monitor_frame();
    void init_event_vrx_frame();
    void init_radio_frame();
    // Starts a run on the selected tab with the firmware bar's choice.
    void start_flash_run();
    // The selected tab's online choice (the VTX's for its target) in the version list.
    void show_online_offer();
    // The live-mode availability of the firmware bar, the same whether a monitor came or went.
    void monitor_bar_available();
};

extern std::unique_ptr<MyGUI> my_gui;

// Thread "ui": creates the application and the window, starts refresh and runs the event
// loop until on_closing ends it. With a `raise_channel` (the program holds the instance lock),
// a later start of the program asking over it brings the window to the front.
void ui_thread_proc(const QString& raise_channel = {});
// The main window's close request: asks every worker to end, then ends the event loop; during a
// device write, it first waits for the write to end (MyGUI::stop).
void on_closing();
