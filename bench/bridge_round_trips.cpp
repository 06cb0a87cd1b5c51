// Projected wall time of one device update on the simulated bridge, on chips anywhere in their
// datasheet's page program time and on faster and slower USB buses.
//
// Each row runs one update through the device worker, the real USB driver and the simulated
// CH341A, in virtual time. The simulated bus charges what hardware charges: a USB round trip
// (1 ms unless the row says otherwise), the CH341A's SPI clock for every byte (about 1.5 MHz,
// 5.33 us a byte), the delays the bridge is told to make, and every flash chip stays busy for its
// datasheet time (page program typically 0.7 ms, at most 3 ms). So the virtual time an update
// takes is what a user waits.
//
// The floor of an update is what no programmer can avoid on that device: the SPI clock of every
// byte that must cross (each page program frame, each byte read back), the typical program time
// of every page, the erases the chip must finish before it is written, and, for the Event VRX,
// the fixed waits of its sequence. Goals, each a ratio from this one run:
//   - typical chips: at most 1.15 times the floor;
//   - 3 ms pages: at most 1.6 times the same device's typical-chip time;
//   - 0.25 ms round trips: never slower than 1 ms round trips.
// "each own" is the typical chip with one round trip per exchange, as with a bridge library that
// runs every call at once; it has no goal.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ch341.h"
#include "ch341_library.h"
#include "ch341a.h"
#include "clock.h"
#include "device_boards.h"
#include "flash_board.h"
#include "spi_flash.h"

namespace {

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;

// The bridge with every exchange run at once, one round trip each: posted exchanges take the
// library's default.
class one_round_trip_each : public ch341_library {
public:
    explicit one_round_trip_each(std::shared_ptr<ch341_library> inner) : inner_(std::move(inner)) {}
    long CH341OpenDevice(uint32_t i) override { return inner_->CH341OpenDevice(i); }
    void CH341CloseDevice(uint32_t i) override { inner_->CH341CloseDevice(i); }
    bool CH341SetStream(uint32_t i, uint32_t mode) override { return inner_->CH341SetStream(i, mode); }
    bool CH341StreamSPI4(uint32_t i, uint32_t cs, uint32_t n, uint8_t* buf) override
    {
        return inner_->CH341StreamSPI4(i, cs, n, buf);
    }
    bool CH341SetOutput(uint32_t i, uint32_t e, uint32_t d, uint32_t v) override { return inner_->CH341SetOutput(i, e, d, v); }
    bool CH341ReadI2C(uint32_t i, uint8_t d, uint8_t r, uint8_t* v) override { return inner_->CH341ReadI2C(i, d, r, v); }
    bool CH341WriteI2C(uint32_t i, uint8_t d, uint8_t r, uint8_t v) override { return inner_->CH341WriteI2C(i, d, r, v); }
    bool CH341SetDelaymS(uint32_t i, uint32_t ms) override { return inner_->CH341SetDelaymS(i, ms); }

private:
    std::shared_ptr<ch341_library> inner_;
};

struct condition {
    const char* name;
    clock_source::duration page_time, round_trip;
    bool each_own = false;
};
const condition typical{"typical", sim::spi_flash::page_program_time, 1ms};
const condition slow_pages{"3 ms pages", sim::spi_flash::page_program_time_max, 1ms};
const condition fast_bus{"0.25 ms bus", sim::spi_flash::page_program_time, 250us};
const condition each_own{"each own", sim::spi_flash::page_program_time, 1ms, true};

// The simulated bridge, its clock, the device object, and a scratch file for the image.
struct rig {
    explicit rig(const condition& c) : cond(c)
    {
        chip->set_round_trip_time(c.round_trip);
        auto library = sim::make_simulated_library(chip);
        dev = std::make_unique<ch341_class>(c.each_own ? std::make_shared<one_round_trip_each>(library) : library);
    }
    ~rig() { std::filesystem::remove(file); }

    condition cond;
    scoped_virtual_clock clock;
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::shared_ptr<sim::flash_board> board;
    std::unique_ptr<ch341_class> dev;
    std::filesystem::path file = std::filesystem::temp_directory_path() / "tavrix_bench_image.bin";

