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

const std::vector<row> rows = {
    {"VTX", "65535 B", [](rig& r) {
         r.chip->attach(std::make_shared<sim::flash_board>(sim::vtx_board_layout));
         r.save(pattern(65535));
         r.dev->target_id = 1;
         r.pass(VTX_DISCONNECTED);
     },
     VTX_UPDATE, VTX_UPDATEDONE, 2.0},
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
