#pragma once
// The window on a bench of several bridges: each bridge's line (ui/bench_lines.h) is fed by a
// bench_face from that bridge's flow. The first bridge's flow is the window's own (it drives the
// firmware bar, the progress bar and the status as with one bridge, and the window passes what it
// is told on to the first line); each further bridge gets a flow of its own whose face is only
// its line. One Flash starts every bridge with the same choice, one Cancel cancels them all.
#include <memory>
#include <vector>

#include "bench_lines.h"
#include "ch341.h"
#include "face.h"
#include "supervisor.h"

// One bridge's line as a face of its flow: the stage, the percent, the unit and the last outcome.
class bench_face : public flow::face {
public:
    bench_face(bench_lines& lines, int line) : lines_(lines), line_(line) {}

    bool has_stopped() const { return stopped_; }

    void status(const flow::message& m) override;
    void status_cleared() override;
    void progress(const flow::progress_report& p) override;
    void run_locked(bool locked) override;
    void unit_ended(const flow::unit_result& u) override;
    void stopped() override { stopped_ = true; }
    // The window's business, not a line's.
    void flash_control(flow::flash_form) override {}
    void choice_cleared(bool) override {}
    void catalogue_ready(const flow::catalogue_report&) override {}
    void monitor_found(const flow::monitor_settings&) override {}
    void monitor_gone() override {}
    void monitor_heartbeat() override {}
    void notice(const std::string&) override {}
    // A further bridge's choice answers in advance (bridge_bench::start): no question comes.
    void target_question_asked(const flow::target_question&) override {}
    void target_question_withdrawn() override {}

private:
    bench_lines& lines_;
    const int line_;
    bool running_ = false;  // between a run's lock and its release
    int ended_ = 0;         // the number of the row's last unit ended
    bool stopped_ = false;
};

class bridge_bench {
public:
    // `bridges`: every bridge, the window's own first.
    bridge_bench(QWidget* parent, const std::vector<ch341_class*>& bridges);

    bench_lines* lines() const { return lines_; }
    // What the window's own flow tells, for the first bridge's line.
    bench_face& first_line() { return first_; }

    void record_to(production_record* record);
    // The further bridges' flows follow the window's tab. The lines are for the bridges' devices:
    // the Radio tab (the radio is on USB) shows none.
    void enter(device_kind d);
    // Starts the further bridges' runs with the window's choice. A VTX there that holds another
    // target than the chosen one is left unwritten (its line says so): nobody is asked which
    // bridge's VTX a question is about, and nothing is overwritten without the user's word.
    void start(const flow::choice& c);
    // Cancels every further run; one whose device is being changed is cancelled once its unit has
    // ended.
    void cancel();
    // One pass of every further flow. True when a stop that waited for a device write has ended on
    // every further bridge in this pass.
    bool supervise();
    // A further bridge's run is under way.
    bool running() const;

    // Stops every further bridge (flow::supervisor::stop). true: all are stopped; false: some
    // wait for their device's write, and supervise() says when they all have.
    bool stop();
    // A stop was asked and every further bridge has stopped.
    bool stopped() const;

private:
    struct member {
        member(bench_lines& lines, int line, ch341_class* bridge) : face(lines, line), flow(face, bridge) {}
        bench_face face;
        flow::supervisor flow;
        bool cancel_pending = false;
        bool stop_done = false;
    };

    bench_lines* lines_;
    bench_face first_;
    std::vector<std::unique_ptr<member>> more_;
    bool stop_asked_ = false;
};
