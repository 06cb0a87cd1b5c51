#pragma once
// Saved firmware: every firmware file that was downloaded and matched the SHA-256 its release
// publishes is kept, so that it is not fetched again and can be flashed again without network.
// Each file is named by its SHA-256; beside it "<sha256>.info" describes it in "name=value"
// lines: the device, the release version, the asset URL, the size, and when it was saved and
// last used (UTC). The folder is bounded: past the bound the least recently used files go.
// Every file is written beside its place and renamed into it, never through a link.
//
// Only the download worker keeps and takes files (of each program running: they keep and take
// one at a time, shared_files_lock.h); another thread may list them meanwhile and sees each entry
// whole or not at all (the file is in place before its description, and a description goes before
// its file).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The devices as saved descriptions name them.
namespace saved_device {
inline constexpr const char* vtx = "vtx";
inline constexpr const char* monitor = "monitor";
inline constexpr const char* event_vrx = "event-vrx";
inline constexpr const char* radio = "radio";
}  // namespace saved_device

// One saved firmware file and where it came from.
struct saved_firmware {
    std::string device;   // one of saved_device
    std::string version;  // the release's tag name
    std::string url;      // the asset it was downloaded from
    std::string sha256;   // 64 lower-case hex digits, also its file name
    std::filesystem::path path;  // the saved file
    std::uintmax_t size = 0;
    std::string saved;    // when it was saved and last used: "2026-12-17T00:10:00.123Z"
    std::string used;
};

class firmware_cache {
public:
    static constexpr std::uintmax_t default_max_bytes = std::uintmax_t{1} << 30;  // 1 GiB
    using wall_clock = std::function<std::chrono::system_clock::time_point()>;

    // The folder is created when the first file is kept; what a killed run left in it (a part
    // file, a file without its description) goes now. `now` stamps the uses (tests: their own).
    explicit firmware_cache(std::filesystem::path folder, std::uintmax_t max_bytes = default_max_bytes,
                            wall_clock now = std::chrono::system_clock::now);

    const std::filesystem::path& folder() const { return folder_; }

    // Keeps a copy of `file`, whose bytes the caller found to match the published digest
    // `about.sha256`, described by `about`'s device, version and URL. A saved file of the same
    // device and URL under another digest (an asset published again) goes, and then the least
    // recently used until the folder is within its bound. False, said in the log, when nothing
    // was kept: no valid digest, a description with a line end, a file larger than the bound
    // alone, or a write that failed.
    bool keep(const std::filesystem::path& file, const saved_firmware& about);

    // Copies the saved file of `about.sha256` to `to` when one is saved and its bytes still have
    // that digest, marks it used and describes it with `about`'s device, version and URL
    // (those given). A saved file whose bytes differ, or that is a link, is removed, as the log
    // and `refused` (when given) say. False when nothing usable is saved or the copy failed;
    // `to` is then as it was.
    bool take(const saved_firmware& about, const std::filesystem::path& to, std::string* refused = nullptr);

    // The saved firmware of `device`, one per version, the most recently saved first: what a tab
    // can offer without network. For the VTX, `vtx_target` keeps only that target's assets.
    // Digests are not read here; take() checks them before use.
    std::vector<saved_firmware> saved_versions(const std::string& device, const std::string& vtx_target = {}) const;

private:
    std::vector<saved_firmware> entries() const;
    bool describe(const saved_firmware& entry, std::error_code& ec) const;
    // Returns what it printed: the file and why it went.
    std::string remove(const saved_firmware& entry, const std::string& why) const;
    void remove_leftovers() const;
    void evict();

    std::filesystem::path folder_;
    std::uintmax_t max_bytes_;
    wall_clock now_;
};

// "firmware" in the user's cache folder; empty when there is none.
std::filesystem::path firmware_cache_folder();
