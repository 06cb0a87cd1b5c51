#include "main_window.h"

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <optional>

#include "colour.h"
#include "control_report.h"
#include "diag.h"
#include "first_window.h"
#include "icon32.h"
#include "parse_file.h"
#include "production_record.h"
#include "texts.h"

std::unique_ptr<MyGUI> my_gui;

namespace {
// Sends the main window's close request to on_closing, except while the window is disabled
// (the catalogue-download window shows): then it cannot be closed.
class close_filter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Close)
            return QObject::eventFilter(watched, event);
        if (static_cast<QWidget*>(watched)->isEnabled())
            on_closing();
        event->ignore();
        return true;
    }
};
}  // namespace

void notebook::keyPressEvent(QKeyEvent* event)
{
    // QTabWidget switches tabs on Ctrl+Tab by itself; a disabled tab bar must stop that too.
    if (!tabBar()->isEnabled()) {
        event->ignore();
        return;
    }
    QTabWidget::keyPressEvent(event);
}

QPoint centred_origin(int screen_w, int screen_h, int w, int h)
{
    return {(screen_w - w) / 2, (screen_h - h) / 2};  // integer division truncates toward zero
}

MyGUI::MyGUI(QWidget* init_window_name) : _main_window(init_window_name)
{
    auto* grid = new QGridLayout(_main_window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // The notebook takes all the height the firmware bar and the status bar leave.
    grid->setRowStretch(0, 18);
    grid->setRowStretch(1, 0);
    grid->setRowStretch(2, 0);
    grid->setColumnStretch(0, 1);
    init_tab();
    init_programmer();
    grid->addWidget(_programmer_frame->frame(), 1, 0);
    init_statusbar();
    grid->addWidget(_statusbar_frame->frame(), 2, 0);
    if (!more_bridges.empty()) {
        _bench = std::make_unique<bridge_bench>(_main_window, all_bridges());
        grid->addWidget(_bench->lines(), 3, 0);
    }
    forget_row();
    supervisor.show_resource_problem();
}

MyGUI::~MyGUI()
{
    delete downloading_window;
}

void MyGUI::init_main_window()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint origin = centred_origin(screen.width(), screen.height(), winWidth, winHeight);
    _main_window->setWindowTitle(title);
    _main_window->setFixedSize(winWidth, winHeight);  // fixed: not resizable either way
    _main_window->move(origin);
    QPixmap icon;
    icon.loadFromData(QByteArray::fromBase64(icon32), "PNG");
    // The application's icon is every top-level window's icon, later ones included.
    QApplication::setWindowIcon(QIcon(icon));
    _main_window->setWindowIcon(QIcon(icon));
}

void MyGUI::init_tab()
{
    _tabCtrl = new notebook(_main_window);
    _tabCtrl->setObjectName("tabs");
    init_main_window();
    init_vtx_frame();
    init_monitor_frame();
    init_event_vrx_frame();
    init_radio_frame();
    _tabCtrl->setCurrentIndex(TAB_VTX);
    static_cast<QGridLayout*>(_main_window->layout())->addWidget(_tabCtrl, 0, 0);
    QObject::connect(_tabCtrl, &QTabWidget::currentChanged, _main_window, [this] { on_tab_changed(); });
    notebook_disable();  // until the catalogue has been read
}

void MyGUI::init_vtx_frame() { _vtx_frame = std::make_unique<frame_vtx>(_tabCtrl); }
void MyGUI::init_monitor_frame() { _monitor_frame = std::make_unique<frame_monitor>(_tabCtrl); }
void MyGUI::init_event_vrx_frame() { _event_vrx_frame = std::make_unique<frame_event_vrx>(_tabCtrl); }
void MyGUI::init_radio_frame()
{
    _radio_frame = std::make_unique<frame_radio>(
        _tabCtrl, [] { return my_radio ? my_radio->present_ports() : std::vector<port_info>{}; });
}

