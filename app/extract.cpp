#include "extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "diag.h"
#include "file_ops.h"
#include "own_file.h"
#include "shared_files_lock.h"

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
// The record of a move under way; present from before the first change in the destination until
// the last one is on the disk.
const std::string journal_name = staging_prefix + "journal";

// One change the move makes in the destination, in the order made: a folder created or a file
// renamed in at `rel`, and whether what stood there was set aside first (as the change's number
// in the set-aside folder).
struct change {
    fs::path rel;
    bool folder;
    bool set_aside;
};

// The move's record: a line per change, "<f|d> <0|1> <path>".
std::string journal_text(const std::vector<change>& changes)
{
    std::string text;
    for (const auto& c : changes)
        text += std::string(c.folder ? "d " : "f ") + (c.set_aside ? "1 " : "0 ") + c.rel.generic_string() + "\n";
    return text;
}

std::optional<std::vector<change>> read_journal(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<change> changes;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 5 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ' ||
            (line[2] != '0' && line[2] != '1') || line[3] != ' ')
            return std::nullopt;
        const auto rel = inside_path(line.c_str() + 4);
        if (!rel || rel->empty())
            return std::nullopt;
        changes.push_back({*rel, line[0] == 'd', line[2] == '1'});
    }
    if (in.bad())
        return std::nullopt;
    return changes;
}

// Puts `dest` back as it was before `changes`, newest first, whichever of them were made: what a
// change brought in goes (a folder it made holds only what later changes brought, undone before
// it) and what it set aside comes back. Safe to repeat after a kill part-way. False, with the
// cause, when something could not be put back; the set-aside files then stay where they are.
bool roll_back(const fs::path& dest, const std::vector<change>& changes, std::string& why)
{
    const fs::path aside = dest / (staging_prefix + "old");
    for (size_t i = changes.size(); i-- > 0;) {
        const change& c = changes[i];
        const fs::path at = dest / c.rel;
        const fs::path kept = aside / std::to_string(i);
        std::error_code ec, missing;
        // A change whose original was not (or is no longer) set aside left it in place.
        if (c.set_aside && !fs::exists(fs::symlink_status(kept, missing)))
            continue;
        if (fs::exists(fs::symlink_status(at, missing)))
            file_ops::remove_all(at, ec);
        if (!ec && c.set_aside)
            file_ops::rename(kept, at, ec);
        if (ec) {
            why = "cannot put back " + c.rel.generic_string() + ": " + ec.message();
            return false;
        }
    }
    std::error_code ec;
    if (!file_ops::sync_folder(dest, ec)) {
        why = "cannot flush " + dest.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Every staging folder in `dest`, also those a killed run left behind, whatever their names.
void remove_staging_folders(const fs::path& dest)
{
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(staging_prefix, 0) == 0)
            found.push_back(it->path());
    for (const auto& p : found)
        file_ops::remove_all(p, ec);
}

// Finishes a move that a kill cut short by rolling it back from its record; then nothing of any
// earlier extraction is left in `dest`. False, with the cause, while it cannot be done: the
// record and the set-aside files stay for the next try.
bool recover(const fs::path& dest, std::string& why)
{
    const fs::path journal = dest / journal_name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(journal, ec))) {
        const auto changes = read_journal(journal);
        if (!changes) {
            why = "the record of an earlier unpacking, " + journal.string() + ", cannot be read";
            return false;
        }
        if (!roll_back(dest, *changes, why))
            return false;
        if (!file_ops::remove(journal, ec) || !file_ops::sync_folder(dest, ec)) {
            why = "cannot remove " + journal.string() + ": " + ec.message();
            return false;
        }
        diag() << "An unpacking into " << dest.string() << " cut short earlier was undone: the files it replaced are back";
    }
    remove_staging_folders(dest);
    return true;
}

