// Time and peak memory of the catalogue step at start: a VTX release listing of 100 releases x
// 40 assets (about 2 MB, shaped like the service's reply), a target header of 40 targets and a
// 40-band picture strip, parsed as the UI does once the pre-fetch is done.
#include <sys/resource.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parse_file.h"

namespace fs = std::filesystem;

namespace {

constexpr int releases = 100, targets = 40, runs = 20;
constexpr double goal_ms = 50;

std::string target_name(int t) { return "tavrix_target_" + std::to_string(t); }

std::string listing()
{
    const std::string user = R"({"login":"tav-rix-release[bot]","id":70010,"node_id":"MDM6Qm90NzAwMTA=",)"
                             R"("avatar_url":"https://avatars.githubusercontent.com/u/70010?v=4","gravatar_id":"",)"
                             R"("url":"https://api.github.com/users/tav-rix-release%5Bbot%5D","type":"Bot","site_admin":false})";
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

std::string header()
{
    std::string s = "#ifndef COMMON_H\n/* define VTX ID start */\n";
    for (int t = 0; t < targets; ++t)
        s += std::string(t ? "#elif" : "#if") + " defined TAVRIX_TARGET_" + std::to_string(t) +
             "\n#define VTX_ID 0x" + std::to_string(10 + t) + "\n";
    return s + "#else\n#define VTX_ID 0x00\n#endif\n/* define VTX ID end */\n#endif\n";
}

long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() / "tavrix_bench_catalogue";
    fs::create_directories(dir);
    parse paths;
    paths.vtx_releases_path = (dir / "vtx_releases").string();
    paths.vtx_common_path = (dir / "vtx_common").string();
    paths.vtx_tragets_image_path = (dir / "vtx_targets.png").string();
    std::size_t listing_bytes = 0;
    {
        const std::string l = listing();
        listing_bytes = l.size();
        std::ofstream(paths.vtx_releases_path, std::ios::binary) << l;
        std::ofstream(paths.vtx_common_path, std::ios::binary) << header();
        QImage strip(300, 100 * targets, QImage::Format_ARGB32);
        for (int y = 0; y < strip.height(); ++y)
            for (int x = 0; x < 300; ++x)
                strip.setPixel(x, y, QColor::fromHsv((y / 100 * 37 + x) % 360, 200, 180).rgba());
        strip.save(QString::fromStdString(paths.vtx_tragets_image_path), "PNG");
    }

    const long rss_before = peak_rss_kb();
    std::vector<double> ms;
    bool all_ok = true;
    for (int i = 0; i < runs; ++i) {
        parse p = paths;
        const auto start = std::chrono::steady_clock::now();
        p.parse_vtx_common();
        const int tiles = p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size()));
        const int versions = p.parse_vtx_releases();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        all_ok = all_ok && tiles && versions && p.vtx_info.size() == targets &&
                 p.vtx_target_image.size() == targets && p.vtx_info.begin()->second.versions.size() == releases;
    }
    std::sort(ms.begin(), ms.end());
    const long rss_after = peak_rss_kb();
    if (!std::getenv("KEEP")) fs::remove_all(dir);

    std::printf("%-44s %10s %10s %14s %14s %8s %8s\n", "input", "median ms", "worst ms", "peak RSS KiB",
                "parse +KiB", "goal ms", "result");
    std::printf("%3d releases x %d assets (%zu KB) + %d tiles %10.2f %10.2f %14ld %14ld %8.0f %8s\n", releases,
                targets, listing_bytes / 1024, targets, ms[ms.size() / 2], ms.back(), rss_after,
                rss_after - rss_before, goal_ms,
                !all_ok ? "FAILED" : ms[ms.size() / 2] < goal_ms ? "met" : "missed");
    return all_ok ? 0 : 1;
}
