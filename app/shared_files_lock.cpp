#include "shared_files_lock.h"

#include <atomic>
#include <mutex>

#include "diag.h"
#include "lock_file.h"
#include "program_folder.h"

namespace fs = std::filesystem;

namespace {

// A kind's holders in this process: the mutex that keeps its threads apart, how many guards the
// holding thread has open, and the file's lock while it holds one.
struct holders {
    std::recursive_mutex m;
    int depth = 0;
    bool file_locked = false;
    std::intptr_t handle = -1;
};

holders& holders_of(shared_files which)
{
    static holders kinds[2];
    return kinds[which == shared_files::resource ? 0 : 1];
}

std::atomic<bool> unguarded_said{false};

}  // namespace

fs::path shared_files_lock::lock_path(const fs::path& state, shared_files which)
{
    return state / (which == shared_files::resource ? "tavrix-programmer-resource.lock" : "tavrix-programmer-lines.lock");
}

shared_files_lock::shared_files_lock(shared_files which) : which_(which)
{
    holders& h = holders_of(which);
    h.m.lock();
    if (h.depth++ > 0)
        return;
    // The folder of the session log and the instance lock (diag.h's log_folder()): every run of
    // this user finds it, whatever its working folder.
    const fs::path state = user_state_folder();
    std::string why = "no state folder";
    if (!state.empty()) {
        std::error_code ec;
        fs::create_directories(state, ec);
        h.file_locked = lock_file::take(lock_path(state, which), true, h.handle, why) == lock_file::result::taken;
    }
    // Said by the resource's guard alone, which every start takes first: a guard of the lines may be
    // taken while the session log writes, where a diagnostic would wait for itself.
    if (!h.file_locked && which == shared_files::resource && !unguarded_said.exchange(true))
        diag() << "Other runs of the program are not kept apart in the shared files (the resource folder, saved "
                  "firmware, the record, the session log): "
               << why;
}

shared_files_lock::~shared_files_lock()
{
    holders& h = holders_of(which_);
    if (--h.depth == 0 && h.file_locked) {
        lock_file::give_up(h.handle);
        h.file_locked = false;
    }
    h.m.unlock();
}
