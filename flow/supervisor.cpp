#include "supervisor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "download.h"
#include "global_var.h"
#include "modem_manager.h"
#include "parse_file.h"
#include "program_radio.h"
#include "tavrix_programmer.h"
#include "texts.h"

namespace flow {

namespace {

// The device state that starts a run, per device (the Monitor starts from IDLE; the supervisor
// then looks for the monitor, so that it is found and read afresh before it is written).
constexpr int start_states[] = {VTX_DISCONNECTED, IDLE, EVENT_VRX_DISCONNECTED, RADIO_DISCONNECTED};

// The radio's progress estimate: a scale of 1000, each of the two ESP stages worth 400.
constexpr long long radio_scale = 1000;
constexpr long long radio_stage_span = 400;

// Per device, in device_kind order.
struct download_kind {
    int request, done, failed;
};
constexpr download_kind download_kinds[] = {
    {DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, DOWNLOAD_VTX_FW_FAILED},
    {DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE, DOWNLOAD_MONITOR_FW_FAILED},
    {DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE, DOWNLOAD_EVENT_VRX_FW_FAILED},
    {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, DOWNLOAD_RADIO_FW_FAILED},
};

int index_of(device_kind d) { return static_cast<int>(d); }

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

// The download worker takes a new request only from IDLE: a fetch of a cancelled run may still
// be ending, and its url and save_path are not to be touched until it has.
bool download_worker_free() { return my_download->status.load() == download_status::IDLE; }

// States in which the device worker writes (or is about to write) a device: a process that ends
// then leaves it half written.
bool device_write_running()
{
    switch (my_ch341->status.load()) {
    case VTX_UPDATE:
    case MONITOR_UPDATE:
    case EVENT_VRX_UPDATE:
    case RADIO_UPDATE_ELRS_TX:
    case RADIO_UPDATE_ELRS_BACKPACK:
    case RADIO_UPDATE_STM32:
        return true;
    default:
        return false;
    }
}

// A failure's text with the words behind it (a worker wrote them before its failure state),
// printed as well. The words are used up, so a later failure that brings none does not show them.
message failure(const char* text, std::string& reason)
{
    message m{text, tone::fail, {}};
    m.reason.swap(reason);
    if (!m.reason.empty())
        diag() << m.text << " " << m.reason;
    return m;
}

// What the device work is doing, in words; empty outside the device's update states.
std::string stage_text()
{
    const int stage = std::clamp(work_stage.load(), 0, static_cast<int>(texts::stage_words.size()) - 1);
    const std::string words = texts::stage_words[static_cast<size_t>(stage)];
    switch (my_ch341->status.load()) {
    case VTX_UPDATE:
    case MONITOR_UPDATE:
    case EVENT_VRX_UPDATE:
        return words;
    case RADIO_UPDATE_ELRS_TX: return texts::radio_stage(0, words);
    case RADIO_UPDATE_ELRS_BACKPACK: return texts::radio_stage(1, words);
    case RADIO_UPDATE_STM32: return texts::radio_stage(2, words);
    default: return {};
    }
}

progress_report progress_at(double percent)
{
    return {percent, my_ch341->written_len.load(), my_ch341->to_write_len.load(), stage_text()};
}

// The catalogue's name of a target ID; the ID itself when the catalogue has none.
std::string target_name_of(int id)
{
    for (const auto& target : my_parse->vtx_info)
        if (static_cast<int>(target.second.id) == id)
            return target.first;
    return hex_byte(id);
}

}  // namespace

double progress_value(long long written, long long total)
{
    if (total == 0)
        return 0;
    return std::fmod(static_cast<double>(written) / static_cast<double>(total) * 100.0, 101.0);
}

supervisor::supervisor(flow::face& face) : face_(face) {}

const char* supervisor::word() const { return texts::device_word(device_); }

void supervisor::enter(device_kind d)
{
    device_ = d;
    switch (d) {
    case device_kind::vtx:
    case device_kind::event_vrx:
        my_ch341->status.store(IDLE);
        break;
    case device_kind::monitor:
        monitor_is_alive = 0;
        my_ch341->monitor_connected = 0;
        // Puts the device worker on watch for a monitor: the start of the live mode.
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
        break;
    case device_kind::radio:
        // The device state stays: a monitor watch goes on until a run starts.
        // News before a run, not the outcome of one.
        if (modem_manager_may_hold_radio_ports())
            face_.notice(std::string(texts::modem_manager_notice) + ". " + modem_manager_warning);
        break;
    }
}

bool supervisor::check_local_file(const std::string& path)
{
    // Checked before anything reads the file whole: its size alone can rule it out.
    auto why = firmware_file_refusal(device_, path);
    if (!why) {
        if (device_ == device_kind::radio)
            notice_radio_images(path);
        return true;
    }
    runs.refused(word(), path, texts::firmware_error[index_of(device_)]);
    refuse_local_file(std::move(*why));
    return false;
}

bool supervisor::start(const choice& c)
{
    if (c.local) {
        // Checked again: the file may have changed since it was chosen.
        if (!check_local_file(c.local_path))
            return false;
        runs.start_local(word(), c.local_path);
    } else {
        runs.start_release(word(), c.version, c.url);
    }
    choice_ = c;
    row_ = {};
    shown_port_failure_ = 0;
    running_ = true;
    if (!choice_.vtx_target_id) {
        const auto target = my_parse->vtx_info.find(choice_.vtx_target);
        if (target != my_parse->vtx_info.end())
            choice_.vtx_target_id = target->second.id;
    }
    if (device_ == device_kind::monitor) {
        is_update_monitor = 1;
        my_ch341->monitor_connected = 0;  // the monitor is found and read afresh before the run
    }
    my_ch341->status.store(start_states[index_of(device_)]);
    face_.run_locked(true);
    face_.flash_control(flash_form::cancel_form);
    face_.status({std::string(texts::connecting_prefix) + word() + texts::connecting_suffix, tone::neutral, {}});
    face_.progress({});
    return true;
}

void supervisor::cancel()
{
    if (device_ == device_kind::monitor) {
        is_update_monitor = 0;
        my_ch341->monitor_connected = 0;
        monitor_is_alive = 0;
    }
    my_download->cancel();
    awaited_download_ = 0;
    cut_short(texts::cancelled);
    if (device_ == device_kind::monitor)
        diag() << "cancel Monitor programmer";
    my_ch341->status.store(IDLE);
    face_.run_locked(false);
    face_.flash_control(flash_form::ready_form);
    face_.status_cleared();
    face_.progress({});
}

void supervisor::answer_target(bool write)
{
    if (question_ != question_state::open)
        return;  // the question was withdrawn meanwhile: the answer is for no VTX
    question_ = question_state::answered;
    my_ch341->target_answer.store(write ? TARGET_WRITE : TARGET_SKIP);
    log_run("target", write ? "write it" : "skip it");
}

void supervisor::record_to(production_record* record) { record_ = record; }

void supervisor::supervise()
{
    // A write that ends during this pass is taken by the next pass's rows: a stop waiting for it
    // must not end the run before its outcome has been taken.
    const bool was_writing = device_write_running();
    if (my_download->status.load() == FILE_PARSE)
        catalogue_step();
    drop_unawaited_download();
    switch (device_) {
    case device_kind::vtx: vtx_rows(); break;
    case device_kind::monitor: monitor_rows(); break;
    case device_kind::event_vrx: event_vrx_rows(); break;
    case device_kind::radio: radio_rows(); break;
    }
    // A stop waits while the worker writes; the rows above have taken its outcome.
    if (stop_pending_ && !was_writing && stop())
        face_.stopped();
}

void stop_workers()
{
    my_download->status.store(DOWNLOAD_EXIT);
    my_ch341->status.store(STATUS_EXIT);
}

bool supervisor::stop()
{
    if (!device_write_running()) {
        if (running_)
            cut_short(texts::closed);
        stop_workers();
        return true;
    }
    if (!stop_pending_) {
        stop_pending_ = true;
        face_.status({texts::stop_after_write, tone::neutral, {}});
        diag() << "Stop requested during a firmware update: waiting for it to end";
    }
    return false;
}

void supervisor::catalogue_step()
{
    acknowledge_download();
    parse& p = *my_parse;
    p.parse_vtx_common();  // a header that fails part-way still gives the targets before the fault
    // All five are read whatever the others gave (in this order).
    const struct {
        int result;
        const std::string& path;
    } steps[] = {
        {p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())), p.vtx_tragets_image_path},
        {p.parse_vtx_releases(), p.vtx_releases_path},
        {p.parse_monitor_releases(), p.monitor_releases_path},
        {p.parse_event_vrx_releases(), p.event_vrx_releases_path},
        {p.parse_radio_releases(), p.radio_releases_path},
    };
    catalogue_report report;
    for (const auto& step : steps) {
        if (step.result != 0)
            continue;
        report.reason += (report.failed ? ", " : "Catalogue files that could not be fetched or read: ") + step.path;
        report.failed = true;
    }
    if (report.failed) {
        network_error = 1;
        report.reason += ".";
        diag() << texts::catalogue_failed << " " << report.reason;
    }
    for (const auto& target : p.vtx_info)
        report.vtx_targets.push_back(target.first);
    face_.catalogue_ready(report);
    show_resource_problem();  // likely the cause of a failed list, so it stays in view
}

