#pragma once
// The flow of flash runs, shared by every front end: it starts and cancels runs, and one pass of
// `supervise` (every 100 ms, on the front end's thread) reads the two workers' status words, acts
// on an answer once and stores the next request or IDLE in the same pass, so no answer is acted
// on twice. What the user sees is told to a `face` (flow/face.h). No Qt, no terminal.
#include <optional>
#include <string>

#include "ch341.h"
#include "clock.h"
#include "face.h"
#include "firmware_file.h"
#include "production_record.h"
#include "program_radio.h"
#include "run_log.h"

namespace flow {

// What a VTX run does with a VTX that holds another target: ask the user, write it anyway
// (forced), or leave it unwritten without asking.
enum class target_policy { ask, write, skip };

// What the user chose for a run.
struct choice {
    bool local = false;             // the local file at `local_path`, else the online release
    std::string url;                // the release's download address
    std::string sha256;             // its published SHA-256; empty when none is published
    std::string version;            // its version, as listed
    std::string local_path;
    // VTX only: the target whose ID is written with the image (its name, and its ID; without an
    // ID the catalogue's ID of that name is taken). No target: the run ends at the hand-over.
    std::string vtx_target;
    std::optional<unsigned> vtx_target_id;
    target_policy other_target = target_policy::ask;
    // Radio only: the ports the user named; where empty, each is found by its description.
    radio_port_names radio_ports;
};

// The progress value: `written` of `total` in percent, modulo 101, so a count that overshoots
// its total wraps round instead of pinning the bar. 0 for a zero total (an empty image has no
// sound ratio).
double progress_value(long long written, long long total);

// Where downloaded firmware for the bridge at `place` is saved: "resource/FW", and beside it a file
// of its own for each bridge that has a place, so programs on other bridges never replace the
// file a worker is about to write from.
std::string firmware_save_path(const std::string& place);

// Asks every worker to end (what a stop does when no device is being written).
void stop_workers();

// Every call, and every call it makes on its face, on one thread: the front end's. A supervisor
// drives one bridge's worker; a bench has one supervisor per bridge, all sharing the download
// worker (each takes only the answer to its own request).
class supervisor {
public:
    // Without a bridge it drives my_ch341, whichever object that is when it passes.
    explicit supervisor(flow::face& face, ch341_class* bridge = nullptr);
    ~supervisor();
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;
    ch341_class& bridge() const;

    // The device the user works on (the window's selected tab); VTX at first. Entering a device
    // puts the device worker where it wants it: IDLE for the VTX and the Event VRX, on watch for
    // a monitor for the Monitor (its live mode); the Radio leaves the device state as it is.
    void enter(device_kind d);
    device_kind device() const { return device_; }

    // Checks a local file as it is chosen, with the checks a run makes: false, with the device's
    // firmware error and the reason shown, when the current device cannot take it.
    bool check_local_file(const std::string& path);
    // Starts a flash run on the current device; false, with the device's firmware error shown,
    // when the chosen local file is one the device cannot take (no run starts).
    bool start(const choice& c);
    // Cancels the run: the device worker goes back to IDLE and a download under way gives up.
    // false, with nothing done, while a device is being changed: its outcome ends the unit.
    bool cancel();
    // The VTX row has all the units its front end wanted (the command line's --repeat): the run
    // ends as done, while the worker waits for the next VTX.
    void end_row();
    // The user's answer to the open target question: write this VTX, or leave it unwritten.
    void answer_target(bool write);
    // Each finished unit also gets a line in `record` (none when null); it must outlive the runs.
    void record_to(production_record* record);
    // One pass: the catalogue step when the catalogue has arrived, then the current device's
    // status cases, then a stop that waited for a write.
    void supervise();

    // Asks its bridge's worker to end, and the download worker with the last bridge. true: done.
    // false: a device is being changed; the stop waits until its outcome has been taken (said in
    // the status), then face.stopped(). An outcome the worker stored just before is taken first;
    // a run cut short by it ends in the session log (and an open unit in the record, as
    // cancelled). After it no device change starts on this bridge.
    bool stop();

