#pragma once
// Files that every run of the program shares, whichever bridge or radio it serves: the resource
// folder, saved firmware, the production record and the session log. Two runs must never mix or
// destroy each other's work there: a start-up's clean-up would delete another run's half-written
// download or roll back its unpacking; a line cut back after a failed write would cut off the
// line another run appended meanwhile.
//
// A shared_files_lock is held for the short steps that change such files (never for a network
// transfer or a device write), and waits while another holds the same kind:
//   - among the threads of one process, on a mutex;
//   - among processes, on the kernel's lock of a file in the state folder (lock_file.h), which
//     a killed run gives up with its life. Without a state folder (or where its lock file
//     cannot be opened) processes are not kept apart: said once in the log, and never a wait.
// A thread that holds a kind may take it again (an unpacking that logs, an archive unpacked within
// a step that holds it already): only the outermost holder takes and gives up the file's lock.
// The kinds are taken in their order alone (a holder of `resource` may append a line, a holder of
// `lines` takes nothing more), so no two holders ever wait for each other.
#include <filesystem>
#include <string>

enum class shared_files {
    resource,  // the resource folder and saved firmware: files written, replaced, unpacked, cleaned up
    lines,     // files runs append lines to: the production record, the session log
};

class shared_files_lock {
public:
    explicit shared_files_lock(shared_files which);
    ~shared_files_lock();
    shared_files_lock(const shared_files_lock&) = delete;
    shared_files_lock& operator=(const shared_files_lock&) = delete;

    // The file whose lock keeps processes apart for `which`, in the state folder `state`.
    static std::filesystem::path lock_path(const std::filesystem::path& state, shared_files which);

private:
    shared_files which_;
};

