// Programs running side by side on the files they share: real processes (forked), synchronised
// through pipes. A start-up, an unpacking and appended lines of one program never undo, mix with
// or cut off another's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "../support/random_bytes.h"
#include "../support/scoped_env.h"
#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"
#include "diag.h"
#include "extract.h"
#include "file_ops.h"
#include "own_file.h"
#include "shared_files_lock.h"
#include "tavrix_programmer.h"

namespace fs = std::filesystem;

namespace {

// A one-way signal between processes: a byte for each one that waits.
class signal_pipe {
public:
    signal_pipe() { EXPECT_EQ(::pipe(ends_), 0); }
    ~signal_pipe()
    {
        for (int end : ends_)
            if (end >= 0)
                ::close(end);
    }
    // To `waiting` processes at once.
    void give(int waiting = 1)
    {
        [[maybe_unused]] const auto n = ::write(ends_[1], std::string(waiting, '!').data(), waiting);
    }
    void wait()
    {
        char c;
        [[maybe_unused]] const auto n = ::read(ends_[0], &c, 1);
    }

private:
    int ends_[2] = {-1, -1};
};

// `body` in a forked process (its output dropped), whose return value is the exit status.
class child {
public:
    explicit child(const std::function<int()>& body)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::_Exit(body());
        }
    }
    ~child() { status(); }
    pid_t pid() const { return pid_; }
    // Whether it has ended, without waiting.
    bool ended()
    {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            ended_ = true;
        return ended_;
    }
    // Its exit status once it ends; -1 when it did not return.
    int status()
    {
        if (!ended_ && ::waitpid(pid_, &status_, 0) == pid_)
            ended_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Whether process `pid` waits for a file's lock, as the kernel lists it ("1: -> FLOCK ... <pid> ...").
bool waits_for_a_lock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, type, mode, access;
        pid_t holder = 0;
        if (words >> number >> arrow >> type >> mode >> access >> holder && arrow == "->" && holder == pid)
            return true;
    }
    return false;
}

std::set<std::string> unpacking_leftovers(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".unpacking", 0) == 0 || e.path().extension() == file_ops::part_suffix)
            out.insert(name);
    }
    return out;
}

class SharedFilesProcesses : public ::testing::Test {
protected:
    SharedFilesProcesses()
    {
        // The resource folder as a first start lays it out.
        ::testing::internal::CaptureStdout();
        check_and_release_resource();
        ::testing::internal::GetCapturedStdout();
    }
    scratch_dir dir{"tavrix_shared"};
    scoped_env state{"XDG_STATE_HOME", (dir.path() / "state").c_str()};

    // A radio archive: two images of the same names in every archive, and one of its own.
    struct archive {
        fs::path file;
        std::string firmware, bootloader, own_name, own;
    };
    static archive make_archive(const std::string& name, unsigned seed)
    {
        archive a{name + ".zip", random_bytes(300000, seed), random_bytes(100000, seed + 1), "only_" + name + ".bin",
                  name};
        write_zip(a.file, {{"elrs_tx/firmware.bin", a.firmware}, {"elrs_tx/bootloader.bin", a.bootloader},
                           {a.own_name, a.own}});
        return a;
    }
    static int extract(const archive& a, const extract_check& check = {})
    {
        std::string why;
        return extract_zip(a.file, "resource", radio_archive_limits, &why, check) ? 0 : 1;
    }
    static bool holds(const archive& a)
    {
        return read_file("resource/elrs_tx/firmware.bin") == a.firmware &&
               read_file("resource/elrs_tx/bootloader.bin") == a.bootloader;
    }
};

}  // namespace

// A program starts while another is part-way through an unpacking into the same resource folder:
// its start-up waits, rather than rolling the unpacking back and deleting its files as a killed
// run's leftovers.
TEST_F(SharedFilesProcesses, AStartWaitsForAnotherProgramsUnpackingInsteadOfUndoingIt)
{
    const archive a = make_archive("a", 1);
    signal_pipe unpacked, go_on;
    child unpacking([&] {
        return extract(a, [&](const fs::path&, std::string&) {
            unpacked.give();
            go_on.wait();
            return true;
        });
    });
    unpacked.wait();
    child start([] {
        check_and_release_resource();
        return resource_problem.empty() ? 0 : 1;
    });
    // Until the start waits for the lock; it does not end first unless it went ahead.
    while (!waits_for_a_lock(start.pid()) && !start.ended())
        ::usleep(1000);
    EXPECT_FALSE(start.ended()) << "the start did not wait for the unpacking";
    go_on.give();
    EXPECT_EQ(unpacking.status(), 0) << "the unpacking failed: its files went under it";
    EXPECT_EQ(start.status(), 0);
    EXPECT_TRUE(holds(a));
    EXPECT_EQ(read_file("resource/only_a.bin"), "a");
    EXPECT_EQ(unpacking_leftovers("resource"), std::set<std::string>{});
}

