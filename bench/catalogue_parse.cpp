// Time and peak memory of the catalogue step at start, parsed as the flow does once the pre-fetch
// is done, with the target tiles cut from the strip as the window does, on two sets of files:
// - typical: a VTX release listing of 100 releases x 40 assets (about 2.6 MB, shaped like the
//   service's reply), a target header of 40 targets, a 40-band picture strip, and listings of 30
//   releases for the three other devices;
// - hostile: a header of 10,000 targets, the largest strip that is decoded, and four listings as
//   large as is read, full of what the catalogue ignores (numbers beyond any range, bytes that
//   are no UTF-8, deep nesting). The program must stay under 150 MB whatever the files hold.
// Each set is measured in a fresh process of its own, so each peak is that set's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parse_file.h"
#include "target_tiles.h"

namespace fs = std::filesystem;

namespace {

struct scenario {
    const char* name;
    int targets;
    int runs;
    double goal_ms;      // median time of one catalogue step; 0: none
    long goal_peak_kib;  // peak resident memory of the process; 0: none
};

const scenario scenarios[] = {
    {"typical", 40, 20, 50, 0},
    {"hostile", 10000, 3, 0, 150 * 1024},
};

std::string target_name(int t) { return "tavrix_target_" + std::to_string(t); }

const std::string user = R"({"login":"tav-rix-release[bot]","id":70010,"node_id":"MDM6Qm90NzAwMTA=",)"
                         R"("avatar_url":"https://avatars.githubusercontent.com/u/70010?v=4","gravatar_id":"",)"
                         R"("url":"https://api.github.com/users/tav-rix-release%5Bbot%5D","type":"Bot","site_admin":false})";

std::string typical_listing(int releases, int targets)
{
    std::string s = "[";
    for (int r = 0; r < releases; ++r) {
        const std::string tag = "v" + std::to_string(3 - r / 40) + "." + std::to_string(r % 40) + ".0";
        const std::string rel = "https://api.github.com/repos/tav-rix/tavrix-vtx/releases/" + std::to_string(1000 + r);
        s += (r ? "," : "") + std::string(R"({"url":")") + rel + R"(","assets_url":")" + rel + R"(/assets","id":)" +
             std::to_string(1000 + r) + R"(,"author":)" + user + R"(,"tag_name":")" + tag +
             R"(","target_commitish":"main","name":"VTX )" + tag +
             R"(","draft":false,"prerelease":false,"created_at":"2026-01-01T00:00:00Z","assets":[)";
        for (int t = 0; t < targets; ++t) {
            const std::string name = target_name(t) + ".zip";
            s += (t ? "," : "") + std::string(R"({"url":")") + rel + "/assets/" + std::to_string(t) +
                 R"(","id":)" + std::to_string(r * 100 + t) + R"(,"name":")" + name +
                 R"(","label":"","uploader":)" + user +
                 R"(,"content_type":"application/zip","state":"uploaded","size":183211,"download_count":17,)"
                 R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","browser_download_url":)"
                 R"("https://github.com/tav-rix/tavrix-vtx/releases/download/)" + tag + "/" + name + R"("})";
        }
        s += R"(],"body":"## Änderungen\n- ✓ fixes","reactions":{"total_count":0,"+1":0}})";
    }
    return s + "]";
}

// As large as is read, every release carrying what the catalogue ignores, and assets spread over
// all targets of the hostile header.
std::string hostile_listing(int targets)
{
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    std::string s = "[";
    for (int r = 0;; ++r) {
        std::string rel = (r ? "," : "") + std::string(R"({"id":123456789012345678901234567890,"size":1e999,)") +
                          "\"body\":\"bad \xff\xfe \xc3\x28 bytes\",\"reactions\":" + deep + R"(,"author":)" + user +
                          R"(,"tag_name":"v)" + std::to_string(r) + R"(","assets":[)";
        for (int a = 0; a < 200; ++a)
            rel += (a ? "," : "") + std::string(R"({"uploader":)") + user + R"(,"download_count":-1e-99999,)" +
                   R"("browser_download_url":"https://github.com/tav-rix/tavrix-vtx/releases/download/v)" +
                   std::to_string(r) + "/" + target_name((r * 200 + a) % targets) + R"(.zip"})";
        rel += "]}";
        if (s.size() + rel.size() + 1 > max_listing_bytes)
            break;
        s += rel;
    }
    return s + "]";
}

std::string header(int targets)
{
    std::string s = "#ifndef COMMON_H\n/* define VTX ID start */\n";
    for (int t = 0; t < targets; ++t) {
        char id[8];
        std::snprintf(id, sizeof id, "0x%02X", 1 + t % 255);
        s += std::string(t ? "#elif" : "#if") + " defined TAVRIX_TARGET_" + std::to_string(t) + "\n#define VTX_ID " +
             id + "\n";
    }
    return s + "#else\n#define VTX_ID 0x00\n#endif\n/* define VTX ID end */\n#endif\n";
}

