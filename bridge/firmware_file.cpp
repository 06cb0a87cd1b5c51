#include "firmware_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "extract.h"
#include "file_ptr.h"

namespace {

constexpr std::uintmax_t MONITOR_HEADER = 2 + 3 * 4;  // two unused bytes, three sizes

// The first `n` bytes of the file (fewer when it is shorter).
std::string head_of(const std::string& path, size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), std::streamsize(n));
    head.resize(size_t(in.gcount()));
    return head;
}

// A monitor container declares sizes the monitor takes, and the file ends inside its last
// image: past its start, at its end at the latest (a trimmed 0xFF tail is allowed). Another
// file passes that by chance only with three size fields that happen to fit its length.
bool is_monitor_container(const std::string& path, std::uintmax_t size)
{
    const file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    const monitor_image_sizes s = read_monitor_image_sizes(f.get());
    if (size < MONITOR_HEADER || monitor_image_sizes_refusal(s, size))
        return false;
    const std::uintmax_t sizes[] = {s.s7314, s.fpga, s.s2947};
    std::uintmax_t before_last = MONITOR_HEADER, end = MONITOR_HEADER;
    for (auto n : sizes) {
        if (n > 0)
            before_last = end;
        end += n;
    }
    return size > before_last && size <= end;
}

const char* kind_words(firmware_file_kind kind)
{
    switch (kind) {
    case firmware_file_kind::zip: return "a ZIP archive";
    case firmware_file_kind::monitor_container: return "a monitor firmware file";
    case firmware_file_kind::event_vrx_container: return "an Event VRX firmware file";
    case firmware_file_kind::other: break;
    }
    return "a file of no known kind";
}

const char* takes_words(device_kind device)
{
    switch (device) {
    case device_kind::vtx: return "a VTX image (.bin) or VTX release archive (.zip)";
    case device_kind::monitor: return "a monitor firmware file (.bin)";
    case device_kind::event_vrx: return "an Event VRX firmware file (.bin)";
    case device_kind::radio: break;
    }
    return "a radio release archive (.zip)";
}

// The ZIP's entries, or why it cannot be read as one.
std::optional<std::string> zip_entries(const std::string& path, std::vector<zip_entry>& entries)
{
    std::string why;
    if (!list_zip(path, entries, why))
        return "The file cannot be read as a ZIP archive: " + why + ".";
    return std::nullopt;
}

// The test a downloaded VTX archive passes once unpacked: its image at the root, of a size the
// VTX takes.
std::optional<std::string> vtx_archive_refusal(const std::string& path)
{
    std::vector<zip_entry> entries;
    if (auto why = zip_entries(path, entries))
        return why;
    const auto image = std::find_if(entries.begin(), entries.end(),
                                    [](const zip_entry& e) { return e.name == vtx_archive_image; });
    if (image == entries.end())
        return std::string("The ZIP archive holds no ") + vtx_archive_image +
               " at its root: it is not a VTX release archive.";
    if (image->size >= 0)
        return vtx_image_size_refusal(std::uintmax_t(image->size), std::string("The archive's ") + vtx_archive_image);
    return std::nullopt;
}

bool names_entry(const std::vector<zip_entry>& entries, const char* image)
{
    return std::any_of(entries.begin(), entries.end(), [&](const zip_entry& e) { return e.name == image; });
}

int radio_images_named(const std::vector<zip_entry>& entries)
{
    return static_cast<int>(std::count_if(radio_images.begin(), radio_images.end(),
                                          [&](const char* image) { return names_entry(entries, image); }));
}

// The images the worker would find neither in the archive nor in the resource folder.
std::vector<std::string> radio_images_missing(const std::vector<zip_entry>& entries)
{
    std::vector<std::string> missing;
    for (const char* image : radio_images) {
        std::error_code ec;
        if (!names_entry(entries, image) && !std::filesystem::is_regular_file(radio_resource_folder / image, ec))
            missing.push_back(image);
    }
    return missing;
}

// The worker takes what the archive lacks from the resource folder, but an archive that brings
// none of the radio's images, or one that cannot make a whole radio with the resource folder's
// copies, is refused there; it is refused here too.
std::optional<std::string> radio_archive_refusal(const std::string& path)
{
    std::vector<zip_entry> entries;
    if (auto why = zip_entries(path, entries))
        return why;
    if (radio_images_named(entries) == 0)
        return std::string(radio_archive_without_images);
    if (const auto missing = radio_images_missing(entries); !missing.empty())
        return radio_images_missing_reason(missing);
    return std::nullopt;
}

}  // namespace

std::optional<int> radio_archive_image_count(const std::string& path)
{
    std::vector<zip_entry> entries;
    if (zip_entries(path, entries) || !radio_images_missing(entries).empty())
        return std::nullopt;
    return radio_images_named(entries);
}

std::string radio_images_missing_reason(const std::vector<std::string>& missing)
{
    std::string list;
    for (const auto& image : missing)
        list += (list.empty() ? "" : ", ") + image;
    return "Neither the archive nor the resource folder holds " + list + ": the radio cannot be flashed whole.";
}

std::string unreadable_file_reason(const std::string& path) { return "Cannot read the firmware file " + path + "."; }

bool starts_as_zip(const std::string& path)
{
    // A local file header, or the end of the directory of an empty archive.
    const std::string head = head_of(path, 4);
    return head == std::string("PK\x03\x04", 4) || head == std::string("PK\x05\x06", 4);
}

firmware_file_kind firmware_kind(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return firmware_file_kind::other;
    if (starts_as_zip(path))
        return firmware_file_kind::zip;
    if (!event_vrx_container_refusal(head_of(path, 8), size))
        return firmware_file_kind::event_vrx_container;
    if (is_monitor_container(path, size))
        return firmware_file_kind::monitor_container;
    return firmware_file_kind::other;
}

std::optional<std::string> firmware_file_refusal(device_kind device, const std::string& path)
{
    std::error_code error;
    const bool is_file = std::filesystem::is_regular_file(path, error);
    const auto size = is_file ? std::filesystem::file_size(path, error) : 0;
    if (!is_file || error || !std::ifstream(path, std::ios::binary))
        return unreadable_file_reason(path);
    // The formats that say what they are: another device's file is named as such.
    const firmware_file_kind kind = firmware_kind(path);
    using k = firmware_file_kind;
    const k own = device == device_kind::monitor     ? k::monitor_container
                  : device == device_kind::event_vrx ? k::event_vrx_container
                                                     : k::other;
    const bool takes_zip = device == device_kind::vtx || device == device_kind::radio;
    const bool foreign = (kind == k::zip && !takes_zip) ||
                         ((kind == k::monitor_container || kind == k::event_vrx_container) && kind != own) ||
                         (device == device_kind::radio && kind != k::zip);
    if (foreign && kind == k::other)
        return std::string("The file is not a ZIP archive; the radio takes ") + takes_words(device) + ".";
    if (foreign)
        return std::string("The file is ") + kind_words(kind) + ", not " + takes_words(device) + ".";
    switch (device) {
    case device_kind::vtx: return kind == k::zip ? vtx_archive_refusal(path) : vtx_image_size_refusal(size);
    case device_kind::event_vrx: return event_vrx_container_refusal(head_of(path, 8), size);
    case device_kind::monitor: {
        const file_ptr f(std::fopen(path.c_str(), "rb"));
        if (!f)
            return unreadable_file_reason(path);
        return monitor_image_sizes_refusal(read_monitor_image_sizes(f.get()), size);
    }
    case device_kind::radio: return radio_archive_refusal(path);
    }
    return std::nullopt;
}
