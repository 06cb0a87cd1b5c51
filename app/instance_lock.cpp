/*
 * Takes the lock file first and then, unless that file was taken shared, the lock by name. The two
 * outcomes combine this way: already_running from either wins and drops anything taken, otherwise
 * one taken lock is enough, and otherwise the lock is unavailable with both causes joined.
 */
#include "instance_lock.h"

#include "lock_file.h"
#include "sha256.h"

namespace fs = std::filesystem;

instance_lock::instance_lock(const fs::path& folder, std::string what, sharing s)
    : what_(std::move(what)), sharing_(s)
{
    // Without a folder, neither lock is tried.
    if (folder.empty()) {
#ifdef _WIN32
        problem_ = "no state folder (LOCALAPPDATA is not set)";
#else
        problem_ = "no state folder (HOME is not set)";
#endif
        return;
    }
    std::error_code ec;
    // The error is left for take_file to report when it cannot open the file.
    fs::create_directories(folder, ec);
    std::string file_why, name_why;
    const outcome by_file = take_file(folder, file_why);
    // A lock by name cannot be shared: a shared lock is the file's, and where the file cannot be
    // locked the lock by name is held alone (one program at a time, as before).
    const bool file_shared = sharing_ == sharing::shared && by_file == outcome::taken;
    const outcome by_name = file_shared ? outcome::unavailable : take_name(folder, name_why);
    if (by_file == outcome::already_running || by_name == outcome::already_running) {
        // Drops a lock this process did take, so it does not hold anything while it stops.
        release();
        result_ = outcome::already_running;
    } else if (by_file == outcome::taken || by_name == outcome::taken) {
        result_ = outcome::taken;
    } else {
        problem_ = file_why + "; " + name_why;
    }
}

instance_lock::~instance_lock() { release(); }

void instance_lock::release()
{
    close_handle(file_handle_);
    close_handle(name_handle_);
}

instance_lock::outcome instance_lock::take_file(const fs::path& folder, std::string& why)
{
    // The first 32 hex digits of the SHA-256 give any text a safe, fixed-length file name.
    const std::string name =
        what_.empty() ? "tavrix-programmer.lock" : "tavrix-programmer-" + sha256_hex(what_).substr(0, 32) + ".lock";
    std::intptr_t handle = -1;
    switch (lock_file::take(folder / name, false, handle, why, sharing_ == sharing::shared)) {
    case lock_file::result::taken:
        file_handle_ = handle;
        return outcome::taken;
    case lock_file::result::held_elsewhere:
        return outcome::already_running;
    case lock_file::result::unavailable:
        break;
    }
    return outcome::unavailable;
}
