// CPU time of the program while it waits for a VTX with no bridge attached: the device worker
// probes back to back (each probe is one open of the bridge), so what one failed open costs
// decides whether the waiting program keeps a core busy.
//
// Each row runs the real device worker thread in the VTX probe state for 10 s of real time
// (or the seconds given as the first argument) and reports the process CPU time it used.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "ch341.h"
#include "ch341_factory.h"
#include "ch341a.h"

namespace {

constexpr double GOAL_PERCENT = 0.5;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct row {
    const char* bridge;
    std::function<std::shared_ptr<ch341_library>()> library;
};

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const auto simulated_chip = std::make_shared<sim::ch341a>();  // nothing plugged in
    const row rows[] = {
        {"libusb, no bridge plugged in", [] { return load_ch341_library(); }},
        {"simulated, nothing attached", [&] { return sim::make_simulated_library(simulated_chip); }},
    };
    std::printf("%-32s %10s %10s %10s %8s %8s\n", "bridge library", "wall s", "CPU s", "CPU %", "goal %", "result");
    for (const auto& r : rows) {
        auto library = r.library();
        const char* name = library ? r.bridge : "none (libusb cannot start)";
        my_ch341 = std::make_unique<ch341_class>(std::move(library));
        my_ch341->status.store(VTX_DISCONNECTED);
        const double cpu_start = process_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        std::thread worker(ch341_thread_proc);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = process_cpu_seconds() - cpu_start;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        my_ch341->status.store(STATUS_EXIT);
        worker.join();
        const double percent = 100.0 * cpu / wall;
        std::printf("%-32s %10.2f %10.3f %10.2f %8.1f %8s\n", name, wall, cpu, percent, GOAL_PERCENT,
                    percent < GOAL_PERCENT ? "met" : "missed");
    }
    my_ch341.reset();
}