    void attach(std::shared_ptr<sim::flash_board> b)
    {
        board = std::move(b);
        for (size_t i = 0; i < board->flash_count(); ++i)
            board->flash(i).set_page_program_time(cond.page_time);
        chip->attach(board);
    }
    void save(const std::vector<uint8_t>& bytes)
    {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        dev->fw_path = file.string();
    }
    int pass(int state)
    {
        dev->status.store(state);
        dev->worker_pass();
        return dev->status.load();
    }
};

// Image bytes; with `erased_runs`, the last 24 KB of every 64 KB hold 0xFF, as the unused ends of
// a real image's parts do.
std::vector<uint8_t> pattern(size_t size, bool erased_runs = false)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = erased_runs && i % 65536 >= 40960 ? 0xFF : uint8_t(i * 13 + 7);
    return bytes;
}

// A monitor container: two unused bytes, the three little-endian sizes, the three images.
std::vector<uint8_t> monitor_container(const std::vector<uint32_t>& sizes, bool erased_runs = false)
{
    std::vector<uint8_t> bytes(2, 0);
    for (uint32_t size : sizes)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(size >> (8 * i)));
    for (uint32_t size : sizes) {
        const auto image = pattern(size, erased_runs);
        bytes.insert(bytes.end(), image.begin(), image.end());
    }
    return bytes;
}

// An Event VRX container: the first region's length as 8 ASCII digits, then both regions.
std::vector<uint8_t> event_vrx_container(size_t first, size_t second, bool erased_runs = false)
{
    char header[16];
    std::snprintf(header, sizeof header, "%08zu", first % 100000000);
    std::vector<uint8_t> bytes(header, header + 8);
    const auto regions = pattern(first + second, erased_runs);
    bytes.insert(bytes.end(), regions.begin(), regions.end());
    return bytes;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

const std::vector<uint32_t> monitor_images = {60 << 10, 3 << 19, 4 << 20};
constexpr size_t event_vrx_first = 64 << 10, event_vrx_second = 2 << 20, event_vrx_chunk = 2560;

// The Event VRX sequence's own waits: the probe's and the erases' routing pauses, 1 s between the
// erases, then the FPGA chip's typical 40 s chip erase as polled; blind, the fixed 65 s instead,
// and 100 ms after each chunk but the first region's last (1 s), which pace only a blind chip.
seconds event_vrx_waits(bool blind)
{
    const size_t chunks1 = (event_vrx_first + event_vrx_chunk - 1) / event_vrx_chunk;
    const size_t chunks2 = event_vrx_second / event_vrx_chunk + 1;
    const seconds routing = 20ms + 10ms + 1s + 10ms + 10ms;
    if (!blind)
        return routing + 40s;
    return routing + 65s + (chunks1 - 1) * 100ms + 1s + chunks2 * 100ms;
}

bool update_monitor(rig& r, bool erased_runs)
{
    r.attach(std::make_shared<sim::monitor_board>());
    r.save(monitor_container(monitor_images, erased_runs));
    r.dev->connect_monitor(0ms);  // opens the bridge as the presence check does
    r.chip->reset_counters();
    return r.pass(MONITOR_UPDATE) == MONITOR_UPDATEDONE;
}

bool update_event_vrx(rig& r, bool blind, bool erased_runs)
{
    auto board = std::make_shared<sim::flash_board>(sim::event_vrx_board_layout);
    if (blind)
        board->miso_stuck_at(0xFF);
    r.attach(board);
    r.save(event_vrx_container(event_vrx_first, event_vrx_second, erased_runs));
    r.pass(EVENT_VRX_DISCONNECTED);
    r.chip->reset_counters();
    return r.pass(EVENT_VRX_UPDATE) == EVENT_VRX_UPDATEDONE;
}

const size_t monitor_read_back = monitor_images[0] + monitor_images[1] + monitor_images[2];
const seconds monitor_erases =
    (round_up(monitor_images[0], 65536) + round_up(monitor_images[1], 65536) + round_up(monitor_images[2], 65536)) /
    65536 * sim::spi_flash::block_erase_time;
const size_t event_vrx_read_back = round_up(event_vrx_first, 256) + round_up(event_vrx_second, 256);

struct row {
    const char* device;
    const char* image;
    std::function<bool(rig&)> run;   // sets the rig up and runs the update; true when it succeeded
    size_t read_back_bytes;          // the image bytes the update must read back
    seconds waits;                   // erases and the sequence's fixed waits
};

const std::vector<row> rows = {
    {"VTX", "65535 B",
     [](rig& r) {
         r.attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));
         r.save(pattern(65535));
         r.dev->target_id = 1;
         r.pass(VTX_DISCONNECTED);
         r.chip->reset_counters();
         return r.pass(VTX_UPDATE) == VTX_UPDATEDONE;
     },
     // The image, and the target ID read before the erase and after its write.
     65536 + 2, sim::spi_flash::block_erase_time + sim::spi_flash::sector_erase_time},
    {"Monitor", "60 KB + 1.5 MB + 4 MB", [](rig& r) { return update_monitor(r, false); }, monitor_read_back,
     monitor_erases},
    {"Monitor", "the same, 3/8 0xFF", [](rig& r) { return update_monitor(r, true); }, monitor_read_back,
     monitor_erases},
    {"Event VRX", "64 KB + 2 MB", [](rig& r) { return update_event_vrx(r, false, false); }, event_vrx_read_back,
     event_vrx_waits(false)},
    {"Event VRX", "the same, 3/8 0xFF", [](rig& r) { return update_event_vrx(r, false, true); }, event_vrx_read_back,
     event_vrx_waits(false)},
    {"Event VRX", "blind: reads do not work", [](rig& r) { return update_event_vrx(r, true, false); }, 0,
     event_vrx_waits(true)},
};

