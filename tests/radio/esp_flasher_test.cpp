// Our ESP flasher against the ROM bootloader emulator on real pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../support/random_bytes.h"
#include "clock.h"
#include "esp_flasher.h"
#include "esp_protocol.h"
#include "esp_rom.h"
#include "program_radio.h"
#include "serial_port_libserialport.h"

namespace fs = std::filesystem;
using sim::esp_chip;
using sim::esp_rom;

namespace {

// Bytes that compress about as well as machine code: a small vocabulary of instruction-like
// words with varying operands.
std::vector<uint8_t> code_like(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    while (out.size() < n) {
        uint8_t op = static_cast<uint8_t>(rng() % 24) * 5;
        out.insert(out.end(), {op, static_cast<uint8_t>(rng() % 16), static_cast<uint8_t>(rng())});
    }
    out.resize(n);
    return out;
}

struct image_file {
    uint32_t address;
    std::string name;
    std::vector<uint8_t> bytes;
};

// The four images of a module: a bootloader of code, a partition table that is mostly 0xFF and
// not a multiple of 4 long, the small boot selector, and a firmware that does not compress (so
// both the compressed and the plain write path run).
std::vector<image_file> module_images(esp_chip chip)
{
    std::vector<uint8_t> partitions(3071, 0xFF);
    auto table = code_like(200, 7);
    std::copy(table.begin(), table.end(), partitions.begin());
    std::vector<uint8_t> boot_app0(8192, 0xFF);
    boot_app0[0] = 0x55;
    const std::string firmware = random_bytes(70001, 3);
    return {
        {chip == esp_chip::esp32 ? 0x1000u : 0x0u, "bootloader.bin", code_like(18000, 1)},
        {0x8000, "partitions.bin", partitions},
        {0xe000, "boot_app0.bin", boot_app0},
        {0x10000, "firmware.bin", {firmware.begin(), firmware.end()}},
    };
}

const char* chip_name(esp_chip c) { return c == esp_chip::esp32 ? "esp32" : "esp32c3"; }

// Bounds that only a hung test reaches, and few connect attempts. A test that needs an exchange
// to run into its time-out shortens that one.
esp_timeouts patient()
{
    esp_timeouts t = sim::patient_timeouts();
    t.connect_attempts = 2;
    t.syncs_per_attempt = 2;
    t.erase_ms_per_mb = 0;
    t.md5_ms_per_mb = 0;
    return t;
}

// Waits, bounded in real time, for the emulator's thread to get somewhere.
template <class F>
bool eventually(F&& done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A port whose modem lines drive a module's EN and IO0 through the usual two-transistor
// auto-reset circuit: EN is pulled low while RTS is asserted and DTR is not, IO0 while DTR is
// asserted and RTS is not. The bytes go to the emulator's pty. It records each line change at
// the app clock's time.
class auto_reset_port : public serial_port {
public:
    struct boot {
        bool into_loader;                    // IO0 low when the chip came out of reset
        clock_source::duration reset_for;    // how long EN was held low
    };

    bool open(const std::string& name, int baud) override { return inner_.open(name, baud); }
    void close() override { inner_.close(); }
    bool is_open() const override { return inner_.is_open(); }
    bool set_baud(int baud) override { return inner_.set_baud(baud); }
    int read(uint8_t* buf, size_t len, unsigned timeout_ms) override { return inner_.read(buf, len, timeout_ms); }
    int bytes_waiting() override { return inner_.bytes_waiting(); }
    int write(const uint8_t* buf, size_t len) override { return inner_.write(buf, len); }
    void flush_input() override { inner_.flush_input(); }
    bool set_dtr(bool on) override { return change(on, rts_); }
    bool set_rts(bool on) override { return change(dtr_, on); }

    // The resets the module went through. Writes at one instant settle together, and the
    // capacitor on EN makes the chip read IO0 a moment after EN rises.
    std::vector<boot> boots() const
    {
        constexpr auto rc_delay = std::chrono::milliseconds(1);
        auto state_at = [&](clock_source::time_point t) {
            std::pair<bool, bool> lines{false, false};
            for (auto& c : changes_)
                if (c.at <= t) lines = {c.dtr, c.rts};
            return lines;
        };
        auto en_low = [](std::pair<bool, bool> l) { return l.second && !l.first; };
        auto io0_low = [](std::pair<bool, bool> l) { return l.first && !l.second; };
        std::vector<boot> out;
        bool in_reset = false;
        clock_source::time_point low_since{};
        for (auto& c : changes_) {
            bool low = en_low(state_at(c.at));
            if (low && !in_reset) {
                in_reset = true;
                low_since = c.at;
            }
            if (!low && in_reset && !en_low(state_at(c.at + rc_delay))) {
                out.push_back({io0_low(state_at(c.at + rc_delay)), c.at - low_since});
                in_reset = false;
            }
        }
        return out;
    }

private:
    bool change(bool dtr, bool rts)
    {
        dtr_ = dtr;
        rts_ = rts;
        changes_.push_back({clock_now(), dtr, rts});
        return true;
    }
    struct line_change {
        clock_source::time_point at;
        bool dtr, rts;
    };
    libserialport_port inner_;
    bool dtr_ = false, rts_ = false;
    std::vector<line_change> changes_;
};

struct ThreadedEspFlash : ::testing::Test {
    scoped_virtual_clock clock;  // reset pulses and settling pauses cost no real time
    fs::path dir;
    std::unique_ptr<esp_rom> rom;
    std::vector<image_file> images;
    std::string output;

    void start(esp_chip chip, esp_rom::options o = {})
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::current_path() / ("esp_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        o.chip = chip;
        rom = std::make_unique<esp_rom>(o);
        rom->set_flash(0, old_flash());
        ASSERT_TRUE(rom->start());
        images = module_images(chip);
        for (auto& img : images) {
            std::ofstream(dir / img.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(img.bytes.data()), static_cast<std::streamsize>(img.bytes.size()));
        }
    }
    std::vector<std::pair<uint32_t, std::string>> pairs() const
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (auto& img : images) out.emplace_back(img.address, (dir / img.name).string());
        return out;
    }
    bool run(const std::string& chip, const esp_timeouts& t = patient())
    {
        libserialport_port port;
        ::testing::internal::CaptureStdout();
        bool ok = run_esp_flasher(esp_flash_arguments(rom->port_path(), 460800, chip, pairs()), port, t);
        output = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(port.is_open()) << "the flasher closes the port on every path";
        return ok;
    }
    // What the module held before: an older firmware everywhere.
    static std::vector<uint8_t> old_flash() { return std::vector<uint8_t>(4u << 20, 0x5A); }
    // Every image at its address, the rest of its 4 KB sectors erased, every other byte kept.
    void expect_images_exactly_in_flash()
    {
        auto flash = rom->flash();
        auto expected = old_flash();
        for (auto& img : images) {
            size_t end = (img.address + img.bytes.size() + 0xFFF) / 0x1000 * 0x1000;
            std::fill(expected.begin() + img.address, expected.begin() + end, 0xFF);
            std::copy(img.bytes.begin(), img.bytes.end(), expected.begin() + img.address);
        }
        for (auto& img : images)
            EXPECT_TRUE(std::equal(img.bytes.begin(), img.bytes.end(), flash.begin() + img.address)) << img.name;
        EXPECT_TRUE(flash == expected) << "bytes outside the images changed";
    }
    void TearDown() override
    {
        if (rom) rom->stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
    bool flash_untouched() const
    {
        return rom->flash() == old_flash();
    }
};

struct ThreadedEspFlashChips : ThreadedEspFlash, ::testing::WithParamInterface<esp_chip> {};

TEST_P(ThreadedEspFlashChips, writes_all_four_images_byte_exact_and_verifies_them)
{
    start(GetParam());
    // The program's own entry point, with its real time-outs.
    ::testing::internal::CaptureStdout();
    bool ok = flash_esp_api(*make_serial_port(), rom->port_path(), 460800, chip_name(GetParam()), pairs());
    output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << output;
    expect_images_exactly_in_flash();
    EXPECT_EQ(rom->line_baud(), 460800);
    EXPECT_EQ(rom->blocks_rejected(), 0);
    size_t verified = 0;
    for (size_t at = output.find("Hash of data verified"); at != std::string::npos;
         at = output.find("Hash of data verified", at + 1))
        ++verified;
    EXPECT_EQ(verified, 4u) << output;
    // A pseudo-terminal has no modem lines: said once, and flashing went on.
    EXPECT_NE(output.find("was not reset"), std::string::npos) << output;
    EXPECT_NE(output.find("repower it"), std::string::npos) << output;
}

TEST_P(ThreadedEspFlashChips, refuses_an_image_set_meant_for_the_other_chip)
{
    start(GetParam());
    const char* other = GetParam() == esp_chip::esp32 ? "esp32c3" : "esp32";
    EXPECT_FALSE(run(other));
    EXPECT_TRUE(flash_untouched());
    EXPECT_NE(output.find("nothing written"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(chips, ThreadedEspFlashChips, ::testing::Values(esp_chip::esp32, esp_chip::esp32c3),
                         [](const auto& info) { return std::string(chip_name(info.param)); });

TEST_F(ThreadedEspFlash, the_esp32_baud_rate_is_asked_for_through_the_roms_drifted_clock_estimate)
{
    // This ROM believes its crystal runs at 41.6 MHz: asked for 460800 plainly, its UART would
    // run 3.8 % slow and the host would hear only garbage.
    esp_rom::options o;
    o.rtc_cali = 532;
    start(esp_chip::esp32, o);
    ASSERT_TRUE(run("esp32")) << output;
    EXPECT_NEAR(rom->line_baud(), 460800, 460800 * 0.001);
    expect_images_exactly_in_flash();
}

TEST_F(ThreadedEspFlash, resets_the_module_into_its_loader_and_after_writing_into_its_firmware)
{
    start(esp_chip::esp32);
    auto_reset_port port;
    ::testing::internal::CaptureStdout();
    bool ok = run_esp_flasher(esp_flash_arguments(rom->port_path(), 460800, "esp32", pairs()), port, patient());
    output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << output;
    auto boots = port.boots();
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_TRUE(boots[0].into_loader);
    EXPECT_GE(boots[0].reset_for, std::chrono::milliseconds(100));
    EXPECT_FALSE(boots[1].into_loader) << "the hard reset starts the new firmware";
    EXPECT_GE(boots[1].reset_for, std::chrono::milliseconds(100));
    EXPECT_EQ(output.find("not reset"), std::string::npos) << output;
    EXPECT_EQ(output.find("repower"), std::string::npos) << output;
    expect_images_exactly_in_flash();
}

TEST_F(ThreadedEspFlash, a_rejected_block_is_sent_again)
{
    start(esp_chip::esp32);
    rom->reject_next_blocks(3);  // as many as the retries allow for one block
    ASSERT_TRUE(run("esp32")) << output;
    EXPECT_EQ(rom->blocks_rejected(), 3);
    expect_images_exactly_in_flash();
}

TEST_F(ThreadedEspFlash, a_block_refused_beyond_the_retries_fails_the_run)
{
    start(esp_chip::esp32);
    rom->reject_next_blocks(4);
    EXPECT_FALSE(run("esp32"));
    EXPECT_EQ(rom->blocks_rejected(), 4);
    EXPECT_NE(output.find("giving up"), std::string::npos) << output;
}

TEST_F(ThreadedEspFlash, a_lost_block_answer_is_recovered_without_writing_the_block_twice)
{
    // The block was written but its answer damaged: the flasher sends it again and the ROM must
    // not feed it to the inflater a second time.
    start(esp_chip::esp32c3);
    rom->corrupt_next_block_replies(2);
    auto t = patient();
    t.command_ms = 2000;  // each damaged answer is waited out
    ASSERT_TRUE(run("esp32c3", t)) << output;
    expect_images_exactly_in_flash();
}

TEST_F(ThreadedEspFlash, a_flash_byte_that_does_not_take_its_value_fails_verification)
{
    start(esp_chip::esp32);
    rom->stick_low(0x10000 + 1234);
    EXPECT_FALSE(run("esp32"));
    EXPECT_NE(output.find("Verification failed at 0x00010000"), std::string::npos) << output;
}

TEST_F(ThreadedEspFlash, a_silent_port_fails_after_the_connect_attempts)
{
    start(esp_chip::esp32);
    rom->set_silent(true);
    auto t = patient();
    t.sync_ms = 30;  // nothing answers: every SYNC runs into its time-out
    EXPECT_FALSE(run("esp32", t));
    EXPECT_NE(output.find("no answer to SYNC"), std::string::npos) << output;
    // Two resets with two SYNCs each, then it gives up (the emulator may still be reading the
    // last one from the line).
    EXPECT_TRUE(eventually([&] { return rom->syncs_heard() >= 4; }));
    EXPECT_EQ(rom->syncs_heard(), 4);
    EXPECT_TRUE(flash_untouched());
}

TEST_F(ThreadedEspFlash, an_image_that_is_missing_empty_or_a_folder_fails_before_the_chip_is_touched)
{
    struct {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* said;
    } cases[] = {
        {"missing", [](const fs::path& p) { fs::remove(p); }, "Cannot read image file"},
        {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); }, "is empty"},
        {"a folder", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); }, "Cannot read image file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(esp_chip::esp32);
        c.spoil(dir / "boot_app0.bin");
        EXPECT_FALSE(run("esp32"));
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(rom->blocks_written(), 0);
        EXPECT_TRUE(flash_untouched());
        rom->stop();
    }
}

TEST_F(ThreadedEspFlash, an_unplugged_module_fails_the_run)
{
    start(esp_chip::esp32);
    rom->stop();
    EXPECT_FALSE(run("esp32"));
}

TEST(esp_arguments, the_transmitter_list_is_exactly_the_command_line_form)
{
    auto args = esp_flash_arguments("/dev/ttyUSB0", 460800, "esp32",
                                    {{4096, "resource/elrs_tx/bootloader.bin"},
                                     {32768, "resource/elrs_tx/partitions.bin"},
                                     {57344, "resource/elrs_tx/boot_app0.bin"},
                                     {65536, "resource/elrs_tx/firmware.bin"}});
    std::vector<std::string> expected{"--chip", "esp32", "--port", "/dev/ttyUSB0", "--baud", "460800", "write-flash",
                                      "0x1000", "resource/elrs_tx/bootloader.bin",
                                      "0x8000", "resource/elrs_tx/partitions.bin",
                                      "0xe000", "resource/elrs_tx/boot_app0.bin",
                                      "0x10000", "resource/elrs_tx/firmware.bin"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(esp_flash_arguments("COM3", 460800, "esp32c3", {{0, "b.bin"}})[7], "0x0");

    std::string error;
    auto job = parse_esp_arguments(args, error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->chip, "esp32");
    EXPECT_EQ(job->port, "/dev/ttyUSB0");
    EXPECT_EQ(job->baud, 460800);
    ASSERT_EQ(job->images.size(), 4u);
    EXPECT_EQ(job->images[2].address, 0xe000u);
    EXPECT_EQ(job->images[3].path, "resource/elrs_tx/firmware.bin");
}

TEST(esp_arguments, lists_of_another_form_are_refused_with_a_reason)
{
    const std::vector<std::string> head{"--chip", "esp32", "--port", "p", "--baud", "460800", "write-flash"};
    auto with = [&](std::vector<std::string> tail) {
        auto a = head;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    struct row {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<row> rows{
        {with({}), "pairs"},
        {with({"0x1000"}), "pairs"},
        {with({"0x1000", "a", "0x8000"}), "pairs"},
        {with({"0x10g0", "a"}), "bad address"},
        {with({"-4096", "a"}), "bad address"},
        {with({"0x1001", "a"}), "4 KB"},
        {{"--chip", "esp8266", "--port", "p", "--baud", "460800", "write-flash", "0x0", "a"}, "unknown chip"},
        {{"--chip", "esp32", "--port", "p", "--baud", "fast", "write-flash", "0x0", "a"}, "baud"},
        {{"--chip", "esp32", "--port", "p", "write-flash", "0x0", "a"}, "required"},
        {{"--chip", "esp32", "--port", "p", "--baud", "460800", "--chip", "esp32", "write-flash", "0x0", "a"}, "twice"},
        {{"--chip", "esp32", "--port", "p", "--baud", "460800", "--verify", "x", "write-flash", "0x0", "a"}, "unknown option"},
        {{"--chip", "esp32", "--port", "p", "--baud", "460800", "read-flash", "0x0", "a"}, "unknown option"},
        {{"--chip", "esp32", "--port", "p", "--baud", "460800"}, "write-flash"},
    };
    for (auto& r : rows) {
        std::string error;
        EXPECT_FALSE(parse_esp_arguments(r.args, error)) << r.reason;
        EXPECT_NE(error.find(r.reason), std::string::npos) << "got: " << error;
    }
}

TEST(esp_arguments, overlapping_images_are_refused_before_the_port_is_opened)
{
    fs::path dir = fs::current_path() / "esp_overlap";
    fs::create_directories(dir);
    std::ofstream(dir / "a.bin", std::ios::binary) << std::string(0x2000, 'a');
    std::ofstream(dir / "b.bin", std::ios::binary) << std::string(0x100, 'b');
    libserialport_port port;
    ::testing::internal::CaptureStdout();
    bool ok = run_esp_flasher(esp_flash_arguments("/dev/does-not-exist", 460800, "esp32",
                                                  {{0x1000, (dir / "a.bin").string()}, {0x2000, (dir / "b.bin").string()}}),
                              port);
    std::string out = ::testing::internal::GetCapturedStdout();
    fs::remove_all(dir);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("overlap"), std::string::npos) << out;
}

TEST(esp_arguments, the_write_summary_reads_as_flashers_print_it)
{
    EXPECT_EQ(esp_write_summary(0x10000, {1048576, 605837, 14.5}),
              "Wrote 1048576 bytes (605837 compressed) at 0x10000 in 14.5 seconds (effective 578.5 kbit/s)");
    EXPECT_EQ(esp_write_summary(0x0, {5000, 5000, 0.1}), "Wrote 5000 bytes at 0x0 in 0.1 seconds (effective 400.0 kbit/s)");
}

TEST(esp_slip, frames_are_escaped_and_found_among_noise)
{
    const std::vector<uint8_t> packet{0x01, 0xC0, 0xDB, 0x02, 0xDC, 0xDD};
    const std::vector<uint8_t> wire{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xDC, 0xDD, 0xC0};
    EXPECT_EQ(esp::slip_encode(packet), wire);

    // Boot text before, doubled delimiters, a frame with a broken escape, then the frame.
    std::vector<uint8_t> line{'b', 'o', 'o', 't', '\n', 0xC0, 0xC0, 0x07, 0xDB, 0x01, 0x08, 0xC0};
    line.insert(line.end(), wire.begin(), wire.end());
    esp::slip_decoder d;
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t b : line)
        if (d.feed(b)) frames.push_back(d.frame());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], packet);
}

TEST(esp_slip, block_checksum_is_0xef_xor_the_data)
{
    const uint8_t data[] = {0x01, 0x02, 0xF0};
    EXPECT_EQ(esp::checksum(data, 0), 0xEF);
    EXPECT_EQ(esp::checksum(data, 3), 0xEF ^ 0x01 ^ 0x02 ^ 0xF0);
    EXPECT_EQ(esp::md5_hex(data, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
