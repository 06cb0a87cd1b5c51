// The real USB driver against the simulated CH341A: what the board behind the pins sees, how
// many USB round trips each operation costs, and what happens when the bridge goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ch341a.h"
#include "clock.h"
#include "recording_board.h"

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

class SimCh341a : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The USB costs alone: the SPI clock's charge is checked with a flash chip behind it.
        chip->set_spi_byte_time(clock_source::duration::zero());
        chip->attach(board);
        ASSERT_GE(lib->CH341OpenDevice(0), 0);  // its drain read waits out a time-out
        chip->reset_counters();
        start = clock_->now();
    }

    clock_source::duration elapsed() const { return clock_->now() - start; }

    scoped_virtual_clock clock;
    virtual_clock* clock_ = &*clock;
    clock_source::time_point start{};
    std::shared_ptr<test::recording_board> board = std::make_shared<test::recording_board>();
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::shared_ptr<ch341_library> lib = sim::make_simulated_library(chip);
};

TEST_F(SimCh341a, SpiExchangeReachesTheBoardMsbFirstInsideChipSelect)
{
    board->reply_spi({0xFF, 0xEF, 0x40, 0x18});
    uint8_t buf[4] = {0x9F, 0x00, 0x00, 0x00};
    ASSERT_TRUE(lib->CH341SetStream(0, 0x81));
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 4, buf));
    EXPECT_EQ(board->events(), (strings{"cs 1", "spi 9f>ff", "spi 00>ef", "spi 00>40", "spi 00>18", "cs 0"}));
    EXPECT_EQ(buf[1], 0xEF);
    EXPECT_EQ(buf[2], 0x40);
    EXPECT_EQ(buf[3], 0x18);
    EXPECT_EQ(chip->stream_mode(), 0x01);  // 100 kHz I2C; bit 7 never reaches the chip
}

TEST_F(SimCh341a, LsbFirstModeSendsBytesUnreversed)
{
    board->reply_spi({0x01});
    uint8_t buf[1] = {0x9F};
    ASSERT_TRUE(lib->CH341SetStream(0, 0x01));
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 1, buf));
    // The chip shifts LSB first, so the board (which reads MSB first) sees the byte mirrored.
    EXPECT_EQ(board->events(), (strings{"cs 1", "spi f9>01", "cs 0"}));
    EXPECT_EQ(buf[0], 0x80);
}

TEST_F(SimCh341a, LongExchangeKeepsEveryByteInOrderInOneRoundTrip)
{
    // 65 bytes: two full SPI packets and a short one, then the deselect in a second OUT transfer.
    std::vector<uint8_t> buf(65);
    std::vector<uint8_t> replies(65);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i * 7 + 1);
        replies[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    board->reply_spi(replies);
    ASSERT_TRUE(lib->CH341SetStream(0, 0x81));
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 65, buf.data()));
    EXPECT_EQ(buf, replies);

    const auto events = board->events();
    ASSERT_EQ(events.size(), 67u);
    EXPECT_EQ(events.front(), "cs 1");
    EXPECT_EQ(events.back(), "cs 0");
    for (size_t i = 0; i < 65; ++i)
        EXPECT_EQ(events[i + 1], "spi " + test::recording_board::hex((i * 7 + 1) & 0xFF) + ">" +
                                     test::recording_board::hex(0xA0 ^ i));

    const auto c = chip->counters();
    EXPECT_EQ(c.round_trips, 1u);
    EXPECT_EQ(c.out_transfers, 2u);
    EXPECT_EQ(c.in_transfers, 3u);
}

TEST_F(SimCh341a, SetOutputDrivesThePinsWord)
{
    for (uint32_t word : {0x4300u, 0x8300u, 0xC800u, 0xC200u})
        ASSERT_TRUE(lib->CH341SetOutput(0, 3, 0xFF00, word));
    EXPECT_EQ(board->events(), (strings{"pins 4300", "pins 8300", "pins c800", "pins c200"}));
}

TEST_F(SimCh341a, I2cRegisterReadAndWriteOnTheBus)
{
    board->reply_i2c({0x2A});
    uint8_t value = 0;
    ASSERT_TRUE(lib->CH341ReadI2C(0, 0x65, 0x10, &value));
    EXPECT_EQ(value, 0x2A);
    ASSERT_TRUE(lib->CH341WriteI2C(0, 0x65, 0x11, 0x42));
    EXPECT_EQ(board->events(), (strings{"start", "w ca", "w 10", "start", "w cb", "r 2a nak", "stop",  // read
                                        "start", "w ca", "w 11", "w 42", "stop"}));                     // write
}

