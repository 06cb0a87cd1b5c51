#include "output.h"

#include <cstdio>

#include "console.h"

namespace cli {

output::output(bool json, bool quiet) : json_(json), quiet_(quiet), terminal_(error_stream_redraws()) {}

void output::clear_bar()
{
    if (!bar_shown_)
        return;
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
}

void output::say(const std::string& text, bool essential)
{
    if (json_ || (quiet_ && !essential))
        return;
    std::lock_guard lock(m_);
    clear_bar();
    std::fflush(stderr);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void output::event(const json_line& line)
{
    if (!json_)
        return;
    std::lock_guard lock(m_);
    std::fprintf(stdout, "%s\n", line.text().c_str());
    std::fflush(stdout);
}

void output::progress(const std::string& text, bool milestone)
{
    if (quiet_ || (!terminal_ && !milestone))
        return;
    std::lock_guard lock(m_);
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        bar_shown_ = true;
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::fflush(stderr);
}

void output::diagnostic(const std::string& text)
{
    if (quiet_)
        return;
    std::lock_guard lock(m_);
    clear_bar();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace cli
