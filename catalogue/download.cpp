#include "download.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "diag.h"
#include "extract.h"
#include "own_file.h"
#include "sha256.h"
#include "parse_file.h"

namespace fs = std::filesystem;

std::unique_ptr<download> my_download;

namespace {

constexpr size_t piece_size = 1024;
const char* const user_agent = "Tavrix-Programmer/2.1.0";  // the REST API refuses requests without one

struct bounded_body {
    std::string bytes;
    std::uintmax_t max_bytes;
};

// Counts the bytes as they arrive, after any content decoding: a reply that passes its bound is
// cut off there (curl then fails the transfer), whatever its headers announced.
size_t append_body(char* data, size_t size, size_t count, void* out)
{
    auto& body = *static_cast<bounded_body*>(out);
    if (size * count > body.max_bytes - body.bytes.size())
        return 0;
    body.bytes.append(data, size * count);
    return size * count;
}

// Runs the transfer of `c` until it ends or `stop` turns true (CURLE_ABORTED_BY_CALLBACK: no
// callback of ours gives that code, so it means the stop). The multi interface waits for the
// sockets at most 100 ms at a time, so a stop is seen that soon even while a server sends
// nothing (curl's own progress callback may then come only once a second).
CURLcode perform(CURL* c, const std::function<bool()>& stop)
{
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    while (!stop()) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
            result = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_FAILED_INIT;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

// One GET; CURLE_OK when a reply came, else why not (connection, name, TLS, time-out, its body
// past `max_bytes`, perform's stop), with curl's words for it in `why`. The body is whole in
// memory.
CURLcode https_get(const download& d, const std::string& url, std::uintmax_t max_bytes,
                   const std::function<bool()>& stop, long& status, std::string& body, std::string& why)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        why = curl_easy_strerror(CURLE_FAILED_INIT);
        return CURLE_FAILED_INIT;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // HTTPS only, redirects included, so a redirect cannot drop the certificate check.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, d.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // offer every decoding curl has, undo it
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent);
    // A server that accepts and then never answers ends the request instead of holding it.
    const long stall = static_cast<long>(d.stall_timeout.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);  // a stop during a name look-up does not wait for it
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    bounded_body bounded{{}, max_bytes};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &bounded);
    CURLcode done = perform(c, stop);
    if (done == CURLE_OK)
        done = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK)
        why = curl_easy_strerror(done);
    body = std::move(bounded.bytes);
    return done;
}

struct prefetch_file {
    bool from_api;        // REST API listing, else a raw repository file
    const char* path;
    const char* saved_as;
    prefetch_bit bit;
    std::uintmax_t max_bytes;  // what the catalogue reads of it at most
};

// Without clear: a fetch that fails keeps the last good copy, which the catalogue then reads.
void prefetch(const prefetch_file& f)
{
    download& d = *my_download;
    std::string why;
    if (d.download_file((f.from_api ? d.api_base : d.raw_base) + f.path, f.saved_as, 0, f.max_bytes, &why) != 1) {
        d.prefetch_failed.fetch_or(f.bit);
        // The cause goes into the session log, for a report of a catalogue that did not load.
        diag() << "Catalogue file " << f.saved_as << " not fetched: " << why;
    }
    d.pre_download.fetch_or(f.bit);  // whatever the result: the worker waits for all six
    d.pre_download.notify_all();
}

struct firmware_request {
    int request, done, failed;
    bool vtx_archive;
    const char* device;  // as saved firmware names it
};

constexpr firmware_request firmware_requests[] = {
    {DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, DOWNLOAD_VTX_FW_FAILED, true, saved_device::vtx},
    {DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE, DOWNLOAD_MONITOR_FW_FAILED, false, saved_device::monitor},
    {DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE, DOWNLOAD_EVENT_VRX_FW_FAILED, false, saved_device::event_vrx},
    {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, DOWNLOAD_RADIO_FW_FAILED, false, saved_device::radio},
};

// Checked before anything is unpacked or handed over. A file that differs from what the release
// published is deleted, so that nothing later can take it up as firmware.
bool matches_published_digest(download& d, const std::string& file)
{
    if (d.sha256.empty()) {
        diag() << "No published digest for this file: not verified";
        return true;
    }
    const auto got = file_sha256(file);
    if (got == d.sha256) {
        diag() << "Downloaded file matches its published digest sha256:" << d.sha256;
        return true;
    }
    d.fail_kind = download_failure::digest_mismatch;
    d.fail_reason = "Downloaded file does not match its published digest: published sha256:" + d.sha256 +
                    ", downloaded sha256:" + got.value_or("(unreadable)");
    diag() << d.fail_reason;
    std::error_code ec;
    file_ops::remove(file, ec);
    return false;
}

// The request as saved firmware describes it; only a file of a published digest is saved or
// taken from the saved ones.
std::optional<saved_firmware> saved_as(const download& d, const firmware_request& r)
{
    if (!d.cache || d.sha256.empty())
        return std::nullopt;
    saved_firmware about;
    about.device = r.device;
    about.version = d.version;
    about.url = d.url;
    about.sha256 = d.sha256;
    return about;
}

