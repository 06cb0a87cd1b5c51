#pragma once
// What a firmware file has to be for each kind of device, as far as its size and its first bytes
// tell. These are the rules the device worker applies before it writes anything; a run checks a
// local file against them as it starts, so a file no device of the kind could take is refused at
// once, without reading it whole.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

enum class device_kind { vtx, monitor, event_vrx, radio };

// Why the file at `path` cannot be firmware for `device`, in words for the user; nothing when it
// may be. Reads at most a few bytes of the file, so it takes the same short time for any size.
std::optional<std::string> firmware_file_refusal(device_kind device, const std::string& path);

// The reason given for a file that cannot be opened and read.
std::string unreadable_file_reason(const std::string& path);

// A VTX image is written below the target ID in the flash's first 64 KB block (bridge/vtx.cpp).
std::optional<std::string> vtx_image_size_refusal(std::uintmax_t file_size);

// The Event VRX takes a file of limited size (bridge/event_vrx.cpp).
std::optional<std::string> event_vrx_file_size_refusal(std::uintmax_t file_size);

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
