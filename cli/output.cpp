/*
 * Prints the command line's texts to standard output or standard error, each print under one
 * mutex. A stream's first failed write or flush stops it for good and keeps the reason, which
 * out_failure reports for standard output. On a terminal, the redrawn progress line is erased
 * before say, diagnostic or error print their line.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace cli {

output::output(bool json, bool quiet) : json_(json), quiet_(quiet), terminal_(isatty(fileno(stderr)) != 0) {}

void output::put(stream& s, const std::string& text)
{
    if (s.failed)
        return;
    // Cleared so that an earlier call's errno is not reported as this write's cause; a failure
    // that sets no errno reads "write error".
    errno = 0;
    if (std::fputs(text.c_str(), s.file) < 0 || std::fflush(s.file) != 0) {
        s.failed = true;
        s.why = errno ? std::strerror(errno) : "write error";
    }
}

void output::clear_bar()
{
    if (!bar_shown_)
        return;
    // A carriage return and erase-to-end-of-line blank the progress line, so the next text starts
    // in column one.
    put(err_, "\r\033[K");
    bar_shown_ = false;
}

void output::say(const std::string& text, bool essential)
{
    // Checked before the lock: both flags are const after construction.
    if (json_ || (quiet_ && !essential))
        return;
    std::lock_guard lock(m_);
    clear_bar();
    put(out_, text + "\n");
}

void output::event(const json_line& line)
{
    if (!json_)
        return;
    std::lock_guard lock(m_);
    put(out_, line.text() + "\n");
}

void output::text(const std::string& text)
{
    std::lock_guard lock(m_);
    put(out_, text);
}

void output::progress(const std::string& text, bool milestone)
{
    if (quiet_ || (!terminal_ && !milestone))
        return;
    std::lock_guard lock(m_);
    // On a terminal the text follows "\r\033[K" with no newline, so the next call overwrites it;
    // elsewhere it is a plain line.
    put(err_, terminal_ ? "\r\033[K" + text : text + "\n");
    // Only a terminal leaves a line to erase, so clear_bar does nothing otherwise.
    bar_shown_ = terminal_;
}

void output::diagnostic(const std::string& text)
{
    if (quiet_)
        return;
    std::lock_guard lock(m_);
    clear_bar();
    put(err_, text + "\n");
}

void output::error(const std::string& text)
{
    std::lock_guard lock(m_);
    clear_bar();
    put(err_, std::string(program_name) + ": " + text + "\n");
}

std::string output::out_failure()
{
    std::lock_guard lock(m_);
    return out_.failed ? out_.why : std::string();
}

}  // namespace cli
