/*
 * Builds a device's online firmware choice from the parsed catalogue or, after a network error,
 * from the download cache's saved versions ranked by the catalogue listing's order.
 */
#include "offer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "download.h"
#include "firmware_cache.h"
#include "parse_file.h"
#include "texts.h"

namespace flow {

namespace {

// Saved firmware's device names, in device_kind order.
constexpr std::array<const char*, 4> saved_devices = {saved_device::vtx, saved_device::monitor,
                                                      saved_device::event_vrx, saved_device::radio};

// The catalogue's releases of the device (the VTX target's); null for a target it lacks.
const version_map* catalogue_releases(device_kind device, const std::string& vtx_target)
{
    const parse& p = *my_parse;
    switch (device) {
    case device_kind::vtx: {
        // An unknown or empty VTX target has no releases: null.
        const auto it = p.vtx_info.find(vtx_target);
        return it == p.vtx_info.end() ? nullptr : &it->second.versions;
    }
    case device_kind::monitor: return &p.monitor_info;
    case device_kind::event_vrx: return &p.event_vrx_info;
    case device_kind::radio: return &p.radio_info;
    }
    return nullptr;
}

std::vector<saved_firmware> saved_of(device_kind device, const std::string& vtx_target)
{
    // Without a download worker or its cache nothing saved is offered.
    if (!my_download || !my_download->cache)
        return {};
    // Indexed by device_kind's value, so saved_devices must keep that enum's order.
    return my_download->cache->saved_versions(saved_devices[static_cast<int>(device)], vtx_target);
}

}  // namespace

online_offer offer_online(device_kind device, const std::string& vtx_target, bool network_error)
{
    online_offer offer;
    const version_map* listed = catalogue_releases(device, vtx_target);
    // With the catalogue read, every listed release is offered under its own version as label, and
    // the choice is open even when none is listed.
    if (!network_error) {
        offer.available = true;
        if (listed)
            for (const auto& [version, asset] : *listed)
                offer.releases.push_back({version, version, asset.url, asset.sha256, asset.notes, false});
        return offer;
    }
    // A VTX without a target gets a closed, empty offer.
    if (device == device_kind::vtx && vtx_target.empty())
        return offer;
    // In the kept listing's order, as online; versions it lacks after them, the most recently
    // saved first.
    std::vector<std::pair<std::size_t, offered_release>> ranked;
    for (const auto& s : saved_of(device, vtx_target)) {
        offered_release r{s.version, s.version + texts::saved_suffix, s.url, s.sha256, {}, true};
        // Listed versions rank by position; unlisted ones take the listing's size, so they sort
        // after all of them. Listing v3, v2, v1 and saved v9, v2 give ranks 3 and 1: v2 comes
        // first, then v9.
        std::size_t rank = listed ? listed->size() : 0;
        if (listed)
            if (const auto it = listed->find(s.version); it != listed->end()) {
                r.notes = it->second.notes;
                rank = static_cast<std::size_t>(it - listed->begin());
            }
        ranked.emplace_back(rank, std::move(r));
    }
    // Stable, so versions of equal rank keep the order saved_versions returned.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rank, r] : ranked)
        offer.releases.push_back(std::move(r));
    // After a network error the choice opens only when something was saved.
    offer.available = !offer.releases.empty();
    return offer;
}

// An empty target is passed to saved_versions.
int saved_version_count(device_kind device) { return static_cast<int>(saved_of(device, {}).size()); }

}  // namespace flow
