// The USB driver's packets for each of the eight operations, byte for byte, as the CH341A
// expects them: captured by a transport that records every round trip.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "ch341_factory.h"
#include "ch341_usb.h"
#include "ch341a.h"
#include "clock.h"

namespace {

using bytes = std::vector<uint8_t>;

struct round_trip_record {
    std::vector<bytes> outs;
    std::vector<size_t> in_lengths;
};

// What the recording transport saw and will answer; shared with the test after the driver took
// the transport.
struct wire {
    usb::open_result open_result = usb::open_result::ok;
    std::vector<round_trip_record> trips;
    std::deque<uint8_t> replies;  // IN bytes to deliver; too few = the IN transfers time out
    int closes = 0;
};

class recording_transport : public usb::transport {
public:
    explicit recording_transport(std::shared_ptr<wire> w) : wire_(std::move(w)) {}
    usb::open_result open() override { return wire_->open_result; }
    void close() override { ++wire_->closes; }
    long control_in(uint8_t, std::span<uint8_t> data, milliseconds) override
    {
        std::fill(data.begin(), data.end(), 0);
        return static_cast<long>(data.size());
    }
    long round_trip(std::span<const std::span<const uint8_t>> outs, std::span<const size_t> in_lengths,
                    std::span<uint8_t> in, milliseconds timeout) override
    {
        // Only the drain after open (nothing sent) waits briefly; every command has the full time-out.
        EXPECT_EQ(timeout, outs.empty() ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000));
        round_trip_record r;
        for (auto out : outs)
            r.outs.emplace_back(out.begin(), out.end());
        r.in_lengths.assign(in_lengths.begin(), in_lengths.end());
        wire_->trips.push_back(r);
        size_t total = 0;
        for (size_t n : in_lengths)
            total += n;
        if (wire_->replies.size() < total)
            return -1;
        for (size_t i = 0; i < total; ++i) {
            in[i] = wire_->replies.front();
            wire_->replies.pop_front();
        }
        return static_cast<long>(total);
    }

private:
    std::shared_ptr<wire> wire_;
};

// A command's packet: its bytes, padded with zeros to 32 when more follow.
bytes packet(bytes b, bool pad = true)
{
    if (pad)
        b.resize(32, 0);
    return b;
}

bytes join(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Ch341Usb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(driver.CH341OpenDevice(0), 0);
        // The drain after open: one 32-byte IN read and nothing sent.
        ASSERT_EQ(w->trips.size(), 1u);
        EXPECT_TRUE(w->trips[0].outs.empty());
        EXPECT_EQ(w->trips[0].in_lengths, (std::vector<size_t>{32}));
        w->trips.clear();
    }

    std::shared_ptr<wire> w = std::make_shared<wire>();
    ch341_usb driver{std::make_unique<recording_transport>(w)};
};

const bytes SELECT = packet({0xAB, 0x80 | 0x36, 0x40 | 0x3F, 0x20});  // D0 low, D5-D0 outputs
const bytes DESELECT = {0xAB, 0x80 | 0x37, 0x20};                       // D0 high

TEST_F(Ch341Usb, ShortExchangeWithHeldStreamModeIsOneRoundTrip)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x81));
    EXPECT_TRUE(w->trips.empty());  // held for the exchange
    w->replies = {0x00};
    uint8_t buf[1] = {0x06};  // write enable
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, 1, buf));
    ASSERT_EQ(w->trips.size(), 1u);
    // The short SPI packet must end its transfer: the deselect rides in a second one.
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{join({packet({0xAA, 0x61, 0x00}), SELECT, {0xA8, 0x60}}), DESELECT}));
    EXPECT_EQ(w->trips[0].in_lengths, (std::vector<size_t>{1}));
}

TEST_F(Ch341Usb, FullPacketsKeepTheDeselectInTheSameTransferAndRepliesAreReversed)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x80));
    bytes data(31);
    bytes wire_data(31);
    for (size_t i = 0; i < 31; ++i) {
        data[i] = static_cast<uint8_t>(1u << (i % 8));
        wire_data[i] = static_cast<uint8_t>(0x80u >> (i % 8));
        w->replies.push_back(static_cast<uint8_t>(0x80u >> (i % 8)));
    }
    bytes buf = data;
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, 31, buf.data()));
    bytes spi = {0xA8};
    spi.insert(spi.end(), wire_data.begin(), wire_data.end());
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{join({packet({0xAA, 0x60, 0x00}), SELECT, spi, DESELECT})}));
    EXPECT_EQ(buf, data);  // replies bit-reversed back
}

TEST_F(Ch341Usb, LsbFirstModeSendsBytesAsGiven)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x01));
    w->replies = {0x01, 0x02};
    uint8_t buf[2] = {0x9F, 0x01};
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, 2, buf));
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{join({packet({0xAA, 0x61, 0x00}), SELECT, {0xA8, 0x9F, 0x01}}), DESELECT}));
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
}