// One extraction: every entry is first written into a fresh folder inside the destination, and
// only once the whole archive has passed every check is it moved into place. The move is planned
// whole first and its record written (and flushed) before the destination changes; whatever the
// move replaces is set aside until the end. A failure part-way, or a kill (at the next start),
// puts everything back from that record: a refused archive leaves the destination as it was.
class extraction {
public:
    extraction(const fs::path& dest, const extract_limits& limits)
        : dest_(dest), staging_(dest / (staging_prefix + "new")),
          set_aside_(dest / (staging_prefix + "old")), journal_(dest / journal_name), limits_(limits)
    {
        std::string why;
        if (!recover(dest_, why))
            fail("an earlier unpacking could not be undone: " + why);
    }
    // The staging folders go, unless a move could not be undone: its record and the set-aside
    // originals then stay for the next start.
    ~extraction()
    {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(journal_, ec)))
            remove_staging_folders(dest_);
    }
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
        if (reason_.empty())
            reason_ = std::move(why);
        return false;
    }
    bool take_entry(archive* r, archive_entry* e);
    bool copy_data(archive* r, const fs::path& rel, std::uintmax_t cap);
    bool plan(std::vector<change>& changes);
    bool make(const change& c, size_t number, std::error_code& ec);
    bool give_up(const std::vector<change>& made, std::string why);

    // One extraction at a time, of this program or another: each starts by finishing what a
    // killed one left and removing every staging folder in its destination, which must never be
    // one of a run still going (the download worker and the device worker, of every program
    // running, extract into the resource folder).
    shared_files_lock guard_{shared_files::resource};
    fs::path dest_, staging_, set_aside_, journal_;
    const extract_limits& limits_;
    std::vector<std::pair<fs::path, bool>> entries_;  // relative path, is a folder; first-seen order
    std::set<fs::path> seen_;
    std::uintmax_t total_ = 0;
    std::string reason_;
};

bool extraction::unpack(const fs::path& file)
{
    if (!reason_.empty())
        return false;  // an earlier move stands half done
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return fail("no archive at " + file.string());
    auto r = open_zip(file);
    if (!r)
        return fail("cannot open " + file.string());
    if (!file_ops::create_folder(staging_, ec))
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
    // The move's record holds one path a line.
    if (shown.find_first_of("\r\n") != std::string::npos)
        return fail("entry " + shown + " has a line end in its name");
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
// declares may lie. The file is on the disk before it is renamed into place.
bool extraction::copy_data(archive* r, const fs::path& rel, std::uintmax_t cap)
{
    const std::string shown = rel.generic_string();
    std::error_code ec;
    if (rel.has_parent_path())
        fs::create_directories(staging_ / rel.parent_path(), ec);
    file_ops::file out;
    if (!ec)
        out = file_ops::open_own(staging_ / rel, false, ec);
    if (!out.is_open())
        return fail("cannot write " + shown + ": " + ec.message());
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
        if (!out.write({block.data(), static_cast<size_t>(n)}, ec))
            return fail("cannot write " + shown + ": " + ec.message());
    }
    return out.sync(ec) ? true : fail("cannot write " + shown + ": " + ec.message());
}

// Every change the move will make, in order, found before any is made: each folder on an entry's
// path that is not a real folder yet (a link or a file standing there is set aside, never
// followed), then the entry itself. An archive whose entries cannot all be placed is refused here.
bool extraction::plan(std::vector<change>& changes)
{
    std::map<fs::path, bool> planned;  // path, is a folder
    const auto stands = [this](const fs::path& rel) {
        std::error_code missing;
        return fs::symlink_status(dest_ / rel, missing);
    };
    for (const auto& [rel, folder] : entries_) {
        const std::string shown = rel.generic_string();
        fs::path at;
        // Below a folder the move makes, nothing stands yet (what is there now lies behind a
        // link or a file that goes aside).
        bool in_new_folder = false;
        const fs::path folders = folder ? rel : rel.parent_path();
        for (const auto& part : folders) {
            at /= part;
            if (const auto it = planned.find(at); it != planned.end()) {
                if (!it->second)
                    return fail("the archive holds both a file and a folder at " + at.generic_string());
                in_new_folder = true;
                continue;
            }
            const auto st = in_new_folder ? fs::file_status(fs::file_type::not_found) : stands(at);
            if (fs::is_directory(st))
                continue;
            planned[at] = true;
            changes.push_back({at, true, fs::exists(st)});
            in_new_folder = true;
        }
        if (folder)
            continue;
        if (planned.count(rel))
            return fail("the archive holds both a file and a folder at " + shown);
        const auto st = in_new_folder ? fs::file_status(fs::file_type::not_found) : stands(rel);
        if (fs::is_directory(st))
            return fail("a folder stands where " + shown + " goes");
        planned[rel] = false;
        changes.push_back({rel, false, fs::exists(st)});
    }
    return true;
}

