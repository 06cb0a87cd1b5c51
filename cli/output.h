#pragma once
// Where the command line's words go. Human mode: status texts and reasons on standard output,
// the progress on standard error (one redrawn line on a terminal, plain lines otherwise).
// JSON mode: only the JSON lines on standard output. Diagnostics go to standard error in both
// (not with --quiet); they come from every thread, so every print holds one lock.
//
// A stream whose write failed (a closed pipe, a full disk, a terminal gone) gets nothing more;
// the device work, the record and the log go on. A failed standard output fails the program.
#include <cstdio>
#include <mutex>
#include <string>

#include "json_line.h"

namespace cli {

// The program's name, as its errors begin.
inline constexpr const char* program_name = "tavrix-flash";

class output {
public:
    output(bool json, bool quiet);

    bool json() const { return json_; }
    bool quiet() const { return quiet_; }

    // A line for people: standard output, human mode only; `essential` lines (outcomes,
    // failures, reasons) are printed under --quiet too.
    void say(const std::string& text, bool essential = false);
    // An event for scripts: standard output, JSON mode only.
    void event(const json_line& line);
    // Text asked for as it stands (the help): standard output in both modes.
    void text(const std::string& text);
    // The progress line (stage, percent, rate, time left): redrawn in place on a terminal;
    // otherwise printed as a plain line when it is a `milestone`.
    void progress(const std::string& text, bool milestone);
    // A diagnostic line of the flow or a worker.
    void diagnostic(const std::string& text);
    // An error of the program itself, "tavrix-flash: " first: standard error, --quiet or not.
    void error(const std::string& text);

    // Why standard output could not be written; empty while it could.
    std::string out_failure();

private:
    struct stream {
        explicit stream(FILE* f) : file(f) {}
        FILE* file;
        bool failed = false;
        std::string why;
    };
    void put(stream& s, const std::string& text);  // with the lock held
    void clear_bar();                              // with the lock held

    const bool json_, quiet_;
    const bool terminal_;  // standard error is a terminal
    bool bar_shown_ = false;
    stream out_{stdout}, err_{stderr};
    std::mutex m_;
};

}  // namespace cli