    // A run has started and not ended.
    bool running() const { return running_; }
    // A device is being changed: a process that ended now would leave it half written.
    bool device_changing() const;

    // The status shown for a resource folder that could not be prepared; false when it serves.
    bool show_resource_problem();

    // The flow's state, as the front end may read it.
    int network_error = 0;       // 1 once the catalogue step failed to read a catalogue file
    int is_update_monitor = 0;   // 1 while a run is under way on the Monitor
    int monitor_is_alive = 0;    // 1 while the Monitor's live mode shows a connected monitor
    // The session log's lines of the flash runs, written on a thread of their own.
    run_log runs;

private:
    // What a unit ended with: the kind, the words behind it, and whether the device was changed.
    struct outcome {
        outcome_kind kind;
        std::string reason;
        bool changed = false;
    };

    void catalogue_step();
    void drop_unawaited_download();
    // Whether the download worker's request under way (or its answer) is this supervisor's.
    bool awaiting_download() const;
    void stop_awaiting_download();
    // The current device's status cases, each acted on once (a pass of the flow).
    void device_pass();
    bool download_pass();
    void vtx_pass();
    void monitor_pass();
    bool monitor_run_pass();
    void monitor_live_mode(int connected);
    void event_vrx_pass();
    void radio_pass();
    void post_download();
    void on_device_connected();
    void hand_over(const std::string& path);
    void hand_over_vtx(const std::string& path);
    void hand_over_container(const std::string& path, int update);
    void hand_over_radio(const std::string& path);
    void notice_radio_images(const std::string& path);
    void show_port_failure();
    void show_progress();
    // The device worker's failure just stored: `failed` when the device failed, a refusal when
    // the firmware was refused.
    outcome worker_failure(outcome_kind failed) const;
    // A unit's outcome, shown: progress, status, then the unit's end.
    void show_outcome(const outcome& o);
    // The one way a run ends: with a unit's outcome, a refusal, a Cancel or the program closed.
    void end_run(const outcome& o);
    // What every run's end logs and forgets.
    void close_run(const std::string& how);
    // The device worker after a run: the Monitor's live mode watches for the monitor again,
    // every other device waits idle.
    void release_device();
    // Keeps the worker from starting a device change; false while one is under way.
    bool hold_device();
    progress_report progress_at(double percent) const;
    void clear_choice(bool local_name_too);
    void log_run(const std::string& event, const std::string& outcome);
    void refuse_local_file(const std::string& reason);
    void begin_unit();
    // The open unit ends with `o` (none is open when no device was found).
    void end_unit(const outcome& o);
    void ask_target_question();
    void withdraw_question();
    std::string row_summary() const;
    const char* word() const;
    // The device as the session log names it: with its bridge where that has a place.
    std::string logged_device() const;
    // The worker's answer to another target, before any question (the choice's policy).
    int answer_in_advance() const;

    flow::face& face_;
    ch341_class* const bridge_;
    device_kind device_ = device_kind::vtx;
    choice choice_;
    // Names this supervisor's download requests (download::awaited_by); unique in the process.
    const int id_;
    // A stop asked for during a device write, waiting for it to end.
    bool stop_pending_ = false;
    // The port failure last shown while waiting for the radio (a port_open_failure).
    int shown_port_failure_ = 0;
    // A run has started and not ended (the VTX's row goes on until a Cancel).
    bool running_ = false;
    // The units of the running run (the VTX's row): a unit opens when its device is found and
    // ends with its outcome (or the Cancel); a device without a row has one.
    struct row_state {
        int number = 0;  // the open or last unit's number, from 1
        int updated = 0;
        int failed = 0;
        bool unit_open = false;
        clock_source::time_point found{};
    } row_;
    // The target question of the current VTX: not asked, open, or answered (until the worker
    // leaves VTX_TARGET_MISMATCH).
    enum class question_state { none, open, answered } question_ = question_state::none;
    production_record* record_ = nullptr;
};

}  // namespace flow
