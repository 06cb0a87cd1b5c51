#pragma once
// What a firmware file has to be for each kind of device, as far as its size, its first bytes
// and, for a ZIP, its directory tell. These are the rules the device worker applies before it
// writes anything; a file is checked against them as soon as it is chosen, so a file no device
// of the kind could take (another device's file above all) is refused at once, without reading
// it whole.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class device_kind { vtx, monitor, event_vrx, radio };

// Why the file at `path` cannot be firmware for `device`, in words for the user; nothing when it
// may be. Reads at most its first bytes and a ZIP's directory, so it is quick for any size.
// On the VTX tab a ZIP must be a VTX release archive (its image at the root, of a size the VTX
// takes); the device worker unpacks it as it does a downloaded one.
std::optional<std::string> firmware_file_refusal(device_kind device, const std::string& path);

// What a firmware file is, as far as its first bytes and its size tell.
enum class firmware_file_kind {
    zip,                  // a ZIP archive: a VTX or radio release archive
    monitor_container,    // a monitor's three images behind their sizes
    event_vrx_container,  // an Event VRX's two regions behind the first one's length in digits
    other,                // none of these: a VTX image, or anything else
};
firmware_file_kind firmware_kind(const std::string& path);

// Whether the file starts as a ZIP archive does.
bool starts_as_zip(const std::string& path);

// The reason given for a file that cannot be opened and read.
std::string unreadable_file_reason(const std::string& path);

// A VTX image is written below the target ID in the flash's first 64 KB block (bridge/vtx.cpp).
// `what` names the file in the reason.
std::optional<std::string> vtx_image_size_refusal(std::uintmax_t file_size, const std::string& what = "The file");

// The Event VRX takes a file of limited size (bridge/event_vrx.cpp).
std::optional<std::string> event_vrx_file_size_refusal(std::uintmax_t file_size);
// The Event VRX container's checks on its first 8 bytes `head` (the first region's length) and
// its size (bridge/event_vrx.cpp).
std::optional<std::string> event_vrx_container_refusal(std::string_view head, std::uintmax_t file_size);

// The nine images a radio run flashes, as paths under the archive's root and the resource
// folder (bridge/radio_stages.cpp), and the reason given for an archive that holds none.
extern const std::array<const char*, 9> radio_images;
extern const char* const radio_archive_without_images;
// Where the radio's images are flashed from: what the last archive unpacked there.
inline const std::filesystem::path radio_resource_folder = "resource";
// How many of the nine images the radio archive at `path` brings, as its directory names them;
// nothing when it cannot be read as a ZIP archive or the resource folder lacks some of the rest
// (it is then refused). The rest are flashed from the resource folder.
std::optional<int> radio_archive_image_count(const std::string& path);
// The reason given for an archive that cannot make a whole radio: the images `missing` from
// both the archive and the resource folder.
std::string radio_images_missing_reason(const std::vector<std::string>& missing);

// The three image sizes a monitor container declares after its first two bytes
// (bridge/monitor.cpp).
struct monitor_image_sizes {
    uint32_t s7314 = 0, fpga = 0, s2947 = 0;
};
// Reads the container's header from the start of `f`, leaving `f` at the first image. A size
// field cut short by the end of the file is made of the bytes present.
monitor_image_sizes read_monitor_image_sizes(std::FILE* f);
// Sizes past what the monitor's flash chips take, or no image at all.
std::optional<std::string> monitor_image_sizes_refusal(const monitor_image_sizes& sizes, std::uintmax_t file_size);