TEST_F(Ch341Usb, ExchangeWithoutChipSelectSendsOnlyTheSpiPackets)
{
    w->replies = {0xAA};
    uint8_t buf[1] = {0x55};
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x00, 1, buf));
    EXPECT_EQ(w->trips[0].outs, (std::vector<bytes>{{0xA8, 0x55}}));
}

TEST_F(Ch341Usb, SetOutputPacket)
{
    struct row {
        uint32_t enable, direction, data;
        bytes packet;
    };
    const row rows[] = {
        {3, 0xFF00, 0x4300, {0xA1, 0x6A, 0x03, 0x43, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {3, 0xFF00, 0xC800, {0xA1, 0x6A, 0x03, 0xC8, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // bit 12 is no pin: cleared in the data, set in the direction; bits 19-16 in byte 7
        {0x1F, 0x0000F, 0xF1234, {0xA1, 0x6A, 0x1F, 0x02, 0x10, 0x34, 0x0F, 0x0F, 0x00, 0x00, 0x00}},
    };
    for (const auto& r : rows) {
        w->trips.clear();
        ASSERT_TRUE(driver.CH341SetOutput(0, r.enable, r.direction, r.data));
        ASSERT_EQ(w->trips.size(), 1u);
        EXPECT_EQ(w->trips[0].outs, (std::vector<bytes>{r.packet}));
        EXPECT_TRUE(w->trips[0].in_lengths.empty());
    }
}

TEST_F(Ch341Usb, I2cRegisterReadAndWrite)
{
    w->replies = {0x5A};
    uint8_t value = 0;
    ASSERT_TRUE(driver.CH341ReadI2C(0, 0x65, 0x10, &value));
    EXPECT_EQ(value, 0x5A);
    ASSERT_TRUE(driver.CH341WriteI2C(0, 0x65, 0x11, 0x42));
    ASSERT_EQ(w->trips.size(), 2u);
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{{0xAA, 0x74, 0x82, 0xCA, 0x10, 0x74, 0x81, 0xCB, 0xC0, 0x75, 0x00}}));
    EXPECT_EQ(w->trips[0].in_lengths, (std::vector<size_t>{1}));
    EXPECT_EQ(w->trips[1].outs, (std::vector<bytes>{{0xAA, 0x74, 0x83, 0xCA, 0x11, 0x42, 0x75, 0x00}}));
    EXPECT_TRUE(w->trips[1].in_lengths.empty());
}

TEST_F(Ch341Usb, DelayIsHeldAndSplitInChunksOfFifteenMilliseconds)
{
    ASSERT_TRUE(driver.CH341SetDelaymS(0, 40));
    EXPECT_TRUE(w->trips.empty());
    ASSERT_TRUE(driver.CH341WriteI2C(0, 0x65, 0x00, 0x01));
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{join({packet({0xAA, 0x5F, 0x00}), packet({0xAA, 0x5F, 0x00}),
                                        packet({0xAA, 0x5A, 0x00}), {0xAA, 0x74, 0x83, 0xCA, 0x00, 0x01, 0x75, 0x00}})}));
}

TEST_F(Ch341Usb, CloseSendsWhatIsHeldThenReleasesTheDevice)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x81));
    driver.CH341CloseDevice(0);
    ASSERT_EQ(w->trips.size(), 1u);
    EXPECT_EQ(w->trips[0].outs, (std::vector<bytes>{{0xAA, 0x61, 0x00}}));
    EXPECT_EQ(w->closes, 1);
    EXPECT_FALSE(driver.CH341SetOutput(0, 3, 0xFF00, 0x4300));  // closed: nothing goes out
    EXPECT_EQ(w->trips.size(), 1u);
}

TEST_F(Ch341Usb, LongExchangeSplitsOutTransfersAt4096Bytes)
{
    bytes buf(8192, 0x00);
    w->replies.assign(buf.size(), 0xFF);
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, buf.size(), buf.data()));
    ASSERT_EQ(w->trips.size(), 1u);
    const auto& outs = w->trips[0].outs;
    // select packet + 265 SPI packets (264 full, one of 8 bytes); deselect apart.
    const size_t total = 32 + 264 * 32 + 9;
    ASSERT_EQ(outs.size(), 4u);
    EXPECT_EQ(outs[0].size(), 4096u);
    EXPECT_EQ(outs[1].size(), 4096u);
    EXPECT_EQ(outs[0].size() + outs[1].size() + outs[2].size(), total);
    EXPECT_EQ(outs[3], DESELECT);
    EXPECT_EQ(w->trips[0].in_lengths.size(), 265u);
    EXPECT_EQ(driver.counters().round_trips, 2u);  // the drain, this exchange
}

