#pragma once
// The release service's stand-in for whole-program tests: a loopback HTTPS server with the
// catalogue at the service's paths, and firmware files of every device to put on it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "https_server.h"
#include "scratch_dir.h"
#include "zip_writer.h"

// One throwaway CA and server certificate per test process.
inline const sim::test_pki& e2e_pki()
{
    static const sim::test_pki made = sim::make_test_pki(std::filesystem::temp_directory_path() /
                                                         ("tavrix_e2e_pki_" + std::to_string(::getpid())));
    return made;
}

// A release listing: each release's tag with its assets' download addresses.
inline std::string release_listing(const std::vector<std::pair<std::string, std::vector<std::string>>>& releases)
{
    std::string json = "[";
    for (const auto& [tag, urls] : releases) {
        json += (json.size() > 1 ? "," : "") + std::string(R"({"tag_name":")") + tag + R"(","assets":[)";
        for (size_t i = 0; i < urls.size(); ++i)
            json += (i ? "," : "") + std::string(R"({"browser_download_url":")") + urls[i] + R"("})";
        json += "]}";
    }
    return json + "]";
}

inline std::string source_file(const std::string& relative)
{
    const char* root = std::getenv("TAVRIX_SOURCE_DIR");
    return read_file(std::filesystem::path(root ? root : ".") / relative);
}

inline std::string bytes_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Bytes that differ from their neighbours and from the erased state.
inline std::vector<uint8_t> image_pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 31 + seed + (i >> 8)) % 251);
    return v;
}

// The six catalogue files at the service's paths: the shipped target header and picture strip,
// and listings whose firmware lies on this server under "/dl/".
inline void serve_catalogue(sim::https_server& server)
{
    const std::string base = server.base_url();
    server.serve("/tav-rix/tavrix-vtx/main/src/common.h", source_file("data_folder/vtx_common"));
    server.serve("/tav-rix/tavrix-vtx/main/vtx_targets.png", source_file("data_folder/vtx_targets.png"));
    // The first target's archives keep the target's old name.
    server.serve("/repos/tav-rix/tavrix-vtx/releases",
                 release_listing({{"v1.3.0", {base + "/dl/v1.3.0/tavrix_freestyle.zip", base + "/dl/v1.3.0/tavrix_race.zip"}},
                                  {"v1.2.1", {base + "/dl/v1.2.1/tavrix_freestyle.zip"}}}));
    server.serve("/repos/tav-rix/monitor/releases", release_listing({{"v2.0.1", {base + "/dl/monitor.bin"}}}));
    server.serve("/repos/tav-rix/event-vrx/releases", release_listing({{"v1.1.0", {base + "/dl/event_vrx.bin"}}}));
    server.serve("/repos/tav-rix/tavrix-radio/releases", release_listing({{"v3.0.0", {base + "/dl/radio.zip"}}}));
}

// A monitor container: two unused bytes, three little-endian sizes, then the three images.
inline std::vector<uint8_t> monitor_container(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                       const std::vector<uint8_t>& c)
{
    std::vector<uint8_t> out = {0xA5, 0x5A};
    for (const auto* image : {&a, &b, &c})
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(image->size() >> (8 * i)));
    for (const auto* image : {&a, &b, &c})
        out.insert(out.end(), image->begin(), image->end());
    return out;
}

// An Event VRX container: the first region's length in eight digits, then the two regions.
inline std::vector<uint8_t> event_vrx_container(const std::string& header, const std::vector<uint8_t>& first,
                                         const std::vector<uint8_t>& second)
{
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// A radio archive's entries: the four images of each ESP module, then the STM32's image.
inline std::vector<zip_item> radio_archive(const std::vector<uint8_t>& stm32)
{
    std::vector<zip_item> items;
    for (const char* module : {"elrs_tx", "elrs_backpack"})
        for (const char* image : {"bootloader.bin", "partitions.bin", "boot_app0.bin", "firmware.bin"})
            items.push_back({std::string(module) + "/" + image, bytes_of(image_pattern(1500, uint8_t(items.size())))});
    items.push_back({"tavrix_radio_stm32.bin", bytes_of(stm32)});
    return items;
}
