// The in-process serial line of the demo mode's radio (on Windows its only one): natively and
// under Wine.
#include <gtest/gtest.h>

#include <thread>

#include "memory_line.h"

namespace {

// Copies each character of the string into one byte, so text can be compared with what the line
// carries.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(MemoryLine, BytesPassBothWaysAndTheBaudRateIsSeen)
{
    sim::memory_line line;
    auto port = sim::make_line_port();
    // The port finds the line by the name the line gives out, and the line side sees the baud rate
    // the port sets or changes.
    ASSERT_TRUE(port->open(line.port_name(), 115200));
    EXPECT_EQ(line.port_baud(), 115200);
    EXPECT_TRUE(port->set_baud(460800));
    EXPECT_EQ(line.port_baud(), 460800);

    const auto ping = bytes("ATPING\r\n");
    ASSERT_EQ(port->write(ping.data(), ping.size()), int(ping.size()));
    uint8_t buf[64];
    ASSERT_EQ(line.read(buf, sizeof buf, 1000), int(ping.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + ping.size()), ping);

    const auto reply = bytes("Tavrix radio\r\n");
    ASSERT_TRUE(line.write(reply.data(), reply.size()));
    EXPECT_EQ(port->bytes_waiting(), int(reply.size()));
    EXPECT_EQ(port->read(buf, 6, 1000), 6) << "no more than asked for";
    // The reply is 14 bytes; 6 were taken above, so the 8 left are returned once the 50 ms pass,
    // though 20 were asked for.
    EXPECT_EQ(port->read(buf, 20, 50), int(reply.size()) - 6) << "what came by the time-out";
    EXPECT_EQ(port->read(buf, 1, 0), 0) << "nothing there, no wait";
    EXPECT_FALSE(port->set_dtr(true)) << "no modem lines";

    line.write(reply.data(), reply.size());
    // Drops the 14 bytes just written, so nothing is left waiting.
    port->flush_input();
    EXPECT_EQ(port->bytes_waiting(), 0);
}

TEST(MemoryLine, AReaderWaitsForTheWholeCountUntilTheTimeOut)
{
    sim::memory_line line;
    auto port = sim::make_line_port();
    ASSERT_TRUE(port->open(line.port_name(), 115200));
    // The device writes "XMODEM" one byte every 2 ms, so the read must gather all six across
    // several writes within its time-out.
    std::thread device([&] {
        for (char c : std::string("XMODEM")) {
            line.write(reinterpret_cast<const uint8_t*>(&c), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    uint8_t buf[6];
    EXPECT_EQ(port->read(buf, 6, 60000), 6);
    device.join();
}

TEST(MemoryLine, AHungUpLineFailsItsPortAndItsNameOpensNoMore)
{
    auto line = std::make_unique<sim::memory_line>();
    const std::string name = line->port_name();
    auto port = sim::make_line_port();
    ASSERT_TRUE(port->open(name, 115200));
    const auto tail = bytes("ccc");
    line->write(tail.data(), tail.size());
    line->hang_up();
    uint8_t buf[8];
    // The 3 bytes queued before the hang-up are still read; after that, reads, the waiting count
    // and writes all return a negative value.
    EXPECT_EQ(port->read(buf, 8, 1000), 3) << "what came before the hang-up is read";
    EXPECT_LT(port->read(buf, 8, 1000), 0);
    EXPECT_LT(port->bytes_waiting(), 0);
    EXPECT_LT(port->write(tail.data(), tail.size()), 0);

    sim::memory_line next;
    // Each new line gets a fresh name, so the old name opens nothing and reports the port as gone.
    EXPECT_NE(next.port_name(), name) << "a line that comes back has a new name";
    auto again = sim::make_line_port();
    EXPECT_FALSE(again->open(name, 115200));
    EXPECT_EQ(again->open_failure(), port_open_failure::gone);
}