TEST_F(Ch341Usb, FailedTransferFailsTheCallAndDropsTheHandle)
{
    uint8_t buf[4] = {0x9F};
    EXPECT_FALSE(driver.CH341StreamSPI4(0, 0x80, 4, buf));  // no replies: the IN transfers time out
    EXPECT_EQ(w->closes, 1);
    EXPECT_FALSE(driver.CH341SetOutput(0, 3, 0xFF00, 0x4300));
    EXPECT_EQ(w->trips.size(), 1u);
    EXPECT_EQ(driver.CH341OpenDevice(0), 0);  // a fresh open (and drain) brings it back
}

TEST_F(Ch341Usb, OnlyDeviceIndexZeroExists)
{
    uint8_t buf[1] = {0};
    EXPECT_LT(driver.CH341OpenDevice(1), 0);
    EXPECT_FALSE(driver.CH341StreamSPI4(1, 0x80, 1, buf));
    EXPECT_FALSE(driver.CH341SetOutput(1, 3, 0xFF00, 0x4300));
    EXPECT_TRUE(w->trips.empty());
}

// --- Posted exchanges ---

TEST_F(Ch341Usb, PostedExchangesTravelWithTheNextCallThatWaitsTheirRepliesInOrder)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x01));
    const uint8_t write_enable[] = {0x06};
    const uint8_t program[] = {0x02, 0x00, 0x01, 0x00, 0xA5};
    const uint8_t poll[] = {0x05, 0x00};
    uint8_t status[2] = {};
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 1, write_enable, nullptr));
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 5, program, nullptr));
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 2, poll, status));
    EXPECT_TRUE(w->trips.empty());  // nothing waits yet

    // The chip answers every SPI byte; LSB-first mode, so the bytes come back as sent.
    w->replies = {0x11, 0x21, 0x22, 0x23, 0x24, 0x25, 0x31, 0x32, 0x41, 0x42, 0x43};
    uint8_t read[3] = {0x03, 0x00, 0x00};
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, 3, read));
    ASSERT_EQ(w->trips.size(), 1u);
    // Call for call as if each had gone alone: every short SPI packet ends its transfer.
    EXPECT_EQ(w->trips[0].outs,
              (std::vector<bytes>{join({packet({0xAA, 0x61, 0x00}), SELECT, {0xA8, 0x06}}),
                                  join({packet(DESELECT), SELECT, {0xA8, 0x02, 0x00, 0x01, 0x00, 0xA5}}),
                                  join({packet(DESELECT), SELECT, {0xA8, 0x05, 0x00}}),
                                  join({packet(DESELECT), SELECT, {0xA8, 0x03, 0x00, 0x00}}), DESELECT}));
    EXPECT_EQ(w->trips[0].in_lengths, (std::vector<size_t>{1, 5, 2, 3}));
    EXPECT_EQ(status[0], 0x31);  // the poll's own reply, not its neighbours'
    EXPECT_EQ(status[1], 0x32);
    EXPECT_EQ(read[0], 0x41);
    EXPECT_EQ(read[2], 0x43);
    // The sent bytes were taken at the call: the caller's buffers are free at once.
    EXPECT_EQ(program[4], 0xA5);
}

TEST_F(Ch341Usb, PostedRepliesAreReversedWithTheModeTheyWereSentIn)
{
    ASSERT_TRUE(driver.CH341SetStream(0, 0x80));  // MSB first
    const uint8_t poll[] = {0x05, 0x00};
    uint8_t status[2] = {};
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 2, poll, status));
    ASSERT_TRUE(driver.CH341SetStream(0, 0x01));  // LSB first from here
    w->replies = {0x00, 0x80, 0x80};
    uint8_t read[1] = {0x00};
    ASSERT_TRUE(driver.CH341StreamSPI4(0, 0x80, 1, read));
    EXPECT_EQ(w->trips[0].outs[0], join({packet({0xAA, 0x60, 0x00}), SELECT, {0xA8, 0xA0, 0x00}}));
    EXPECT_EQ(status[1], 0x01);
    EXPECT_EQ(read[0], 0x80);
}

TEST_F(Ch341Usb, AFailedPostedExchangeFailsTheNextCallThatWaits)
{
    const uint8_t write_enable[] = {0x06};
    uint8_t status[2] = {0xEE, 0xEE};
    const uint8_t poll[] = {0x05, 0x00};
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 1, write_enable, nullptr));
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 2, poll, status));
    w->replies = {0x00};  // the write enable's only: the poll's IN transfer times out
    EXPECT_FALSE(driver.CH341SetOutput(0, 3, 0xFF00, 0x4300));
    EXPECT_EQ(w->closes, 1);  // out of step: the handle is dropped
    EXPECT_EQ(status[0], 0xEE);  // no reply handed out from a failed batch
    EXPECT_FALSE(driver.stream_spi4_posted(0, 0x80, 1, write_enable, nullptr));
    EXPECT_EQ(w->trips.size(), 1u);
}

