#pragma once
// The kernel's exclusive lock on a file, as the instance lock and the shared files' lock take it:
// it belongs to the open file (a second opening in the same process is refused or waits too),
// and ends with its holder, also one that is killed. Platform files: lock_file_posix.cpp (flock),
// lock_file_win.cpp (LockFileEx).
#include <cstdint>
#include <filesystem>
#include <string>

namespace lock_file {

enum class result {
    taken,
    held_elsewhere,  // another opening holds it (only when not waiting)
    unavailable,     // the file cannot be opened or locked; see `why`
};

// Opens `file` (made when missing; opened for reading alone where this user may not write it,
// which a lock needs no more; a link at the path is replaced, never followed) and takes its lock:
// at once or not at all, or with `wait` as soon as its holder gives it up. The handle (a file
// descriptor or a HANDLE) goes to `handle` when taken. A `shared` lock is held beside other
// shared ones and keeps out only a lock held alone (and is kept out by one).
result take(const std::filesystem::path& file, bool wait, std::intptr_t& handle, std::string& why,
            bool shared = false);
// Gives the lock up and closes the handle.
void give_up(std::intptr_t handle);

}  // namespace lock_file
