/*
 * Keeps downloaded firmware in one folder so that a later request for the same published digest is
 * served from disk instead of downloaded. Each file is named by its SHA-256 digest and has a text
 * description beside it (device, version, url, size, saved and used times). keep copies a file in,
 * describes it, drops older files for the same device and address, then evicts the least recently
 * used until the folder fits its byte bound. take hashes a saved file again before copying it out
 * and records the use. keep, take and the constructor hold the shared files lock while they change
 * the folder, since other programs use it too.
 */
#include "firmware_cache.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "diag.h"
#include "own_file.h"
#include "parse_file.h"
#include "program_folder.h"
#include "read_whole_file.h"
#include "sha256.h"
#include "shared_files_lock.h"

namespace fs = std::filesystem;

namespace {

// The description of the file named D is the file D.info beside it.
const std::string description_suffix = ".info";
const std::string unfinished_suffix = file_ops::part_suffix;  // a write under way
constexpr std::uintmax_t max_description_bytes = 64 * 1024;

// Exactly 64 lower-case hex digits, so a digest used as a file name has one spelling and can hold
// no path separator.
bool is_sha256(const std::string& s)
{
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Descriptions hold one name=value per line; a value with a line end would add or replace fields.
bool one_line(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// UTC to the millisecond, in a form whose text order is time order.
std::string utc_text(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // Fixed-width, zero-padded fields make text order equal time order, which the eviction and
    // saved_versions sorts rely on; 5 ms is written as ".005".
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// The description of the file `sha` in `folder`; nothing when it is missing or incomplete.
std::optional<saved_firmware> read_description(const fs::path& folder, const std::string& sha)
{
    const auto text = read_whole_file(folder / (sha + description_suffix), max_description_bytes);
    if (!text)
        return std::nullopt;
    saved_firmware e;
    e.sha256 = sha;
    e.path = folder / sha;
    // Tracked apart from e.size because 0 is a valid size.
    bool sized = false;
    std::istringstream in(*text);
    // Lines without '=' and unknown names are skipped; when a name repeats, its last line wins.
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        // Split at the first '=' only, so a url that holds '=' is kept whole.
        const std::string value = line.substr(eq + 1);
        if (name == "device")
            e.device = value;
        else if (name == "version")
            e.version = value;
        else if (name == "url")
            e.url = value;
        else if (name == "saved")
            e.saved = value;
        else if (name == "used")
            e.used = value;
        else if (name == "size")
            sized = std::from_chars(value.data(), value.data() + value.size(), e.size).ec == std::errc{};
    }
    // version may be empty; without any of the others the entry counts as missing, and
    // remove_leftovers later deletes its files.
    if (e.device.empty() || e.url.empty() || e.saved.empty() || e.used.empty() || !sized)
        return std::nullopt;
    return e;
}

// 0 for a file that is gone.
std::uintmax_t size_of(const fs::path& p)
{
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // A vanished file frees nothing, so eviction subtracts 0 for it.
    return ec ? 0 : n;
}

// Copies `from` to `to` whole, or leaves `to` as it was; false with the cause in `ec`.
bool copy_whole(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    own_file_replacement out(to);
    std::vector<char> piece(64 * 1024);
    // The last short piece still gets written: for 102400 bytes, the first read fills 65536, and
    // the second fails yet leaves gcount at 36864.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        if (!out.write({piece.data(), static_cast<size_t>(in.gcount())}))
            break;
    const bool done = !in.bad() && out.commit();
    // A read failure is named first; otherwise the cause is whatever the replacement reports.
    ec = in.bad() ? std::make_error_code(std::errc::io_error) : out.error();
    return done;
}

}  // namespace

firmware_cache::firmware_cache(fs::path folder, std::uintmax_t max_bytes, wall_clock now)
    : folder_(std::move(folder)), max_bytes_(max_bytes), now_(std::move(now))
{
    // What a killed run left (a part file, a file without its description) goes at once; what
    // another program is keeping right now is none of that (keep holds the lock).
    const shared_files_lock guard(shared_files::resource);
    remove_leftovers();
}

bool firmware_cache::keep(const fs::path& file, const saved_firmware& about)
{
    // Logs the cause and saves nothing.
    const auto refuse = [](const std::string& why) {
        diag() << "Cannot save the firmware for offline use: " << why;
        return false;
    };
    if (!is_sha256(about.sha256))
        return refuse("it has no valid published digest");
    if (!one_line(about.device) || !one_line(about.version) || !one_line(about.url))
        return refuse("its version or address holds a line end");
    std::error_code ec;
    saved_firmware entry = about;
    entry.path = folder_ / about.sha256;
    entry.size = fs::file_size(file, ec);
    if (ec)
        return refuse("cannot read " + file.string() + ": " + ec.message());
    // A file over the bound on its own is refused, so eviction never has to remove the entry it
    // just added.
    if (entry.size > max_bytes_)
        return refuse("its " + std::to_string(entry.size) + " bytes exceed the bound of " + std::to_string(max_bytes_) +
                      " bytes");
    // Other programs keep and take saved firmware too: from the copy to its description the file
    // stands without one, which their clean-up would take for a leftover, and their eviction
    // counts what this one adds.
    const shared_files_lock guard(shared_files::resource);
    // A new entry counts as used when saved, which puts it last in eviction order.
    entry.saved = entry.used = utc_text(now_());
    // An error here is not reported on its own; copy_whole then fails and sets ec to its own
    // cause.
    fs::create_directories(folder_, ec);
    if (!copy_whole(file, entry.path, ec))
        return refuse("cannot write " + entry.path.string() + ": " + ec.message());
    // Without its description the copied file would be a leftover, so it goes too.
    if (!describe(entry, ec)) {
        std::error_code ignored;
        file_ops::remove(entry.path, ignored);
        return refuse("cannot write " + entry.path.string() + description_suffix + ": " + ec.message());
    }
    diag() << "Firmware saved for offline use: " << entry.path.string();
    // The same device and address with another digest means that address now serves other bytes;
    // the older file is dropped.
    for (const auto& other : entries())
        if (other.sha256 != entry.sha256 && other.device == entry.device && other.url == entry.url)
            remove(other, "its address now serves sha256:" + entry.sha256);
    evict();
    return true;
}

bool firmware_cache::take(const saved_firmware& about, const fs::path& to, std::string* refused)
{
    // Refusing removes the saved entry and passes its log text to the caller.
    const auto refuse = [&](const saved_firmware& entry, const std::string& why) {
        const std::string said = remove(entry, why);
        if (refused)
            *refused = said;
        return false;
    };
    // A malformed digest is refused without touching the folder.
    if (!is_sha256(about.sha256))
        return false;
    // The file checked, copied and described again while no other program removes or replaces it.
    const shared_files_lock guard(shared_files::resource);
    auto found = read_description(folder_, about.sha256);
    if (!found)
        return false;
    saved_firmware entry = *found;
    std::error_code ec;
    // symlink_status so that a link in the folder is never followed and handed out.
    if (!fs::is_regular_file(fs::symlink_status(entry.path, ec)))
        return refuse(entry, "it is not a file of its own");
    const auto size = fs::file_size(entry.path, ec);
    // The digest is computed again on every take, so bytes changed on disk are removed, never
    // copied out as firmware.
    if (ec || file_sha256(entry.path) != entry.sha256)
        return refuse(entry, "its bytes no longer have the digest sha256:" + entry.sha256);
    if (size != entry.size) {
        // The bytes have their digest, so the description is what is wrong: described again.
        diag() << "Saved firmware " << entry.path.string() << ": its description is damaged (size="
               << entry.size << ", the file holds " << size << " bytes); its bytes have their digest";
        entry.size = size;
    }
    // Only the target failed; the saved entry stays.
    if (!copy_whole(entry.path, to, ec)) {
        diag() << "Cannot copy the saved firmware " << entry.path.string() << " to " << to.string() << ": "
               << ec.message();
        return false;
    }
    // The caller's fields replace stored ones only when non-empty and on one line, so the
    // description stays readable.
    const auto update = [](std::string& field, const std::string& given) {
        if (!given.empty() && one_line(given))
            field = given;
    };
    update(entry.device, about.device);
    update(entry.version, about.version);
    update(entry.url, about.url);
    entry.used = utc_text(now_());
    describe(entry, ec);  // a use not recorded only makes the file look older
    return true;
}

// Newest saved first, one entry per version (the most recently saved); a non-empty vtx_target
// keeps only entries whose url names that target.
std::vector<saved_firmware> firmware_cache::saved_versions(const std::string& device, const std::string& vtx_target) const
{
    auto all = entries();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.saved > b.saved; });
    std::vector<saved_firmware> out;
    for (auto& e : all) {
        if (e.device != device || (!vtx_target.empty() && vtx_asset_target(e.url) != vtx_target))
            continue;
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.version == e.version; }))
            out.push_back(std::move(e));
    }
    return out;
}