void MyGUI::init_programmer()
{
    _programmer_frame = std::make_unique<frame_programmer>(_main_window);
    frame_programmer* bar = _programmer_frame.get();
    QObject::connect(bar->version_combobox, &QComboBox::activated, _main_window, [this] { on_select_version(); });
    QObject::connect(bar->online_fw_button, &QRadioButton::clicked, _main_window,
                     [bar] { bar->online_fw_button_hidden(); });
    QObject::connect(bar->local_fw_button, &QRadioButton::clicked, _main_window, [this] { on_load_local_firmware(); });
    QObject::connect(bar->update_button, &QPushButton::clicked, _main_window, [this] { on_update(); });
}

void MyGUI::init_statusbar() { _statusbar_frame = std::make_unique<frame_statusbar>(_main_window); }

void MyGUI::notebook_disable() { _tabCtrl->tabBar()->setEnabled(false); }
void MyGUI::notebook_enable() { _tabCtrl->tabBar()->setEnabled(true); }
int MyGUI::current_selected_tab() const { return _tabCtrl->currentIndex(); }
QString MyGUI::device_word() const { return flow::texts::device_words[current_selected_tab()]; }

void MyGUI::set_window_locked(bool locked)
{
    wanted_locked_ = locked;
    locked = locked || (_bench && _bench->running());
    frame_programmer& bar = *_programmer_frame;
    if (locked) {
        notebook_disable();
        _vtx_frame->radio_button_disable();
        _radio_frame->set_enabled(false);
        bar.version_combobox_disable();
        bar.local_fw_button_disable();
        bar.online_fw_button_disable();
    } else {
        notebook_enable();
        _vtx_frame->radio_button_enable();
        _radio_frame->set_enabled(true);
        bar.version_combobox_enable();
        bar.local_fw_button_enable();
        // Offline, a saved file refused by its digest during the run is gone from the offer.
        if (supervisor.network_error)
            show_online_offer();
        bar.online_fw_button_enable();
    }
    _monitor_frame->setting_disable();
}

void MyGUI::set_flash_button(flash_form form)
{
    wanted_form_ = form;
    // Once only further bridges run, the button is their Cancel.
    if (_bench && _bench->running() && !wanted_locked_)
        form = flash_form::cancel_form;
    frame_programmer& bar = *_programmer_frame;
    if (form == flash_form::cancel_form)
        bar.update_button_set_text_cancel();
    else
        bar.update_button_set_text_update(device_word());
    if (form == flash_form::cancel_form || form == flash_form::ready_form)
        bar.update_button_enable();
    else if (form == flash_form::busy_form)
        bar.update_button_disable();
}

void MyGUI::on_select_vtx_target()
{
    frame_programmer& bar = *_programmer_frame;
    const std::string target = _vtx_frame->vtx_target();
    diag() << "Selected target:" << target;
    // No target selected, or one the catalogue lacks: the version list stays as it is.
    if (my_parse->vtx_info.contains(target))
        show_online_offer();
    else
        bar.online_available = flow::offer_online(device_kind::vtx, target, supervisor.network_error).available;
    bar.version_combobox_set_default();
    bar.version_combobox_enable();
    bar.online_fw_button_enable();
    bar.online_fw_button_set_str_default();
    bar.local_fw_button_enable();
    bar.local_fw_button_set_str_default();
}

void MyGUI::show_online_offer()
{
    const auto device = static_cast<device_kind>(current_selected_tab());
    const std::string target = device == device_kind::vtx ? _vtx_frame->vtx_target() : std::string();
    _programmer_frame->offer(flow::offer_online(device, target, supervisor.network_error));
}

void MyGUI::on_select_version()
{
    frame_programmer& bar = *_programmer_frame;
    const std::string version = bar.version_combobox->currentText().toStdString();
    diag() << "Selected:" << version;
    bar.mode = 0;
    bar.online_fw_button_show();
    bar.update_button_enable();
    // The list shows the offer's labels in its order.
    const int index = bar.version_combobox->currentIndex();
    flow::offered_release chosen;
    if (index >= 0 && static_cast<std::size_t>(index) < bar.offered.size())
        chosen = bar.offered[static_cast<std::size_t>(index)];
    bar.url = chosen.url;
    bar.sha256 = chosen.sha256;
    bar.version = chosen.version;
    bar.online_fw_button_set_str(QString::fromStdString(chosen.label));
    bar.version_notes_set(chosen.notes);
}