void serve(download& d, const firmware_request& r)
{
    d.fail_reason.clear();
    d.fail_kind = download_failure::network;
    const std::string file = r.vtx_archive ? d.save_path + ".zip" : d.save_path;
    std::string why, refused;
    const auto about = saved_as(d, r);
    const bool taken = about && d.cache->take(*about, file, &refused);
    if (taken)
        diag() << "Using saved firmware sha256:" << d.sha256 << " for " << d.url << ", nothing downloaded";
    const int result =
        taken ? 1 : d.download_file(d.url, file, 1, max_firmware_bytes, &why, [&d] { return d.request_cancelled(); });
    // The digest check words its own failure into fail_reason; a saved file was checked as taken.
    bool ok = result == 1 && (taken || matches_published_digest(d, file));
    if (ok && r.vtx_archive) {
        why = unpack_vtx_archive(d.save_path + ".zip", d.save_path);
        ok = why.empty();
        if (!ok)
            d.fail_kind = download_failure::archive_refused;
    }
    if (ok && about && !taken)
        d.cache->keep(file, *about);
    int outcome = result == 2 ? static_cast<int>(download_status::IDLE) : r.failed;
    if (ok)
        outcome = r.done;
    if (outcome == r.failed && d.fail_reason.empty())
        d.fail_reason = why;
    // A saved file refused by its digest was what the user chose offline: say so first.
    if (outcome == r.failed && !refused.empty())
        d.fail_reason = refused + " " + d.fail_reason;
    d.status.store_from(r.request, outcome);  // an exit stored meanwhile stays
}

}  // namespace

download::download(std::string api, std::string raw, std::string ca, std::chrono::seconds stall)
    : api_base(std::move(api)), raw_base(std::move(raw)), ca_file(std::move(ca)), stall_timeout(stall)
{
    // Before any thread uses curl; later calls only count references.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

int download::download_file(const std::string& file_url, const std::string& path, int clear, std::uintmax_t max_bytes,
                            std::string* why, const std::function<bool()>& cancelled)
{
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    diag() << "Downloading " << file_url;
    std::error_code ec;
    if (clear && !file_ops::remove(path, ec)) {
        reason = "Cannot delete the earlier " + path + ": " + ec.message() + ".";
        return 0;
    }
    long code = 0;
    std::string body;
    const auto stop = [&] { return is_cancelled() || status.load() == DOWNLOAD_EXIT; };
    const CURLcode got = https_get(*this, file_url, max_bytes, stop, code, body, reason);
    // Ended by the cancel, not by a time-out or a failure that came first.
    if (got == CURLE_ABORTED_BY_CALLBACK && is_cancelled()) {
        diag() << "Download of " << file_url << " cancelled";
        return 2;
    }
    if (got != CURLE_OK) {
        reason = "The download of " + file_url + " failed: " + reason + ".";
        return 0;
    }
    if (code != 200) {
        reason = "The server answered " + std::to_string(code) + " for " + file_url + ".";
        if (status.load() != DOWNLOAD_EXIT)
            diag() << "Failed to download file.";
        return 0;
    }
    // Beside its place, renamed in once whole: a failure, a cancel or a kill leaves no part of it
    // at the path (and no part file after a failure or a cancel). From here to the rename it holds
    // the shared files' lock, so another program's start never takes the part file for a
    // leftover; the transfer above holds nothing.
    own_file_replacement out(path);
    // In pieces, so a Cancel takes effect within one piece.
    for (size_t at = 0; at < body.size(); at += piece_size) {
        if (is_cancelled())
            return 2;
        if (!out.write({body.data() + at, std::min(piece_size, body.size() - at)}))
            break;  // commit says why
    }
    if (!out.commit()) {
        reason = "Cannot write " + path + ": " + out.error().message() + ".";
        return 0;
    }
    if (status.load() == DOWNLOAD_EXIT)
        return 0;
    reason.clear();
    return 1;
}

void download_vtx_releases() { prefetch({true, "/repos/tav-rix/tavrix-vtx/releases", "resource/vtx_releases", vtx_releases_bit, max_listing_bytes}); }
void download_vtx_common() { prefetch({false, "/tav-rix/tavrix-vtx/main/src/common.h", "resource/vtx_common", vtx_common_bit, max_header_bytes}); }
void download_vtx_targets_image() { prefetch({false, "/tav-rix/tavrix-vtx/main/vtx_targets.png", "resource/vtx_targets.png", vtx_targets_image_bit, max_strip_bytes}); }
void download_event_vrx_releases() { prefetch({true, "/repos/tav-rix/event-vrx/releases", "resource/event_vrx_releases", event_vrx_releases_bit, max_listing_bytes}); }
void download_monitor_releases() { prefetch({true, "/repos/tav-rix/monitor/releases", "resource/monitor_releases", monitor_releases_bit, max_listing_bytes}); }
void download_radio_releases() { prefetch({true, "/repos/tav-rix/tavrix-radio/releases", "resource/radio_releases", radio_releases_bit, max_listing_bytes}); }

void download_thread_proc()
{
    download& d = *my_download;
    // Woken by each pre-fetch as it ends, so the catalogue is handed over as soon as it is in.
    for (unsigned bits = d.pre_download.load(); bits != all_prefetched; bits = d.pre_download.load())
        d.pre_download.wait(bits);
    if (d.status.load() == DOWNLOAD_EXIT)
        return;
    d.status.store_from(download_status::IDLE, FILE_PARSE);
    // Asleep on the status word until the next store: a request is taken the moment it is
    // stored, and nothing runs while none is.
    for (int s = d.status.load(); s != DOWNLOAD_EXIT;) {
        const auto r = std::find_if(std::begin(firmware_requests), std::end(firmware_requests),
                                    [&](const firmware_request& f) { return f.request == s; });
        if (r == std::end(firmware_requests)) {
            s = d.status.wait_while(s);
            continue;
        }
        serve(d, *r);
        s = d.status.load();
    }
}
