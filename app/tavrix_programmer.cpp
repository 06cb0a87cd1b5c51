#include "tavrix_programmer.h"

#include <system_error>

#include "clock.h"
#include "diag.h"
#include "extract.h"
#include "file_ops.h"
#include "own_file.h"
#include "program_folder.h"
#include "read_whole_file.h"
#include "shared_files_lock.h"
#include "threads.h"

namespace fs = std::filesystem;

std::string resource_problem;

namespace {

// Keeps the first problem met (the one most likely behind the others) and prints every one.
void note_problem(const std::string& text)
{
    diag() << text;
    if (resource_problem.empty())
        resource_problem = text;
}

// The full path when it can be had (the working directory may be gone).
std::string shown(const fs::path& p)
{
    std::error_code ec;
    const fs::path full = fs::absolute(p, ec);
    return ec ? p.string() : full.string();
}

const char* const write_probe = ".write_test";

// Every file the program keeps goes into the resource folder: one it cannot write in makes each
// download and the remembered folder fail later, so it is found out at start.
void check_writable(const fs::path& resource)
{
    std::error_code ec;
    const std::string where = shown(resource);
    if (!fs::is_directory(resource, ec)) {
        note_problem("Cannot use resource folder " + where + ": it is not a folder");
        return;
    }
    std::error_code open_ec;
    if (!file_ops::open_own(resource / write_probe, false, open_ec).is_open()) {
        note_problem("Cannot write in resource folder " + where + ": " + open_ec.message());
        return;
    }
    file_ops::remove(resource / write_probe, ec);
}

}  // namespace

const std::array<const char*, 6> prefetch_thread_names = {
    "download_vtx_releases",       "download_vtx_common",       "download_vtx_targets_image",
    "download_event_vrx_releases", "download_monitor_releases", "download_radio_releases",
};

std::string get_resource_folder()
{
    fs::path folder = program_folder() / "data_folder";
    std::error_code ec;
    // An installed program keeps its data in the shared data folder of its prefix.
    if (!fs::is_directory(folder, ec)) {
        fs::path installed = program_folder().parent_path() / "share" / "tavrix-programmer" / "data_folder";
        if (fs::is_directory(installed, ec))
            folder = installed;
    }
    std::string path = folder.string();
    diag() << path;
    return path;
}

namespace {

// Every regular file under `root`, relative to it.
std::vector<fs::path> files_under(const fs::path& root, std::error_code& ec)
{
    std::vector<fs::path> out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), root));
    return out;
}

// The default file `rel` of the data folder written whole into `folder` (its folders made).
bool lay_default(const fs::path& data, const fs::path& folder, const fs::path& rel)
{
    std::error_code ec;
    fs::path at = folder;
    for (const auto& part : rel.parent_path())
        if (!file_ops::create_folder(at /= part, ec))
            break;
    const auto bytes = read_whole_file(data / rel);
    if (!ec && !bytes)
        ec = std::make_error_code(std::errc::io_error);
    if (!ec && write_whole(folder / rel, *bytes, ec))
        return true;
    note_problem("Cannot copy " + (data / rel).string() + " into the resource folder: " + ec.message());
    return false;
}

// The first start's copy: laid out whole in a folder beside, flushed, and renamed into place, so
// a kill or a full disk leaves no half-filled resource folder (the next start copies again).
void first_copy(const fs::path& data, const fs::path& resource)
{
    const fs::path staging = resource.string() + "-unpacking";
    std::error_code ec;
    file_ops::remove_all(staging, ec);  // left by a start that was killed
    if (!file_ops::create_folder(staging, ec)) {
        note_problem("Cannot create resource folder " + shown(resource) + ": " + ec.message());
        return;
    }
    const auto files = files_under(data, ec);
    if (ec)
        note_problem("Cannot read data folder " + data.string() + ": " + ec.message());
    bool whole = !ec;
    for (const auto& rel : files)
        whole = whole && lay_default(data, staging, rel);
    if (whole && file_ops::sync_folder(staging, ec) && file_ops::rename(staging, resource, ec) &&
        file_ops::sync_folder(resource.has_parent_path() ? resource.parent_path() : fs::path("."), ec))
        return;
    if (ec)
        note_problem("Cannot create resource folder " + shown(resource) + ": " + ec.message());
    file_ops::remove_all(staging, ec);
}

// A default file that is missing, or cut short (what is there is the start of the shipped copy),
// is laid again. A file that differs otherwise is a newer one, fetched or unpacked whole, and kept.
void mend_defaults(const fs::path& data, const fs::path& resource)
{
    std::error_code ec;
    for (const auto& rel : files_under(data, ec)) {
        const fs::path at = resource / rel;
        std::error_code missing;
        const auto st = fs::symlink_status(at, missing);
        const bool there = fs::exists(st);
        if (there && !fs::is_regular_file(st))
            continue;
        const auto shipped = read_whole_file(data / rel);
        if (!shipped)
            continue;
        if (there) {
            // Only a shorter file can be cut short; it is read whole only then.
            const auto size = fs::file_size(at, missing);
            const auto bytes = size < shipped->size() ? read_whole_file(at, size) : std::nullopt;
            if (!bytes || !shipped->starts_with(*bytes))
                continue;
        }
        if (lay_default(data, resource, rel))
            diag() << "Restored " << at.generic_string() << " from the data folder: it was "
                   << (there ? "cut short" : "missing");
    }
}

// What a killed run can leave in the resource folder besides an unpacking (that recover_unpacking
// finishes): a file written beside its place (a download, a catalogue file), a VTX image
// unpacked but not yet renamed to its place, and the probe of the check above.
void remove_leftovers(const fs::path& resource)
{
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(resource, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == file_ops::part_suffix || it->path().filename() == vtx_archive_image ||
            it->path().filename() == write_probe)
            found.push_back(it->path());
    for (const auto& p : found)
        file_ops::remove(p, ec);
}

}  // namespace

void check_and_release_resource()
{
    // Another program running on another bridge may be unpacking into the folder or writing a
    // file beside its place right now: what this start takes for a killed run's leftovers (an
    // unpacking to roll back, part files, the unpacked VTX image) is only one once no run is
    // within such a step, and two first starts would lay out the folder over each other.
    const shared_files_lock guard(shared_files::resource);
    const fs::path data = get_resource_folder();
    const fs::path resource = "resource";
    std::error_code ec;
    resource_problem.clear();
    if (!fs::exists(fs::symlink_status(resource, ec))) {
        first_copy(data, resource);
    } else if (fs::is_directory(fs::symlink_status(resource, ec))) {
        // Before anything reads or unpacks there: a move a kill cut short is undone first.
        std::string why;
        if (!recover_unpacking(resource, why))
            note_problem("Cannot finish an earlier unpacking in " + shown(resource) + ": " + why);
        remove_leftovers(resource);
        mend_defaults(data, resource);
    }
    check_writable(resource);
}

std::vector<std::thread> start_threads(const startup_procs& procs)
{
    std::vector<std::thread> threads;
    threads.push_back(start_named_thread("ui", procs.ui));
    threads.push_back(start_named_thread("ch341", procs.ch341));
    sleep_for(std::chrono::seconds(1));
    for (size_t i = 0; i < procs.prefetch.size(); ++i)
        threads.push_back(start_named_thread(prefetch_thread_names[i], procs.prefetch[i]));
    threads.push_back(start_named_thread("download", procs.download));
    return threads;
}
