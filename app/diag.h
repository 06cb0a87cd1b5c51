#pragma once
// Diagnostic lines. Each goes to standard output as it always has and, once the session log is
// open, also into the day's log file with its local time: the file a user attaches to a report,
// since a program started from the desktop shows no console. Every diagnostic of the program goes
// through here:
//     diag() << "Downloading " << url;
// The line ends, is printed and logged when the statement ends.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

class diag_line {
public:
    diag_line() = default;
    diag_line(const diag_line&) = delete;
    diag_line& operator=(const diag_line&) = delete;
    ~diag_line();

    template <class T>
    diag_line& operator<<(const T& value)
    {
        text_ << value;
        return *this;
    }

private:
    std::ostringstream text_;
};

inline diag_line diag() { return {}; }

// Where diagnostic lines are printed besides the log: standard output unless a front end sets
// its own printer (the command line keeps standard output for what scripts read). The printer
// is called with each whole line, one at a time, and must not print diagnostics itself.
void diag_console(std::function<void(const std::string&)> print);

// A line for the session log alone (the start and end of runs), not for standard output,
// stamped with the moment `at` it tells of.
void log_line(std::string_view line, std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Opens the session log in `folder` (created when missing): from now on every line also goes
// into "tavrix-programmer-<local date>.log" there, a new file each day, the newest
// `log_files_kept` kept. A log that cannot be written is said once on standard output and
// otherwise left out; it never stops the program. Without it, lines only go to standard output.
inline constexpr int log_files_kept = 10;
void session_log_open(const std::filesystem::path& folder);
void session_log_close();
// Why a line of the session log could not be written since it was opened (said once on the
// console as it happened): "Cannot write the session log P: No space left on device"; empty while
// every line was written.
std::string session_log_failure();

// Where the program keeps its session logs: ${XDG_STATE_HOME:-$HOME/.local/state}/tavrix-programmer
// (POSIX), %LOCALAPPDATA%\Tavrix Programmer (Windows); empty when the environment names no home.
std::filesystem::path log_folder();

// "0x2A": a byte (an ID, a register) as diagnostics and records show it.
std::string hex_byte(int value);

// "2026-05-04T13:07:02.042+02:00": local time to the millisecond with its offset from UTC.
std::string local_timestamp(std::chrono::system_clock::time_point t);
// The local calendar time of `t` (platform file).
std::tm local_calendar_time(std::time_t t);
// How far `local`, the local calendar time of `t`, is ahead of UTC, in seconds (platform file:
// Windows' strftime gives the zone's name for "%z", not its offset).
long utc_offset_seconds(std::time_t t, const std::tm& local);
