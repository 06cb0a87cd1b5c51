#include "extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "diag.h"

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t KiB = 1024, MiB = 1024 * KiB;
}  // namespace

// The VTX image is written below the target ID at 0x10000, so it can never exceed 65535 bytes.
const char* const vtx_archive_image = "TAVRIX_TX.bin";
const extract_limits vtx_archive_limits{{{vtx_archive_image, 65535}}, 1 * MiB, 4 * MiB, 256};

// Each ESP module's flash holds 4 MB; no STM32 part a radio is built on holds more than 2 MB.
const extract_limits radio_archive_limits{
    {{"elrs_tx/", 4 * MiB}, {"elrs_backpack/", 4 * MiB}, {"tavrix_radio_stm32.bin", 2 * MiB}},
    1 * MiB,
    16 * MiB,
    256};

namespace {

using reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string error_of(archive* r)
{
    const char* text = archive_error_string(r);
    return text ? text : "unknown error";
}

reader open_zip(const fs::path& file)
{
    reader r(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(r.get());
    if (archive_read_open_filename(r.get(), file.string().c_str(), 10240) != ARCHIVE_OK)
        return reader(nullptr, &archive_read_free);
    return r;
}

// The entry's path relative to the destination, or nothing when it would leave it: absolute,
// with a drive, or climbing with "..". Backslashes count as separators on every platform, as
// they do on Windows.
std::optional<fs::path> inside_path(const char* name)
{
    if (!name || !*name)
        return std::nullopt;
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    const fs::path p(n);
    if (n[0] == '/' || p.has_root_name() || p.has_root_directory() || n.find(':') != std::string::npos)
        return std::nullopt;
    fs::path out;
    for (const auto& part : p) {
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            out /= part;
    }
    return out;
}

std::uintmax_t cap_of(const extract_limits& limits, const std::string& entry)
{
    for (const auto& rule : limits.named) {
        const bool folder = !rule.name.empty() && rule.name.back() == '/';
        if (folder ? entry.rfind(rule.name, 0) == 0 : entry == rule.name)
            return rule.max_bytes;
    }
    return limits.other_entry;
}

const std::string staging_prefix = ".unpacking-";

// One extraction at a time: each starts by removing every staging folder in its destination,
// which must never be one of a run still going. Both the download worker and the device worker
// extract into the resource folder.
std::mutex one_at_a_time;

// One extraction: every entry is first written into a fresh folder inside the destination, and
// only once the whole archive has passed every check is it moved into place. Whatever the move
// replaces is set aside until the end, so a failure part-way puts everything back: a refused
// archive leaves the destination as it was.
class extraction {
public:
    extraction(const fs::path& dest, const extract_limits& limits)
        : lock_(one_at_a_time), dest_(dest), staging_(dest / (staging_prefix + "new")),
          set_aside_(dest / (staging_prefix + "old")), limits_(limits)
    {
        remove_staging_folders();
    }
    ~extraction() { remove_staging_folders(); }
    extraction(const extraction&) = delete;
    extraction& operator=(const extraction&) = delete;

    bool unpack(const fs::path& file);
    bool passes(const extract_check& check)
    {
        std::string why;
        return !check || check(staging_, why) || fail(why);
    }
    bool move_into_place();
    const std::string& reason() const { return reason_; }

private:
    bool fail(std::string why)
    {
        reason_ = std::move(why);
        return false;
    }
    // Also those a killed run left behind, whatever their names.
    void remove_staging_folders()
    {
        std::error_code ec;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(dest_, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(staging_prefix, 0) == 0)
                found.push_back(it->path());
        for (const auto& p : found)
            fs::remove_all(p, ec);
    }
    bool take_entry(archive* r, archive_entry* e);
    bool copy_data(archive* r, const fs::path& rel, std::uintmax_t cap);
    bool make_real_folders(const fs::path& rel, std::error_code& ec);
    bool vacate(const fs::path& at, std::error_code& ec);
    bool give_up(std::string why);

    std::lock_guard<std::mutex> lock_;
    fs::path dest_, staging_, set_aside_;
    const extract_limits& limits_;
    std::vector<std::pair<fs::path, bool>> entries_;  // relative path, is a folder; first-seen order
    std::set<fs::path> seen_;
    std::uintmax_t total_ = 0;
    // Every path of the destination the move has written, oldest first, with where what stood
    // there before was set aside (nothing when the path was free).
    std::vector<std::pair<fs::path, std::optional<fs::path>>> changed_;
    std::string reason_;
};

bool extraction::unpack(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return fail("no archive at " + file.string());
    auto r = open_zip(file);
    if (!r)
        return fail("cannot open " + file.string());
    if (!fs::create_directory(staging_, ec))
        return fail("cannot write in " + dest_.string() + ": " + ec.message());
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK)
        if (!take_entry(r.get(), e))
            return false;
    if (rc != ARCHIVE_EOF)
        return fail("not a readable ZIP archive: " + error_of(r.get()));
    return true;
}

bool extraction::take_entry(archive* r, archive_entry* e)
{
    const char* name = archive_entry_pathname(e);
    const std::string shown = name ? name : "";
    const auto rel = inside_path(name);
    if (!rel)
        return fail("entry " + shown + " would land outside the folder");
    // Firmware archives hold files and folders only; a link could lead a later write anywhere.
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR))
        return fail("entry " + shown + " is a link or special file");
    const bool folder = type == AE_IFDIR;
    if (rel->empty()) {
        if (folder)
            return true;  // "./": the destination itself
        return fail("entry " + shown + " has no name");
    }
    if (rel->begin()->string().rfind(staging_prefix, 0) == 0)
        return fail("entry " + shown + " takes the name of the unpacking folder");
    if (seen_.insert(*rel).second) {
        entries_.emplace_back(*rel, folder);
        if (entries_.size() > limits_.max_entries)
            return fail("more than " + std::to_string(limits_.max_entries) + " entries");
    }
    std::error_code ec;
    if (folder) {
        fs::create_directories(staging_ / *rel, ec);
        return ec ? fail("cannot create " + shown + ": " + ec.message()) : true;
    }
    const auto cap = cap_of(limits_, rel->generic_string());
    if (archive_entry_size_is_set(e) && static_cast<std::uintmax_t>(archive_entry_size(e)) > cap)
        return fail("entry " + shown + " is larger than " + std::to_string(cap) + " bytes");
    return copy_data(r, *rel, cap);
}

