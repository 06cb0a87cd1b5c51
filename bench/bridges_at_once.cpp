// A production bench: 1, 2 and 4 bridges, each with its own VTX or monitor, updated by one
// `tavrix-flash ... --bridge all` in real time (no virtual clock), the real program on simulated
// bridges (`--simulate N`), its catalogue from a loopback HTTPS stand-in. Each simulated bridge
// sits on a USB port of its own and charges what hardware charges (a 1 ms round trip, the
// CH341A's SPI clock for every byte, each chip's datasheet page and erase times), so a row's time
// is what a maker waits at the bench.
//
// Per row: the whole bench's time (from the flow's first "waiting" to the last unit's end), the
// slowest and fastest bridge's own unit time, the ratio of the bench's time to one bridge alone
// (the row with one bridge: goal at most 1.15 with 4 bridges), and the program's CPU per bridge.
// The simulated chips run inside the program, so the CPU and a busy machine count against it:
// the figures are an upper bound of what the program itself costs.
//
// The first argument, when given, limits the rows to one device ("vtx" or "monitor").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_catalogue.h"
#include "proc_cpu.h"
#include "../tests/support/program_run.h"
#include "../tests/support/release_server.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr double GOAL_RATIO = 1.15;

struct bench_result {
    bool ok = false;
    double bench_seconds = 0;          // first waiting to the last unit's end
    double slowest = 0, fastest = 1e9;  // the units' own times
    double cpu_seconds = 0;
};

// The number after "key": in a JSON line, or -1.
double number_after(const std::string& line, const std::string& key)
{
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 3);
}

bench_result run_bench(const std::filesystem::path& dir, const bench::loopback_catalogue& catalogue,
                       std::vector<std::string> args, int bridges)
{
    const std::filesystem::path home = dir / ("run" + std::to_string(bridges) + args[0]);
    std::filesystem::remove_all(home);
    const std::map<std::string, std::string> env = {
        {"XDG_STATE_HOME", (home / "state").string()},   {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"TAVRIX_TEST_API_BASE", catalogue.server.base_url()},
        {"TAVRIX_TEST_RAW_BASE", catalogue.server.base_url()},
        {"TAVRIX_TEST_CA_FILE", catalogue.pki.ca_cert.string()},
    };
    args.insert(args.end(), {"--bridge", "all", "--simulate=" + std::to_string(bridges), "--json"});
    program_run p(TAVRIX_FLASH, args, env, (home.string() + "-stderr.txt"));
    bench_result r;
    std::optional<steady::time_point> first_waiting;
    int units = 0, written = 0;
    while (const auto line = p.line()) {
        if (!first_waiting && line->find(R"("stage":"waiting")") != std::string::npos)
            first_waiting = steady::now();
        if (line->find(R"("event":"unit")") == std::string::npos)
            continue;
        ++units;
        written += line->find(R"("written":true)") != std::string::npos ? 1 : 0;
        const double seconds = number_after(*line, "seconds");
        r.slowest = std::max(r.slowest, seconds);
        r.fastest = std::min(r.fastest, seconds);
        if (units == bridges) {
            r.bench_seconds = std::chrono::duration<double>(steady::now() - first_waiting.value_or(steady::now())).count();
            r.cpu_seconds = bench::process_cpu_seconds(p.pid());
        }
    }
    r.ok = p.wait() == 0 && units == bridges && written == bridges;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrix_bridges_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    bench::loopback_catalogue catalogue(dir / "pki");
    // The image sizes of the single-bridge benchmark (bridge_round_trips): a 64 KB VTX image, the
    // monitor's three images.
    write_file("vtx.bin", bytes_of(image_pattern(65535, 9)));
    write_file("monitor.bin", bytes_of(monitor_container(image_pattern(60 << 10, 1), image_pattern(3 << 19, 2),
                                                         image_pattern(4 << 20, 3))));
    const struct {
        const char* device;
        std::vector<std::string> args;
    } devices[] = {
        {"vtx", {"vtx", "--target", "0x10", "--file", (dir / "vtx.bin").string()}},
        {"monitor", {"monitor", "--file", (dir / "monitor.bin").string()}},
    };
    std::printf("%-8s %8s %10s %10s %10s %8s %6s %12s %10s %8s\n", "device", "bridges", "bench s", "slowest s",
                "fastest s", "ratio", "goal", "CPU s/bridge", "CPU %/br", "result");
    bool all_met = true;
    for (const auto& d : devices) {
        if (!only.empty() && only != d.device)
            continue;
        double alone = 0;
        for (const int bridges : {1, 2, 4}) {
            const bench_result r = run_bench(dir, catalogue, d.args, bridges);
            if (!r.ok) {
                std::printf("%-8s %8d   the bench did not write every unit (see %s)\n", d.device, bridges,
                            (dir / ("run" + std::to_string(bridges) + d.device + "-stderr.txt")).c_str());
                all_met = false;
                continue;
            }
            if (bridges == 1)
                alone = r.bench_seconds;
            const double ratio = alone > 0 ? r.bench_seconds / alone : 0;
            const bool met = bridges != 4 || ratio <= GOAL_RATIO;
            all_met &= met;
            std::printf("%-8s %8d %10.1f %10.1f %10.1f %8.3f %6s %12.2f %10.2f %8s\n", d.device, bridges,
                        r.bench_seconds, r.slowest, r.fastest, ratio, bridges == 4 ? "1.15" : "", r.cpu_seconds / bridges,
                        100.0 * r.cpu_seconds / bridges / r.bench_seconds, met ? "met" : "MISSED");
        }
    }
    std::filesystem::current_path("/");
    if (all_met)
        std::filesystem::remove_all(dir);  // else kept for the failed runs' standard error
    return all_met ? 0 : 1;
}