TEST_F(SimCh341a, HeldDelayRunsOnTheChipBeforeTheNextExchange)
{
    ASSERT_TRUE(lib->CH341SetDelaymS(0, 40));
    EXPECT_EQ(elapsed(), 0ms);
    EXPECT_EQ(chip->counters().round_trips, 0u);
    uint8_t buf[1] = {0x05};
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 1, buf));
    EXPECT_EQ(elapsed(), 40ms + 1ms);  // the delay on the chip, then the round trip's bus time
    EXPECT_EQ(chip->counters().round_trips, 1u);
}

// The cost contract the benchmarks rely on: one round trip per exchange, stream mode and delays
// carried along, pin changes at once.
TEST_F(SimCh341a, OneRoundTripPerExchangeWithHeldCommandsCarried)
{
    uint8_t page[260] = {0x02};
    ASSERT_TRUE(lib->CH341SetStream(0, 0x81));
    ASSERT_TRUE(lib->CH341SetDelaymS(0, 2));
    EXPECT_EQ(chip->counters().round_trips, 0u);
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, sizeof page, page));
    EXPECT_EQ(chip->counters().round_trips, 1u);
    ASSERT_TRUE(lib->CH341SetStream(0, 0x80));
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 2, page));
    EXPECT_EQ(chip->counters().round_trips, 2u);
    EXPECT_EQ(chip->stream_mode(), 0x00);

    ASSERT_TRUE(lib->CH341SetOutput(0, 3, 0xFF00, 0x4300));
    EXPECT_EQ(chip->counters().round_trips, 3u);
    EXPECT_EQ(board->events().back(), "pins 4300");
}

TEST_F(SimCh341a, HeldStreamModeGoesOutWithAPinChangeInCallOrder)
{
    ASSERT_TRUE(lib->CH341SetStream(0, 0x82));
    ASSERT_TRUE(lib->CH341SetOutput(0, 3, 0xFF00, 0x8300));
    EXPECT_EQ(chip->stream_mode(), 0x02);
    EXPECT_EQ(chip->counters().round_trips, 1u);
}

// Posted exchanges: what the flash layer sends without waiting reaches the board in call order,
// in one round trip with the call that waits, and each reply goes back to its own call.
TEST_F(SimCh341a, PostedBatchIsOneRoundTripWithEveryReplyInItsPlace)
{
    std::vector<uint8_t> page(260, 0x00);
    page[0] = 0x02;
    std::vector<uint8_t> replies(1 + 260, 0x00);
    replies.insert(replies.end(), {0xFF, 0x02});  // the poll: status register 0x02
    replies.insert(replies.end(), {0xFF, 0xEF, 0x40, 0x18});
    board->reply_spi(replies);

    ASSERT_TRUE(lib->CH341SetStream(0, 0x81));
    const uint8_t write_enable[] = {0x06};
    const uint8_t poll[] = {0x05, 0x00};
    uint8_t status[2] = {};
    ASSERT_TRUE(lib->stream_spi4_posted(0, 0x80, 1, write_enable, nullptr));
    ASSERT_TRUE(lib->stream_spi4_posted(0, 0x80, page.size(), page.data(), nullptr));
    ASSERT_TRUE(lib->CH341SetDelaymS(0, 1));
    ASSERT_TRUE(lib->stream_spi4_posted(0, 0x80, 2, poll, status));
    EXPECT_EQ(chip->counters().round_trips, 0u);
    uint8_t id[4] = {0x9F, 0, 0, 0};
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 4, id));

    const auto c = chip->counters();
    EXPECT_EQ(c.round_trips, 1u);
    EXPECT_EQ(c.in_transfers, 1u + 9u + 1u + 1u);
    EXPECT_EQ(c.in_bytes, 1u + 260u + 2u + 4u);
    EXPECT_EQ(status[1], 0x02);
    EXPECT_EQ(id[1], 0xEF);
    EXPECT_EQ(id[3], 0x18);
    EXPECT_EQ(elapsed(), 1ms + 1ms);  // the bus time and the delay on the chip

    // Four frames, each whole inside its own select, in call order: first byte and length.
    std::vector<std::pair<std::string, int>> frames;
    for (const auto& e : board->events()) {
        if (e == "cs 1")
            frames.push_back({"", 0});
        else if (e.rfind("spi ", 0) == 0 && frames.back().second++ == 0)
            frames.back().first = e.substr(4, 2);
    }
    EXPECT_EQ(frames, (std::vector<std::pair<std::string, int>>{{"06", 1}, {"02", 260}, {"05", 2}, {"9f", 4}}));
}