// Without a usable resource folder every download and the remembered folder fail later, and
// the cause was only on standard output, which a program started from the desktop never shows.
bool supervisor::show_resource_problem()
{
    if (resource_problem.empty())
        return false;
    face_.status({resource_problem, tone::fail, resource_problem});
    return true;
}

// A fetch whose run was cancelled after its last piece was written still ends with its done
// (or failed) state. No run waits for it: it must neither start an update nor end a later run.
void supervisor::drop_unawaited_download()
{
    const int s = my_download->status.load();
    for (const auto& kind : download_kinds)
        if ((s == kind.done || s == kind.failed) && awaited_download_ != kind.request)
            acknowledge_download();
}

void supervisor::post_download()
{
    const int request = download_kinds[index_of(device_)].request;
    my_download->url = choice_.url;
    my_download->sha256 = choice_.sha256;
    my_download->version = choice_.version;  // saved firmware is offered by it
    my_download->save_path = firmware_save_path;
    my_download->cancels_at_request = my_download->cancels.load();  // a Cancel from now on ends it
    awaited_download_ = request;
    my_download->status.store(request);
    face_.status({texts::downloading_firmware, tone::neutral, {}});
}

void supervisor::show_progress()
{
    face_.progress(progress_at(progress_value(my_ch341->written_len.load(), my_ch341->to_write_len.load())));
}

