#pragma once
// The downloader: the catalogue pre-fetch and the download worker. The UI hands work over only
// through the fields of `my_download` (fields first, then `status`).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "firmware_cache.h"
#include "global_var.h"

// The largest firmware file fetched: the biggest (a monitor's container) holds two images of at
// most 10 MB each. The body is held in memory whole, so this also bounds what a server can make
// the program hold.
constexpr std::uintmax_t max_firmware_bytes = 32u << 20;

// What a firmware download's failure was, stored with its reason (download::fail_kind).
enum class download_failure {
    network,          // the file could not be fetched or saved
    digest_mismatch,  // it differs from the digest its release published
    archive_refused,  // a VTX release archive that holds no usable image
};

class download {
public:
    // The service's public hosts; tests point both at a loopback server trusted through their
    // own CA file. `stall_timeout` bounds both the connection set-up and a stretch without data.
    explicit download(std::string api_base = "https://api.github.com",
                      std::string raw_base = "https://raw.githubusercontent.com",
                      std::string ca_file = {},
                      std::chrono::seconds stall_timeout = std::chrono::seconds(20));

    status_word status{IDLE};
    std::string url;
    std::string save_path;
    // The SHA-256 that the release listing publishes for the file at `url` (64 lower-case hex
    // digits), written with it; empty when none is published and the file cannot be checked.
    std::string sha256;
    // The release version of the file at `url`, written with it: how saved firmware is offered.
    std::string version;
    // Each bit is added with fetch_or and then notify_all, which wakes the worker waiting on it.
    std::atomic<unsigned> pre_download{0};
    // The pre-fetch bits of the catalogue files that were not fetched at this start (each set
    // before its bit in pre_download): the last good copy of each stays and is read instead.
    std::atomic<unsigned> prefetch_failed{0};
    // Why the last firmware download failed, in words for the user; written before the failed
    // state is stored and read by the supervisor when it shows that state.
    std::string fail_reason;
    download_failure fail_kind = download_failure::network;

    // Cancelling firmware requests: cancel() ends every request stored before it (the one under
    // way within half a second, one not yet taken before it starts), never one stored after it.
    // A request stores `cancels` as it stands into `cancels_at_request`, with its other fields.
    std::atomic<unsigned> cancels{0};
    unsigned cancels_at_request = 0;
    // Which supervisor waits for the firmware request under way and its answer (its number);
    // 0 when none does, as after a Cancel: a done or failed state is then dropped. Only the
    // front end's thread, where every supervisor runs, reads and writes it.
    int awaited_by = 0;
    void cancel() { cancels.fetch_add(1); }
    bool request_cancelled() const { return cancels.load() != cancels_at_request; }

    // Saved firmware: a file of the published digest is taken from it instead of downloaded,
    // and every download that matched a published digest is kept in it. None unless set before
    // the threads start (the program gives it the user's cache folder, a test a folder of its own).
    std::unique_ptr<firmware_cache> cache;

    const std::string api_base;   // REST API: release listings
    const std::string raw_base;   // raw files of a repository
    const std::string ca_file;    // empty: the system's trust store
    const std::chrono::seconds stall_timeout;

    // GET `url` over HTTPS into `save_path`: 1 saved, 0 failed, 2 cancelled: `cancelled`
    // (when given) turned true, checked at least every 100 ms, and nothing of the body is kept.
    // An exit stored in `status` ends the transfer as soon, with 0.
    // The body is written beside the path and takes its place only once written whole (on the
    // disk), so nothing of a failed or cancelled download stays. With clear, an old file at the
    // path is deleted first (a failure then leaves none); without it, the old file survives a
    // failure and a cancel. A write that fails names the system's cause ("No space left on
    // device").
    // A body larger than `max_bytes` is a failure, and nothing of it is written. A failure's
    // reason, in words for the user, goes to `why` when given.
    int download_file(const std::string& url, const std::string& save_path, int clear,
                      std::uintmax_t max_bytes = max_firmware_bytes, std::string* why = nullptr,
                      const std::function<bool()>& cancelled = {});
};

extern std::unique_ptr<download> my_download;

// Catalogue pre-fetch, one thread each: fetch one file, then add its bit to pre_download (and to
// prefetch_failed first when the fetch failed).
enum prefetch_bit : unsigned {
    vtx_releases_bit = 1,
    vtx_common_bit = 2,
    vtx_targets_image_bit = 4,
    event_vrx_releases_bit = 8,
    monitor_releases_bit = 16,
    radio_releases_bit = 32,
};
constexpr unsigned all_prefetched = 63;  // every bit: the pre-fetch has ended
void download_vtx_releases();
void download_vtx_common();
void download_vtx_targets_image();
void download_event_vrx_releases();
void download_monitor_releases();
void download_radio_releases();

// The download worker: waits for the six pre-fetch bits, signals FILE_PARSE, then serves the
// firmware requests stored in my_download->status until DOWNLOAD_EXIT.
void download_thread_proc();
