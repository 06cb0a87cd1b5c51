#include "diag.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <vector>

#include "own_file.h"
#include "program_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string log_prefix = "tavrix-programmer-";
const std::string log_suffix = ".log";
// The name of a day's log, its local date between prefix and suffix.
const std::regex log_name(log_prefix + R"(\d{4}-\d\d-\d\d\.log)");

// One log for the whole process: lines of every thread, in the order they were printed.
struct session_log {
    std::mutex m;
    bool open = false;
    fs::path folder;
    std::string day;  // local date of the file in `file`, or of the last failed attempt
    std::ofstream file;
    std::function<void(const std::string&)> console;  // empty: standard output

    // Deletes the oldest of the earlier days' logs so that, with today's, `log_files_kept`
    // remain. Only names of the log's own form count: a user's file that merely starts like a
    // log is none of ours, and today's log (even behind logs dated later by a wrong clock)
    // is never deleted.
    void prune()
    {
        std::vector<std::string> earlier;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (std::regex_match(name, log_name) && name != log_prefix + day + log_suffix)
                earlier.push_back(name);
        }
        // Date-named files sort by age: newest first.
        std::sort(earlier.rbegin(), earlier.rend());
        for (size_t i = log_files_kept - 1; i < earlier.size(); ++i)
            fs::remove(folder / earlier[i], ec);
    }

    // A line on the console: the front end's printer, or standard output.
    void print(const std::string& line)
    {
        if (console)
            console(line);
        else
            std::cout << line << std::endl;
    }

    // The file of `date`, opened at the first line of each day.
    void switch_to(const std::string& date)
    {
        day = date;
        file.close();
        std::error_code ec;
        fs::create_directories(folder, ec);
        const fs::path path = folder / (log_prefix + date + log_suffix);
        file = open_own_file(path, std::ios::app);
        if (!file) {
            // Where diagnostics are printed: a log that cannot be written is no reason to stop.
            print("Cannot write the session log " + path.string());
            return;
        }
        prune();
    }

    void write(std::string_view line, std::chrono::system_clock::time_point at)
    {
        if (!open)
            return;
        const std::string stamp = local_timestamp(at);
        const std::string date = stamp.substr(0, 10);
        if (date != day)
            switch_to(date);
        if (file) {
            file << stamp << ' ' << line << '\n';
            file.flush();  // whole lines on disk, should the program end abruptly
        }
    }
};

session_log& the_log()
{
    static session_log log;
    return log;
}

}  // namespace

diag_line::~diag_line()
{
    session_log& log = the_log();
    const std::string line = text_.str();
    std::lock_guard lock(log.m);
    log.print(line);
    log.write(line, std::chrono::system_clock::now());
}

void log_line(std::string_view line, std::chrono::system_clock::time_point at)
{
    session_log& log = the_log();
    std::lock_guard lock(log.m);
    log.write(line, at);
}

void diag_console(std::function<void(const std::string&)> print)
{
    session_log& log = the_log();
    std::lock_guard lock(log.m);
    log.console = std::move(print);
}

std::filesystem::path log_folder() { return user_state_folder(); }

void session_log_open(const fs::path& folder)
{
    session_log& log = the_log();
    std::lock_guard lock(log.m);
    log.file.close();
    log.folder = folder;
    log.day.clear();
    log.open = !folder.empty();
}

void session_log_close()
{
    session_log& log = the_log();
    std::lock_guard lock(log.m);
    log.file.close();
    log.open = false;
}

std::string hex_byte(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", unsigned(value) & 0xFF);
    return text;
}

std::string local_timestamp(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(t);
    const long long millis = duration_cast<milliseconds>(t - system_clock::from_time_t(seconds)).count();
    const std::tm local = local_calendar_time(seconds);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // ISO 8601's extended form, like the date and time before it: "+02:00".
    const long offset = utc_offset_seconds(seconds, local);
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char rest[32];
    std::snprintf(rest, sizeof rest, ".%03lld%c%02ld:%02ld", millis, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text + std::string(rest);
}