// Copies one file's data, stopping at the first block that passes a cap: the sizes an archive
// declares may lie.
bool extraction::copy_data(archive* r, const fs::path& rel, std::uintmax_t cap)
{
    const std::string shown = rel.generic_string();
    std::error_code ec;
    if (rel.has_parent_path())
        fs::create_directories(staging_ / rel.parent_path(), ec);
    std::ofstream out(staging_ / rel, std::ios::binary | std::ios::trunc);
    if (ec || !out)
        return fail("cannot write " + shown);
    std::vector<char> block(64 * KiB);
    std::uintmax_t written = 0;
    for (;;) {
        const auto n = archive_read_data(r, block.data(), block.size());
        if (n < 0)
            return fail("entry " + shown + " cannot be read: " + error_of(r));
        if (n == 0)
            break;
        written += static_cast<std::uintmax_t>(n);
        total_ += static_cast<std::uintmax_t>(n);
        if (written > cap)
            return fail("entry " + shown + " is larger than " + std::to_string(cap) + " bytes");
        if (total_ > limits_.total)
            return fail("the archive holds more than " + std::to_string(limits_.total) + " bytes");
        if (!out.write(block.data(), n))
            return fail("cannot write " + shown);
    }
    out.close();
    return out ? true : fail("cannot write " + shown);
}

// Makes `at` free for a new file or folder: what stands there is set aside, and the path is
// noted so that a failure can put it back.
bool extraction::vacate(const fs::path& at, std::error_code& ec)
{
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(at, missing))) {
        changed_.emplace_back(at, std::nullopt);
        return true;
    }
    fs::create_directory(set_aside_, ec);
    if (ec)
        return false;
    const fs::path aside = set_aside_ / std::to_string(changed_.size());
    // A rename moves a link itself, never what it points to.
    fs::rename(at, aside, ec);
    if (ec)
        return false;
    changed_.emplace_back(at, aside);
    return true;
}

