#include "tavrix_programmer.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "clock.h"
#include "diag.h"
#include "program_folder.h"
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
    const fs::path probe = resource / ".write_test";
    errno = 0;
    std::FILE* f = std::fopen(probe.string().c_str(), "wb");
    if (!f) {
        note_problem("Cannot write in resource folder " + where + ": " + std::generic_category().message(errno));
        return;
    }
    std::fclose(f);
    fs::remove(probe, ec);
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

void check_and_release_resource()
{
    const fs::path data = get_resource_folder();
    const fs::path resource = "resource";
    std::error_code ec;
    resource_problem.clear();
    if (fs::exists(fs::symlink_status(resource, ec))) {
        check_writable(resource);
        return;
    }
    if (!fs::create_directory(resource, ec)) {
        note_problem("Cannot create resource folder " + shown(resource) + ": " + ec.message());
        return;
    }
    // A copy that fails leaves that entry out; the readers of a missing entry have their own
    // failure paths, so start-up goes on.
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = resource / it->path().filename();
        std::error_code copy_ec;
        if (it->is_regular_file(copy_ec))
            fs::copy_file(it->path(), target, copy_ec);
        else if (it->is_directory(copy_ec))
            fs::copy(it->path(), target, fs::copy_options::recursive, copy_ec);
        else
            continue;
        if (copy_ec)
            note_problem("Cannot copy " + it->path().string() + " into the resource folder: " + copy_ec.message());
    }
    if (ec)
        note_problem("Cannot read data folder " + data.string() + ": " + ec.message());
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
