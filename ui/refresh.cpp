// The refresh supervisor: the only place where the window reacts to the two workers. Each run
// reads their status words, acts on an answer once and stores the next request or IDLE in the
// same run, so no answer is acted on twice.
#include "refresh.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "download.h"
#include "firmware_file.h"
#include "global_var.h"
#include "main_window.h"
#include "parse_file.h"
#include "target_tiles.h"
#include "tavrix_programmer.h"

namespace {
const QString ok_colour = "#06b025";
const QString fail_colour = "red";
const QString neutral_colour = "SystemButtonFace";

// Each tab's text for firmware its device cannot take, in notebook order.
const QString firmware_error_texts[] = {
    "Firmware update failed. Firmware error",
    "Firmware udpate failed. Firmware error.",
    "Firmware update failed. Firmware error",
    "Firmware update failed, Firmware error.",
};

// The radio's progress estimate: a scale of 1000, each of the two ESP stages worth 400.
constexpr long long radio_scale = 1000;
constexpr long long radio_stage_span = 400;

struct download_kind {
    int request, done, failed;
};
constexpr download_kind download_kinds[] = {
    {DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, DOWNLOAD_VTX_FW_FAILED},
    {DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE, DOWNLOAD_MONITOR_FW_FAILED},
    {DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE, DOWNLOAD_EVENT_VRX_FW_FAILED},
    {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, DOWNLOAD_RADIO_FW_FAILED},
};

// Size in bytes of the file at `path`; -1 when it is not a file that can be opened for reading.
long long readable_size(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary))
        return -1;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

void acknowledge_download() { my_download->status.store(download_status::IDLE); }

// The words behind a failure (a worker wrote them before its failure state), printed with the
// failure's text and handed back for the status bar's tool tip. They are used up, so a later
// failure that brings none does not show these.
QString take_reason(const QString& text, std::string& reason)
{
    std::string words;
    words.swap(reason);
    if (!words.empty())
        diag() << text.toStdString() << " " << words;
    return QString::fromStdString(words);
}

// The download worker takes a new request only from IDLE: a fetch of a cancelled run may still
// be ending, and its url and save_path are not to be touched until it has.
bool download_worker_free() { return my_download->status.load() == download_status::IDLE; }
}  // namespace

double progress_value(long long written, long long total)
{
    if (total == 0)
        return 0;
    return std::fmod(static_cast<double>(written) / static_cast<double>(total) * 100.0, 101.0);
}

void MyGUI::refresh()
{
    supervise();
    QTimer::singleShot(refresh_period, _main_window, [this] { refresh(); });
}

void MyGUI::supervise()
{
    if (my_download->status.load() == FILE_PARSE)
        catalogue_step();
    drop_unawaited_download();
    // No block changes the selected tab, so exactly one block runs.
    switch (current_selected_tab()) {
    case TAB_VTX: vtx_block(); break;
    case TAB_MONITOR: monitor_block(); break;
    case TAB_EVENT_VRX: event_vrx_block(); break;
    case TAB_RADIO: radio_block(); break;
    }
    // A close request waits while the worker writes; the block above has taken its outcome.
    if (closing_after_write)
        on_closing();
}

void MyGUI::catalogue_step()
{
    acknowledge_download();
    parse& p = *my_parse;
    p.parse_vtx_common();  // a header that fails part-way still gives the targets before the fault
    // All five are read whatever the others gave (braced lists run left to right).
    const int results[] = {
        p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())),
        p.parse_vtx_releases(),
        p.parse_monitor_releases(),
        p.parse_event_vrx_releases(),
        p.parse_radio_releases(),
    };
    // On a slow start the catalogue can be ready before its window was shown; from here on the
    // window must not appear (it would lock the main window for good).
    const bool window_shown = downloading_window_status == 1;
    downloading_window_status = 1;
    if (std::find(std::begin(results), std::end(results), 0) != std::end(results)) {
        network_error = 1;
        if (window_shown) {
            set_downloading_label("Download firmware list failed");
            // Draw the text now; the main window is disabled, so no user action runs here.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            sleep_for(std::chrono::seconds(1));
        } else {
            _statusbar_frame->status_label_set_text("Download firmware list failed", fail_colour);
        }
    }
    show_resource_problem();  // likely the cause of a failed list, so it stays in view
    destroy_downloading_firmware_window();
    std::vector<std::string> targets;
    for (const auto& target : p.vtx_info)
        targets.push_back(target.first);
    // Selects the first target, which fills the version list.
    _vtx_frame->create_radio_button_list(targets, [this] { on_select_vtx_target(); },
                                         cut_target_tiles(p.vtx_target_strip));
    _main_window->setEnabled(true);
}