void supervisor::log_run(const std::string& event, const std::string& outcome) { runs.line(event, outcome); }

void supervisor::end_run(flash_form form, double progress, message m)
{
    log_run("end", m.text);
    running_ = false;
    face_.run_locked(false);
    face_.flash_control(form);
    face_.progress(progress_at(progress));
    face_.status(m);
    end_unit(m);
}

void supervisor::begin_unit()
{
    ++row_.number;
    row_.unit_open = true;
    row_.found = clock_now();
}

void supervisor::end_unit(const message& m, const char* outcome)
{
    if (!row_.unit_open)
        return;  // no device was found: there is no unit
    row_.unit_open = false;
    const bool written = m.tone == tone::ok;
    ++(written ? row_.updated : row_.failed);
    const double seconds = std::chrono::duration<double>(clock_now() - row_.found).count();
    face_.unit_ended({device_, written, m.text, m.reason, row_.number, row_.updated, row_.failed, seconds});
    if (!record_)
        return;
    production_unit unit;
    unit.device = word();
    if (device_ == device_kind::vtx) {
        unit.target_name = choice_.vtx_target;
        unit.target_id = choice_.vtx_target_id ? static_cast<int>(*choice_.vtx_target_id) : -1;
    }
    if (choice_.local) {
        unit.local_file = choice_.local_path;
    } else {
        unit.release_version = choice_.version;
        unit.release_url = choice_.url;
    }
    unit.outcome = written ? "updated" : outcome;
    unit.reason = m.reason;
    unit.seconds = seconds;
    unit.unit_number = row_.number;
    record_->append(std::move(unit));
}

// The run ends before an outcome (Cancel, or the program closed): a device found and not yet
// written ends its unit unwritten, and the log says how the run and its row ended.
void supervisor::cut_short(const char* why)
{
    withdraw_question();
    end_unit({why, tone::neutral, {}}, texts::cancelled);
    log_run("end", why);
    if (device_ == device_kind::vtx && row_.number > 0)
        log_run("row", row_summary());
    running_ = false;
}

std::string supervisor::row_summary() const { return texts::row_summary(row_.updated, row_.failed); }

