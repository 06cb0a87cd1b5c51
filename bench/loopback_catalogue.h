#pragma once
// The catalogue the program ships with, served by a loopback HTTPS stand-in as the service would
// serve it, with a throwaway CA.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "https_server.h"

namespace bench {

struct loopback_catalogue {
    explicit loopback_catalogue(const std::filesystem::path& pki_folder) : pki(sim::make_test_pki(pki_folder))
    {
        const std::filesystem::path data = std::filesystem::path(TAVRIX_SOURCE_DIR) / "data_folder";
        const auto file = [&](const char* name) {
            std::ifstream in(data / name, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        server.serve("/tav-rix/tavrix-vtx/main/src/common.h", file("vtx_common"));
        server.serve("/tav-rix/tavrix-vtx/main/vtx_targets.png", file("vtx_targets.png"));
        server.serve("/repos/tav-rix/tavrix-vtx/releases", file("vtx_releases"));
        server.serve("/repos/tav-rix/monitor/releases", file("monitor_releases"));
        server.serve("/repos/tav-rix/event-vrx/releases", file("event_vrx_releases"));
        server.serve("/repos/tav-rix/tavrix-radio/releases", file("radio_releases"));
    }

    sim::test_pki pki;
    sim::https_server server{pki};
};

}  // namespace bench
