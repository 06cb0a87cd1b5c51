#pragma once
// What a command needs from the flow: the supervisor driven on the calling thread every 100 ms,
// the catalogue step first, Ctrl-C counted by the signal handler. `list` and the flash commands
// are faces of their own over it.
#include <atomic>
#include <optional>

#include "face.h"
#include "options.h"
#include "output.h"
#include "supervisor.h"

namespace cli {

// Ctrl-C presses so far; the signal handler only adds to it.
extern std::atomic<int> interrupts;

// The face calls a command has no use for do nothing; the catalogue step is kept.
class quiet_face : public flow::face {
public:
    void status(const flow::message&) override {}
    void status_cleared() override {}
    void progress(const flow::progress_report&) override {}
    void flash_control(flow::flash_form) override {}
    void run_locked(bool) override {}
    void choice_cleared(bool) override {}
    void catalogue_ready(const flow::catalogue_report& c) override { catalogue = c; }
    void monitor_found(const flow::monitor_settings&) override {}
    void monitor_gone() override {}
    void monitor_heartbeat() override {}
    void target_question_asked(const flow::target_question&) override {}
    void target_question_withdrawn() override {}
    void notice(const std::string&) override {}
    void unit_ended(const flow::unit_result&) override {}
    void stopped() override {}

    std::optional<flow::catalogue_report> catalogue;
};

// Supervises until the catalogue step is done; false when Ctrl-C came first.
bool await_catalogue(flow::supervisor& s, const quiet_face& f);

// One supervisor pass period of the flow's clock.
void pause_one_pass();

// `tavrix-flash list`.
int list_command(const options& o, output& out);
// `tavrix-flash vtx|monitor|event-vrx|radio`.
int flash_command(const options& o, output& out);

}  // namespace cli