void supervisor::ask_target_question()
{
    target_question q;
    q.found_id = my_ch341->found_target_id.load();
    q.found_name = target_name_of(q.found_id);
    q.chosen_id = choice_.vtx_target_id.value_or(0);
    q.chosen_name = choice_.vtx_target.empty() ? target_name_of(static_cast<int>(q.chosen_id)) : choice_.vtx_target;
    q.text = texts::target_question(q.found_name, hex_byte(q.found_id), q.chosen_name,
                                    hex_byte(static_cast<int>(q.chosen_id)));
    question_ = question_state::open;
    log_run("target", "found " + hex_byte(q.found_id) + ", chosen " + hex_byte(static_cast<int>(q.chosen_id)));
    face_.target_question_asked(q);
}

// The question no longer stands: withdrawn from the face when it was still open.
void supervisor::withdraw_question()
{
    if (question_ == question_state::open)
        face_.target_question_withdrawn();
    question_ = question_state::none;
}

// No run starts. The file is treated as when the worker refuses it: on the VTX another image has
// to be chosen first; the other devices keep the choice and the flash control ready.
void supervisor::refuse_local_file(std::string reason)
{
    if (device_ == device_kind::vtx) {
        face_.flash_control(flash_form::busy_form);
        clear_choice(true);
    }
    show_failure(texts::firmware_error[index_of(device_)], reason);
}

// A failed download or a rejected VTX image: the run ends and the choice is cleared from view,
// while the flash control keeps its enabled state.
void supervisor::end_run_failed(const char* text, bool local_name_too, std::string& reason)
{
    log_run("end", text);
    running_ = false;
    face_.run_locked(false);
    clear_choice(local_name_too);
    end_unit(show_failure(text, reason));
}

void supervisor::clear_choice(bool local_name_too)
{
    face_.flash_control(flash_form::relabelled_form);
    face_.choice_cleared(local_name_too);
}

message supervisor::show_failure(const char* text, std::string& reason)
{
    face_.progress(progress_at(0));
    message m = failure(text, reason);
    face_.status(m);
    return m;
}

void supervisor::hand_over(const std::string& path)
{
    work_stage = STAGE_NONE;  // not the last unit's stage until the worker names its own
    switch (device_) {
    case device_kind::vtx: hand_over_vtx(path); break;
    case device_kind::monitor: hand_over_container(path, MONITOR_UPDATE, MONITOR_FW_ERROR); break;
    case device_kind::event_vrx: hand_over_container(path, EVENT_VRX_UPDATE, EVENT_VRX_FW_ERROR); break;
    case device_kind::radio: hand_over_radio(path); break;
    }
}

// The VTX gets the chosen target's ID with the image. Without a target (a catalogue without VTX
// targets and a local file) there is no ID to write: the run ends as for a bad image.
int supervisor::answer_in_advance() const
{
    switch (choice_.other_target) {
    case target_policy::write: return TARGET_WRITE;
    case target_policy::skip: return TARGET_SKIP;
    case target_policy::ask: break;
    }
    return TARGET_ASK;
}

void supervisor::hand_over_vtx(const std::string& path)
{
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    if (!choice_.vtx_target_id) {
        my_ch341->fail_reason = texts::no_vtx_target;
        my_ch341->status.store(VTX_FW_ERROR);
        return;
    }
    const int id = static_cast<int>(*choice_.vtx_target_id);
    my_ch341->target_id = id;
    my_ch341->target_answer.store(answer_in_advance());
    log_run("target", "writes " + (choice_.vtx_target.empty() ? target_name_of(id) : choice_.vtx_target) + " (ID " +
                          hex_byte(id) + ")");
    my_ch341->fw_path = path;
    my_ch341->written_len = 0;
    my_ch341->status.store(VTX_UPDATE);
}

// Monitor and Event VRX: the container's size is the progress total. A file that cannot be read
// any more ends the run as a container the worker rejected.
void supervisor::hand_over_container(const std::string& path, int update, int fw_error)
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
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    my_ch341->status.store(update);
}

// Said before the radio is written, as soon as the archive is in hand: a chosen file when it is
// checked (chosen, and again at Flash), a download when it has arrived.
void supervisor::notice_radio_images(const std::string& path)
{
    const auto brought = radio_archive_image_count(path);
    if (!brought)
        return;  // not readable as an archive: the worker's refusal says why
    const std::string text = texts::radio_images_from_earlier(*brought);
    if (text.empty())
        return;
    diag() << "Radio archive " << path << ": " << text;
    face_.notice(text);
}

