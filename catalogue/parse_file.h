#pragma once
// The firmware catalogue, filled once on the UI thread from the resource folder's files and only
// read afterwards.
#include <tsl/ordered_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Keys stay in the order of their first insertion; storing under a key already present replaces
// the value where it stands. The UI shows targets and versions in this order. (Iterators give
// const access to values; change a value through operator[] or `it.value()`.)
template <class T>
using ordered_map = tsl::ordered_map<std::string, T>;

// One version offered for download: its asset's URL, the SHA-256 that the listing publishes for
// that asset (64 lower-case hex digits; empty when there is none or it is malformed), and the
// release's notes as written (Markdown; empty when there are none).
struct release_asset {
    release_asset() = default;
    // A version known by its URL alone.
    release_asset(std::string download_url) : url(std::move(download_url)) {}
    release_asset(const char* download_url) : url(download_url) {}
    std::string url;
    std::string sha256;
    std::string notes;
    bool operator==(const release_asset&) const = default;
};

// Release tag name -> its asset, in the order of the listing.
using version_map = ordered_map<release_asset>;

// One VTX target: the ID byte written into the VTX, and its firmware versions.
struct vtx_target {
    unsigned id = 0;
    version_map versions;
};

// The most of each catalogue file that is read (and fetched) at all: far beyond any real one, and
// small enough that the catalogue step stays well inside the program's memory bound whatever a
// server sends.
constexpr std::uintmax_t max_header_bytes = 1u << 20;
constexpr std::uintmax_t max_listing_bytes = 8u << 20;
constexpr std::uintmax_t max_strip_bytes = 8u << 20;
// The picture strip's decoded size: 140 bands of 300 pixels, at 4 bytes a pixel 16 MiB.
constexpr long long max_strip_pixels = 300LL * 100 * 140;

// The VTX target picture strip: one band of 100 rows per target, in the header's order. The
// catalogue keeps the file as it is, its structure checked; the front end that shows the tiles
// decodes it and cuts them (a tile leaves out a band's last row and its 300th column).
struct picture_strip {
    std::string png;  // the whole PNG file; every chunk's CRC checked, IHDR first, IEND last
    int width = 0;
    int height = 0;
    // How many tiles to cut: one for each of the targets asked for whose band the strip holds
    // (a band cut short by the strip's end still counts; its missing rows are empty).
    int tiles = 0;
};

// The width and height of a PNG file whose structure holds (the signature, then chunks whose
// lengths stay inside the file and whose CRCs check out, IHDR first, at least one IDAT, up to
// IEND; bytes after IEND are not looked at); nothing for any other bytes. Decodes nothing.
struct png_size {
    int width, height;
};
std::optional<png_size> png_structure(std::string_view bytes);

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
    picture_strip vtx_target_strip;  // tile i belongs to the i-th target of vtx_info

    // Each returns 1 on success and 0 on failure; what was stored before a failure stays, and no
    // call clears what an earlier one added. Nothing is thrown.
    int parse_vtx_common();                  // target header -> vtx_info (targets and IDs)
    // Keeps the strip, with a tile for each of the first num targets whose band it holds; it
    // replaces a strip kept before. A file too large to be a strip, or no sound PNG, fails.
    int parse_vtx_tragets_image(int num);
    int parse_vtx_releases();                // VTX listing -> versions of the targets
    int parse_monitor_releases();
    int parse_event_vrx_releases();
    int parse_radio_releases();
};

extern std::unique_ptr<parse> my_parse;

// The readers behind the methods, on text already in memory (also fed by the fuzzers).
// Header: false on a word rule broken; targets added before it stay in `targets`.
bool read_vtx_header(const std::string& text, ordered_map<vtx_target>& targets);
// Listing: calls `store(tag_name, asset)` for every asset of every release in order; false on
// malformed JSON, a missing or mistyped "tag_name", "assets" or "browser_download_url", or when
// `store` returns false (which ends the walk at once). The asset's "digest" and the release's
// "body" are optional: absent, null or unusable, they are left empty and never fail the walk.
// Fields that are not used are skipped unread.
bool read_release_listing(const std::string& text,
                          const std::function<bool(const std::string& tag, const release_asset& asset)>& store);
// The 64 hex digits of a "sha256:<64 hex digits>" digest, in lower case; empty for any other text.
std::string sha256_of_digest(std::string_view digest);
// The target a VTX asset URL belongs to: the last path part up to its first ".zip", with the
// one renamed target. Empty when there is no ".zip".
std::string vtx_asset_target(const std::string& url);