// Without alpha, so that the strip is also converted whole before it is cut.
void write_strip(const std::string& path, int bands)
{
    QImage strip(300, 100 * bands, QImage::Format_RGB32);
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < 300; ++x)
            strip.setPixel(x, y, QColor::fromHsv((y / 100 * 37 + x) % 360, 200, 180).rgb());
    strip.save(QString::fromStdString(path), "PNG");
}

parse paths_in(const fs::path& dir)
{
    parse p;
    p.vtx_releases_path = (dir / "vtx_releases").string();
    p.vtx_common_path = (dir / "vtx_common").string();
    p.vtx_tragets_image_path = (dir / "vtx_targets.png").string();
    p.monitor_releases_path = (dir / "monitor_releases").string();
    p.event_vrx_releases_path = (dir / "event_vrx_releases").string();
    p.radio_releases_path = (dir / "radio_releases").string();
    return p;
}

std::size_t write_files(const scenario& s, const fs::path& dir)
{
    fs::create_directories(dir);
    const parse p = paths_in(dir);
    const bool hostile = s.goal_peak_kib != 0;
    const std::string listing = hostile ? hostile_listing(s.targets) : typical_listing(100, s.targets);
    // The other devices' listings: one asset a release.
    const std::string other = hostile ? listing : typical_listing(30, 1);
    std::ofstream(p.vtx_releases_path, std::ios::binary) << listing;
    for (const auto* path : {&p.monitor_releases_path, &p.event_vrx_releases_path, &p.radio_releases_path})
        std::ofstream(*path, std::ios::binary) << other;
    std::ofstream(p.vtx_common_path, std::ios::binary) << header(s.targets);
    write_strip(p.vtx_tragets_image_path, hostile ? static_cast<int>(max_strip_pixels / 30000) : s.targets);
    return listing.size();
}

long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One set in this (fresh) process: the whole catalogue step `runs` times, one table row.
int measure(const scenario& s, const fs::path& dir)
{
    const parse paths = paths_in(dir);
    std::vector<double> ms;
    bool all_ok = true;
    std::size_t tiles = 0, versions = 0;
    for (int i = 0; i < s.runs; ++i) {
        parse p = paths;
        const auto start = std::chrono::steady_clock::now();
        p.parse_vtx_common();
        const int results[] = {p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())),
                               p.parse_vtx_releases(), p.parse_monitor_releases(), p.parse_event_vrx_releases(),
                               p.parse_radio_releases()};
        tiles = cut_target_tiles(p.vtx_target_strip).size();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        all_ok = all_ok && std::count(std::begin(results), std::end(results), 1) == 5 &&
                 p.vtx_info.size() == static_cast<std::size_t>(s.targets);
        versions = 0;
        for (const auto& [name, target] : p.vtx_info)
            versions += target.versions.size();
    }
    std::sort(ms.begin(), ms.end());
    const long peak = peak_rss_kb();
    const double median = ms[ms.size() / 2];
    const bool met = (s.goal_ms == 0 || median < s.goal_ms) && (s.goal_peak_kib == 0 || peak < s.goal_peak_kib);
    char goal[32];
    if (s.goal_ms != 0)
        std::snprintf(goal, sizeof goal, "< %.0f ms", s.goal_ms);
    else
        std::snprintf(goal, sizeof goal, "< %ld MiB", s.goal_peak_kib / 1024);
    std::printf("%-8s %8d %6zu %9zu %10.2f %10.2f %14ld %12s %8s\n", s.name, s.targets, tiles, versions, median,
                ms.back(), peak, goal, !all_ok ? "FAILED" : met ? "met" : "missed");
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path dir = fs::temp_directory_path() / "tavrix_bench_catalogue";
    if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) {
        for (const auto& s : scenarios)
            if (s.name == std::string(argv[2]))
                return measure(s, dir / s.name);
        return 2;
    }

    std::printf("%-8s %8s %6s %9s %10s %10s %14s %12s %8s\n", "files", "targets", "tiles", "versions", "median ms",
                "worst ms", "peak RSS KiB", "goal", "result");
    std::fflush(stdout);
    int failed = 0;
    for (const auto& s : scenarios) {
        const std::size_t listing_bytes = write_files(s, dir / s.name);
        std::fprintf(stderr, "(%s: each listing %zu KB)\n", s.name, listing_bytes / 1024);
        // A fresh process, so that its peak is this set's alone.
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "--measure", s.name, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!std::getenv("KEEP"))
        fs::remove_all(dir);
    return failed ? 1 : 0;
}