// Makes every folder of `rel` below the destination a real folder: a link (or a file) standing
// where a folder must be is set aside first, so nothing written later goes where a link points.
bool extraction::make_real_folders(const fs::path& rel, std::error_code& ec)
{
    fs::path at = dest_;
    for (const auto& part : rel) {
        at /= part;
        std::error_code missing;
        if (fs::is_directory(fs::symlink_status(at, missing)))
            continue;
        if (!vacate(at, ec) || !fs::create_directory(at, ec))
            return false;
    }
    return true;
}

bool extraction::move_into_place()
{
    std::error_code ec;
    for (const auto& [rel, folder] : entries_) {
        const std::string shown = rel.generic_string();
        if (!make_real_folders(folder ? rel : rel.parent_path(), ec))
            return give_up("cannot create the folder of " + shown + ": " + ec.message());
        if (folder)
            continue;
        const fs::path target = dest_ / rel;
        std::error_code missing;
        if (fs::is_directory(fs::symlink_status(target, missing)))
            return give_up("a folder stands where " + shown + " goes");
        if (vacate(target, ec))
            fs::rename(staging_ / rel, target, ec);
        if (ec)
            return give_up("cannot replace " + shown + ": " + ec.message());
    }
    return true;
}

// Fails the move, putting the destination back as it was, newest change first: what the move
// wrote at a path goes (a folder it made holds only what it moved there, undone before it) and
// what stood there comes back.
bool extraction::give_up(std::string why)
{
    reason_ = std::move(why);
    bool whole = true;
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) {
        std::error_code ec;
        fs::remove_all(it->first, ec);
        if (it->second && !ec)
            fs::rename(*it->second, it->first, ec);
        whole = whole && !ec;
    }
    if (!whole)
        reason_ += "; not everything it replaced could be put back";
    return false;
}

}  // namespace

bool extract_zip(const fs::path& file, const fs::path& dest, const extract_limits& limits, std::string* reason,
                 const extract_check& check)
{
    extraction x(dest, limits);
    if (x.unpack(file) && x.passes(check) && x.move_into_place())
        return true;
    diag() << "Cannot extract " << file.string() << ": " << x.reason();
    if (reason)
        *reason = x.reason();
    return false;
}

std::string unpack_vtx_archive(const fs::path& archive, const fs::path& image)
{
    const fs::path folder = image.has_parent_path() ? image.parent_path() : fs::path(".");
    const fs::path unpacked = folder / vtx_archive_image;
    std::error_code ec;
    // An image left by an earlier archive must not pass for this archive's.
    fs::remove(unpacked, ec);
    if (ec)
        return "Cannot delete the earlier " + unpacked.generic_string() + ".";
    std::string why;
    if (!extract_zip(archive, folder, vtx_archive_limits, &why))
        return "The archive cannot be unpacked: " + why + ".";
    if (!fs::is_regular_file(unpacked, ec))
        return std::string("The archive holds no ") + vtx_archive_image + " at its root.";
    if (fs::equivalent(unpacked, image, ec))
        return {};
    fs::remove(image, ec);
    if (!ec)
        fs::rename(unpacked, image, ec);
    if (ec)
        return "Cannot replace " + image.generic_string() + ": " + ec.message() + ".";
    return {};
}

bool list_zip(const fs::path& archive, std::vector<zip_entry>& entries, std::string& reason)
{
    entries.clear();
    reader r(archive_read_new(), &archive_read_free);
    // The directory at the end names every entry with its sizes, also those whose local
    // headers leave the sizes to a trailer.
    archive_read_support_format_zip_seekable(r.get());
    if (archive_read_open_filename(r.get(), archive.string().c_str(), 10240) != ARCHIVE_OK) {
        reason = "not a readable ZIP archive: " + error_of(r.get());
        return false;
    }
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(e);
        entries.push_back({name ? name : "", archive_entry_size_is_set(e) ? (long long)archive_entry_size(e) : -1});
    }
    if (rc != ARCHIVE_EOF) {
        reason = "not a readable ZIP archive: " + error_of(r.get());
        return false;
    }
    return true;
}