std::vector<saved_firmware> firmware_cache::entries() const
{
    std::vector<saved_firmware> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name shorter than 64 characters comes back whole and fails the checks below.
        const std::string sha = name.substr(0, 64);
        if (name != sha + description_suffix || !is_sha256(sha))
            continue;
        std::error_code file_ec;
        auto e = read_description(folder_, sha);
        // A description whose file is gone or is not a regular file is no entry.
        if (e && fs::is_regular_file(fs::symlink_status(e->path, file_ec)))
            out.push_back(std::move(*e));
    }
    return out;
}

bool firmware_cache::describe(const saved_firmware& e, std::error_code& ec) const
{
    // Writes the same names read_description requires, one per line.
    return write_whole(folder_ / (e.sha256 + description_suffix),
                       "device=" + e.device + "\nversion=" + e.version + "\nurl=" + e.url +
                           "\nsize=" + std::to_string(e.size) + "\nsaved=" + e.saved + "\nused=" + e.used + "\n",
                       ec);
}

// Removal errors are ignored; the returned text lets take report why a saved file was refused.
std::string firmware_cache::remove(const saved_firmware& e, const std::string& why) const
{
    std::error_code ec;
    // The description first: a file without one is never offered.
    file_ops::remove(folder_ / (e.sha256 + description_suffix), ec);
    file_ops::remove(e.path, ec);
    std::string said = "Saved firmware " + e.path.string() + " removed: " + why + ".";
    diag() << said;
    return said;
}

