#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What one extraction may write. Firmware archives hold a handful of images of known bounds, so
// anything beyond them is a damaged or hostile archive, refused before it can fill the disk.
struct extract_limits {
    struct entry_cap {
        std::string name;          // an entry's path, or a folder prefix ending in "/"
        std::uintmax_t max_bytes;
    };
    std::vector<entry_cap> named;  // the first that matches an entry applies
    std::uintmax_t other_entry;    // bytes of an entry no rule names
    std::uintmax_t total;          // bytes of all entries together
    std::size_t max_entries;       // files and folders together
};

// A VTX release archive: the image at its root fits the 64 KB block below the target ID.
extern const extract_limits vtx_archive_limits;
// The VTX image's entry at a VTX release archive's root.
extern const char* const vtx_archive_image;
// A radio archive: the images of the two ESP modules and of the STM32.
extern const extract_limits radio_archive_limits;

// A look at the whole archive, unpacked in the folder `unpacked`, before anything of it is
// moved into place. Returns false, with the cause in `why`, to refuse it.
using extract_check = std::function<bool(const std::filesystem::path& unpacked, std::string& why)>;

// Extracts every entry of the ZIP file `archive` into the folder `dest`, keeping folder paths
// and replacing files of the same name. The whole archive is refused when any entry would land
// outside `dest` (a ".." component, an absolute path), is a link or anything else than a file
// or folder, or passes one of `limits`, or when `check` refuses it. Links already in `dest` are
// never followed: one that stands where an entry goes is replaced.
// All or nothing: on any failure (missing file, not a ZIP, unsafe or unreadable entry, a file
// that cannot be replaced, a full disk) `dest` is left as it was, and false is returned with the
// cause in `reason` when it is given; a kill or a power cut at any moment leaves what
// recover_unpacking puts back. Extractions run one at a time, also among programs running side by
// side (shared_files_lock.h); each first finishes what a killed one left in `dest`.
bool extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 const extract_limits& limits, std::string* reason = nullptr, const extract_check& check = {});

// Finishes, at a start, what an extraction into `dest` that a kill or a power cut interrupted left:
// a move into place cut short is rolled back from its record, so `dest` holds the whole earlier
// set, and the unpacking folders go. Every extraction does this first too. False, with the cause
// in `why`, when it cannot be done (the record and the set-aside originals then stay; no
// extraction into `dest` is made until it succeeds).
bool recover_unpacking(const std::filesystem::path& dest, std::string& why);

// Unpacks the VTX release archive `archive` (downloaded, or chosen by the user) beside `image`
// and puts its image at `image`, replacing what stood there. Empty when done, else why not, in
// words for the user.
std::string unpack_vtx_archive(const std::filesystem::path& archive, const std::filesystem::path& image);

// An entry of a ZIP file as its directory lists it: the path, and the size it declares (-1
// when it declares none).
struct zip_entry {
    std::string name;
    long long size;
};
// The entries of the ZIP file `archive`, read from its directory without unpacking anything;
// false, with the cause in `reason`, when it is no readable ZIP.
bool list_zip(const std::filesystem::path& archive, std::vector<zip_entry>& entries, std::string& reason);