void MyGUI::on_load_local_firmware()
{
    frame_programmer& bar = *_programmer_frame;
    bar.online_fw_button_show();
    // The tab's own kinds first. "*" rather than "*.*": on Windows both mean every file,
    // elsewhere "*.*" would hide files without an extension.
    static const std::array<const char*, 4> filters = {
        "VTX firmware (*.bin *.zip);;All files (*)",
        "Bin files (*.bin);;All files (*)",
        "Bin files (*.bin);;All files (*)",
        "Radio firmware (*.zip);;All files (*)",
    };
    bar.select_local_file(filters[static_cast<size_t>(current_selected_tab())]);
    if (bar.local_file_path.empty())
        return;
    take_local_file();
}

// The details line at rest: empty, or why there is no online choice.
void MyGUI::clear_details() { _statusbar_frame->details_set(_programmer_frame->offline_notice); }

void MyGUI::forget_row()
{
    row_ = {};
    row_.number = 0;
}

void MyGUI::take_local_file()
{
    frame_programmer& bar = *_programmer_frame;
    clear_details();
    if (!supervisor.check_local_file(bar.local_file_path)) {
        // Not a file this device takes: another has to be chosen before Flash.
        bar.local_fw_button_set_str_default();
        bar.deselect();
        set_flash_button(flash_form::busy_form);
        return;
    }
    _statusbar_frame->label_hidden();
    bar.mode = 1;
    bar.update_button_enable();
}

void MyGUI::on_update()
{
    if (_programmer_frame->is_cancel == 0) {
        start_flash_run();
        return;
    }
    // One Cancel for every bridge: the further ones first, so that the first one's end unlocks
    // the window.
    if (_bench) {
        _bench->cancel();
        if (!supervisor.running())
            return;
    }
    if (!supervisor.cancel())
        return;  // a device is being changed: its outcome ends the run
    // The row's counts stay in sight after it ended.
    if (current_selected_tab() == TAB_VTX && row_.number > 0)
        _statusbar_frame->details_set(QString::fromStdString(flow::texts::row_summary(row_.updated, row_.failed)));
}

void MyGUI::start_flash_run()
{
    const frame_programmer& bar = *_programmer_frame;
    flow::choice c;
    c.local = bar.mode == 1;
    c.url = bar.url;
    c.sha256 = bar.sha256;
    c.version = bar.version;
    c.local_path = bar.local_file_path;
    if (current_selected_tab() == TAB_VTX)
        c.vtx_target = _vtx_frame->vtx_target();
    c.radio_ports = _radio_frame->ports();
    // What the last run left in sight goes as the next starts, a notice at rest too: the line
    // is the run's.
    forget_row();
    _statusbar_frame->details_set({});
    _statusbar_frame->progress_bar_set_stage({});
    if (supervisor.start(c) && _bench && current_selected_tab() != TAB_RADIO)
        _bench->start(c);
}

void MyGUI::on_tab_changed()
{
    frame_programmer& bar = *_programmer_frame;
    const int tab = current_selected_tab();
    diag() << "Selected tab:" << tab;
    // A tab chosen afresh shows nothing of the last run: no message, no bar, no details.
    _statusbar_frame->label_hidden();
    _statusbar_frame->progress_bar_set_value(0);
    _statusbar_frame->progress_bar_set_stage({});
    clear_details();
    forget_row();
    switch (tab) {
    case TAB_VTX:
        _vtx_frame->radio_button_reset();
        bar.offer(flow::offer_online(device_kind::vtx, {}, supervisor.network_error));
        bar.version_combobox_set_default();
        bar.version_combobox_disable();
        set_flash_button(flash_form::busy_form);
        bar.online_fw_button_show();
        on_select_vtx_target();
        break;
    case TAB_MONITOR:
        _monitor_frame->setting_disable();
        show_online_offer();
        bar.version_combobox_set_default();
        bar.version_combobox_enable();
        bar.local_fw_button_enable();
        set_flash_button(flash_form::busy_form);
        bar.online_fw_button_show();
        break;
    case TAB_EVENT_VRX:
    case TAB_RADIO:
        show_online_offer();
        bar.version_combobox_enable();
        bar.version_combobox_set_default();
        bar.local_fw_button_enable();
        set_flash_button(flash_form::busy_form);
        bar.online_fw_button_show();
        break;
    }
    bar.deselect();
    bar.online_fw_button_set_str_default();
    bar.online_fw_button_enable();
    bar.local_fw_button_set_str_default();
    // The device state last: the VTX and Event VRX tabs leave the worker idle, the Monitor tab
    // puts it on watch for a monitor, the Radio tab leaves it as it was.
    supervisor.enter(static_cast<device_kind>(tab));
    if (_bench)
        _bench->enter(static_cast<device_kind>(tab));
}

