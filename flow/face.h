#pragma once
// What a front end (the window, the command line) implements to show a flash run. The flow
// (flow/supervisor.h) decides everything: which text, which tone, what the user may do next; a
// face only shows it. Every call comes on the thread that drives the flow, one at a time.
// Calls a face has no use for may do nothing (a command line has no firmware bar to clear).
#include <string>
#include <vector>

#include "firmware_file.h"

namespace flow {

// How a status text reads: a success, a failure, or news on the way.
enum class tone { ok, fail, neutral };

// What happened to a unit (a device a run has ended with). Its text, tone and a command line's
// exit code are derived from it (flow/texts.h, cli/exit_codes.h).
enum class outcome_kind {
    written,          // written and verified
    unverified,       // written, but the device cannot be read back: nothing proves it holds the firmware
    file_refused,     // firmware the device cannot take (a file, image, container or archive)
    archive_refused,  // a downloaded release archive that holds no usable image
    digest_mismatch,  // a download that differs from its published digest
    network,          // the download failed
    write_failed,     // the device failed while it was checked, erased, written or read back
    partly_written,   // some of the device's parts were written, others failed (the radio's ELRS)
    not_written,      // a VTX of the row left as it was: it holds another target, or went while asked
    cancelled,        // the run was cancelled before the unit's outcome
    closed,           // the program was closed (or interrupted) before the unit's outcome
};

// What a status text is about.
enum class status_kind {
    waiting,      // for the device ("Connecting ..."), with why a found port did not open
    downloading,  // the firmware
    stopping,     // a stop waits for the device's write to end
    outcome,      // a unit's or a refused file's outcome (`outcome` says which)
    warning,      // something to know that is no outcome (the resource folder, the catalogue)
};

struct message {
    status_kind kind = status_kind::warning;
    std::string text;    // as the user sees it (flow/texts.h)
    flow::tone tone = tone::neutral;
    std::string reason;  // the words behind a failure, for the user; empty when there are none
    outcome_kind outcome = outcome_kind::written;  // when `kind` is outcome
};

// The flash control's forms ("D" is the device word). For a face without a button they say what
// the user can do: cancel_form: the run can be cancelled now (waiting for a device, a download
// or the next VTX); busy_form: a device is being written and nothing can be started or
// cancelled; ready_form: no run, the same firmware can be flashed again; relabelled_form: no
// run, and whether the same choice can be flashed again stays as the form before said.
enum class flash_form { cancel_form, ready_form, busy_form, relabelled_form };

// Progress of the device work: `percent` as the bar shows it (0..100; a count past its total
// wraps round), and the counts behind it (bytes, or the radio's estimate on a scale of 1000).
struct progress_report {
    double percent = 0;
    long long done = 0;
    long long total = 0;
    // What the device work is doing now (a work_stage_kind), and the radio's part (0..2; -1 for
    // other devices); texts::stage_text words them.
    int stage = 0;
    int part = -1;
};

// A VTX holds another target than the chosen one; nothing has been erased. The front end asks the
// user and answers with supervisor::answer_target; the worker keeps watching the VTX meanwhile.
struct target_question {
    int found_id = 0;
    std::string found_name;  // the catalogue's name of found_id, or the ID as a number when unknown
    unsigned chosen_id = 0;
    std::string chosen_name;
    std::string text;  // the question, as the user reads it
    int number = 1;    // the VTX's number in its row
};

// One finished unit: a device a run has ended with, whatever its outcome (the production record
// holds one line for each).
struct unit_result {
    device_kind device = device_kind::vtx;
    outcome_kind kind = outcome_kind::written;
    bool written = false;  // written and verified
    bool changed = false;  // the device's contents were changed (written or not)
    std::string outcome;   // the status text of the outcome
    std::string reason;    // the words behind a failure; empty for a success
    int number = 1;        // the unit's number in its row (1 for a device without a row)
    int updated = 0;       // the row's units written so far, this one included
    int failed = 0;        // the row's units not written so far, this one included
    double seconds = 0;    // from the device found to its outcome
};

// The catalogue as read at start. `failed`: a catalogue file could not be read (the online
// choice is then off for the whole program run) with `reason` naming which; what was read is
// used all the same. The picture strip and its tiles are in my_parse (catalogue/parse_file.h).
struct catalogue_report {
    bool failed = false;
    std::string reason;
    std::vector<std::string> vtx_targets;  // names, in catalogue order
};

// The seven settings the device worker read from a connected monitor.
struct monitor_settings {
    int brightness, contrast, saturation, backlight, cell_count, warning_cell_voltage, osd;
};

class face {
public:
    virtual ~face() = default;

    // A status text replaces the one shown before (a failure also comes with its reason).
    virtual void status(const message& m) = 0;
    // The status text is withdrawn: the device is being written and the progress says the rest.
    virtual void status_cleared() = 0;
    virtual void progress(const progress_report& p) = 0;
    virtual void flash_control(flash_form form) = 0;
    // true: a run holds the choice of device and firmware, none can be changed; false: the run
    // is over and a new choice can be made.
    virtual void run_locked(bool locked) = 0;
    // The run ended on a firmware the user has to choose again: the choice shown goes back to its
    // placeholder (the local file's name too when `local_name_too`). Only the view: the flow
    // holds no choice between runs.
    virtual void choice_cleared(bool local_name_too) = 0;
    // The catalogue step is done, once per program run.
    virtual void catalogue_ready(const catalogue_report& c) = 0;

    // The Monitor's live mode, while no run is going on its device: a monitor was found and read,
    // it has gone, or it is still there (once per supervisor run, a heartbeat is due).
    virtual void monitor_found(const monitor_settings& s) = 0;
    virtual void monitor_gone() = 0;
    virtual void monitor_heartbeat() = 0;

    // The target question is open (target_question_asked) or no longer stands: the VTX went away
    // or the run ended before an answer.
    virtual void target_question_asked(const target_question& q) = 0;
    virtual void target_question_withdrawn() = 0;
    // Something to know about the run's firmware before the device is written (a radio archive
    // that brings only some of its images); it stays in sight until the next run.
    virtual void notice(const std::string& text) = 0;
    // A unit has ended (after its outcome was shown with status).
    virtual void unit_ended(const unit_result& u) = 0;

    // A stop that waited for a device write is done: both workers have been told to end.
    virtual void stopped() = 0;
};

}  // namespace flow
