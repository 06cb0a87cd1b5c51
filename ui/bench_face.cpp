/*
 * bench_face turns the reports of one flow into one row of a bench_lines table. bridge_bench
 * builds that table with a row per bridge and keeps first_ for the window's own flow. For each
 * further bridge it makes a member that holds a face, a supervisor and two flags. Start, cancel,
 * enter and stop go only to these further members. A cancel or stop that cannot be done at once is
 * kept in a flag, and supervise() retries it on each pass.
 */
#include "bench_face.h"

#include <algorithm>

#include "texts.h"

void bench_face::status(const flow::message& m)
{
    switch (m.kind) {
    case flow::status_kind::outcome:
        lines_.set_outcome(line_, QString::fromStdString(m.text), m.tone, QString::fromStdString(m.reason));
        // An outcome clears the stage, so the line shows only the result.
        lines_.set_stage(line_, {});
        break;
    case flow::status_kind::waiting:
    case flow::status_kind::downloading:
    case flow::status_kind::stopping:
        lines_.set_stage(line_, QString::fromStdString(m.text));
        break;
    case flow::status_kind::warning:
        break;  // the program's, shown in the window's status
    }
}

// Within a run: a unit's device is handed over to be written. Outside: the run was cut.
void bench_face::status_cleared()
{
    lines_.set_stage(line_, {});
    // The unit now handed over is the one after the last that ended: after unit 3 ended, the line
    // shows 4.
    if (running_)
        lines_.set_unit(line_, ended_ + 1);
}

void bench_face::progress(const flow::progress_report& p)
{
    lines_.set_percent(line_, p.percent);
    const std::string words = flow::texts::stage_text(p.stage, p.part);
    // An empty stage text leaves the stage already shown.
    if (!words.empty())
        lines_.set_stage(line_, QString::fromStdString(words));
}

void bench_face::run_locked(bool locked)
{
    running_ = locked;
    // A release keeps the unit and outcome of the run on the line.
    if (!locked)
        return;
    // A new run: nothing of the last one stays on the line.
    ended_ = 0;
    lines_.set_unit(line_, 0);
    lines_.set_outcome(line_, {}, flow::tone::neutral, {});
}

void bench_face::unit_ended(const flow::unit_result& u)
{
    ended_ = u.number;
    lines_.set_unit(line_, u.number);
}

bridge_bench::bridge_bench(QWidget* parent, const std::vector<ch341_class*>& bridges)
    : lines_([&] {
          std::vector<std::string> places;
          for (const ch341_class* b : bridges)
              places.push_back(b->place());
          return new bench_lines(parent, places);
      }()),
      first_(*lines_, 0)
{
    // Starts at 1: bridge 0 is the window's own and is fed through first_. Bridge i gets line i.
    for (size_t i = 1; i < bridges.size(); ++i)
        more_.push_back(std::make_unique<member>(*lines_, static_cast<int>(i), bridges[i]));
}

void bridge_bench::record_to(production_record* record)
{
    for (auto& m : more_)
        m->flow.record_to(record);
}

void bridge_bench::enter(device_kind d)
{
    lines_->setVisible(d != device_kind::radio);
    for (auto& m : more_)
        m->flow.enter(d);
}

void bridge_bench::start(const flow::choice& c)
{
    flow::choice own = c;
    own.other_target = flow::target_policy::skip;
    for (auto& m : more_)
        m->flow.start(own);
}

void bridge_bench::cancel()
{
    // When cancel() cannot act now, the member stays pending and supervise() retries it.
    for (auto& m : more_)
        m->cancel_pending = m->flow.running() && !m->flow.cancel();
}

bool bridge_bench::supervise()
{
    const bool was_stopped = stopped();
    for (auto& m : more_) {
        m->flow.supervise();
        // The unit's outcome has come, or the change is over: now the Cancel can be done.
        if (m->cancel_pending)
            m->cancel_pending = m->flow.running() && !m->flow.cancel();
    }
    // True only on the pass where stopped() turns from false to true.
    return !was_stopped && stopped();
}

bool bridge_bench::running() const
{
    return std::any_of(more_.begin(), more_.end(), [](const auto& m) { return m->flow.running(); });
}

bool bridge_bench::stop()
{
    stop_asked_ = true;
    for (auto& m : more_)
        m->stop_done = m->stop_done || m->flow.stop();
    return stopped();
}

bool bridge_bench::stopped() const
{
    // With no further bridges, this is true as soon as a stop is asked, because all_of holds on an
    // empty range.
    return stop_asked_ && std::all_of(more_.begin(), more_.end(),
                                      [](const auto& m) { return m->stop_done || m->face.has_stopped(); });
}