// Makes one change: what stands there goes aside (a rename moves a link itself, never what it
// points to), then the folder is made or the file renamed in.
bool extraction::make(const change& c, size_t number, std::error_code& ec)
{
    const fs::path at = dest_ / c.rel;
    if (c.set_aside && !(file_ops::create_folder(set_aside_, ec) &&
                         file_ops::rename(at, set_aside_ / std::to_string(number), ec)))
        return false;
    return c.folder ? file_ops::create_folder(at, ec) : file_ops::rename(staging_ / c.rel, at, ec);
}

bool extraction::move_into_place()
{
    std::vector<change> changes;
    if (!plan(changes))
        return false;
    std::error_code ec;
    // The record first, whole on the disk: from here on a kill is undone at the next start.
    if (!write_whole(journal_, journal_text(changes), ec))
        return fail("cannot write in " + dest_.string() + ": " + ec.message());
    for (size_t i = 0; i < changes.size(); ++i)
        if (!make(changes[i], i, ec))
            return give_up(changes, (changes[i].folder ? "cannot create the folder " : "cannot replace ") +
                                        changes[i].rel.generic_string() + ": " + ec.message());
    // Every changed folder's names on the disk before the record goes: after that a power cut
    // must find the new set.
    std::set<fs::path> folders{dest_};
    for (const auto& c : changes)
        folders.insert((dest_ / c.rel).parent_path());
    for (const auto& f : folders)
        if (!file_ops::sync_folder(f, ec))
            return give_up(changes, "cannot flush " + f.string() + ": " + ec.message());
    if (!file_ops::remove(journal_, ec))
        return give_up(changes, "cannot remove " + journal_.string() + ": " + ec.message());
    // Done: the new set stands. Should the record's removal not reach the disk, a power cut brings
    // the record back and the next start the whole earlier set.
    file_ops::sync_folder(dest_, ec);
    return true;
}

// Fails the move, putting the destination back as it was. When even that fails, the record and
// the set-aside originals stay (never deleted) for the next start to put back.
bool extraction::give_up(const std::vector<change>& made, std::string why)
{
    fail(std::move(why));
    std::string put_back;
    std::error_code ec;
    if (roll_back(dest_, made, put_back) && file_ops::remove(journal_, ec))
        return false;
    reason_ += "; not everything it replaced could be put back (" + (put_back.empty() ? ec.message() : put_back) +
               "): the originals are kept in " + set_aside_.string() + " and put back at the next start";
    return false;
}

}  // namespace

bool recover_unpacking(const fs::path& dest, std::string& why)
{
    // Never while another extraction (of any program) runs: its move would be rolled back.
    const shared_files_lock guard(shared_files::resource);
    return recover(dest, why);
}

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
    // From the removal of an earlier image to the rename of this one: another program's unpacking
    // would put its image in between, and a start's clean-up takes the unpacked image for a
    // leftover.
    const shared_files_lock guard(shared_files::resource);
    std::error_code ec;
    // An image left by an earlier archive must not pass for this archive's.
    if (!file_ops::remove(unpacked, ec))
        return "Cannot delete the earlier " + unpacked.generic_string() + ": " + ec.message() + ".";
    std::string why;
    if (!extract_zip(archive, folder, vtx_archive_limits, &why))
        return "The archive cannot be unpacked: " + why + ".";
    if (!fs::is_regular_file(unpacked, ec))
        return std::string("The archive holds no ") + vtx_archive_image + " at its root.";
    if (fs::equivalent(unpacked, image, ec))
        return {};
    // One rename replaces the image: a kill leaves the old one or the new one.
    if (!file_ops::rename(unpacked, image, ec) || !file_ops::sync_folder(folder, ec))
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