// Without a usable resource folder every download and the remembered folder fail later, and
// the cause was only on standard output, which a program started from the desktop never shows.
void MyGUI::show_resource_problem()
{
    if (resource_problem.empty())
        return;
    const QString text = QString::fromStdString(resource_problem);
    _statusbar_frame->status_label_set_text(text, fail_colour, text);
}

// A fetch whose run was cancelled after its last piece was written still ends with its done
// (or failed) state. No run waits for it: it must neither start an update nor end a later run.
void MyGUI::drop_unawaited_download()
{
    const int s = my_download->status.load();
    for (const auto& kind : download_kinds)
        if ((s == kind.done || s == kind.failed) && awaited_download != kind.request)
            acknowledge_download();
}

void MyGUI::post_download(int request)
{
    my_download->url = _programmer_frame->url;
    my_download->sha256 = _programmer_frame->sha256;
    my_download->save_path = firmware_save_path;
    awaited_download = request;
    my_download->status.store(request);
    _statusbar_frame->status_label_set_text("Downloading Firmware ...", neutral_colour);
}

void MyGUI::show_progress()
{
    _statusbar_frame->progress_bar_set_value(
        progress_value(my_ch341->written_len.load(), my_ch341->to_write_len.load()));
}

void MyGUI::end_run(flash_form form, double progress, const QString& text, const QString& colour, std::string* reason)
{
    log_run("end", text);
    set_window_locked(false);
    set_flash_button(form);
    _statusbar_frame->progress_bar_set_value(progress);
    _statusbar_frame->status_label_set_text(text, colour, reason ? take_reason(text, *reason) : QString());
}

// No run starts. The file is treated as when the worker refuses it: on the VTX tab another image
// has to be chosen first; the other tabs keep the choice and the flash button ready.
void MyGUI::refuse_local_file(int tab, std::string reason)
{
    const QString& text = firmware_error_texts[tab];
    runs.refused(device_word().toStdString(), _programmer_frame->local_file_path, text.toStdString());
    if (tab == TAB_VTX) {
        set_flash_button(flash_form::busy_form);
        clear_choice_from_view(true);
    }
    show_failure(text, reason);
}

// A failed download or a rejected VTX image: the run ends and the bar's choice is cleared from
// view, while the flash button keeps its enabled state and colour.
void MyGUI::end_run_failed(const QString& text, bool reset_local_text, std::string& reason)
{
    log_run("end", text);
    set_window_locked(false);
    clear_choice_from_view(reset_local_text);
    show_failure(text, reason);
}

void MyGUI::clear_choice_from_view(bool reset_local_text)
{
    frame_programmer& bar = *_programmer_frame;
    bar.version_combobox_set_default();
    if (reset_local_text)
        bar.local_fw_button_set_str_default();
    set_flash_button(flash_form::relabelled_form);
    bar.deselect();
}

void MyGUI::show_failure(const QString& text, std::string& reason)
{
    _statusbar_frame->progress_bar_set_value(0);
    _statusbar_frame->status_label_set_text(text, fail_colour, take_reason(text, reason));
}

// The VTX gets the selected target's ID with the image. Without a target (a catalogue without
// VTX targets and a local file) there is no ID to write: the run ends as for a bad image.
void MyGUI::hand_over_vtx(const std::string& path)
{
    _statusbar_frame->label_hidden();
    set_flash_button(flash_form::busy_form);
    const auto target = my_parse->vtx_info.find(_vtx_frame->vtx_target());
    if (target == my_parse->vtx_info.end()) {
        my_ch341->fail_reason = "No VTX target is selected (the catalogue holds none): there is no target ID to write.";
        my_ch341->status.store(VTX_FW_ERROR);
        return;
    }
    my_ch341->target_id = static_cast<int>(target->second.id);
    my_ch341->fw_path = path;
    my_ch341->written_len = 0;
    my_ch341->status.store(VTX_UPDATE);
}

// Monitor and Event VRX: the container's size is the progress total. A file that cannot be read
// any more ends the run as a container the worker rejected.
void MyGUI::hand_over_container(const std::string& path, int update, int fw_error)
{
    const long long size = readable_size(path);
    my_ch341->fw_path = path;
    if (size < 0) {
        my_ch341->fail_reason = unreadable_file_reason(path);
        my_ch341->status.store(fw_error);
        return;
    }
    my_ch341->written_len = 0;
    my_ch341->to_write_len = size;
    _statusbar_frame->label_hidden();
    set_flash_button(flash_form::busy_form);
    my_ch341->status.store(update);
}

void MyGUI::hand_over_radio(const std::string& path)
{
    my_ch341->fw_path = path;
    my_ch341->written_len = 0;
    my_ch341->to_write_len = radio_scale;
    _statusbar_frame->label_hidden();
    set_flash_button(flash_form::busy_form);
    my_ch341->status.store(RADIO_UPDATE_ELRS_TX);
}

