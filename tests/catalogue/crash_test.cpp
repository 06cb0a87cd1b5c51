// A kill, a full disk or an I/O error at every file step the program takes: each scenario runs in
// a child process once per numbered step of the file seam (file_ops.h) and per fault, the next
// start is made in this process, and the files must then hold the old state or the new one,
// whole, with nothing left over and no record line lost. A power cut is checked by its cause:
// no file is renamed into place before its bytes are flushed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>

#include "download.h"
#include "extract.h"
#include "file_ops.h"
#include "firmware_cache.h"
#include "https_server.h"
#include "production_record.h"
#include "program_folder.h"
#include "read_whole_file.h"
#include "sha256.h"
#include "tavrix_programmer.h"
#include "../support/random_bytes.h"
#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"

namespace fs = std::filesystem;
using fault = file_faults::fault;

namespace {

const sim::test_pki& pki()
{
    static const sim::test_pki made =
        sim::make_test_pki(fs::temp_directory_path() / ("tavrix_crash_pki_" + std::to_string(::getpid())));
    return made;
}

// What a child did: whether it ended at the armed step (a kill), and the steps it took.
struct child_run {
    bool stopped = false;
    bool failed = false;  // ended otherwise than by returning or by the armed stop
    unsigned long steps = 0;
    unsigned long unflushed_renames = 0;  // see file_faults::unflushed_renames
};

// Runs `scenario` in a child process whose step `step` meets `what` (none: the steps are only
// counted). Its output is dropped: the scenarios' diagnostics are not what is checked.
child_run run_child(const std::function<void()>& scenario, unsigned long step, fault what)
{
    int report[2];
    if (::pipe(report) != 0)
        return {false, true, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        file_faults::arm(step, what);
        scenario();
        const unsigned long taken[] = {file_faults::steps(), file_faults::unflushed_renames()};
        [[maybe_unused]] const auto n = ::write(report[1], taken, sizeof taken);
        std::_Exit(0);
    }
    ::close(report[1]);
    child_run run;
    unsigned long taken[2] = {};
    if (::read(report[0], taken, sizeof taken) == sizeof taken) {
        run.steps = taken[0];
        run.unflushed_renames = taken[1];
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool exited = WIFEXITED(status);
    run.stopped = exited && WEXITSTATUS(status) == file_faults::stop_status;
    run.failed = !exited || (WEXITSTATUS(status) != 0 && !run.stopped);
    return run;
}

// Every path under `root` (folders end in "/"), relative to it.
std::set<std::string> paths_under(const fs::path& root)
{
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.insert(fs::relative(it->path(), root).generic_string() + (it->is_directory() ? "/" : ""));
    return out;
}

// A scenario: its old state laid out, the change a child makes, the next start, and the check.
struct scenario {
    const char* name;
    std::function<void()> lay_old;
    std::function<void()> change;
    std::function<void()> restart;
    // Adds a failure for a state that is neither the old nor the new one, whole.
    std::function<void(const std::string& at)> check;
};

// Runs `s` once to count its steps, then once per step and per fault; returns the steps.
unsigned long try_every_step(const scenario& s, const fs::path& work)
{
    const auto fresh = [&] {
        fs::current_path(work.parent_path());
        fs::remove_all(work);
        fs::create_directories(work);
        fs::current_path(work);
        ::testing::internal::CaptureStdout();
        s.lay_old();
        ::testing::internal::GetCapturedStdout();
    };
    fresh();
    const child_run counted = run_child(s.change, 0, fault::none);
    EXPECT_FALSE(counted.failed) << s.name;
    // A power cut after any rename finds the bytes it published.
    EXPECT_EQ(counted.unflushed_renames, 0u) << s.name << ": a file renamed into place before it was flushed";
    ::testing::internal::CaptureStdout();
    s.restart();
    ::testing::internal::GetCapturedStdout();
    s.check(std::string(s.name) + " without a fault");
    unsigned long tried = 0;
    for (unsigned long step = 1; step <= counted.steps; ++step)
        for (const fault f : {fault::stop, fault::no_space, fault::io_error}) {
            const std::string at = std::string(s.name) + ", step " + std::to_string(step) + " of " +
                                   std::to_string(counted.steps) + ", " +
                                   (f == fault::stop ? "killed" : f == fault::no_space ? "disk full" : "I/O error");
            fresh();
            const child_run run = run_child(s.change, step, f);
            EXPECT_FALSE(run.failed) << at;
            EXPECT_EQ(run.stopped, f == fault::stop) << at << ": the step was not reached";
            ::testing::internal::CaptureStdout();
            s.restart();
            ::testing::internal::GetCapturedStdout();
            s.check(at);
            ++tried;
        }
    EXPECT_EQ(tried, counted.steps * 3) << s.name;
    EXPECT_GT(counted.steps, 0u) << s.name;
    std::cout << s.name << ": " << counted.steps << " file steps, each tried with a kill, a full disk and an I/O error ("
              << tried << " runs)" << std::endl;
    ::testing::Test::RecordProperty(std::string(s.name) + " steps", static_cast<int>(counted.steps));
    return counted.steps;
}

class CrashAtEveryFileStep : public ::testing::Test {
protected:
    ~CrashAtEveryFileStep() override
    {
        fs::current_path(dir_.path());
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // Hundreds of runs, each flushing files to the disk: in memory where the system offers a
    // folder there (the steps are the same; a flush costs nothing), so the test takes seconds.
    static fs::path work_folder(const fs::path& scratch)
    {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        if (!fs::is_directory(shm, ec) || ::access(shm.c_str(), W_OK) != 0)
            return scratch / "work";
        return shm / ("tavrix_crash_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    scratch_dir dir_{"tavrix_crash"};
    fs::path work_ = work_folder(dir_.path());
};

// The nine images of a radio set, each naming its version.
const char* const radio_images[] = {
    "elrs_tx/boot_app0.bin",       "elrs_tx/bootloader.bin",       "elrs_tx/partitions.bin",
    "elrs_tx/firmware.bin",        "elrs_backpack/boot_app0.bin", "elrs_backpack/bootloader.bin",
    "elrs_backpack/partitions.bin", "elrs_backpack/firmware.bin",  "tavrix_radio_stm32.bin",
};

std::string image_bytes(const std::string& version, const std::string& name)
{
    return version + ":" + name + ":" + random_bytes(700, static_cast<unsigned>(name.size()));
}

}  // namespace

// The loopback server in a process of its own. Each step runs in a forked child, and a fork taken
// while another thread holds a lock (the allocator's, OpenSSL's) leaves the child waiting on it
// forever: with the server's threads in a process of their own, the test forks with none.
class server_process {
public:
    server_process(const std::string& path, const std::string& body)
    {
        pki();  // made before the fork: the child serves with it, the parent trusts its CA
        int url[2];
        if (::pipe(url) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(url[0]);
            sim::https_server server(pki());
            server.serve(path, body);
            const std::string base = server.base_url();
            [[maybe_unused]] const auto n = ::write(url[1], base.data(), base.size());
            ::close(url[1]);
            for (;;)
                ::pause();  // serves until killed
        }
        ::close(url[1]);
        char text[256];
        const ssize_t n = ::read(url[0], text, sizeof text);
        ::close(url[0]);
        base_url_ = n > 0 ? std::string(text, size_t(n)) : std::string();
    }
    ~server_process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& base_url() const { return base_url_; }

private:
    pid_t pid_ = -1;
    std::string base_url_;
};

// A radio archive downloaded into the resource folder and unpacked over an earlier set.
TEST_F(CrashAtEveryFileStep, DownloadAndExtraction)
{
    std::vector<zip_item> items;
    for (const char* name : radio_images)
        items.push_back({name, image_bytes("v2", name)});
    write_zip(dir_.path() / "radio.zip", items);
    const std::string archive = read_file(dir_.path() / "radio.zip");
    const server_process server("/radio.zip", archive);
    ASSERT_FALSE(server.base_url().empty()) << "the loopback server did not start";
    const std::string url = server.base_url() + "/radio.zip";
    my_download = std::make_unique<download>(server.base_url(), server.base_url(), pki().ca_cert.string(),
                                             std::chrono::seconds(30));

    const scenario s{
        "download and extraction",
        [] {
            for (const char* name : radio_images)
                write_file(fs::path("resource") / name, image_bytes("v1", name));
        },
        [&] {
            std::string why;
            if (my_download->download_file(url, "resource/radio.zip", 1, max_firmware_bytes, &why) == 1)
                extract_zip("resource/radio.zip", "resource", radio_archive_limits, &why);
        },
        [] { check_and_release_resource(); },
        [&](const std::string& at) {
            std::set<std::string> versions;
            for (const char* name : radio_images) {
                const auto bytes = read_whole_file(fs::path("resource") / name);
                if (!bytes) {
                    ADD_FAILURE() << at << ": " << name << " is missing";
                    continue;
                }
                versions.insert(*bytes == image_bytes("v1", name)   ? "v1"
                                : *bytes == image_bytes("v2", name) ? "v2"
                                                                    : "damaged " + std::string(name));
            }
            EXPECT_EQ(versions.size(), 1u) << at << ": a mix of sets";
            const auto zip = read_whole_file("resource/radio.zip");
            EXPECT_TRUE(!zip || *zip == archive) << at << ": the archive is not whole";
            for (const auto& p : paths_under("."))
                EXPECT_TRUE(p.find(".unpacking") == std::string::npos && !p.ends_with(".part") &&
                            p.find("resource-unpacking") == std::string::npos && !p.ends_with("TAVRIX_TX.bin") &&
                            !p.ends_with(".write_test"))
                    << at << ": left over: " << p;
        },
    };
    try_every_step(s, work_);
    my_download.reset();
}

// The first start fills the resource folder from the data folder.
TEST_F(CrashAtEveryFileStep, FirstStart)
{
    const fs::path data = get_resource_folder();
    std::set<std::string> shipped;
    for (const auto& p : paths_under(data))
        shipped.insert(p);
    const auto complete = [&](const std::string& at) {
        EXPECT_EQ(paths_under("resource"), shipped) << at;
        for (const auto& p : shipped)
            if (!p.ends_with("/")) {
                EXPECT_EQ(read_file(fs::path("resource") / p), read_file(data / p)) << at << ": " << p;
            }
    };
    const scenario s{
        "first start",
        [] {},
        [] { check_and_release_resource(); },
        [] { check_and_release_resource(); },
        [&](const std::string& at) {
            complete(at);
            EXPECT_FALSE(fs::exists("resource-unpacking")) << at;
            EXPECT_FALSE(fs::exists("resource/.write_test")) << at;
        },
    };
    try_every_step(s, work_);
}

// A line appended to the production record below two earlier ones.
TEST_F(CrashAtEveryFileStep, RecordAppend)
{
    const auto unit = [](const std::string& device) {
        production_unit u;
        u.device = device;
        u.outcome = "updated";
        return u;
    };
    const auto append = [&](const std::string& device) {
        production_record record("record.csv");
        record.append(unit(device));
    };
    std::string old_text;
    const scenario s{
        "record append",
        [&] {
            append("VTX");
            append("Monitor");
            old_text = read_file("record.csv");
        },
        [&] { append("Radio"); },
        // The next run appends its own line.
        [&] { append("Event VRX"); },
        [&](const std::string& at) {
            const std::string text = read_file("record.csv");
            ASSERT_EQ(text.rfind(old_text, 0), 0u) << at << ": an earlier line was lost or changed";
            // Below them: the change's line when it was written, then the next run's; each whole.
            std::vector<std::string> devices;
            const std::string added = text.substr(old_text.size());
            for (size_t from = 0; from < added.size();) {
                const auto end = added.find("\r\n", from);
                ASSERT_NE(end, std::string::npos) << at << ": a line without its end: " << added.substr(from);
                const std::string line = added.substr(from, end - from);
                EXPECT_EQ(std::count(line.begin(), line.end(), ','), 12) << at << ": " << line;
                devices.push_back(line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1));
                from = end + 2;
            }
            if (devices.size() == 2) {
                EXPECT_EQ(devices[0], "Radio") << at;
            }
            ASSERT_FALSE(devices.empty()) << at;
            EXPECT_LE(devices.size(), 2u) << at;
            EXPECT_EQ(devices.back(), "Event VRX") << at;
        },
    };
    try_every_step(s, work_);
}

// A firmware file saved beside an earlier one.
TEST_F(CrashAtEveryFileStep, SavedFirmwareStore)
{
    const std::string old_body = random_bytes(3000, 1), new_body = random_bytes(70000, 2);
    const auto about = [](const std::string& body, const std::string& version) {
        write_file("download.bin", body);
        saved_firmware a;
        a.device = saved_device::monitor;
        a.version = version;
        a.url = "https://h/" + version + "/monitor.bin";
        a.sha256 = file_sha256("download.bin").value();
        return a;
    };
    std::string old_sha, new_sha;
    const scenario s{
        "saved firmware store",
        [&] {
            old_sha = about(old_body, "v1").sha256;
            firmware_cache("cache").keep("download.bin", about(old_body, "v1"));
            new_sha = about(new_body, "v2").sha256;
        },
        [&] { firmware_cache("cache").keep("download.bin", about(new_body, "v2")); },
        [] {},
        [&](const std::string& at) {
            firmware_cache cache("cache");  // the next start
            saved_firmware want;
            want.sha256 = old_sha;
            EXPECT_TRUE(cache.take(want, "old_out")) << at;
            EXPECT_EQ(read_file("old_out"), old_body) << at;
            std::set<std::string> expected = {old_sha, old_sha + ".info"};
            want.sha256 = new_sha;
            if (cache.saved_versions(saved_device::monitor).size() == 2) {
                EXPECT_TRUE(cache.take(want, "new_out")) << at;
                EXPECT_EQ(read_file("new_out"), new_body) << at;
                expected.insert({new_sha, new_sha + ".info"});
            }
            EXPECT_EQ(paths_under("cache"), expected) << at << ": left over or lost";
        },
    };
    try_every_step(s, work_);
}
