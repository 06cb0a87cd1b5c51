#pragma once
// The main window's controller: builds the window from its frames, turns the user's actions
// into requests to the workers (through the shared status words) and polls them in refresh.
#include <QPoint>
#include <QString>
#include <QTabWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "frame_event_vrx.h"
#include "frame_monitor.h"
#include "frame_programmer.h"
#include "frame_radio.h"
#include "frame_statusbar.h"
#include "frame_vtx.h"
#include "run_log.h"

class QLabel;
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
enum class flash_form { cancel_form, ready_form, busy_form, relabelled_form };

// Top-left corner that centres a window of w x h on a screen of screen_w x screen_h, each
// coordinate truncated toward zero (negative on a screen smaller than the window).
QPoint centred_origin(int screen_w, int screen_h, int w, int h);

class MyGUI {
public:
    explicit MyGUI(QWidget* init_window_name);
    ~MyGUI();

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
    int is_update_monitor = 0;
    int monitor_is_alive = 0;
    int downloading_window_status = 0;
    int network_error = 0;
    QWidget* downloading_window = nullptr;
    QLabel* downloading_label = nullptr;
    // The download request the running flash run is waiting for; 0 when none. A Cancel clears
    // it, so the outcome of a fetch that ended just after the Cancel is dropped (ui/refresh.cpp).
    int awaited_download = 0;
    // True once a close request came during a device write: the window waits for it to end.
    bool closing_after_write = false;
    // The session log's lines of the flash runs, written on a thread of their own.
    run_log runs;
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

    // A close request during a device write: locks the window, says it will close when the
    // write ends and returns true; false (nothing done) when no write runs.
    bool close_after_write();

    void create_downloading_firmware_window();
    void set_downloading_label(const QString& str);
    void destroy_downloading_firmware_window();

    // The refresh supervisor: one run, then the next one scheduled refresh_period later.
    void refresh();
    // One run of the supervisor: the catalogue step when due, then the selected tab's block.
    void supervise();

private:
    void init_main_window();
    void init_tab();
    void init_programmer();
    void init_statusbar();
    void init_vtx_frame();
    void init_monitor_frame();
    void init_event_vrx_frame();
    void init_radio_frame();
    void start_flash_run(int tab);
    void cancel_flash_run(int tab);

    // The supervisor's parts (ui/refresh.cpp).
    void catalogue_step();
    void show_resource_problem();
    void drop_unawaited_download();
    int take_download(int request);
    void post_download(int request);
    void on_device_connected(int download_request, const std::function<void()>& hand_over_local);
    void hand_over_vtx(const std::string& path);
    void hand_over_container(const std::string& path, int update, int fw_error);
    void hand_over_radio(const std::string& path);
    void vtx_block();
    void monitor_block();
    // True when the run ended in this pass.
    bool monitor_run_rows();
    // `connected`: monitor_connected as loaded (acquire: the seven settings are then readable).
    void monitor_live_mode(int connected);
    void event_vrx_block();
    void radio_block();
    void show_progress();
    // `reason`: the worker's words behind a failure, shown as the tool tip and printed, then cleared.
    void end_run(flash_form form, double progress, const QString& text, const QString& colour,
                 std::string* reason = nullptr);
    void end_run_failed(const QString& text, bool reset_local_text, std::string& reason);
    // The bar's choice cleared from view (the local button's text too, when asked); the flash
    // button keeps its enabled state and colour.
    void clear_choice_from_view(bool reset_local_text);
    // Progress 0 and `text` in red, with `reason` as its detail (printed, then cleared).
    void show_failure(const QString& text, std::string& reason);
    // The session log's line for an outcome of the run or its end ("outcome", "end").
    void log_run(const std::string& event, const QString& outcome);
    // A chosen local file that the tab's device cannot take: no run starts, and the status bar
    // shows the tab's firmware error with `reason` as its detail (ui/refresh.cpp).
    void refuse_local_file(int tab, std::string reason);
};

extern std::unique_ptr<MyGUI> my_gui;

// Thread "ui": creates the application and the window, starts refresh and runs the event
// loop until on_closing ends it. With a `raise_channel` (the program holds the instance lock),
// a later start of the program asking over it brings the window to the front.
void ui_thread_proc(const QString& raise_channel = {});
// The main window's close request: asks both workers to end, then ends the event loop; during a
// device write, it first waits for the write to end (MyGUI::close_after_write).
void on_closing();
