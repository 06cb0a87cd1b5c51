#include "supervisor.h"

#include <algorithm>
#include <cctype>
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

// The radio's part (0..2) that the device worker's state `device` works on; -1 outside its stages.
int radio_part(int device)
{
    switch (device) {
    case RADIO_UPDATE_ELRS_TX: return 0;
    case RADIO_UPDATE_ELRS_BACKPACK: return 1;
    case RADIO_UPDATE_STM32: return 2;
    default: return -1;
    }
}

bool is_download_failure(outcome_kind k)
{
    return k == outcome_kind::network || k == outcome_kind::digest_mismatch || k == outcome_kind::archive_refused;
}

outcome_kind download_outcome(download_failure f)
{
    switch (f) {
    case download_failure::digest_mismatch: return outcome_kind::digest_mismatch;
    case download_failure::archive_refused: return outcome_kind::archive_refused;
    case download_failure::network: break;
    }
    return outcome_kind::network;
}

// The production record's word for a unit's outcome.
const char* record_word(outcome_kind k)
{
    switch (k) {
    case outcome_kind::written: return "updated";
    case outcome_kind::unverified: return "not verified";
    case outcome_kind::not_written: return "not written";
    case outcome_kind::cancelled:
    case outcome_kind::closed: return "cancelled";
    default: return "failed";
    }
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

std::string firmware_save_path(const std::string& place)
{
    std::string path = "resource/FW";
    if (!place.empty())
        path += "-";
    // Only characters that are safe in a file name on every system; a place is the user's text.
    for (const char c : place)
        path += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return path;
}

double progress_value(long long written, long long total)
{
    if (total == 0)
        return 0;
    return std::fmod(static_cast<double>(written) / static_cast<double>(total) * 100.0, 101.0);
}

namespace {
std::atomic<int> supervisors_made{0};
}

supervisor::supervisor(flow::face& face, ch341_class* bridge) : face_(face), bridge_(bridge), id_(++supervisors_made)
{
}

ch341_class& supervisor::bridge() const { return bridge_ ? *bridge_ : *my_ch341; }

// A download it waited for is nobody's any more: the next pass of any supervisor drops it.
supervisor::~supervisor()
{
    if (my_download)
        stop_awaiting_download();
}

const char* supervisor::word() const { return texts::device_word(device_); }

// A bench's runs interleave in the session log: each names its bridge.
std::string supervisor::logged_device() const
{
    const std::string& place = bridge().place();
    return device_ == device_kind::radio || place.empty() ? word() : word() + std::string(" on bridge ") + place;
}

bool supervisor::device_changing() const { return bridge().changing(); }

progress_report supervisor::progress_at(double percent) const
{
    const int stage = device_ == device_kind::radio ? radio_stage.load() : bridge().work_stage.load();
    return {percent, bridge().written_len.load(), bridge().to_write_len.load(), stage,
            radio_part(bridge().status.load())};
}

bool supervisor::hold_device()
{
    int free = CHANGE_FREE;
    return bridge().device_change.compare_exchange_strong(free, CHANGE_HELD) || free == CHANGE_HELD;
}

void supervisor::enter(device_kind d)
{
    device_ = d;
    switch (d) {
    case device_kind::vtx:
    case device_kind::event_vrx:
        bridge().status.store(IDLE);
        break;
    case device_kind::monitor:
        monitor_is_alive = 0;
        bridge().monitor_connected = 0;
        // Puts the device worker on watch for a monitor: the start of the live mode.
        bridge().status.store(MONITOR_CHECK_ALIVE);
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
    runs.refused(logged_device(), path, texts::firmware_error[index_of(device_)]);
    refuse_local_file(*why);
    return false;
}

bool supervisor::start(const choice& c)
{
    if (c.local) {
        // Checked again: the file may have changed since it was chosen.
        if (!check_local_file(c.local_path))
            return false;
        runs.start_local(logged_device(), c.local_path);
    } else {
        runs.start_release(logged_device(), c.version, c.url);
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
        bridge().monitor_connected = 0;  // the monitor is found and read afresh before the run
    }
    if (device_ == device_kind::radio && my_radio)
        my_radio->use_ports(choice_.radio_ports);
    bridge().status.store(start_states[index_of(device_)]);
    face_.run_locked(true);
    face_.flash_control(flash_form::cancel_form);
    face_.status({status_kind::waiting, std::string(texts::connecting_prefix) + word() + texts::connecting_suffix,
                  tone::neutral, {}});
    face_.progress({});
    return true;
}

bool supervisor::cancel()
{
    if (!hold_device())
        return false;
    if (device_ == device_kind::monitor) {
        is_update_monitor = 0;
        bridge().monitor_connected = 0;
        monitor_is_alive = 0;
        diag() << "cancel Monitor programmer";
    }
    end_run({outcome_kind::cancelled, {}});
    // Let go only now: a change the worker claims from here on finds IDLE and does not start.
    bridge().device_change.store(CHANGE_FREE);
    return true;
}

void supervisor::end_row()
{
    bridge().status.store(IDLE);
    close_run(texts::row_done);
}

void supervisor::answer_target(bool write)
{
    if (question_ != question_state::open)
        return;  // the question was withdrawn meanwhile: the answer is for no VTX
    question_ = question_state::answered;
    bridge().target_answer.store(write ? TARGET_WRITE : TARGET_SKIP);
    log_run("target", write ? "write it" : "skip it");
    // From the answer on the VTX is written: nothing can be cancelled until its outcome.
    if (write)
        face_.flash_control(flash_form::busy_form);
}

void supervisor::record_to(production_record* record) { record_ = record; }

void supervisor::device_pass()
{
    switch (device_) {
    case device_kind::vtx: vtx_pass(); break;
    case device_kind::monitor: monitor_pass(); break;
    case device_kind::event_vrx: event_vrx_pass(); break;
    case device_kind::radio: radio_pass(); break;
    }
}

void supervisor::supervise()
{
    if (my_download->status.load() == FILE_PARSE)
        catalogue_step();
    drop_unawaited_download();
    device_pass();
    if (stop_pending_ && stop())
        face_.stopped();
}

void stop_workers()
{
    my_download->status.store(DOWNLOAD_EXIT);
    for (ch341_class* bridge : all_bridges())
        bridge->status.store(STATUS_EXIT);
}

bool supervisor::stop()
{
    if (!hold_device()) {
        if (!stop_pending_) {
            stop_pending_ = true;
            face_.status({status_kind::stopping, texts::stop_after_write, tone::neutral, {}});
            diag() << "Stop requested during a firmware update: waiting for it to end";
        }
        return false;
    }
    // The worker stores a unit's outcome before it gives the change back: an outcome not taken
    // yet is the unit's, not a cut.
    device_pass();
    if (running_)
        end_run({outcome_kind::closed, {}});
    bridge().status.store(STATUS_EXIT);
    // The last bridge to stop ends the download worker: the others may still fetch.
    const auto bridges = all_bridges();
    if (std::all_of(bridges.begin(), bridges.end(), [](ch341_class* b) { return b->status.load() == STATUS_EXIT; }))
        my_download->status.store(DOWNLOAD_EXIT);
    return true;
}

void supervisor::catalogue_step()
{
    acknowledge_download();
    parse& p = *my_parse;
    const unsigned not_fetched = my_download->prefetch_failed.load();
    // All six are read whatever the others gave (in this order): a header that fails part-way
    // still gives the targets before the fault. A file not fetched at this start is read from
    // its last good copy, yet fails: its releases cannot be downloaded now.
    const struct {
        int result;
        const std::string& path;
        unsigned bit;
    } steps[] = {
        {p.parse_vtx_common(), p.vtx_common_path, vtx_common_bit},
        {p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())), p.vtx_tragets_image_path,
         vtx_targets_image_bit},
        {p.parse_vtx_releases(), p.vtx_releases_path, vtx_releases_bit},
        {p.parse_monitor_releases(), p.monitor_releases_path, monitor_releases_bit},
        {p.parse_event_vrx_releases(), p.event_vrx_releases_path, event_vrx_releases_bit},
        {p.parse_radio_releases(), p.radio_releases_path, radio_releases_bit},
    };
    catalogue_report report;
    for (const auto& step : steps) {
        if (step.result != 0 && !(not_fetched & step.bit))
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
    face_.status({status_kind::warning, resource_problem, tone::fail, resource_problem});
    return true;
}

// A fetch whose run was cancelled after its last piece was written still ends with its done
// (or failed) state. No run waits for it: it must neither start an update nor end a later run.
void supervisor::drop_unawaited_download()
{
    const int s = my_download->status.load();
    for (const auto& kind : download_kinds)
        if ((s == kind.done || s == kind.failed) && my_download->awaited_by == 0)
            acknowledge_download();
}

bool supervisor::awaiting_download() const { return my_download->awaited_by == id_; }

void supervisor::stop_awaiting_download()
{
    if (awaiting_download())
        my_download->awaited_by = 0;
}

void supervisor::post_download()
{
    const int request = download_kinds[index_of(device_)].request;
    my_download->url = choice_.url;
    my_download->sha256 = choice_.sha256;
    my_download->version = choice_.version;  // saved firmware is offered by it
    my_download->save_path = firmware_save_path(device_ == device_kind::radio ? std::string() : bridge().place());
    my_download->cancels_at_request = my_download->cancels.load();  // a Cancel from now on ends it
    my_download->awaited_by = id_;
    my_download->status.store(request);
    face_.status({status_kind::downloading, texts::downloading_firmware, tone::neutral, {}});
}

void supervisor::show_progress()
{
    face_.progress(progress_at(progress_value(bridge().written_len.load(), bridge().to_write_len.load())));
}

void supervisor::log_run(const std::string& event, const std::string& outcome) { runs.line(event, outcome); }

supervisor::outcome supervisor::worker_failure(outcome_kind failed) const
{
    const bool refused = bridge().fail_kind.load() == FAILURE_REFUSED;
    return {refused ? outcome_kind::file_refused : failed, bridge().fail_reason, bridge().unit_changed.load()};
}

void supervisor::show_outcome(const outcome& o)
{
    progress_report done = progress_at(100);
    done.stage = STAGE_NONE;  // the work is over
    done.part = -1;
    face_.progress(o.kind == outcome_kind::written ? done : progress_report{});
    const message m{status_kind::outcome, texts::outcome_text(o.kind, device_), texts::outcome_tone(o.kind), o.reason,
                    o.kind};
    if (!m.reason.empty())
        diag() << m.text << " " << m.reason;
    face_.status(m);
    end_unit(o);
}

void supervisor::end_run(const outcome& o)
{
    withdraw_question();
    const bool cut = o.kind == outcome_kind::cancelled || o.kind == outcome_kind::closed;
    if (cut) {
        // A download this run waits for gives up; one that ends meanwhile is dropped. Another
        // bridge's download goes on.
        if (awaiting_download() || my_download->awaited_by == 0)
            my_download->cancel();
        stop_awaiting_download();
        end_unit(o);
    }
    if (o.kind == outcome_kind::closed)
        return close_run(texts::closed);  // the program ends: nothing more is shown
    if (cut)
        bridge().status.store(IDLE);
    else
        release_device();
    face_.run_locked(false);
    const bool download_failed = is_download_failure(o.kind);
    const bool vtx_image_refused = device_ == device_kind::vtx && o.kind == outcome_kind::file_refused;
    if (vtx_image_refused)
        face_.flash_control(flash_form::busy_form);  // another image has to be chosen first
    if (download_failed || vtx_image_refused) {
        // The choice is cleared from view while the flash control keeps its enabled state; on
        // the VTX a refused image has to be chosen anew, a failed download keeps the file's name.
        clear_choice(!(device_ == device_kind::vtx && download_failed));
    } else {
        face_.flash_control(flash_form::ready_form);
    }
    if (cut) {
        face_.status_cleared();
        face_.progress({});
    } else {
        show_outcome(o);
    }
    close_run(texts::outcome_text(o.kind, device_));
}

void supervisor::close_run(const std::string& how)
{
    log_run("end", how);
    if (device_ == device_kind::vtx && row_.number > 0)
        log_run("row", row_summary());
    running_ = false;
}

void supervisor::release_device()
{
    if (device_ == device_kind::monitor) {
        is_update_monitor = 0;
        bridge().monitor_connected = 0;
        bridge().status.store(MONITOR_CHECK_ALIVE);
    } else {
        bridge().status.store(IDLE);
    }
}

void supervisor::begin_unit()
{
    ++row_.number;
    row_.unit_open = true;
    row_.found = clock_now();
}

void supervisor::end_unit(const outcome& o)
{
    if (!row_.unit_open)
        return;  // no device was found: there is no unit
    row_.unit_open = false;
    const bool written = o.kind == outcome_kind::written;
    ++(written ? row_.updated : row_.failed);
    const double seconds = std::chrono::duration<double>(clock_now() - row_.found).count();
    face_.unit_ended({device_, o.kind, written, o.changed || written, texts::outcome_text(o.kind, device_), o.reason,
                      row_.number, row_.updated, row_.failed, seconds});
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
    unit.outcome = record_word(o.kind);
    unit.reason = o.reason;
    unit.seconds = seconds;
    unit.unit_number = row_.number;
    if (device_ != device_kind::radio)
        unit.bridge = bridge().place();
    record_->append(std::move(unit));
}

std::string supervisor::row_summary() const { return texts::row_summary(row_.updated, row_.failed); }

void supervisor::ask_target_question()
{
    target_question q;
    q.found_id = bridge().found_target_id.load();
    q.found_name = target_name_of(q.found_id);
    q.chosen_id = choice_.vtx_target_id.value_or(0);
    q.chosen_name = choice_.vtx_target.empty() ? target_name_of(static_cast<int>(q.chosen_id)) : choice_.vtx_target;
    q.text = texts::target_question(q.found_name, hex_byte(q.found_id), q.chosen_name,
                                    hex_byte(static_cast<int>(q.chosen_id)));
    q.number = row_.number;
    question_ = question_state::open;
    log_run("target", "found " + hex_byte(q.found_id) + ", chosen " + hex_byte(static_cast<int>(q.chosen_id)));
    // Nothing is erased yet: the bar starts afresh, and the run can still be cancelled.
    face_.progress({});
    face_.flash_control(flash_form::cancel_form);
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
void supervisor::refuse_local_file(const std::string& reason)
{
    if (device_ == device_kind::vtx) {
        face_.flash_control(flash_form::busy_form);
        clear_choice(true);
    }
    face_.progress({});
    const message m{status_kind::outcome, texts::firmware_error[index_of(device_)], tone::fail, reason,
                    outcome_kind::file_refused};
    diag() << m.text << " " << m.reason;
    face_.status(m);
}

void supervisor::clear_choice(bool local_name_too)
{
    face_.flash_control(flash_form::relabelled_form);
    face_.choice_cleared(local_name_too);
}

void supervisor::hand_over(const std::string& path)
{
    // Not the last unit's stage until the worker names its own.
    (device_ == device_kind::radio ? radio_stage : bridge().work_stage) = STAGE_NONE;
    switch (device_) {
    case device_kind::vtx: hand_over_vtx(path); break;
    case device_kind::monitor: hand_over_container(path, MONITOR_UPDATE); break;
    case device_kind::event_vrx: hand_over_container(path, EVENT_VRX_UPDATE); break;
    case device_kind::radio: hand_over_radio(path); break;
    }
}

int supervisor::answer_in_advance() const
{
    switch (choice_.other_target) {
    case target_policy::write: return TARGET_WRITE;
    case target_policy::skip: return TARGET_SKIP;
    case target_policy::ask: break;
    }
    return TARGET_ASK;
}

// The VTX gets the chosen target's ID with the image. Without a target (a catalogue without VTX
// targets and a local file) there is no ID to write: the run ends as for a bad image.
void supervisor::hand_over_vtx(const std::string& path)
{
    if (!choice_.vtx_target_id)
        return end_run({outcome_kind::file_refused, texts::no_vtx_target});
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    const int id = static_cast<int>(*choice_.vtx_target_id);
    bridge().target_id = id;
    bridge().target_answer.store(answer_in_advance());
    log_run("target", "writes " + (choice_.vtx_target.empty() ? target_name_of(id) : choice_.vtx_target) + " (ID " +
                          hex_byte(id) + ")");
    bridge().fw_path = path;
    bridge().written_len = 0;
    bridge().status.store(VTX_UPDATE);
}

// Monitor and Event VRX: the container's size is the progress total. A file that cannot be read
// any more ends the run as a container the worker refused.
void supervisor::hand_over_container(const std::string& path, int update)
{
    const long long size = readable_size(path);
    if (size < 0)
        return end_run({outcome_kind::file_refused, unreadable_file_reason(path)});
    bridge().fw_path = path;
    bridge().written_len = 0;
    bridge().to_write_len = size;
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    bridge().status.store(update);
}

// Said before the radio is written, as soon as the archive is in hand: a chosen file when it is
// checked (chosen, and again at Flash), a download when it has arrived.
void supervisor::notice_radio_images(const std::string& path)
{
    const auto brought = radio_archive_image_count(path);
    if (!brought)
        return;  // not an archive that makes a whole radio: the worker's refusal says why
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
    bridge().fw_path = path;
    bridge().written_len = 0;
    bridge().to_write_len = radio_scale;
    face_.status_cleared();
    face_.flash_control(flash_form::busy_form);
    bridge().status.store(RADIO_UPDATE_ELRS_TX);
}

// A device answered: fetch the online firmware, or hand the local file over at once. While an
// earlier fetch is still ending, the answer waits for a later pass.
void supervisor::on_device_connected()
{
    if (!choice_.local && !download_worker_free())
        return;
    begin_unit();
    bridge().status.store(IDLE);
    if (!choice_.local)
        post_download();
    else
        hand_over(choice_.local_path);
}

// The answer to the current device's download, taken once: the image is handed over, or the run
// ends with the download's failure. True when the run ended.
bool supervisor::download_pass()
{
    const download_kind& kind = download_kinds[index_of(device_)];
    const int s = my_download->status.load();
    if ((s != kind.done && s != kind.failed) || !awaiting_download())
        return false;
    stop_awaiting_download();
    acknowledge_download();
    if (s == kind.done) {
        hand_over(my_download->save_path);
        return !running_;
    }
    end_run({download_outcome(my_download->fail_kind), my_download->fail_reason});
    return true;
}

void supervisor::vtx_pass()
{
    download_pass();
    const int device = bridge().status.load();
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
        // After a yes the worker writes from this state.
        if (question_ == question_state::none)
            ask_target_question();
        else if (question_ == question_state::answered && device_changing())
            show_progress();
        break;
    case VTX_UPDATEDONE:
    case VTX_UPDATE_FAILED:
    case VTX_NOT_WRITTEN: {
        // The row goes on after each VTX: the next one attached gets the same image and ID.
        const outcome o = device == VTX_UPDATEDONE      ? outcome{outcome_kind::written, {}, true}
                          : device == VTX_UPDATE_FAILED ? worker_failure(outcome_kind::write_failed)
                                                        : outcome{outcome_kind::not_written, bridge().fail_reason};
        show_outcome(o);
        log_run("outcome", texts::outcome_text(o.kind, device_));
        bridge().status.store(VTX_RECONNECT);
        face_.flash_control(flash_form::cancel_form);
        break;
    }
    case VTX_RECONNECTDONE:
        begin_unit();
        bridge().written_len = 0;  // the bar starts from 0 for the new VTX, not from the last one's 100
        bridge().work_stage = STAGE_NONE;
        bridge().target_answer.store(answer_in_advance());  // an answer is for one VTX only
        bridge().status.store(VTX_UPDATE);
        face_.flash_control(flash_form::busy_form);
        face_.status_cleared();
        break;
    case VTX_FW_ERROR:
        // The flash control stays disabled: another image has to be chosen first.
        end_run(worker_failure(outcome_kind::file_refused));
        break;
    }
}

void supervisor::monitor_pass()
{
    bool run_ended = download_pass();
    if (is_update_monitor == 1)
        run_ended = monitor_run_pass() || run_ended;
    // Right after a run the live pass sees the monitor_connected 0 that the run's end stored,
    // even if the worker has read the monitor again since: a monitor that was live before the
    // run is first seen gone (controls reset), then filled afresh on the next pass.
    if (is_update_monitor == 0 && bridge().status.load() == MONITOR_CHECK_ALIVE)
        monitor_live_mode(run_ended ? 0 : bridge().monitor_connected.load());
}

// True when the run ended in this pass.
bool supervisor::monitor_run_pass()
{
    const int device = bridge().status.load();
    const int connected = bridge().monitor_connected.load();
    if (device == IDLE && (connected == 0 || !awaiting_download())) {
        // Find the monitor and read it afresh before it is written. A watch pass that was under
        // way when the run started may already have read it again (monitor_connected 1 while
        // the device state is IDLE): that read is fresh, so the watch goes on from it.
        bridge().status.store(MONITOR_CHECK_ALIVE);
    } else if (device == MONITOR_CHECK_ALIVE && connected == 1) {
        on_device_connected();
        return !running_;
    } else if (device == MONITOR_UPDATE) {
        show_progress();
    } else if (device == MONITOR_UPDATEDONE) {
        end_run({outcome_kind::written, {}, true});
        return true;
    } else if (device == MONITOR_FW_ERROR) {
        end_run(worker_failure(outcome_kind::write_failed));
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

void supervisor::event_vrx_pass()
{
    download_pass();
    switch (bridge().status.load()) {
    case EVENT_VRX_CONNECTED:
        on_device_connected();
        break;
    case EVENT_VRX_UPDATE:
        show_progress();
        break;
    case EVENT_VRX_UPDATEDONE:
        // Written blind (its chips do not answer reads): ended, but nothing proves it.
        end_run(bridge().fail_kind.load() == FAILURE_UNVERIFIED
                    ? outcome{outcome_kind::unverified, bridge().fail_reason, true}
                    : outcome{outcome_kind::written, {}, true});
        break;
    case EVENT_VRX_FW_ERROR:
        end_run(worker_failure(outcome_kind::write_failed));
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
        face_.status({status_kind::waiting, waiting, tone::neutral, {}});
    else
        face_.status({status_kind::waiting, waiting, tone::fail,
                      port_open_reason(choice_.radio_ports.control, static_cast<port_open_failure>(failure))});
}

void supervisor::radio_pass()
{
    download_pass();
    std::atomic<long long>& written = bridge().written_len;
    const int device = bridge().status.load();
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
        if (w < bridge().fw_index.load() * radio_stage_span && w < bridge().to_write_len.load())
            written.compare_exchange_strong(w, w + 1);
        show_progress();
        break;
    }
    case RADIO_UPDATE_STM32: {
        long long w = written.load();
        written.compare_exchange_strong(w, std::min(w + 2, bridge().to_write_len.load()));
        show_progress();
        break;
    }
    case RADIO_UPDATE_DONE:
        end_run({outcome_kind::written, {}, true});
        break;
    case RADIO_FW_ERROR:
        end_run(worker_failure(outcome_kind::file_refused));  // nothing was sent to the radio
        break;
    case RADIO_UPDATE_STM32_FAILED:
        end_run(worker_failure(outcome_kind::write_failed));
        break;
    case RADIO_UPDATE_ELRS_FAILED:
        end_run(worker_failure(outcome_kind::partly_written));
        break;
    }
}

}  // namespace flow
