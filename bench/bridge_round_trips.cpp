// USB round trips and projected wall time of one device update on the simulated bridge.
//
// Each row runs one update through the device worker, the real USB driver and the simulated
// CH341A, in virtual time: the simulated bus charges 1 ms per USB round trip and every flash
// chip stays busy for its datasheet time, so the virtual time an update takes is its projected
// wall time (the status polls during an erase overlap the erase, as on hardware).
//
// A row is a device, the image it writes, how to set the rig up for it, and the update state
// to run; add one to `rows` for another device.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "ch341.h"
#include "ch341a.h"
#include "clock.h"
#include "device_boards.h"
#include "flash_board.h"

namespace {

using std::chrono::duration;

// The simulated bridge, its clock, the device object, and a scratch file for the image.
struct rig {
    scoped_virtual_clock clock;
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::unique_ptr<ch341_class> dev = std::make_unique<ch341_class>(sim::make_simulated_library(chip));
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
    int update_state;
    int done_state;
    double goal_seconds;  // 0: none
};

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

const std::vector<row> rows = {
    {"VTX", "65535 B", [](rig& r) {
         r.chip->attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));
         r.save(pattern(65535));
         r.dev->target_id = 1;
         r.pass(VTX_DISCONNECTED);
     },
     VTX_UPDATE, VTX_UPDATEDONE, 2.0},
    {"Monitor", "60 KB + 1.5 MB + 4 MB", [](rig& r) {
         r.chip->attach(std::make_shared<sim::monitor_board>());
         r.save(monitor_container({60 << 10, 3 << 19, 4 << 20}));
         r.dev->connect_monitor(std::chrono::milliseconds(0));  // opens the bridge as the presence check does
     },
     MONITOR_UPDATE, MONITOR_UPDATEDONE, 0},
    {"Event VRX", "64 KB + 2 MB", [](rig& r) {
         r.chip->attach(std::make_shared<sim::flash_board>(sim::event_vrx_board_layout));
         r.save(event_vrx_container(64 << 10, 2 << 20));
         r.pass(EVENT_VRX_DISCONNECTED);
     },
     EVENT_VRX_UPDATE, EVENT_VRX_UPDATEDONE, 0},
};

}  // namespace

int main()
{
    std::printf("%-10s %-26s %12s %14s %14s %10s %8s\n", "device", "image", "round trips", "USB transfers",
                "projected s", "goal s", "result");
    for (const auto& r : rows) {
        rig rig;
        r.set_up(rig);
        rig.chip->reset_counters();
        const auto start = rig.clock->now();
        const int outcome = rig.pass(r.update_state);
        const double seconds = duration<double>(rig.clock->now() - start).count();
        const auto counters = rig.chip->counters();
        const char* result = outcome != r.done_state              ? "FAILED"
                             : r.goal_seconds == 0                ? "done"
                             : seconds < r.goal_seconds           ? "met"
                                                                  : "missed";
        std::printf("%-10s %-26s %12llu %14llu %14.3f %10.1f %8s\n", r.device, r.image,
                    (unsigned long long)counters.round_trips, (unsigned long long)counters.transfers(), seconds,
                    r.goal_seconds, result);
    }
}
