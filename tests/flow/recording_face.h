/*
 * Records each call the flow makes on its face as one text line in seen, in call order, so a test
 * can compare the sequence against an expected list. take() returns the lines gathered so far and
 * leaves seen empty, so each later check sees only newer calls. progress and unit_ended also keep
 * their structured arguments in last_progress and units, which take() does not reset.
 */
#pragma once
// A face of the flow that writes down every call, one line each, in order.
#include <string>
#include <utility>
#include <vector>

#include "face.h"

using events = std::vector<std::string>;

// Every call of the flow as one line, in order.
class recording_face : public flow::face {
public:
    events seen;
    // Overwritten on each progress call, so it holds only the latest report.
    flow::progress_report last_progress;
    std::vector<flow::unit_result> units;

    // The calls since the last look, and no more.
    events take() { return std::exchange(seen, {}); }

    void status(const flow::message& m) override
    {
        // Indexed by the tone's integer value, so the names must stay in the enumerators' order.
        const char* tones[] = {"ok", "fail", "neutral"};
        // The reason is appended only when non-empty: tone fail, text "x", reason "y" gives
        // "status fail x | y".
        seen.push_back(std::string("status ") + tones[static_cast<int>(m.tone)] + " " + m.text +
                       (m.reason.empty() ? "" : " | " + m.reason));
    }
    void status_cleared() override { seen.push_back("status cleared"); }
    void progress(const flow::progress_report& p) override
    {
        last_progress = p;
        seen.push_back("progress " + std::to_string(static_cast<int>(p.percent)));
    }
    void flash_control(flow::flash_form form) override
    {
        // Indexed by the form's integer value, so the order must match the enumerators.
        const char* forms[] = {"cancel", "ready", "busy", "relabelled"};
        seen.push_back(std::string("control ") + forms[static_cast<int>(form)]);
    }
    void run_locked(bool locked) override { seen.push_back(locked ? "locked" : "unlocked"); }
    void choice_cleared(bool local_name_too) override
    {
        seen.push_back(local_name_too ? "choice cleared with local name" : "choice cleared");
    }
    void catalogue_ready(const flow::catalogue_report& c) override
    {
        std::string targets;
        for (const auto& t : c.vtx_targets)
            targets += " " + t;
        // Targets "a" and "b" with no failure give "catalogue read | a b"; a failure with reason
        // "r" gives "catalogue failed | r | a b".
        seen.push_back(std::string("catalogue ") + (c.failed ? "failed | " + c.reason : "read") + " |" + targets);
    }
    void monitor_found(const flow::monitor_settings& s) override
    {
        seen.push_back("monitor found " + std::to_string(s.brightness));
    }
    void monitor_gone() override { seen.push_back("monitor gone"); }
    void monitor_heartbeat() override { seen.push_back("monitor heartbeat"); }
    void target_question_asked(const flow::target_question& q) override { seen.push_back("asked " + q.text); }
    void target_question_withdrawn() override { seen.push_back("question withdrawn"); }
    void notice(const std::string& text) override { seen.push_back("notice " + text); }
    void unit_ended(const flow::unit_result& u) override
    {
        units.push_back(u);
        // Seconds are cast to int before printing, which drops any fraction.
        seen.push_back("unit " + std::to_string(u.number) + (u.written ? " written" : " not written") + " (" +
                       std::to_string(u.updated) + " updated, " + std::to_string(u.failed) + " failed, " +
                       std::to_string(static_cast<int>(u.seconds)) + " s)" + (u.reason.empty() ? "" : " | " + u.reason));
    }
    void stopped() override { seen.push_back("stopped"); }
};