void firmware_cache::remove_leftovers() const
{
    // Digests with a readable description and a regular file.
    std::set<std::string> whole;
    for (const auto& e : entries())
        whole.insert(e.sha256);
    // Anything else of ours is left over (a write cut short, a file whose description is gone)
    // and would count against the bound unseen. Files of other names are not ours.
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string sha = name.substr(0, 64);
        const std::string rest = name.substr(sha.size());
        const bool ours = is_sha256(sha) && (rest.empty() || rest == description_suffix || rest == unfinished_suffix ||
                                             rest == description_suffix + unfinished_suffix);
        // D.info.part is removed even when D is whole, since it ends in the part suffix; a bare D
        // without a description is removed because D is not in whole.
        if (ours && (!whole.count(sha) || rest.ends_with(unfinished_suffix)))
            leftovers.push_back(it->path());
    }
    // Collected first and removed afterwards, so the folder is not changed while it is listed.
    for (const auto& p : leftovers)
        file_ops::remove(p, ec);
}

void firmware_cache::evict()
{
    remove_leftovers();
    auto kept = entries();
    // Oldest use first, with the digest breaking ties for a fixed order.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return std::tie(a.used, a.sha256) < std::tie(b.used, b.sha256); });
    std::uintmax_t total = 0;
    // Only the firmware files count against the bound, not their descriptions.
    for (const auto& e : kept)
        total += size_of(e.path);
    for (const auto& e : kept) {
        // With a bound of 100 and sizes 60, 30, 20 in that order, the total of 110 drops to 50
        // after the first removal, and the loop stops.
        if (total <= max_bytes_)
            break;
        total -= size_of(e.path);
        remove(e, "the least recently used, over the bound of " + std::to_string(max_bytes_) + " bytes");
    }
}

fs::path firmware_cache_folder()
{
    const fs::path user = user_cache_folder();
    // An empty path when user_cache_folder gives none, never a relative "firmware".
    return user.empty() ? user : user / "firmware";
}
