// The real serial port layer on real pseudo-terminals: the program's side of a simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