struct figures {
    bool ok = false;
    uint64_t round_trips = 0, spi_bytes = 0, programs_sent = 0, programs_taken = 0;
    double seconds = 0;
};

figures measure(const row& r, const condition& c)
{
    rig rig{c};
    const auto start = rig.clock->now();
    figures f;
    f.ok = r.run(rig);
    f.seconds = seconds(rig.clock->now() - start).count();
    const auto counters = rig.chip->counters();
    f.round_trips = counters.round_trips;
    f.spi_bytes = counters.spi_bytes;
    for (size_t i = 0; i < rig.board->flash_count(); ++i) {
        f.programs_sent += rig.board->flash(i).program_frames();
        f.programs_taken += rig.board->flash(i).programs_taken();
    }
    return f;
}

// Frame bytes: the command and three address bytes before each page or read.
constexpr size_t FRAME_HEAD = 4;

double floor_seconds(const row& r, const figures& typical_run)
{
    const double byte = seconds(sim::ch341a::default_spi_byte_time).count();
    const double page = seconds(sim::spi_flash::page_program_time).count();
    const auto pages = double(typical_run.programs_taken);
    const double bytes = pages * (FRAME_HEAD + 256) + double(r.read_back_bytes);
    return bytes * byte + pages * page + r.waits.count();
}

void print_row(const row& r, const condition& c, const figures& f, const char* against, double ratio, double goal)
{
    char ratio_text[32] = "", goal_text[32] = "";
    if (ratio > 0)
        std::snprintf(ratio_text, sizeof ratio_text, "%.3f %s", ratio, against);
    if (goal > 0)
        std::snprintf(goal_text, sizeof goal_text, "%.2f", goal);
    const char* result = !f.ok ? "FAILED" : goal == 0 ? "" : ratio <= goal ? "met" : "missed";
    std::printf("%-10s %-25s %-12s %8llu %10llu %9llu %12.3f %-20s %5s %7s\n", r.device, r.image, c.name,
                (unsigned long long)f.round_trips, (unsigned long long)f.spi_bytes,
                (unsigned long long)f.programs_sent, f.seconds, ratio_text, goal_text, result);
}

}  // namespace

int main()
{
    std::printf("%-10s %-25s %-12s %8s %10s %9s %12s %-20s %5s %7s\n", "device", "image", "chips/bus", "round tr.",
                "SPI bytes", "programs", "projected s", "ratio", "goal", "result");
    for (const auto& r : rows) {
        const figures t = measure(r, typical);
        const double floor = floor_seconds(r, t);
        print_row(r, typical, t, "of floor", t.seconds / floor, 1.15);
        const figures s = measure(r, slow_pages);
        print_row(r, slow_pages, s, "of typical", s.seconds / t.seconds, 1.6);
        const figures b = measure(r, fast_bus);
        print_row(r, fast_bus, b, "of typical", b.seconds / t.seconds, 1.0);
        const figures e = measure(r, each_own);
        print_row(r, each_own, e, "of typical", e.seconds / t.seconds, 0);
        std::printf("%-10s %-25s %-12s %67.3f\n", r.device, r.image, "floor", floor);
    }
}