void supervisor::hand_over_radio(const std::string& path)
{
    if (!choice_.local)
        notice_radio_images(path);
    my_ch341->fw_path = path;
    my_ch341->written_len = 0;
    my_ch341->to_write_len = radio_scale;
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    my_ch341->status.store(RADIO_UPDATE_ELRS_TX);
}

// A device answered: fetch the online firmware, or hand the local file over at once. While an
// earlier fetch is still ending, the answer waits for a later pass.
void supervisor::on_device_connected()
{
    if (!choice_.local && !download_worker_free())
        return;
    begin_unit();
    my_ch341->status.store(IDLE);
    if (!choice_.local)
        post_download();
    else
        hand_over(choice_.local_path);
}

// The answer to the current device's download, taken once: the image is handed over, or the run
// ends with the device's network error. True when the run ended.
bool supervisor::download_rows()
{
    const download_kind& kind = download_kinds[index_of(device_)];
    const int s = my_download->status.load();
    if (s != kind.done && s != kind.failed)
        return false;
    acknowledge_download();
    awaited_download_ = 0;
    if (s == kind.done) {
        hand_over(my_download->save_path);
        return false;
    }
    if (device_ == device_kind::monitor) {
        // Back to live mode: the worker watches for the monitor again.
        is_update_monitor = 0;
        my_ch341->monitor_connected = 0;
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
    } else {
        my_ch341->status.store(IDLE);
    }
    // On the VTX the local file's name stays shown.
    end_run_failed(texts::network_error[index_of(device_)], device_ != device_kind::vtx, my_download->fail_reason);
    return true;
}

void supervisor::vtx_rows()
{
    download_rows();
    const int device = my_ch341->status.load();
    // The question stands only while the worker waits for its answer.
    if (device != VTX_TARGET_MISMATCH)
        withdraw_question();
    switch (device) {
    case VTX_CONNECTED:
        on_device_connected();
        break;
    case VTX_UPDATE:
        show_progress();
        break;
    case VTX_TARGET_MISMATCH:
        if (question_ == question_state::none)
            ask_target_question();
        break;
    case VTX_UPDATEDONE:
    case VTX_UPDATE_FAILED:
    case VTX_NOT_WRITTEN: {
        // The run goes on: the next VTX attached gets the same image and ID.
        const bool done = device == VTX_UPDATEDONE;
        face_.progress(progress_at(done ? 100 : 0));
        message m = done ? message{texts::vtx_updated, tone::ok, {}}
                         : failure(device == VTX_NOT_WRITTEN ? texts::vtx_not_written : texts::vtx_update_failed,
                                   my_ch341->fail_reason);
        if (device == VTX_NOT_WRITTEN)
            m.tone = tone::neutral;  // nothing was harmed: the VTX is as it was
        face_.status(m);
        log_run("outcome", m.text);
        end_unit(m, device == VTX_NOT_WRITTEN ? "not written" : "failed");
        my_ch341->status.store(VTX_RECONNECT);
        face_.flash_control(flash_form::cancel_form);
        break;
    }
    case VTX_RECONNECTDONE:
        begin_unit();
        my_ch341->written_len = 0;  // the bar starts from 0 for the new VTX, not from the last one's 100
        work_stage = STAGE_NONE;
        my_ch341->target_answer.store(answer_in_advance());  // an answer is for one VTX only
        my_ch341->status.store(VTX_UPDATE);
        face_.flash_control(flash_form::busy_form);
        face_.status_cleared();
        break;
    case VTX_FW_ERROR:
        my_ch341->status.store(IDLE);
        // The flash control stays disabled: another image has to be chosen first.
        end_run_failed(texts::firmware_error[index_of(device_kind::vtx)], true, my_ch341->fail_reason);
        break;
    }
}

void supervisor::monitor_rows()
{
    bool run_ended = download_rows();
    if (is_update_monitor == 1)
        run_ended = monitor_run_rows();
    // Right after a run the live rows see the monitor_connected 0 that the run's end stored,
    // even if the worker has read the monitor again since: a monitor that was live before the
    // run is first seen gone (controls reset), then filled afresh on the next pass.
    if (is_update_monitor == 0 && my_ch341->status.load() == MONITOR_CHECK_ALIVE)
        monitor_live_mode(run_ended ? 0 : my_ch341->monitor_connected.load());
}