// A device answered: fetch the online firmware, or hand the local file over at once. While an
// earlier fetch is still ending, the answer waits for a later run.
void MyGUI::on_device_connected(int download_request, const std::function<void()>& hand_over_local)
{
    if (_programmer_frame->mode == 0 && !download_worker_free())
        return;
    my_ch341->status.store(IDLE);
    if (_programmer_frame->mode == 0)
        post_download(download_request);
    else
        hand_over_local();
}

// Takes the download state if it answers `request`: 1 done, -1 failed, else 0 (left as it is).
int MyGUI::take_download(int request)
{
    const int s = my_download->status.load();
    for (const auto& kind : download_kinds) {
        if (kind.request != request || (s != kind.done && s != kind.failed))
            continue;
        acknowledge_download();
        awaited_download = 0;
        return s == kind.done ? 1 : -1;
    }
    return 0;
}

void MyGUI::vtx_block()
{
    const int download = take_download(DOWNLOAD_VTX_FW);
    if (download == 1) {
        hand_over_vtx(my_download->save_path);
    } else if (download == -1) {
        my_ch341->status.store(IDLE);
        end_run_failed("Firmware update failed. Network error.", false, my_download->fail_reason);
    }

    const int device = my_ch341->status.load();
    switch (device) {
    case VTX_CONNECTED:
        on_device_connected(DOWNLOAD_VTX_FW, [this] { hand_over_vtx(_programmer_frame->local_file_path); });
        break;
    case VTX_UPDATE:
        show_progress();
        break;
    case VTX_UPDATEDONE:
    case VTX_UPDATE_FAILED: {
        // The run goes on: the next VTX attached gets the same image and ID.
        const bool done = device == VTX_UPDATEDONE;
        const QString text =
            done ? "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish."
                 : "Firmware updated failed. Disconnect/reconnect the vtx to try again, or click cancel to finish.";
        _statusbar_frame->progress_bar_set_value(done ? 100 : 0);
        if (done)
            _statusbar_frame->status_label_set_text(text, ok_colour);
        else
            _statusbar_frame->status_label_set_text(text, fail_colour, take_reason(text, my_ch341->fail_reason));
        log_run("outcome", text);
        my_ch341->status.store(VTX_RECONNECT);
        set_flash_button(flash_form::cancel_form);
        break;
    }
    case VTX_RECONNECTDONE:
        my_ch341->written_len = 0;  // the bar starts from 0 for the new VTX, not from the last one's 100
        my_ch341->status.store(VTX_UPDATE);
        set_flash_button(flash_form::busy_form);
        _statusbar_frame->label_hidden();
        break;
    case VTX_FW_ERROR:
        my_ch341->status.store(IDLE);
        // The flash button stays disabled: another image has to be chosen first.
        end_run_failed(firmware_error_texts[TAB_VTX], true, my_ch341->fail_reason);
        break;
    }
}

void MyGUI::monitor_block()
{
    bool run_ended = false;
    const int download = take_download(DOWNLOAD_MONITOR_FW);
    if (download == 1) {
        hand_over_container(my_download->save_path, MONITOR_UPDATE, MONITOR_FW_ERROR);
    } else if (download == -1) {
        is_update_monitor = 0;
        my_ch341->monitor_connected = 0;
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
        end_run_failed("Firmware update failed. Network error.", true, my_download->fail_reason);
        run_ended = true;
    }

    if (is_update_monitor == 1)
        run_ended = monitor_run_rows();
    // Right after a run the live rows see the monitor_connected 0 that the run's end stored,
    // even if the worker has read the monitor again since: a monitor that was live before the
    // run is first seen gone (controls reset), then filled afresh on the next run.
    if (is_update_monitor == 0 && my_ch341->status.load() == MONITOR_CHECK_ALIVE)
        monitor_live_mode(run_ended ? 0 : my_ch341->monitor_connected.load());
}

bool MyGUI::monitor_run_rows()
{
    const int device = my_ch341->status.load();
    const int connected = my_ch341->monitor_connected.load();
    if (device == IDLE && (connected == 0 || awaited_download == 0)) {
        // Find the monitor and read it afresh before it is written. A watch pass that was under
        // way when the run started may already have read it again (monitor_connected 1 while
        // the device state is IDLE): that read is fresh, so the watch goes on from it.
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
    } else if (device == MONITOR_CHECK_ALIVE && connected == 1) {
        on_device_connected(DOWNLOAD_MONITOR_FW, [this] {
            hand_over_container(my_ch341->fw_path, MONITOR_UPDATE, MONITOR_FW_ERROR);
        });
    } else if (device == MONITOR_UPDATE) {
        show_progress();
    } else if (device == MONITOR_UPDATEDONE || device == MONITOR_FW_ERROR) {
        // Back to live mode: the worker watches for the monitor and reads it again.
        is_update_monitor = 0;
        my_ch341->monitor_connected = 0;
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
        if (device == MONITOR_UPDATEDONE)
            end_run(flash_form::ready_form, 100, "Firmware updated.", ok_colour);
        else
            end_run(flash_form::ready_form, 0, firmware_error_texts[TAB_MONITOR], fail_colour, &my_ch341->fail_reason);
        return true;
    }
    return false;
}

