// The command line's own cost beside the device work, measured on the real tavrix-flash program
// in real time (no virtual clock), its catalogue from a loopback HTTPS stand-in:
//   - start to the first bridge call: from the program's start until its flow sends the device
//     worker looking for a VTX (the "waiting" line), plus the worker's one idle pass (100 ms)
//     at most before its first probe of the bridge; for a local file (no catalogue wait) and a
//     release (the catalogue fetched first);
//   - CPU while it waits for a VTX that never comes (simulated bridge, nothing attached), as a
//     share of one core over 10 s (or the seconds given as the first argument), and of each of
//     its threads: goal < 0.5 %.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_catalogue.h"
#include "proc_cpu.h"
#include "../tests/support/program_run.h"

namespace {

constexpr double GOAL_PERCENT = 0.5;

struct waiting_program {
    std::unique_ptr<program_run> run;
    double seconds_to_waiting = -1;
};

waiting_program start_waiting(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    waiting_program w;
    const auto start = std::chrono::steady_clock::now();
    w.run = std::make_unique<program_run>(TAVRIX_FLASH, args, env, "/dev/null");
    while (const auto line = w.run->line()) {
        if (line->find(R"("stage":"waiting")") != std::string::npos) {
            w.seconds_to_waiting = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    return w;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavrix_cli_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    bench::loopback_catalogue catalogue(dir / "pki");
    std::ofstream(dir / "vtx.bin", std::ios::binary) << std::string(60000, '\x5A');

    const std::map<std::string, std::string> env = {
        {"XDG_STATE_HOME", (dir / "state").string()},   {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"TAVRIX_TEST_API_BASE", catalogue.server.base_url()},
        {"TAVRIX_TEST_RAW_BASE", catalogue.server.base_url()},
        {"TAVRIX_TEST_CA_FILE", catalogue.pki.ca_cert.string()},
        {"TAVRIX_TEST_NO_DEVICE", "1"},
    };
    const std::vector<std::string> common = {"--json", "--simulate"};
    const struct {
        const char* what;
        std::vector<std::string> args;
    } rows[] = {
        {"local file, target by ID", {"vtx", "--target", "0x10", "--file", (dir / "vtx.bin").string()}},
        {"release (catalogue first)", {"vtx", "--target", "tavrix_freestyle_v1", "--version", "latest"}},
    };
    std::printf("%-28s %14s %14s %10s %8s %8s\n", "run", "to waiting s", "first call s", "CPU %", "goal %", "result");
    bool all_met = true;
    for (const auto& r : rows) {
        auto args = r.args;
        args.insert(args.end(), common.begin(), common.end());
        waiting_program w = start_waiting(args, env);
        if (w.seconds_to_waiting < 0) {
            std::printf("%-28s the program never waited for a device\n", r.what);
            return 1;
        }
        const pid_t pid = w.run->pid();
        const double cpu_start = bench::process_cpu_seconds(pid);
        const auto threads_before = bench::thread_cpu_seconds(pid);
        const auto wall_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = bench::process_cpu_seconds(pid) - cpu_start;
        const auto threads_after = bench::thread_cpu_seconds(pid);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        w.run->signal(SIGINT);
        w.run->wait();
        const double percent = 100.0 * cpu / wall;
        const bool met = percent < GOAL_PERCENT;
        all_met &= met;
        std::printf("%-28s %14.3f %14.3f %10.2f %8.1f %8s\n", r.what, w.seconds_to_waiting, w.seconds_to_waiting + 0.1,
                    percent, GOAL_PERCENT, met ? "met" : "MISSED");
        bench::print_thread_shares(threads_before, threads_after, wall);
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return all_met ? 0 : 1;
}
