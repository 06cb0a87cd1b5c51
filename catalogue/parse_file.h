#pragma once
// The firmware catalogue, filled once on the UI thread from the resource folder's files and only
// read afterwards.
#include <QImage>
#include <tsl/ordered_map.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Keys stay in the order of their first insertion; storing under a key already present replaces
// the value where it stands. The UI shows targets and versions in this order. (Iterators give
// const access to values; change a value through operator[] or `it.value()`.)
template <class T>
using ordered_map = tsl::ordered_map<std::string, T>;

// Release tag name -> download URL, in the order of the listing.
using version_map = ordered_map<std::string>;

// One VTX target: the ID byte written into the VTX, and its firmware versions.
struct vtx_target {
    unsigned id = 0;
    version_map versions;
};

class parse {
public:
    std::string vtx_releases_path = "resource/vtx_releases";
    std::string vtx_common_path = "resource/vtx_common";
    std::string event_vrx_releases_path = "resource/event_vrx_releases";
    std::string monitor_releases_path = "resource/monitor_releases";
    std::string radio_releases_path = "resource/radio_releases";
    std::string vtx_tragets_image_path = "resource/vtx_targets.png";

    ordered_map<vtx_target> vtx_info;   // lower-case target name -> target
    version_map monitor_info;
    version_map event_vrx_info;
    version_map radio_info;
    std::vector<QImage> vtx_target_image;  // tile i belongs to the i-th target of vtx_info

    // Each returns 1 on success and 0 on failure; what was stored before a failure stays, and no
    // call clears what an earlier one added. Nothing is thrown.
    int parse_vtx_common();                  // target header -> vtx_info (targets and IDs)
    int parse_vtx_tragets_image(int num);    // appends num tiles of 299 x 99 from the strip
    int parse_vtx_releases();                // VTX listing -> versions of the targets
    int parse_monitor_releases();
    int parse_event_vrx_releases();
    int parse_radio_releases();
};

extern std::unique_ptr<parse> my_parse;

// The readers behind the methods, on text already in memory (also fed by the fuzzers).
// Header: false on a word rule broken; targets added before it stay in `targets`.
bool read_vtx_header(const std::string& text, ordered_map<vtx_target>& targets);
// Listing: calls `store(tag_name, browser_download_url)` for every asset of every release in
// order; false on malformed JSON, a missing or mistyped field, or when `store` returns false
// (which ends the walk at once).
bool read_release_listing(const std::string& text,
                          const std::function<bool(const std::string& tag, const std::string& url)>& store);
// The target a VTX asset URL belongs to: the last path part up to its first ".zip", with the
// one renamed target. Empty when there is no ".zip".
std::string vtx_asset_target(const std::string& url);
