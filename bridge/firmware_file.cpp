#include "firmware_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "file_ptr.h"

std::string unreadable_file_reason(const std::string& path) { return "Cannot read the firmware file " + path + "."; }

std::optional<std::string> firmware_file_refusal(device_kind device, const std::string& path)
{
    std::error_code error;
    const bool is_file = std::filesystem::is_regular_file(path, error);
    const auto size = is_file ? std::filesystem::file_size(path, error) : 0;
    if (!is_file || error || !std::ifstream(path, std::ios::binary))
        return unreadable_file_reason(path);
    switch (device) {
    case device_kind::vtx: return vtx_image_size_refusal(size);
    case device_kind::event_vrx: return event_vrx_file_size_refusal(size);
    case device_kind::monitor: {
        const file_ptr f(std::fopen(path.c_str(), "rb"));
        if (!f)
            return unreadable_file_reason(path);
        return monitor_image_sizes_refusal(read_monitor_image_sizes(f.get()), size);
    }
    case device_kind::radio:
        // The radio's bounds are on the archive's entries, which only unpacking shows; the
        // device worker unpacks it on its own thread and refuses it there.
        break;
    }
    return std::nullopt;
}
