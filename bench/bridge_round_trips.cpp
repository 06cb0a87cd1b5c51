// USB round trips and projected wall time of one device update on the simulated bridge.
//
// Each row runs one update through the device worker, the real USB driver and the simulated
// CH341A, in virtual time: the simulated bus charges 1 ms per USB round trip and every flash
// chip stays busy for its datasheet time, so the virtual time an update takes is its projected
// wall time (the status polls during an erase overlap the erase, as on hardware).
//
// Every row runs twice: with the driver as it is, where the exchanges whose replies no one
// reads are posted and travel with the next exchange that waits, and with one USB round trip per
// exchange (as the vendor's library, and the driver before it posted). Bytes on the wire are
// those of the bulk transfers both ways. Goals: a VTX image within 0.7 s, a monitor update within
// 45 s, an Event VRX update within its fixed waits plus 15 s of round trips ("rt": the goal
// bounds the round trips' time alone).
//
// A row is a device, the image it writes, how to set the rig up for it, and what to measure;
// add one to `rows` for another device. The monitor and Event VRX updates read every written
// byte back; their read-back pass is also measured alone, and the monitor's update without it is
// the difference. An Event VRX whose reads do not work is written blind: fixed waits, no
// read-back.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "ch341.h"
#include "ch341_library.h"
#include "ch341a.h"
#include "clock.h"
#include "device_boards.h"
#include "flash_board.h"

namespace {

using std::chrono::duration;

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

// The simulated bridge, its clock, the device object, and a scratch file for the image.
struct rig {
    explicit rig(bool posted)
    {
        auto library = sim::make_simulated_library(chip);
        dev = std::make_unique<ch341_class>(posted ? library : std::make_shared<one_round_trip_each>(library));
    }

    scoped_virtual_clock clock;
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::unique_ptr<ch341_class> dev;
    std::filesystem::path file = std::filesystem::temp_directory_path() / "tavrix_bench_image.bin";

    ~rig() { std::filesystem::remove(file); }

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

struct row {
    const char* device;
    const char* image;
    std::function<void(rig&)> set_up;  // board attached, image saved, device found
    std::function<bool(rig&)> run;     // what is measured; true when it succeeded
    double goal_seconds;               // 0: none
    bool goal_on_round_trips = false;  // the goal bounds the time of the round trips only
};

struct figures {
    uint64_t round_trips = 0, transfers = 0, bytes = 0;
    double seconds = 0;
};

constexpr double ROUND_TRIP_SECONDS = 0.001;  // the simulated bus's default

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 13 + 7);
    return bytes;
}

// A monitor container: two unused bytes, the three little-endian sizes, the three images.
std::vector<uint8_t> monitor_container(std::initializer_list<uint32_t> sizes)
{
    std::vector<uint8_t> bytes(2, 0);
    for (uint32_t size : sizes)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(size >> (8 * i)));
    for (uint32_t size : sizes) {
        const auto image = pattern(size);
        bytes.insert(bytes.end(), image.begin(), image.end());
    }
    return bytes;
}

// An Event VRX container: the first region's length as 8 ASCII digits, then both regions.
std::vector<uint8_t> event_vrx_container(size_t first, size_t second)
{
    char header[16];
    std::snprintf(header, sizeof header, "%08zu", first % 100000000);
    std::vector<uint8_t> bytes(header, header + 8);
    const auto regions = pattern(first + second);
    bytes.insert(bytes.end(), regions.begin(), regions.end());
    return bytes;
}

const std::vector<uint32_t> monitor_images = {60 << 10, 3 << 19, 4 << 20};
constexpr size_t event_vrx_first = 64 << 10, event_vrx_second = 2 << 20;

void set_up_monitor(rig& r)
{
    r.chip->attach(std::make_shared<sim::monitor_board>());
    r.save(monitor_container({monitor_images[0], monitor_images[1], monitor_images[2]}));
    r.dev->connect_monitor(std::chrono::milliseconds(0));  // opens the bridge as the presence check does
}

void set_up_event_vrx(rig& r, bool reads_work)
{
    auto board = std::make_shared<sim::flash_board>(sim::event_vrx_board_layout);
    if (!reads_work)
        board->miso_stuck_at(0xFF);
    r.chip->attach(board);
    r.save(event_vrx_container(event_vrx_first, event_vrx_second));
    r.pass(EVENT_VRX_DISCONNECTED);
}

// The read-back of every written byte, as an update does it after writing (the images are
// multiples of the page size, so nothing of them is fill).
bool monitor_read_back(rig& r)
{
    ch341_class& d = *r.dev;
    const std::pair<void (ch341_class::*)(), const std::vector<uint8_t>*> images[] = {
        {&ch341_class::flash_switch0, &d.fw_7314_buf},
        {&ch341_class::flash_switch1, &d.fw_fpga_buf},
        {&ch341_class::flash_switch2, &d.fw_2947_buf},
    };
    bool same = true;
    for (const auto& [select, image] : images) {
        (d.*select)();
        same = d.flash_verify(uint32_t(image->size()), image->data(), image->size()) && same;
    }
    return same;
}