void MyGUI::create_downloading_firmware_window()
{
    // On a slow start the catalogue step can come first; it has opened the window for good.
    if (downloading_window_status == 1)
        return;
    downloading_window = new QWidget(nullptr, Qt::Window);
    downloading_window->setWindowTitle("Downloading");
    downloading_window->setFixedSize(300, 50);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    downloading_window->move(centred_origin(screen.width(), screen.height(), 300, 50));
    auto* column = new QVBoxLayout(downloading_window);
    column->setContentsMargins(0, 10, 0, 10);
    downloading_label = new QLabel("Downloading firmware list from github ...", downloading_window);
    downloading_label->setAlignment(Qt::AlignCenter);
    column->addWidget(downloading_label);
    downloading_window_status = 1;
    // No title bar or frame, and out of the window manager's hands.
    downloading_window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint |
                                       Qt::WindowStaysOnTopHint);
    downloading_window->show();
    _main_window->setEnabled(false);
}

void MyGUI::set_downloading_label(const QString& str)
{
    if (downloading_label)
        downloading_label->setText(str);
}

void MyGUI::destroy_downloading_firmware_window()
{
    delete downloading_window;
    downloading_window = nullptr;
    downloading_label = nullptr;
    notebook_enable();
    _main_window->activateWindow();
    _main_window->setFocus(Qt::OtherFocusReason);
}

void MyGUI::lock_for_close()
{
    // The message of the flow stays over the progress bar until the window closes.
    _tabCtrl->setEnabled(false);
    _programmer_frame->frame()->setEnabled(false);
}

bool MyGUI::stop()
{
    first_stopped_ = first_stopped_ || supervisor.stop();
    if (!_bench)
        return first_stopped_;
    const bool others = _bench->stop();
    // Only a further bridge is being written: the window says what it waits for all the same.
    if (first_stopped_ && !others)
        _statusbar_frame->status_label_set_text(flow::texts::stop_after_write, tone_colour(flow::tone::neutral));
    return first_stopped_ && others;
}

void MyGUI::record_to(production_record* record)
{
    supervisor.record_to(record);
    if (_bench)
        _bench->record_to(record);
}

void on_closing()
{
    // During a device write the window stays until the worker has finished it; the flow then
    // calls stopped().
    if (my_gui && !my_gui->stop()) {
        my_gui->lock_for_close();
        return;
    }
    if (!my_gui)
        flow::stop_workers();
    QCoreApplication::exit(0);
}

void ui_thread_proc(const QString& raise_channel)
{
    int argc = 1;
    char name[] = "tavrix_programmer";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // The loop ends through on_closing only, not when some window happens to be the last one.
    app.setQuitOnLastWindowClosed(false);
    {
        // Every finished unit gets a line beside the session log; its last lines are still
        // written as the window goes.
        production_record record;
        QWidget root;
        my_gui = std::make_unique<MyGUI>(&root);
        my_gui->record_to(&record);
        my_gui->refresh();
        if (my_gui->downloading_window_status == 0)
            QTimer::singleShot(100, &root, [] { my_gui->create_downloading_firmware_window(); });
        close_filter closer;
        root.installEventFilter(&closer);
        std::optional<first_window_listener> listener;
        if (!raise_channel.isEmpty())
            listener.emplace(raise_channel, &root);
        // The Windows check's test hook: only reports, so it is honoured with or without --simulate.
        std::optional<control_report> controls;
        if (const QString file = control_report_file(); !file.isEmpty())
            controls.emplace(file, &root);
        root.show();
        app.exec();
        my_gui.reset();
    }
}