// True when the run ended in this pass.
bool supervisor::monitor_run_rows()
{
    const int device = my_ch341->status.load();
    const int connected = my_ch341->monitor_connected.load();
    if (device == IDLE && (connected == 0 || awaited_download_ == 0)) {
        // Find the monitor and read it afresh before it is written. A watch pass that was under
        // way when the run started may already have read it again (monitor_connected 1 while
        // the device state is IDLE): that read is fresh, so the watch goes on from it.
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
    } else if (device == MONITOR_CHECK_ALIVE && connected == 1) {
        on_device_connected();
    } else if (device == MONITOR_UPDATE) {
        show_progress();
    } else if (device == MONITOR_UPDATEDONE || device == MONITOR_FW_ERROR) {
        // Back to live mode: the worker watches for the monitor and reads it again.
        is_update_monitor = 0;
        my_ch341->monitor_connected = 0;
        my_ch341->status.store(MONITOR_CHECK_ALIVE);
        if (device == MONITOR_UPDATEDONE)
            end_run(flash_form::ready_form, 100, {texts::updated, tone::ok, {}});
        else
            end_run(flash_form::ready_form, 0,
                    failure(texts::firmware_error[index_of(device_kind::monitor)], my_ch341->fail_reason));
        return true;
    }
    return false;
}

// Live mode follows monitor_connected with one pass's delay: the monitor's settings are shown
// once it has been read, taken away when it has gone, and a present monitor gets a heartbeat.
// `connected`: monitor_connected as loaded (acquire: the seven settings are then readable).
void supervisor::monitor_live_mode(int connected)
{
    if (monitor_is_alive == 1 && connected == 1) {
        face_.monitor_heartbeat();
        return;
    }
    if (monitor_is_alive == connected)
        return;
    if (connected == 1) {
        face_.monitor_found({brightness, contrast, saturation, backlight, cell_count, warning_cell_voltage, osd});
        monitor_is_alive = 1;
    } else {
        monitor_is_alive = 0;
        face_.monitor_gone();
    }
}

void supervisor::event_vrx_rows()
{
    download_rows();
    switch (my_ch341->status.load()) {
    case EVENT_VRX_CONNECTED:
        on_device_connected();
        break;
    case EVENT_VRX_UPDATE:
        show_progress();
        break;
    case EVENT_VRX_UPDATEDONE:
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 100, {texts::updated, tone::ok, {}});
        break;
    case EVENT_VRX_FW_ERROR:
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 0,
                failure(texts::firmware_error[index_of(device_kind::event_vrx)], my_ch341->fail_reason));
        break;
    }
}

// While the run waits for the radio, a port that was found but would not open says why (a
// permission, another program holding it), once for each change.
void supervisor::show_port_failure()
{
    if (!my_radio)
        return;
    const int failure = my_radio->search_open_failure.load();
    if (failure == shown_port_failure_)
        return;
    shown_port_failure_ = failure;
    const std::string waiting = std::string(texts::connecting_prefix) + word() + texts::connecting_suffix;
    if (failure == static_cast<int>(port_open_failure::none))
        face_.status({waiting, tone::neutral, {}});
    else
        face_.status({waiting, tone::fail,
                      port_open_reason({}, static_cast<port_open_failure>(failure))});
}

void supervisor::radio_rows()
{
    download_rows();
    std::atomic<long long>& written = my_ch341->written_len;
    const int device = my_ch341->status.load();
    switch (device) {
    case RADIO_DISCONNECTED:
        show_port_failure();
        break;
    case RADIO_CONNECTED:
        on_device_connected();
        break;
    case RADIO_UPDATE_ELRS_TX:
    case RADIO_UPDATE_ELRS_BACKPACK: {
        // The ESP stages report nothing while they run: creep by 0.1 % a pass up to the stage's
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
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 100, {texts::radio_updated, tone::ok, {}});
        break;
    case RADIO_FW_ERROR:
    case RADIO_UPDATE_STM32_FAILED:
    case RADIO_UPDATE_ELRS_FAILED:
        my_ch341->status.store(IDLE);
        end_run(flash_form::ready_form, 0,
                failure(device == RADIO_FW_ERROR              ? texts::firmware_error[index_of(device_kind::radio)]
                        : device == RADIO_UPDATE_STM32_FAILED ? texts::radio_stm32_failed
                                                              : texts::radio_elrs_failed,
                        my_ch341->fail_reason));
        break;
    }
}

}  // namespace flow