bool event_vrx_read_back(rig& r)
{
    ch341_class& d = *r.dev;
    const auto regions = pattern(event_vrx_first + event_vrx_second);
    d.library().CH341SetOutput(0, 3, 0xFFFFFFFF, ch341_class::FLASH_SET_7314);
    const bool first = d.flash_verify(event_vrx_first, regions.data(), event_vrx_first);
    d.library().CH341SetOutput(0, 3, 0xFFFFFFFF, ch341_class::FLASH_SET_FPGA);
    // The second region's length is no multiple of 2560: no empty chunk after it.
    return d.flash_verify(event_vrx_second, regions.data() + event_vrx_first, event_vrx_second) && first;
}

const std::vector<row> rows = {
    {"VTX", "65535 B", [](rig& r) {
         r.chip->attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));
         r.save(pattern(65535));
         r.dev->target_id = 1;
         r.pass(VTX_DISCONNECTED);
     },
     [](rig& r) { return r.pass(VTX_UPDATE) == VTX_UPDATEDONE; }, 0.7},
    {"Monitor", "60 KB + 1.5 MB + 4 MB", set_up_monitor,
     [](rig& r) { return r.pass(MONITOR_UPDATE) == MONITOR_UPDATEDONE; }, 45},
    {"Monitor", "read-back pass alone", [](rig& r) {
         set_up_monitor(r);
         r.pass(MONITOR_UPDATE);
         r.dev->connect_monitor(std::chrono::milliseconds(0));
     },
     monitor_read_back, 0},
    {"Event VRX", "64 KB + 2 MB", [](rig& r) { set_up_event_vrx(r, true); },
     [](rig& r) { return r.pass(EVENT_VRX_UPDATE) == EVENT_VRX_UPDATEDONE; }, 15, true},
    {"Event VRX", "read-back pass alone", [](rig& r) {
         set_up_event_vrx(r, true);
         r.pass(EVENT_VRX_UPDATE);
     },
     event_vrx_read_back, 0},
    {"Event VRX", "blind: reads do not work", [](rig& r) { set_up_event_vrx(r, false); },
     [](rig& r) { return r.pass(EVENT_VRX_UPDATE) == EVENT_VRX_UPDATEDONE; }, 0},
};

void print(const char* device, const char* image, const char* exchanges, const figures& f, const char* goal,
           const char* result)
{
    std::printf("%-10s %-26s %-9s %11llu %13llu %12llu %11.3f %13.3f %9s %7s\n", device, image, exchanges,
                (unsigned long long)f.round_trips, (unsigned long long)f.transfers, (unsigned long long)f.bytes,
                f.seconds, double(f.round_trips) * ROUND_TRIP_SECONDS, goal, result);
}

}  // namespace

int main()
{
    std::printf("%-10s %-26s %-9s %11s %13s %12s %11s %13s %9s %7s\n", "device", "image", "exchanges", "round trips",
                "USB transfers", "bytes", "projected s", "round trips s", "goal s", "result");
    for (const bool posted : {false, true}) {
        const char* exchanges = posted ? "posted" : "each own";
        std::map<std::string, figures> measured;
        for (const auto& r : rows) {
            rig rig{posted};
            r.set_up(rig);
            rig.chip->reset_counters();
            const auto start = rig.clock->now();
            const bool ok = r.run(rig);
            const auto c = rig.chip->counters();
            const figures f{c.round_trips, c.transfers(), c.out_bytes + c.in_bytes,
                            duration<double>(rig.clock->now() - start).count()};
            measured[std::string(r.device) + r.image] = f;
            const double against = r.goal_on_round_trips ? double(f.round_trips) * ROUND_TRIP_SECONDS : f.seconds;
            char goal[32] = "";
            if (r.goal_seconds > 0)
                std::snprintf(goal, sizeof goal, r.goal_on_round_trips ? "rt %.1f" : "%.1f", r.goal_seconds);
            const char* result = !ok                    ? "FAILED"
                                 : r.goal_seconds == 0  ? "done"
                                 : against <= r.goal_seconds ? "met"
                                                             : "missed";
            print(r.device, r.image, exchanges, f, goal, result);
        }
        const figures& update = measured["Monitor60 KB + 1.5 MB + 4 MB"];
        const figures& read_back = measured["Monitorread-back pass alone"];
        print("Monitor", "without read-back (diff.)", exchanges,
              {update.round_trips - read_back.round_trips, update.transfers - read_back.transfers,
               update.bytes - read_back.bytes, update.seconds - read_back.seconds},
              "", "derived");
    }
}