// Two programs unpack different archives into one resource folder again and again, one of them
// starting each time: every unpacking succeeds, the names both archives hold come whole from one
// of them, and the files each holds alone are both there.
TEST_F(SharedFilesProcesses, TwoProgramsUnpackingAndStartingInOneFolderLoseNothingOfEachOther)
{
    const archive a = make_archive("a", 1), b = make_archive("b", 3);
    signal_pipe start_together;
    constexpr int rounds = 15;
    child one([&] {
        start_together.wait();
        int failed = 0;
        for (int i = 0; i < rounds; ++i)
            failed += extract(a);
        return failed;
    });
    child two([&] {
        start_together.wait();
        int failed = 0;
        for (int i = 0; i < rounds; ++i) {
            check_and_release_resource();
            failed += !resource_problem.empty() + extract(b);
        }
        return failed;
    });
    start_together.give(2);
    EXPECT_EQ(one.status(), 0) << "unpackings of a that failed";
    EXPECT_EQ(two.status(), 0) << "starts or unpackings of b that failed";
    EXPECT_TRUE(holds(a) || holds(b)) << "the images of the two archives mixed";
    EXPECT_EQ(read_file("resource/only_a.bin"), "a");
    EXPECT_EQ(read_file("resource/only_b.bin"), "b");
    EXPECT_EQ(unpacking_leftovers("resource"), std::set<std::string>{});
}

// Two programs start for the first time in one working folder at once, again and again: each
// finds the resource folder whole, never a half-laid copy or one the other's start took away.
TEST_F(SharedFilesProcesses, TwoFirstStartsInOneFolderBothFindItWhole)
{
    const fs::path data = get_resource_folder();
    std::set<std::string> shipped;
    for (const auto& e : fs::recursive_directory_iterator(data))
        if (e.is_regular_file())
            shipped.insert(fs::relative(e.path(), data).generic_string());
    ASSERT_FALSE(shipped.empty());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all("resource");
        signal_pipe start_together;
        const auto first_start = [&] {
            start_together.wait();
            check_and_release_resource();
            for (const auto& f : shipped)
                if (read_file(fs::path("resource") / f) != read_file(data / f))
                    return 2;
            return resource_problem.empty() ? 0 : 1;
        };
        child one(first_start), two(first_start);
        start_together.give(2);
        EXPECT_EQ(one.status(), 0);
        EXPECT_EQ(two.status(), 0);
        EXPECT_FALSE(fs::exists("resource-unpacking"));
    }
}

// Two programs append lines to one record; in one of them every other write fails part-way (a full
// disk) and is cut back: every line of the other program is there whole, and so is every line of
// the first that was said to be written.
TEST_F(SharedFilesProcesses, TwoProgramsAppendingToOneRecordLeaveEveryOtherLineWhole)
{
    constexpr int lines = 300;
    const auto line = [](char who, int i) { return who + std::string(",") + std::to_string(i) + "," + std::string(200, who) + "\n"; };
    signal_pipe start_together;
    const auto appender = [&](char who, bool full_disk) {
        start_together.wait();
        int unexpected = 0;
        for (int i = 0; i < lines; ++i) {
            const bool fails = full_disk && i % 2 == 1;
            // The append's steps: the opening, then its write.
            file_faults::arm(fails ? 2 : 0, fails ? file_faults::fault::no_space : file_faults::fault::none);
            std::error_code ec;
            unexpected += append_whole("record.csv", line(who, i), "header\n", append_flush::no, ec) == fails;
        }
        return unexpected;
    };
    child failing([&] { return appender('F', true); });
    child whole([&] { return appender('W', false); });
    start_together.give(2);
    EXPECT_EQ(failing.status(), 0) << "appends whose outcome was not the one armed";
    EXPECT_EQ(whole.status(), 0) << "appends that failed";

    std::istringstream text(read_file("record.csv"));
    std::string first;
    std::getline(text, first);
    EXPECT_EQ(first, "header");
    const std::regex whole_line(R"(([FW]),(\d+),(F{200}|W{200}))");
    std::multiset<std::string> found;
    for (std::string l; std::getline(text, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, whole_line) || m[3].str()[0] != m[1].str()[0]) {
            ADD_FAILURE() << "a line cut or mixed: " << l;
            continue;
        }
        found.insert(m[1].str() + m[2].str());
    }
    std::multiset<std::string> expected;
    for (int i = 0; i < lines; ++i) {
        expected.insert("W" + std::to_string(i));
        if (i % 2 == 0)
            expected.insert("F" + std::to_string(i));
    }
    EXPECT_EQ(found, expected);
}

// Without a state folder, or with one where the lock file cannot be made, programs are not kept
// apart: nothing waits, and the log says so once.
TEST_F(SharedFilesProcesses, WithoutAStateFolderNothingWaitsAndThatIsSaidOnce)
{
    write_file("a_file", "where the state folder's parent should be");
    const std::string said = "Other runs of the program are not kept apart in the shared files (the resource "
                             "folder, saved firmware, the record, the session log): ";
    const std::string a_file = (dir.path() / "a_file").string();
    const struct {
        const char* xdg_state_home;  // nullptr: unset
        const char* home;
        std::string why;
    } cases[] = {
        {nullptr, nullptr, "no state folder"},
        {a_file.c_str(), "/nowhere",
         "cannot open " + (dir.path() / "a_file/tavrix-programmer/tavrix-programmer-resource.lock").string() + ": " +
             std::generic_category().message(ENOTDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const scoped_env xdg("XDG_STATE_HOME", c.xdg_state_home), home("HOME", c.home);
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        child guarded([&] {
            ::dup2(output[1], 1);
            for (int i = 0; i < 3; ++i) {
                const shared_files_lock resource(shared_files::resource);
                const shared_files_lock lines(shared_files::lines);
            }
            std::cout.flush();
            return 0;
        });
        ::close(output[1]);
        std::string out;
        char piece[256];
        for (ssize_t n; (n = ::read(output[0], piece, sizeof piece)) > 0;)
            out.append(piece, static_cast<size_t>(n));
        ::close(output[0]);
        EXPECT_EQ(guarded.status(), 0);
        EXPECT_EQ(out, said + c.why + "\n");
    }
}