TEST_F(SimCh341a, PostedExchangeCutShortFailsTheCallThatWaits)
{
    std::vector<uint8_t> page(260, 0x55);
    chip->vanish_after_packets(4);  // the page frame's select and three SPI packets get through
    ASSERT_TRUE(lib->stream_spi4_posted(0, 0x80, page.size(), page.data(), nullptr));
    uint8_t status[2] = {0x05, 0x00};
    EXPECT_FALSE(lib->CH341StreamSPI4(0, 0x80, 2, status));
    EXPECT_EQ(elapsed(), 1ms + 1000ms);
    EXPECT_FALSE(lib->stream_spi4_posted(0, 0x80, page.size(), page.data(), nullptr));
}

// The chip's reply buffer: a host that sends before it reads stalls it; one that queues its IN
// transfers first does not, however many replies the round trip brings.
TEST_F(SimCh341a, TooManyRepliesLeftUnreadStallTheChip)
{
    auto raw = chip->make_transport();
    ASSERT_EQ(raw->open(), usb::open_result::ok);  // a second handle on the same plug-in
    const uint8_t spi[] = {0xA8, 0x00};
    const std::vector<std::span<const uint8_t>> six(6, spi);  // short packets: one transfer each
    board->reply_spi({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

    const std::vector<size_t> lengths(6, 1);
    std::vector<uint8_t> in(6);
    ASSERT_EQ(raw->round_trip(six, lengths, in, 1000ms), 6);
    EXPECT_EQ(in, (std::vector<uint8_t>{0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60}));  // 1..6, bit-reversed
    EXPECT_EQ(elapsed(), 1ms);

    EXPECT_EQ(raw->round_trip(six, {}, {}, 1000ms), -1);
    EXPECT_EQ(elapsed(), 1ms + 1ms + 1000ms);
    EXPECT_EQ(board->events().size(), 6u + 4u);  // the fifth packet was never taken
}

TEST(SimCh341aStale, ReplyLeftUnreadByAnEarlierUserIsDrainedAtOpen)
{
    scoped_virtual_clock clock;
    auto board = std::make_shared<test::recording_board>();
    auto chip = std::make_shared<sim::ch341a>();
    chip->attach(board);
    {
        // An earlier program sent an SPI packet and went away without reading the reply.
        auto earlier = chip->make_transport();
        ASSERT_EQ(earlier->open(), usb::open_result::ok);
        const uint8_t spi[] = {0xA8, 0x00};
        const std::span<const uint8_t> outs[] = {spi};
        board->reply_spi({0x11});
        ASSERT_EQ(earlier->round_trip(outs, {}, {}, std::chrono::milliseconds(1000)), 0);
        earlier->close();
    }
    auto lib = sim::make_simulated_library(chip);
    ASSERT_GE(lib->CH341OpenDevice(0), 0);
    board->reply_spi({0x22});
    uint8_t buf[1] = {0x00};
    ASSERT_TRUE(lib->CH341SetStream(0, 0x81));
    ASSERT_TRUE(lib->CH341StreamSPI4(0, 0x80, 1, buf));
    EXPECT_EQ(buf[0], 0x22);  // not the earlier program's 0x11
}

// --- No bridge, pulled out, swapped ---

TEST(SimCh341aAbsent, NoBridgeOpenFailsAndEveryOperationFails)
{
    scoped_virtual_clock clock;
    auto chip = std::make_shared<sim::ch341a>();
    auto lib = sim::make_simulated_library(chip);
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
    uint8_t buf[4] = {0x9F};
    uint8_t value = 0;
    EXPECT_FALSE(lib->CH341SetStream(0, 0x81));
    EXPECT_FALSE(lib->CH341StreamSPI4(0, 0x80, 4, buf));
    EXPECT_FALSE(lib->CH341SetOutput(0, 3, 0xFF00, 0x4300));
    EXPECT_FALSE(lib->CH341ReadI2C(0, 0x65, 0, &value));
    EXPECT_FALSE(lib->CH341WriteI2C(0, 0x65, 0, 1));
    EXPECT_FALSE(lib->CH341SetDelaymS(0, 2));
    lib->CH341CloseDevice(0);
    EXPECT_EQ(chip->counters().transfers(), 0u);
}

TEST_F(SimCh341a, PulledOutInTheMiddleOfAnExchangeFailsAfterTheTimeOut)
{
    std::vector<uint8_t> page(260, 0x55);
    chip->vanish_after_packets(3);  // select packet and two SPI packets get through
    EXPECT_FALSE(lib->CH341StreamSPI4(0, 0x80, page.size(), page.data()));
    EXPECT_EQ(elapsed(), 1ms + 1000ms);  // bus time, then the time-out
    EXPECT_FALSE(chip->attached());
    const auto events = board->events();
    // Selected, 62 bytes clocked, then the select line let go with the bridge.
    ASSERT_EQ(events.size(), 1u + 62u + 1u);
    EXPECT_EQ(events.front(), "cs 1");
    EXPECT_EQ(events.back(), "cs 0");

    // The handle is gone with the device: later calls fail at once, the open finds nothing (and
    // takes its minimum time to say so).
    uint8_t value = 0;
    EXPECT_FALSE(lib->CH341ReadI2C(0, 0x65, 0, &value));
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
    EXPECT_EQ(elapsed(), 1001ms + failed_open_pace);

    // Plugged in again: a new open works.
    chip->attach(board);
    EXPECT_GE(lib->CH341OpenDevice(0), 0);
    EXPECT_TRUE(lib->CH341SetOutput(0, 3, 0xFF00, 0x4300));
}

TEST_F(SimCh341a, PulledOutBetweenCommandsFailsTheNextOneAfterTheTimeOut)
{
    chip->detach();
    EXPECT_FALSE(lib->CH341WriteI2C(0, 0x65, 0x01, 0x02));
    EXPECT_EQ(elapsed(), 1ms + 1000ms);
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
}

TEST_F(SimCh341a, SwappedBoardNeedsAFreshOpenAndGetsTheNewBoard)
{
    auto other = std::make_shared<test::recording_board>();
    chip->attach(other);
    // The old handle died with the unplug: the open notices and opens the new device.
    EXPECT_GE(lib->CH341OpenDevice(0), 0);
    ASSERT_TRUE(lib->CH341SetOutput(0, 3, 0xFF00, 0x8300));
    EXPECT_EQ(other->events(), (strings{"pins 8300"}));
    EXPECT_TRUE(board->events().empty());
}

TEST_F(SimCh341a, OpenWhileOpenKeepsTheHandleWithoutWaiting)
{
    EXPECT_GE(lib->CH341OpenDevice(0), 0);
    EXPECT_EQ(elapsed(), 1ms);  // one control request, no drain
    EXPECT_EQ(chip->counters().control_transfers, 1u);
}

// Both threads call the bridge at once (device worker: SPI exchanges; monitor tab: I2C writes):
// the board must see each command whole, never interleaved.
TEST(SimCh341aThreaded, CallsOfTwoThreadsNeverInterleaveOnTheBus)
{
    scoped_virtual_clock clock;
    auto board = std::make_shared<test::recording_board>();
    auto chip = std::make_shared<sim::ch341a>();
    chip->attach(board);
    auto lib = sim::make_simulated_library(chip);
    ASSERT_GE(lib->CH341OpenDevice(0), 0);
    constexpr int rounds = 200;
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            uint8_t buf[3] = {0x05, 0x00, 0x00};
            lib->CH341SetStream(0, 0x81);
            lib->CH341StreamSPI4(0, 0x80, 3, buf);
        }
    });
    std::thread ui([&] {
        for (int i = 0; i < rounds; ++i)
            lib->CH341WriteI2C(0, 0x65, 0x20, static_cast<uint8_t>(i));
    });
    worker.join();
    ui.join();

    const auto events = board->events();
    ASSERT_EQ(events.size(), rounds * 5u + rounds * 5u);
    for (size_t i = 0; i < events.size(); i += 5) {
        if (events[i] == "cs 1")
            EXPECT_EQ(events[i + 4], "cs 0") << i;
        else
            EXPECT_TRUE(events[i] == "start" && events[i + 4] == "stop") << i;
    }
}

}  // namespace
