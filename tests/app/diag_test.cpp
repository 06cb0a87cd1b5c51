#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "../support/scratch_dir.h"
#include "diag.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Sets an environment variable for the life of a scope (nullptr: unset), then puts it back.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~scoped_env() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const char* value)
    {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> lines_of(const fs::path& file)
{
    std::istringstream in(read_file(file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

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
    ~SessionLog() override { session_log_close(); }
    // Today's log file in `folder` (the only log there unless a test adds older ones).
    static fs::path today(const fs::path& folder)
    {
        return folder / ("tavrix-programmer-" + local_timestamp(system_clock::now()).substr(0, 10) + ".log");
    }
    scratch_dir dir_{"tavrix_diag"};
};

const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (.*))");

}  // namespace

TEST_F(SessionLog, LinesKeepTheirOutputAndGoIntoTheLogWithTheLocalTime)
{
    ::testing::internal::CaptureStdout();
    diag() << "before the log is open";
    session_log_open("state/logs");
    diag() << "Downloading " << "https://h/fw" << ' ' << 42;
    log_line("Flash run start: VTX");
    session_log_close();
    diag() << "after it closed";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "before the log is open\nDownloading https://h/fw 42\nafter it closed\n")
        << "standard output keeps its lines exactly, and nothing for the log alone";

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

TEST_F(SessionLog, AppendsToTheDaysFileAndKeepsTheNewestTen)
{
    fs::create_directories("logs");
    for (int day = 1; day <= 12; ++day)
        write_file("logs/tavrix-programmer-2020-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log",
                   "old\n");
    write_file("logs/notes.txt", "not ours");
    write_file(today("logs"), "earlier today\n");
    session_log_open("logs");
    diag() << "now";
    std::vector<std::string> expected = {"notes.txt"};
    for (int day = 4; day <= 12; ++day)
        expected.push_back("tavrix-programmer-2020-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log");
    expected.push_back(today("logs").filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in("logs"), expected);
    const auto lines = lines_of(today("logs"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier today");
    EXPECT_TRUE(lines[1].ends_with(" now")) << lines[1];
}

TEST_F(SessionLog, ALogThatCannotBeWrittenIsSaidOnceAndLeftOut)
{
    write_file("occupied", "a file where the log folder would be");
    ::testing::internal::CaptureStdout();
    session_log_open("occupied/logs");
    diag() << "first";
    diag() << "second";
    log_line("log only");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "first\nCannot write the session log " +
                  (fs::path("occupied/logs") / today("").filename()).string() + "\nsecond\n");
}

TEST(LogFolder, FollowsTheXdgStateHomeElseTheHomeFolder)
{
    struct {
        const char *state, *home;
        fs::path folder;
    } cases[] = {
        {"/xdg/state", "/home/pilot", "/xdg/state/tavrix-programmer"},
        {nullptr, "/home/pilot", "/home/pilot/.local/state/tavrix-programmer"},
        {"", "/home/pilot", "/home/pilot/.local/state/tavrix-programmer"},
        {"relative/state", "/home/pilot", "/home/pilot/.local/state/tavrix-programmer"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        scoped_env state("XDG_STATE_HOME", c.state);
        scoped_env home("HOME", c.home);
        EXPECT_EQ(log_folder(), c.folder) << (c.state ? c.state : "(unset)");
    }
}

TEST(LocalTimestamp, LocalTimeWithItsOffsetInTheExtendedForm)
{
    const auto t = sys_days(year_month_day(year(2026), month(1), day(2))) + hours(23) + minutes(4) + seconds(5) +
                   milliseconds(6);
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
