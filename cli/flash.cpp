// The flash commands: a face of the flow that prints what it is told, counts the units, bounds
// the wait for a device and turns the run's end into an exit code.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "download.h"
#include "exit_codes.h"
#include "offer.h"
#include "parse_file.h"
#include "production_record.h"
#include "read_whole_file.h"
#include "session.h"
#include "texts.h"

namespace cli {

namespace {

// What the user asked to flash, resolved against the catalogue; or why it cannot be.
struct resolved {
    flow::choice choice;
    std::string error;
    int code = exit_ok;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// "42" or "0x2A"; nothing for any other text or a value past a byte.
std::optional<unsigned> target_number(const std::string& text)
{
    const bool hex = text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"));
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    unsigned value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
    if (begin == end || ec != std::errc() || stop != end || value > 0xFF)
        return std::nullopt;
    return value;
}

// The byte a blank VTX holds where its target ID belongs: no target's ID.
constexpr unsigned blank_target_id = 0xFF;

// The VTX targets as the catalogue names them: the one read at this start, or, for a run that
// did not wait for it, the copy kept from the last fetch (a fetch replaces it whole).
ordered_map<vtx_target> known_targets(bool catalogue_read)
{
    if (catalogue_read)
        return my_parse->vtx_info;
    ordered_map<vtx_target> kept;
    if (const auto text = read_whole_file(my_parse->vtx_common_path, max_header_bytes))
        read_vtx_header(*text, kept);
    return kept;
}

resolved resolve(const options& o, const flow::catalogue_report& catalogue, const ordered_map<vtx_target>& targets)
{
    resolved r;
    flow::choice& c = r.choice;
    const device_kind d = *o.device;
    if (d == device_kind::vtx) {
        const std::string name = lower(o.target);
        const auto id = target_number(o.target);
        if (targets.find(name) != targets.end()) {
            c.vtx_target = name;
        } else if (id == blank_target_id) {
            return {c, hex_byte(blank_target_id) + " marks a blank VTX (no target ID): it is no target to write.", exit_usage};
        } else if (id) {
            c.vtx_target_id = *id;
            for (const auto& [n, t] : targets)
                if (t.id == *id)
                    c.vtx_target = n;
        }
        if (c.vtx_target.empty() && !(c.vtx_target_id && o.version.empty()))
            return {c, "No VTX target " + o.target + " in the catalogue (tavrix-flash list shows them).", exit_usage};
        c.other_target = o.force ? flow::target_policy::write : flow::target_policy::skip;
    }
    c.radio_ports = {o.control_port, o.esp_port};
    if (!o.file.empty()) {
        c.local = true;
        c.local_path = o.file;
        return r;
    }
    // Offline the offer holds only saved firmware, so --version works from the saved copies.
    const flow::online_offer offer = flow::offer_online(d, c.vtx_target, catalogue.failed);
    const auto it = o.version == "latest"
                        ? offer.releases.begin()
                        : std::find_if(offer.releases.begin(), offer.releases.end(),
                                       [&](const flow::offered_release& rel) { return rel.version == o.version; });
    if (it == offer.releases.end()) {
        const std::string what = o.version == "latest" ? "No release" : "No release " + o.version;
        if (catalogue.failed)
            return {c, what + " saved from an earlier fetch. " + catalogue.reason, exit_catalogue};
        return {c, what + " for this device in the catalogue (tavrix-flash list shows them).", exit_usage};
    }
    c.version = it->version;
    c.url = it->url;
    c.sha256 = it->sha256;
    return r;
}

// "5", "1.5": as given, without digits it did not have.
std::string seconds_text(double s)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, s, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

// "1:05" for 65 seconds.
std::string clock_text(double seconds)
{
    const long long s = std::llround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// A status's stage as a script reads it.
const char* stage_word(flow::status_kind k)
{
    switch (k) {
    case flow::status_kind::waiting: return "waiting";
    case flow::status_kind::downloading: return "downloading";
    case flow::status_kind::stopping: return "stopping";
    case flow::status_kind::outcome: return "outcome";
    case flow::status_kind::warning: break;
    }
    return "status";
}

const char* tone_word(flow::tone t)
{
    switch (t) {
    case flow::tone::ok: return "ok";
    case flow::tone::fail: return "fail";
    case flow::tone::neutral: break;
    }
    return "neutral";
}

// What to plug in, per device.
constexpr const char* plug_in_texts[] = {
    "Connect the VTX to the CH341A programmer.",
    "Connect the monitor to the CH341A programmer.",
    "Connect the Event VRX to the CH341A programmer.",
    "Connect the radio by USB.",
};

// The VTX row's outcomes tell the window's user to click Cancel to finish. The command line says
// its own words instead: how to end the row while it goes on, nothing once it has ended.
struct row_outcome_words {
    flow::outcome_kind kind;
    const char* outcome;
    const char* row_goes_on;
};
constexpr row_outcome_words row_outcomes[] = {
    {flow::outcome_kind::written, "Firmware updated.",
     " Connect another VTX(the same type) to update, or press Ctrl-C to finish."},
    {flow::outcome_kind::write_failed, "Firmware updated failed.",
     " Disconnect/reconnect the vtx to try again, or press Ctrl-C to finish."},
    {flow::outcome_kind::not_written, "Nothing was written to this VTX.",
     " Connect another VTX(the same type) to update, or press Ctrl-C to finish."},
};

// One bridge's run (or the radio's): prints what its flow tells, counts its units and bounds its
// wait for a device. On a bench (--bridge) every line and event names the bridge.
class flash_face : public quiet_face {
public:
    flash_face(const options& o, output& out, std::string place)
        : o_(o), out_(out), device_(*o.device), place_(std::move(place))
    {
    }

    // Starts the run on `flow`; false when the file was refused (nothing started).
    bool begin(flow::supervisor& flow, const flow::choice& c, production_record* record);
    // One pass of the flow; false once this run is over (its units done, stopped, or its wait
    // for a device ran out).
    bool pass();
    // Ctrl-C: while no device is being changed the run ends now; during a change the flow says
    // that the program stops once the write has ended (each further Ctrl-C says it again).
    void interrupt();
    // Ends what still runs once the loop is over (nothing is being changed then).
    void end();

    // The run's exit code by the row's rule, and its reason.
    int code() const;
    std::string reason() const;
    int units() const { return units_; }
    int updated() const { return updated_; }
    bool row_summary_due() const { return device_ == device_kind::vtx && (o_.repeat || units_ > 1); }

    void status(const flow::message& m) override;
    void status_cleared() override;
    void progress(const flow::progress_report& p) override;
    void target_question_asked(const flow::target_question& q) override;
    void notice(const std::string& text) override;
    void unit_ended(const flow::unit_result& u) override;
    void stopped() override { stopped_ = true; }

    // The face's words and events: on a bench, each names its bridge.
    void say(const std::string& text, bool essential = false);
    void event(json_line line);

private:
    void start_waiting();
    // An outcome's text in the command line's words.
    std::string own_words(flow::outcome_kind kind, const std::string& text) const;
    // The row's units, or 1 for a single device; 0: until Ctrl-C.
    int units_wanted() const { return device_ == device_kind::vtx && o_.repeat ? o_.repeat_count : 1; }
    bool all_units_done() const { return units_wanted() != 0 && units_ >= units_wanted(); }
    bool on_bench() const { return !o_.bridge.empty(); }

    const options& o_;
    output& out_;
    const device_kind device_;
    const std::string place_;
    flow::supervisor* flow_ = nullptr;

    bool stopped_ = false;     // the flow has been stopped: the run is over
    bool stop_asked_ = false;  // Ctrl-C came
    bool waiting_ = false;     // for a device, since wait_since_ (--wait bounds it)
    bool timed_out_ = false;
    clock_source::time_point wait_since_{};
    flow::message last_;
    int units_ = 0, updated_ = 0;
    int first_failure_ = exit_ok;
    std::string first_failure_reason_;

    // The progress line: the stage and where its rate is measured from.
    std::string stage_;
    clock_source::time_point stage_since_{};
    long long stage_done_ = 0;
    int shown_percent_ = -1;
};

void flash_face::say(const std::string& text, bool essential)
{
    out_.say(on_bench() ? "[" + place_ + "] " + text : text, essential);
}

void flash_face::event(json_line line)
{
    if (on_bench())
        line.add("bridge", place_);
    out_.event(line);
}

std::string flash_face::own_words(flow::outcome_kind kind, const std::string& text) const
{
    if (device_ != device_kind::vtx)
        return text;
    // Said before the unit it ends is counted.
    const bool row_goes_on = !stop_asked_ && (units_wanted() == 0 || units_ + 1 < units_wanted());
    for (const auto& w : row_outcomes)
        if (kind == w.kind)
            return std::string(w.outcome) + (row_goes_on ? w.row_goes_on : "");
    return text;
}

void flash_face::start_waiting()
{
    waiting_ = true;
    wait_since_ = clock_now();
    say(std::string(plug_in_texts[static_cast<int>(device_)]) +
        (o_.wait_seconds ? " Waiting up to " + seconds_text(*o_.wait_seconds) + " s."
                         : " Waiting until it comes (Ctrl-C stops)."));
}

void flash_face::status(const flow::message& m)
{
    last_ = m;
    if (m.kind == flow::status_kind::outcome)
        stage_.clear();  // the unit's progress is over
    const std::string text = m.kind == flow::status_kind::outcome ? own_words(m.outcome, m.text) : m.text;
    say(text, m.tone != flow::tone::neutral || m.kind == flow::status_kind::stopping);
    if (!m.reason.empty())
        say("Reason: " + m.reason, true);
    event(json_line("stage")
              .add("stage", stage_word(m.kind))
              .add("text", text)
              .add("tone", tone_word(m.tone))
              .add("reason", m.reason));
    // Said again with why a found port did not open (the radio): the wait goes on as it was.
    if (m.kind == flow::status_kind::waiting && !waiting_)
        start_waiting();
    else if (m.kind == flow::status_kind::downloading)
        waiting_ = false;
}

void flash_face::notice(const std::string& text)
{
    say(text);
    event(json_line("notice").add("text", text));
}

// Cleared as a device is handed over to be written (and as a run is cancelled: no stage then).
void flash_face::status_cleared()
{
    waiting_ = false;
    if (!flow_->running())
        return;
    stage_.clear();
    shown_percent_ = -1;
    event(json_line("stage").add("stage", "writing").add("text", "").add("tone", "neutral").add("reason", ""));
}

void flash_face::progress(const flow::progress_report& p)
{
    // Only the device work's counts: a run's start and end reset the bar without any.
    if (p.total <= 0)
        return;
    // A worker counts whole pages, past the file's end: the command line shows no more than all.
    const long long done = std::min(p.done, p.total);
    const std::string words = flow::texts::stage_text(p.stage, p.part);
    const std::string stage = !words.empty() ? words : !stage_.empty() ? stage_ : "Starting";
    const auto now = clock_now();
    const bool new_stage = stage != stage_;
    if (new_stage) {
        stage_ = stage;
        stage_since_ = now;
        stage_done_ = done;
    }
    const double exact = 100.0 * double(done) / double(p.total);
    const int percent = static_cast<int>(exact);
    // The radio's counts are an estimate on a scale, not bytes: it has no rate.
    std::string line = stage_ + "  " + std::to_string(percent) + " %";
    const double seconds = std::chrono::duration<double>(now - stage_since_).count();
    if (device_ != device_kind::radio && seconds > 0.5 && done > stage_done_) {
        const double rate = double(done - stage_done_) / seconds;
        char text[64];
        std::snprintf(text, sizeof text, "  %.1f KB/s", rate / 1024);
        line += text;
        if (done < p.total)
            line += "  " + clock_text(double(p.total - done) / rate) + " left";
    }
    if (new_stage || percent != shown_percent_) {
        event(json_line("progress").add("stage", stage_).add("percent", exact).add("done", done).add("total", p.total));
        // Plain lines (not a terminal) at each stage and each tenth; the terminal's line redrawn.
        // A bench's bridges take turns: each says its tenths on lines of their own.
        const bool milestone = new_stage || percent / 10 != shown_percent_ / 10;
        if (!on_bench())
            out_.progress(line, milestone);
        else if (milestone)
            out_.progress("[" + place_ + "] " + line, true);
        shown_percent_ = percent;
    }
}

void flash_face::target_question_asked(const flow::target_question&)
{
    // The choice answers in advance; a question still asked gets the same answer.
    flow_->answer_target(o_.force);
}

void flash_face::unit_ended(const flow::unit_result& u)
{
    event(json_line("unit")
              .add("device", flow::texts::device_word(u.device))
              .add("number", u.number)
              .add("written", u.written)
              .add("changed", u.changed)
              .add("outcome", own_words(u.kind, u.outcome))
              .add("reason", u.reason)
              .add("seconds", u.seconds)
              .add("updated", u.updated)
              .add("failed", u.failed));
    // A unit cut short by Ctrl-C is not one of the row's: the run's end says why it stopped.
    if (u.kind == flow::outcome_kind::cancelled || u.kind == flow::outcome_kind::closed)
        return;
    ++units_;
    updated_ += u.written ? 1 : 0;
    if (!u.written && first_failure_ == exit_ok) {
        first_failure_ = exit_code_of(u.kind);
        first_failure_reason_ = u.reason;
    }
    if (device_ == device_kind::vtx && !all_units_done() && !stop_asked_)
        start_waiting();
}

void flash_face::interrupt()
{
    if (stopped_)
        return;
    const bool again = stop_asked_;
    stop_asked_ = true;
    waiting_ = false;
    if (flow_->stop())
        stopped_ = true;
    else if (again)
        status({flow::status_kind::stopping, flow::texts::stop_after_write, flow::tone::neutral, {}});
}

bool flash_face::begin(flow::supervisor& flow, const flow::choice& c, production_record* record)
{
    flow_ = &flow;
    if (record)
        flow.record_to(record);
    flow.enter(device_);
    if (flow.start(c))
        return true;
    first_failure_ = exit_code_of(flow::outcome_kind::file_refused);
    first_failure_reason_ = last_.reason;
    return false;
}

bool flash_face::pass()
{
    if (stopped_ || timed_out_)
        return false;
    flow_->supervise();
    if (stopped_ || !flow_->running() || (!stop_asked_ && all_units_done()))
        return false;
    if (waiting_ && o_.wait_seconds &&
        clock_now() - wait_since_ >= std::chrono::duration<double>(*o_.wait_seconds)) {
        timed_out_ = true;
        return false;
    }
    return true;
}

void flash_face::end()
{
    // A row done, or no device came: nothing is being changed then.
    if (flow_->running() && all_units_done())
        flow_->end_row();
    else if (flow_->running())
        flow_->cancel();
}

int flash_face::code() const
{
    if (first_failure_ != exit_ok)
        return first_failure_;
    // A row without a count ends with Ctrl-C (or an empty wait) once it has flashed a VTX.
    if (all_units_done() || (units_wanted() == 0 && units_ > 0))
        return exit_ok;
    return timed_out_ ? exit_no_device : exit_interrupted;
}

std::string flash_face::reason() const
{
    switch (code()) {
    case exit_ok: return "";
    case exit_no_device:
        return std::string("No ") + flow::texts::device_word(device_) + " came within " +
               seconds_text(*o_.wait_seconds) + " s.";
    case exit_interrupted: return "Interrupted by Ctrl-C.";
    default: return first_failure_reason_;
    }
}

// The run of a flash command: what was asked, the catalogue, the record, then one face and flow
// per bridge (one for a single device), all passed in turn on this thread until each is over.
class flash_run {
public:
    flash_run(const options& o, output& out) : o_(o), out_(out), device_(*o.device) {}
    int run();

private:
    int finish(int code, std::string reason);
    void show_start();
    void show_firmware(const flow::choice& c);

    const options& o_;
    output& out_;
    const device_kind device_;
    std::unique_ptr<production_record> record_;
    std::vector<std::unique_ptr<flash_face>> faces_;
    int units_ = 0, updated_ = 0;
};

int flash_run::finish(int code, std::string reason)
{
    // Every unit written, but not every one of them in the record.
    if (code == exit_ok && record_ && record_->failed()) {
        code = exit_record_failed;
        reason = record_->failure() + ".";
        out_.say(reason, true);
    }
    for (const auto& face : faces_)
        if (face->row_summary_due())
            face->say(flow::texts::row_summary(face->updated(), face->units() - face->updated()) + ".", true);
    if (code == exit_interrupted || code == exit_no_device)
        out_.say(reason, true);  // no status text has said it
    out_.event(json_line("end").add("exit_code", code).add("reason", reason).add("units", units_).add("updated", updated_));
    return code;
}

// The start says what was asked; once the catalogue has resolved it, the firmware what is written.
void flash_run::show_start()
{
    json_line start("start");
    start.add("command", device_names[static_cast<int>(device_)]).add("device", flow::texts::device_word(device_));
    if (device_ == device_kind::vtx)
        start.add("target", o_.target).add("units", o_.repeat ? o_.repeat_count : 1);
    if (!o_.bridge.empty()) {
        std::string places;
        for (const ch341_class* b : all_bridges())
            places += (places.empty() ? "[" : ",") + json_string(b->place());
        start.add_raw("bridges", places + "]");
    }
    out_.event(o_.file.empty() ? start.add("version", o_.version) : start.add("file", o_.file));
}

void flash_run::show_firmware(const flow::choice& c)
{
    json_line firmware("firmware");
    if (c.local) {
        firmware.add("file", c.local_path);
    } else {
        firmware.add("version", c.version).add("url", c.url);
        out_.say(std::string(flow::texts::device_word(device_)) + " firmware " + c.version + " (" + c.url + ")");
    }
    if (device_ == device_kind::vtx) {
        const int id = c.vtx_target_id ? static_cast<int>(*c.vtx_target_id)
                                       : static_cast<int>(my_parse->vtx_info.at(c.vtx_target).id);
        firmware.add("target", c.vtx_target).add("target_id", id);
        out_.say("Target " + (c.vtx_target.empty() ? hex_byte(id) : c.vtx_target + " (" + hex_byte(id) + ")"));
    }
    out_.event(firmware);
}

int flash_run::run()
{
    // The radio has no bridge: its flow drives my_ch341's worker, as every single run does.
    const auto bridges = device_ == device_kind::radio ? std::vector<ch341_class*>{my_ch341.get()} : all_bridges();
    std::vector<std::unique_ptr<flow::supervisor>> flows;
    for (ch341_class* bridge : bridges) {
        faces_.push_back(std::make_unique<flash_face>(o_, out_, bridge->place()));
        flows.push_back(std::make_unique<flow::supervisor>(*faces_.back(), bridge));
    }
    // Taken before anything is shown: a Ctrl-C that comes after the first event a script sees
    // (the "waiting" stage included) must not be taken for one that came before.
    int seen = interrupts.load();
    show_start();
    // A local file for a device named without the catalogue needs none: it does not wait for
    // the fetch (offline, that is its time-out).
    const bool needs_catalogue = o_.file.empty() || (device_ == device_kind::vtx && !target_number(o_.target));
    // The window's production record, or the file given for it: one that cannot be written
    // refuses the run before anything else is done.
    if (!o_.record.empty())
        record_ = std::make_unique<production_record>(o_.record, record_file::users);
    else if (const auto path = default_production_record_path(); !path.empty())
        record_ = std::make_unique<production_record>(path);
    if (record_ && !record_->open_problem().empty()) {
        out_.error(record_->open_problem());
        return finish(exit_not_started, record_->open_problem());
    }
    // The catalogue step is the first flow's: the others share what it read.
    if (needs_catalogue && !await_catalogue(*flows.front(), *faces_.front()))
        return finish(exit_interrupted, "Interrupted by Ctrl-C.");
    const resolved r =
        resolve(o_, faces_.front()->catalogue.value_or(flow::catalogue_report{}), known_targets(needs_catalogue));
    if (!r.error.empty()) {
        out_.error(r.error);
        return finish(r.code, r.error);
    }
    show_firmware(r.choice);
    std::vector<flash_face*> running;
    for (size_t i = 0; i < faces_.size(); ++i)
        if (faces_[i]->begin(*flows[i], r.choice, record_.get()))
            running.push_back(faces_[i].get());

    while (!running.empty()) {
        std::erase_if(running, [](flash_face* f) { return !f->pass(); });
        if (const int n = interrupts.load(); n != seen) {
            seen = n;
            for (flash_face* f : running)
                f->interrupt();
            continue;
        }
        if (!running.empty())
            pause_one_pass();
    }
    for (const auto& face : faces_)
        face->end();
    flow::stop_workers();
    if (record_)
        record_->flush();

    // The row's rule over every bridge: a failure on any is the run's (the first bridge's that
    // failed), else a bridge that did not finish its units says why.
    const auto failed = [](int c) { return c != exit_ok && c != exit_interrupted && c != exit_no_device; };
    const flash_face* decisive = nullptr;
    for (const auto& face : faces_) {
        units_ += face->units();
        updated_ += face->updated();
        if (failed(face->code()) && !(decisive && failed(decisive->code())))
            decisive = face.get();
        else if (face->code() != exit_ok && !decisive)
            decisive = face.get();
    }
    const int code = decisive ? decisive->code() : exit_ok;
    const std::string reason = decisive ? decisive->reason() : "";
    return finish(code, reason);
}

}  // namespace

int flash_command(const options& o, output& out) { return flash_run(o, out).run(); }

}  // namespace cli
