// The real serial port layer on real pseudo-terminals: the program's side of a simulated device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/scratch_dir.h"
#include "modem_manager.h"
#include "pty_pair.h"
#include "serial_port_libserialport.h"

namespace {

std::string text(const uint8_t* b, int n) { return std::string(reinterpret_cast<const char*>(b), n > 0 ? n : 0); }

// Bounds the wait for bytes crossing the pty: a read returns as soon as they are there, so a
// loaded machine only makes it slower, never wrong.
constexpr unsigned PEER_MS = 10000;

struct serial_port_on_pty : ::testing::Test {
    sim::pty_pair device;
    libserialport_port port;
    void SetUp() override
    {
        ASSERT_TRUE(device.ok());
        ASSERT_TRUE(port.open(device.slave_path(), 115200));
    }
    void from_device(const std::string& s)
    {
        ASSERT_TRUE(device.write(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    std::string at_device(size_t len)
    {
        uint8_t buf[256];
        std::string got;
        while (got.size() < len) {
            int n = device.read(buf, sizeof buf, PEER_MS);
            if (n <= 0) break;
            got += text(buf, n);
        }
        return got;
    }
    // Waits until the port counts `n` bytes waiting.
    bool waiting(int n)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_MS);
        while (port.bytes_waiting() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port.bytes_waiting() == n;
    }
};

TEST_F(serial_port_on_pty, bytes_pass_both_ways_unchanged)
{
    // Raw mode: CR, LF, NUL and 0xFF pass untranslated and nothing is echoed back.
    const std::string out("AT\r\n\0\xff\x11\x13", 8);
    ASSERT_EQ(port.write(reinterpret_cast<const uint8_t*>(out.data()), out.size()), 8);
    EXPECT_EQ(at_device(8), out);

    from_device(std::string("ok\r\n\0\xc0", 6));
    uint8_t buf[16];
    EXPECT_EQ(text(buf, port.read(buf, 6, PEER_MS)), std::string("ok\r\n\0\xc0", 6));
    EXPECT_EQ(port.bytes_waiting(), 0);  // nothing echoed
}

TEST_F(serial_port_on_pty, read_returns_what_arrived_by_the_time_out)
{
    from_device("abc");
    EXPECT_TRUE(waiting(3));
    uint8_t buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(buf, port.read(buf, 10, 50)), "abc");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(port.read(buf, 10, 20), 0);
}

TEST_F(serial_port_on_pty, flush_input_drops_waiting_bytes)
{
    from_device("stale");
    ASSERT_TRUE(waiting(5));
    port.flush_input();
    from_device("new");
    uint8_t buf[16];
    EXPECT_EQ(text(buf, port.read(buf, 3, PEER_MS)), "new");
}

TEST_F(serial_port_on_pty, has_no_modem_lines_but_still_works)
{
    EXPECT_FALSE(port.set_dtr(true));
    EXPECT_FALSE(port.set_rts(false));
    EXPECT_TRUE(port.set_baud(460800));
    from_device("x");
    uint8_t b;
    EXPECT_EQ(port.read(&b, 1, PEER_MS), 1);
}

TEST_F(serial_port_on_pty, unplugged_device_reads_as_a_failure)
{
    device.hang_up();
    uint8_t b;
    EXPECT_LT(port.read(&b, 1, 200), 0);
    EXPECT_LT(port.bytes_waiting(), 0);
    EXPECT_LT(port.write(&b, 1), 0);
}

TEST(serial_port, opening_a_missing_port_fails_and_leaves_it_closed)
{
    libserialport_port port;
    EXPECT_FALSE(port.open("/dev/does-not-exist-tavrix", 115200));
    EXPECT_FALSE(port.is_open());
    EXPECT_FALSE(port.open("/etc/hostname", 115200));  // exists but is no terminal
    EXPECT_FALSE(port.is_open());
    uint8_t b = 0;
    EXPECT_LT(port.read(&b, 1, 10), 0);
    EXPECT_LT(port.write(&b, 1), 0);
}

// Opens `path` as a user without privileges would: in this process when it runs as one, else
// in a child that drops to nobody (root opens anything, so only such a child can show a denial).
// Nothing when the child could not drop its privileges.
std::optional<port_open_failure> open_as_user(const std::string& path)
{
    if (geteuid() != 0) {
        libserialport_port port;
        port.open(path, 115200);
        return port.open_failure();
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        int result = -1;
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
            libserialport_port port;
            port.open(path, 115200);
            result = int(port.open_failure());
        }
        (void)!write(pipe_fds[1], &result, sizeof result);
        _exit(0);
    }
    close(pipe_fds[1]);
    int result = -1;
    const bool got = read(pipe_fds[0], &result, sizeof result) == sizeof result;
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    if (!got || result < 0)
        return std::nullopt;
    return port_open_failure(result);
}

TEST(serial_port, an_open_that_fails_says_why)
{
    // Gone: a port that never was, and one whose device went away.
    {
        libserialport_port port;
        EXPECT_FALSE(port.open("/dev/does-not-exist-tavrix", 115200));
        EXPECT_EQ(port.open_failure(), port_open_failure::gone);
        sim::pty_pair device;
        ASSERT_TRUE(device.ok());
        const std::string path = device.slave_path();
        device.hang_up();
        EXPECT_FALSE(port.open(path, 115200));
        EXPECT_EQ(port.open_failure(), port_open_failure::gone);
        // Not a terminal at all: no reason we could name.
        EXPECT_FALSE(port.open("/etc/hostname", 115200));
        EXPECT_EQ(port.open_failure(), port_open_failure::other);
    }
    // Permission denied: the device node's mode lets nobody in.
    sim::pty_pair locked;
    ASSERT_TRUE(locked.ok());
    ASSERT_EQ(chmod(locked.slave_path().c_str(), 0), 0);
    const auto denied = open_as_user(locked.slave_path());
    if (!denied)
        GTEST_SKIP() << "Running as root without a user to drop to: a denial cannot be shown.";
    EXPECT_EQ(*denied, port_open_failure::permission_denied);

    // In use: another program holds the terminal for itself (TIOCEXCL), as ModemManager does.
    sim::pty_pair held;
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(chmod(held.slave_path().c_str(), 0666), 0);
    const int holder = open(held.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    EXPECT_EQ(open_as_user(held.slave_path()), port_open_failure::in_use);
    ASSERT_EQ(ioctl(holder, TIOCNXCL), 0);
    close(holder);
    // Once it lets go, the port opens.
    EXPECT_EQ(open_as_user(held.slave_path()), port_open_failure::none);

    // A successful open leaves no reason behind.
    libserialport_port port;
    EXPECT_TRUE(port.open(held.slave_path(), 115200));
    EXPECT_EQ(port.open_failure(), port_open_failure::none);
}

TEST(serial_port, reasons_name_the_port_and_the_fix)
{
    EXPECT_EQ(port_open_reason("/dev/ttyACM0", port_open_failure::permission_denied),
              "Cannot open /dev/ttyACM0: permission denied. Install the program's udev rule (see the README), or "
              "add your user to the dialout group and log in again.");
    EXPECT_EQ(port_open_reason("COM3", port_open_failure::in_use),
              "Cannot open COM3: it is in use by another program (ModemManager holds new serial ports unless the "
              "program's udev rule is installed). Close that program and try again.");
    EXPECT_EQ(port_open_reason("", port_open_failure::gone),
              "Cannot open the radio's serial port: the port is gone. Check the cable and connect the radio again.");
    EXPECT_EQ(port_open_reason("/dev/ttyUSB0", port_open_failure::none), "");
}

// ModemManager among the processes, and rules that do or do not tell it to leave the radio alone;
// the rule this program ships must count as one that does.
TEST(modem_manager, warns_only_when_it_runs_and_no_rule_tells_it_to_leave_the_radio_alone)
{
    scratch_dir dir{"tavrix_modem_manager"};
    const char* source = std::getenv("TAVRIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "the tests are run by ctest, which names the source folder";
    const std::filesystem::path shipped = std::filesystem::path(source) / "packaging/linux/60-tavrix-programmer.rules";
    ASSERT_TRUE(std::filesystem::exists(shipped));
    const std::string old_rule =
        "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"5740\", MODE=\"0660\"\n";
    struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> processes;  // pid, comm
        std::vector<std::pair<std::string, std::string>> rules;      // file, content
        bool shipped_rule;
        bool warns;
    } cases[] = {
        {"no ModemManager", {{"1", "systemd"}, {"200", "bash"}}, {}, false, false},
        {"ModemManager, no rule", {{"1", "systemd"}, {"731", "ModemManager"}}, {}, false, true},
        {"ModemManager, an old rule", {{"731", "ModemManager"}}, {{"60-tavrix-programmer.rules", old_rule}}, false, true},
        {"ModemManager, a rule by another name that is no rules file",
         {{"731", "ModemManager"}},
         {{"radio.txt", "ATTRS{idProduct}==\"5740\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""}},
         false,
         true},
        {"ModemManager, the shipped rule", {{"731", "ModemManager"}}, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("proc");
        std::filesystem::remove_all("rules");
        std::filesystem::create_directories("rules");
        write_file("proc/self/comm", "tavrix\n");
        for (const auto& [pid, comm] : c.processes)
            write_file("proc/" + pid + "/comm", comm + "\n");
        for (const auto& [file, content] : c.rules)
            write_file("rules/" + file, content);
        if (c.shipped_rule)
            std::filesystem::copy_file(shipped, "rules/60-tavrix-programmer.rules");
        EXPECT_EQ(modem_manager_may_hold_radio_ports("proc", {"missing", "rules"}), c.warns);
    }
}

}  // namespace
