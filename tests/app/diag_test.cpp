/*
 * Tests the session log and user folders declared in diag.h and program_folder.h. Lines from
 * diag() always reach standard output, and while a log is open they also go, with a local
 * timestamp, into a per-day file. The tests cover appending to that file, pruning older days'
 * logs, replacing links at the log's path, and reporting a failed log once. They also check how
 * the state and cache folders are found and how local_timestamp formats times. Each SessionLog
 * test runs with its own scratch_dir, and the fixture closes the log when the test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "../support/platform_limits.h"
#include "../support/scoped_env.h"
#include "../support/scratch_dir.h"
#include "diag.h"
#include "program_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// getline drops the final newline, so "a\nb\n" gives two lines and no empty third.
std::vector<std::string> lines_of(const fs::path& file)
{
    std::istringstream in(read_file(file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Sorted so the comparison does not depend on the directory's iteration order.
std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SessionLog : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so no log stays open into the next test.
    ~SessionLog() override { session_log_close(); }
    // Today's log file in `folder` (the only log there unless a test adds older ones).
    static fs::path today(const fs::path& folder)
    {
        // The first ten characters of the timestamp are the date, e.g. "2026-01-02" out of
        // "2026-01-02T23:04:05.006+00:00".
        return folder / ("tavrix-programmer-" + local_timestamp(system_clock::now()).substr(0, 10) + ".log");
    }
    scratch_dir dir_{"tavrix_diag"};
};

// Group 1 is the timestamp with milliseconds and offset; group 2 is the text after a single space.
const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (.*))");

}  // namespace

TEST_F(SessionLog, LinesKeepTheirOutputAndGoIntoTheLogWithTheLocalTime)
{
    ::testing::internal::CaptureStdout();
    // Written before any log is open, so it is expected on standard output but not among the log's
    // two lines.
    diag() << "before the log is open";
    session_log_open("state/logs");
    diag() << "Downloading " << "https://h/fw" << ' ' << 42;
    // log_line reaches the log only: the captured output below lacks this text.
    log_line("Flash run start: VTX");
    session_log_close();
    diag() << "after it closed";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "before the log is open\nDownloading https://h/fw 42\nafter it closed\n")
        << "standard output keeps its lines exactly, and nothing for the log alone";

    // Opening creates the missing "state/logs" folders, and the day's file is the only one there.
    ASSERT_EQ(files_in("state/logs"), std::vector<std::string>{today("state/logs").filename().string()});
    const auto lines = lines_of(today("state/logs"));
    ASSERT_EQ(lines.size(), 2u);
    const std::string texts[] = {"Downloading https://h/fw 42", "Flash run start: VTX"};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
        EXPECT_EQ(m[2], texts[i]);
    }
}

TEST_F(SessionLog, AppendsToTheDaysFile)
{
    // An earlier line in today's file must survive the open as the first of two lines.
    write_file(today("logs"), "earlier today\n");
    session_log_open("logs");
    diag() << "now";
    const auto lines = lines_of(today("logs"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier today");
    EXPECT_TRUE(lines[1].ends_with(" now")) << lines[1];
}

// "tavrix-programmer-2020-01-05.log" for day 5 of January 2020 (or of `month`).
std::string dated_log(int day, const std::string& month = "2020-01")
{
    return "tavrix-programmer-" + month + "-" + (day < 10 ? "0" : "") + std::to_string(day) + ".log";
}

TEST_F(SessionLog, PruningDeletesOnlyTheOldestOfEarlierDaysLogs)
{
    // Names that resemble logs without matching a dated log's exact name; pruning must leave every
    // one of them.
    const std::vector<std::string> users_files = {
        "notes.txt",
        "tavrix-programmer-1999-12-31-crash-notes.log",
        "tavrix-programmer-backup.log",
        "tavrix-programmer-2020-01-01.log.bak",
        "tavrix-programmer-zz.log",
    };
    // In all three cases ten logs remain counting today's: 12 earlier plus today's makes 13, so
    // the 3 oldest go; ten future-dated plus today's makes 11, so 1 goes; nine plus today's is
    // already ten.
    struct {
        const char* what;
        std::vector<std::string> logs;  // earlier logs present at start, oldest first
        size_t deleted;                 // how many of them, from the oldest, are deleted
    } cases[] = {
        {"twelve earlier days", {}, 3},
        {"ten logs dated after today by a wrong clock", {}, 1},
        {"fewer than ten", {}, 0},
    };
    for (int day = 1; day <= 12; ++day)
        cases[0].logs.push_back(dated_log(day));
    for (int day = 1; day <= 10; ++day)
        cases[1].logs.push_back(dated_log(day, "2999-01"));
    for (int day = 1; day <= 9; ++day)
        cases[2].logs.push_back(dated_log(day));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder so no case sees another's logs.
        fs::remove_all("logs");
        for (const auto& name : c.logs)
            write_file("logs/" + name, "old\n");
        for (const auto& name : users_files)
            write_file("logs/" + name, "the user's\n");
        session_log_open("logs");
        diag() << "now";
        session_log_close();

        // The survivors are the logs after the first `deleted` ones, the user's files, and today's
        // new log.
        std::vector<std::string> expected(c.logs.begin() + c.deleted, c.logs.end());
        expected.insert(expected.end(), users_files.begin(), users_files.end());
        expected.push_back(today("logs").filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in("logs"), expected);
        EXPECT_EQ(lines_of(today("logs")).size(), 1u) << "today's log holds the line just written";
    }
}

TEST_F(SessionLog, ALinkAtTodaysPathIsReplacedNotWrittenThrough)
{
    // Symbolic links may need rights the test lacks; the hard-link case runs regardless.
    const bool symbolic_too = symbolic_links_can_be_made(fs::current_path());
    struct {
        const char* what;
        void (*make)(const fs::path& target, const fs::path& link);
    } cases[] = {
        {"symbolic link", [](const fs::path& t, const fs::path& l) { fs::create_symlink(fs::absolute(t), l); }},
        {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); }},
    };
    for (const auto& c : cases) {
        // Compares the function pointers to find the symbolic-link case.
        if (c.make == cases[0].make && !symbolic_too)
            continue;
        SCOPED_TRACE(c.what);
        fs::remove_all("logs");
        fs::create_directories("logs");
        write_file("precious.txt", "someone else's file\n");
        // Today's log path is made a link to precious.txt before the log is opened.
        c.make("precious.txt", today("logs"));
        session_log_open("logs");
        diag() << "now";
        session_log_close();

        // The link's target is unchanged, and today's path is now an ordinary file with a single
        // link.
        EXPECT_EQ(read_file("precious.txt"), "someone else's file\n");
        EXPECT_FALSE(fs::is_symlink(today("logs")));
        EXPECT_EQ(fs::hard_link_count(today("logs")), 1u);
        const auto lines = lines_of(today("logs"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(" now")) << lines[0];
    }
    // The skip is reported only after the hard-link case has been checked.
    if (!symbolic_too)
        GTEST_SKIP() << "the hard link was checked; the symbolic one not: " << no_symbolic_links;
}

TEST_F(SessionLog, ALogThatCannotBeWrittenIsSaidOnceAndLeftOut)
{
    // A plain file named "occupied" makes the folder "occupied/logs" impossible to create.
    write_file("occupied", "a file where the log folder would be");
    ::testing::internal::CaptureStdout();
    session_log_open("occupied/logs");
    diag() << "first";
    diag() << "second";
    log_line("log only");
    // The cause is the system's own words, which differ between systems ("Not a directory",
    // "Path not found"): said, between the two lines, after the log's path.
    const std::string said = ::testing::internal::GetCapturedStdout();
    const std::string head =
        "first\nCannot write the session log " + (fs::path("occupied/logs") / today("").filename()).string() + ": ";
    EXPECT_TRUE(said.starts_with(head)) << said;
    EXPECT_TRUE(said.ends_with("\nsecond\n")) << said;
    EXPECT_GT(said.size(), head.size() + std::string("\nsecond\n").size()) << "no cause given: " << said;
    // Three newlines: "first", the single failure message, and "second"; the log-only line adds
    // none.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    EXPECT_NE(session_log_failure(), "");
    // A new opening clears the recorded failure.
    session_log_open("logs");
    EXPECT_EQ(session_log_failure(), "") << "said once per opening";
}

// The session logs' folder and the cache folder (saved firmware) follow the same rules.
// The POSIX folders; the Windows ones (under %LOCALAPPDATA%) are tested under Wine (tests/wine).
#ifndef _WIN32
TEST(UserFolders, FollowTheirXdgVariableElseTheHomeFolder)
{
    // Each folder function is paired with its XDG variable and the path expected under HOME.
    const struct {
        const char* variable;
        fs::path (*folder)();
        fs::path under_home;
    } folders[] = {
        {"XDG_STATE_HOME", log_folder, "/home/pilot/.local/state/tavrix-programmer"},
        {"XDG_CACHE_HOME", user_cache_folder, "/home/pilot/.cache/tavrix-programmer"},
    };
    for (const auto& f : folders) {
        const struct {
            const char *set, *home;
            fs::path folder;
        } cases[] = {
            {"/xdg/here", "/home/pilot", "/xdg/here/tavrix-programmer"},
            {nullptr, "/home/pilot", f.under_home},
            {"", "/home/pilot", f.under_home},
            {"relative/here", "/home/pilot", f.under_home},
            {nullptr, nullptr, ""},
        };
        // Only an absolute variable is used. Unset, empty or relative values fall back to HOME,
        // and with neither set the result is an empty path.
        for (const auto& c : cases) {
            // A null value leaves the variable unset, as the failure message prints it.
            scoped_env variable(f.variable, c.set);
            scoped_env home("HOME", c.home);
            EXPECT_EQ(f.folder(), c.folder) << f.variable << "=" << (c.set ? c.set : "(unset)");
        }
    }
}
#endif

TEST(LocalTimestamp, LocalTimeWithItsOffsetInTheExtendedForm)
{
    // 2026-01-02 23:04:05.006 UTC.
    const auto t = sys_days(year_month_day(year(2026), month(1), day(2))) + hours(23) + minutes(4) + seconds(5) +
                   milliseconds(6);
    // POSIX TZ offsets are west-positive: "IST-5:30" lies 5:30 east, so 23:04 becomes 04:34 the
    // next day at +05:30, and "BRT3" gives 20:04 at -03:00.
    struct {
        const char* tz;
        const char* stamp;
    } cases[] = {
        {"UTC0", "2026-01-02T23:04:05.006+00:00"},
        {"IST-5:30", "2026-01-03T04:34:05.006+05:30"},
        {"BRT3", "2026-01-02T20:04:05.006-03:00"},
    };
    for (const auto& c : cases) {
        scoped_env tz("TZ", c.tz);
        EXPECT_EQ(local_timestamp(t), c.stamp) << c.tz;
    }
}