// Live mode follows monitor_connected with one run's delay: fill the controls when a monitor has
// been read, reset them when it has gone, and keep a present monitor aware of the programmer.
void MyGUI::monitor_live_mode(int connected)
{
    frame_programmer& bar = *_programmer_frame;
    if (monitor_is_alive == 1 && connected == 1) {
        _monitor_frame->usb_heart();
        return;
    }
    if (monitor_is_alive == connected)
        return;
    // The controls take values only while enabled: enable before filling, reset before disabling.
    if (connected == 1) {
        _monitor_frame->setting_enable();
    } else {
        monitor_is_alive = 0;
        _monitor_frame->reset_scale();
        _monitor_frame->setting_disable();
    }
    bar.version_combobox_enable();
    bar.online_fw_button_enable(network_error);
    bar.local_fw_button_enable();
    bar.local_fw_button_set_str_default();
    if (connected == 1) {
        _monitor_frame->write_setting(brightness, contrast, saturation, backlight, cell_count,
                                      warning_cell_voltage, osd);
        monitor_is_alive = 1;
    }
}

void MyGUI::event_vrx_block()
{
    const int download = take_download(DOWNLOAD_EVENT_VRX_FW);
    if (download == 1) {
        hand_over_container(my_download->save_path, EVENT_VRX_UPDATE, EVENT_VRX_FW_ERROR);
    } else if (download == -1) {
        my_ch341->status.store(IDLE);
        end_run_failed("Firmware update failed. Network error", true, my_download->fail_reason);
    }

    switch (my_ch341->status.load()) {
    case EVENT_VRX_CONNECTED:
        on_device_connected(DOWNLOAD_EVENT_VRX_FW, [this] {
            hand_over_container(my_ch341->fw_path, EVENT_VRX_UPDATE, EVENT_VRX_FW_ERROR);
        });
        break;
    case EVENT_VRX_UPDATE:
        show_progress();
        break;
    case EVENT_VRX_UPDATEDONE:
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 100, "Firmware updated.", ok_colour);
        break;
    case EVENT_VRX_FW_ERROR:
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 0, firmware_error_texts[TAB_EVENT_VRX], fail_colour, &my_ch341->fail_reason);
        break;
    }
}

void MyGUI::radio_block()
{
    const int download = take_download(DOWNLOAD_RADIO_FW);
    if (download == 1) {
        hand_over_radio(my_download->save_path);
    } else if (download == -1) {
        my_ch341->status.store(IDLE);
        end_run_failed("Firmware update failed. Network error", true, my_download->fail_reason);
    }

    std::atomic<long long>& written = my_ch341->written_len;
    const int device = my_ch341->status.load();
    switch (device) {
    case RADIO_CONNECTED:
        on_device_connected(DOWNLOAD_RADIO_FW, [this] { hand_over_radio(my_ch341->fw_path); });
        break;
    case RADIO_UPDATE_ELRS_TX:
    case RADIO_UPDATE_ELRS_BACKPACK: {
        // The ESP stages report nothing while they run: creep by 0.1 % a run up to the stage's
        // end. Compare-exchange, so a stage start stored by the worker meanwhile is not undone.
        long long w = written.load();
        if (w < my_ch341->fw_index.load() * radio_stage_span && w < my_ch341->to_write_len.load())
            written.compare_exchange_strong(w, w + 1);
        show_progress();
        break;
    }
    case RADIO_UPDATE_STM32: {
        long long w = written.load();
        written.compare_exchange_strong(w, std::min(w + 2, my_ch341->to_write_len.load()));
        show_progress();
        break;
    }
    case RADIO_UPDATE_DONE:
    case RADIO_FW_ERROR:
    case RADIO_UPDATE_STM32_FAILED:
    case RADIO_UPDATE_ELRS_FAILED: {
        my_ch341->status.store(IDLE);
        if (device == RADIO_UPDATE_DONE)
            end_run(flash_form::ready_form, 100, "Firmware updated, repower Radio now", ok_colour);
        else
            end_run(flash_form::ready_form, 0,
                    device == RADIO_FW_ERROR              ? firmware_error_texts[TAB_RADIO]
                    : device == RADIO_UPDATE_STM32_FAILED ? "Update firmware failed, repower and try again."
                                                          : "Update ELRS failed, repower and try again.",
                    fail_colour, &my_ch341->fail_reason);
        break;
    }
    }
}