TEST_F(Ch341Usb, PostingPastSixteenKilobytesSendsWithoutWaitingForACall)
{
    std::vector<uint8_t> page(260, 0x5A);
    w->replies.assign(100 * page.size(), 0);
    size_t posted = 0;
    while (w->trips.empty()) {
        ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, page.size(), page.data(), nullptr));
        ++posted;
    }
    // A page frame is select + 9 SPI packets (the last short) + deselect: 11 packets, 333 bytes
    // padded; the batch goes with the frame that passes 16 KB.
    EXPECT_EQ(posted, 50u);
    size_t out_bytes = 0;
    for (const auto& out : w->trips[0].outs) {
        EXPECT_LE(out.size(), 4096u);
        out_bytes += out.size();
    }
    EXPECT_GE(out_bytes, 16u * 1024);
    EXPECT_EQ(w->trips[0].in_lengths.size(), posted * 9);  // every reply has its IN transfer
}

TEST_F(Ch341Usb, CloseAndReopenSendWhatIsPostedFirst)
{
    const uint8_t write_disable[] = {0x04};
    w->replies = {0x00, 0x00};
    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 1, write_disable, nullptr));
    EXPECT_EQ(driver.CH341OpenDevice(0), 0);  // still open: the posted exchange goes, no new handle
    ASSERT_EQ(w->trips.size(), 1u);
    EXPECT_EQ(w->trips[0].in_lengths, (std::vector<size_t>{1}));
    EXPECT_EQ(w->closes, 0);

    ASSERT_TRUE(driver.stream_spi4_posted(0, 0x80, 1, write_disable, nullptr));
    driver.CH341CloseDevice(0);
    ASSERT_EQ(w->trips.size(), 2u);
    EXPECT_EQ(w->trips[1].outs, (std::vector<bytes>{join({SELECT, {0xA8, 0x04}}), DESELECT}));
    EXPECT_EQ(w->closes, 1);
}

// --- Opening ---

TEST(Ch341UsbOpen, PermissionDeniedSaysHowToInstallTheUdevRuleOnce)
{
    auto chip = std::make_shared<sim::ch341a>();
    chip->attach(std::make_shared<sim::empty_board>());
    chip->deny_access(true);
    auto lib = sim::make_simulated_library(chip);
    testing::internal::CaptureStdout();
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, std::string(ch341_usb::ACCESS_DENIED_TEXT) + "\n");
    EXPECT_NE(said.find("permission denied"), std::string::npos);
    EXPECT_NE(said.find("packaging/linux/60-tavrix-programmer.rules"), std::string::npos);
    EXPECT_NE(said.find("udevadm control --reload-rules"), std::string::npos);
}

TEST(Ch341UsbOpen, ShippedUdevRuleGivesTheLoggedInUserTheBridge)
{
    const char* source = std::getenv("TAVRIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::string(source) + "/packaging/linux/60-tavrix-programmer.rules");
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    const std::string rule = text.str();
    EXPECT_NE(rule.find("ATTRS{idVendor}==\"1a86\""), std::string::npos);
    EXPECT_NE(rule.find("ATTRS{idProduct}==\"5512\""), std::string::npos);
    EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos);
}

// The device worker probes back to back while it waits for a bridge; a failed open must not
// come back in microseconds, or the wait keeps a core busy.
TEST(Ch341UsbOpen, AFailedOpenTakesItsPace)
{
    scoped_virtual_clock clock;
    auto w = std::make_shared<wire>();
    ch341_usb driver{std::make_unique<recording_transport>(w)};
    const auto took = [&] {
        const auto start = clock->now();
        driver.CH341OpenDevice(0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
    };
    for (auto result : {usb::open_result::no_device, usb::open_result::access_denied, usb::open_result::failed}) {
        w->open_result = result;
        testing::internal::CaptureStdout();
        EXPECT_EQ(took(), failed_open_pace) << int(result);
        testing::internal::GetCapturedStdout();
    }
    w->open_result = usb::open_result::ok;
    w->replies.assign(32, 0);  // the drain finds a stale packet at once
    EXPECT_EQ(took(), std::chrono::milliseconds(0));
}

TEST(Ch341UsbOpen, PlatformLibraryWithoutABridgeFailsTheOpen)
{
    auto lib = load_ch341_library();
    if (!lib)
        GTEST_SKIP() << "libusb cannot start here";
    EXPECT_LT(lib->CH341OpenDevice(0), 0);
    uint8_t buf[1] = {0};
    EXPECT_FALSE(lib->CH341StreamSPI4(0, 0x80, 1, buf));
    EXPECT_EQ(load_ch341_library(), lib);  // the monitor tab gets the same, serialised object
}

}  // namespace
