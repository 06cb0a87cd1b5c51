// The window's own cost while it is open with no run, measured on the real tavrix_programmer in
// real time on Qt's offscreen platform, as a user starts it: no bridge plugged in, the catalogue
// from the public service (or its failure, without a network). Once the start is over (a few
// seconds), the CPU time of each of its threads over 10 s (or the seconds given as the first
// argument), as a share of one core: goal < 0.3 % for the whole program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../tests/support/program_run.h"
#include "proc_cpu.h"

namespace {

constexpr double GOAL_PERCENT = 0.3;
constexpr auto SETTLE = std::chrono::seconds(5);  // the start pause, the catalogue and its notice

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrix_window_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const std::map<std::string, std::string> env = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
    };
    program_run run(TAVRIX_PROGRAMMER, {}, env, (dir / "stderr.txt").string());
    std::this_thread::sleep_for(SETTLE);
    const double cpu_start = bench::process_cpu_seconds(run.pid());
    const auto threads_before = bench::thread_cpu_seconds(run.pid());
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = bench::process_cpu_seconds(run.pid()) - cpu_start;
    const auto threads_after = bench::thread_cpu_seconds(run.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    run.signal(SIGKILL);
    run.wait();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    if (threads_after.empty()) {
        std::printf("the program ended before it was measured\n");
        return 1;
    }
    const double percent = 100.0 * cpu / wall;
    const bool met = percent < GOAL_PERCENT;
    std::printf("%-28s %10s %8s %8s\n", "window", "CPU %", "goal %", "result");
    std::printf("%-28s %10.3f %8.1f %8s\n", "open, no run", percent, GOAL_PERCENT, met ? "met" : "MISSED");
    bench::print_thread_shares(threads_before, threads_after, wall);
    return met ? 0 : 1;
}
