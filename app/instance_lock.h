#pragma once
// One running program per thing it drives. Two programs would interleave their commands on one
// bridge (a corrupt flash), so a later start finds the first one and stops. What is locked is
// named: nothing (the whole program: one per user), or a thing such as "bridge 1-1.4" or
// "radio COM7 COM8" (one program per bridge or radio; programs on different ones run side by
// side). Two locks for each, both the kernel's, so a crashed run never keeps a later one from
// starting:
//   - a lock on a file in the state folder: "tavrix-programmer.lock" for the whole program,
//     "tavrix-programmer-<hash of the thing>.lock" for a thing, so any text names a file safely
//     (opened read-only where the folder or the file may not be written);
//   - a lock by name (a Linux abstract socket, a Windows named mutex) derived from the folder's
//     path and the thing, which no file operation can take away: a state folder deleted, made
//     read-only or replaced by a file while a run waits lets no second run in.
// Either held elsewhere means another program runs; one of them taken is enough to run. A start
// that can take neither must not run (the faces refuse, exit status 1).
#include <cstdint>
#include <filesystem>
#include <string>

class instance_lock {
public:
    enum class outcome {
        taken,            // this process is the one running program
        already_running,  // another process holds the lock
        unavailable,      // neither lock can be used; see problem()
    };

    // Whether the lock is held alone, or beside others that share it: a shared lock keeps out
    // only the program that wants it alone (the window keeps the whole program to itself, while
    // any number of command lines share it and each locks the bridges it drives). Only the lock
    // file can be shared: where it cannot be locked, a shared lock is the lock by name, alone.
    enum class sharing { alone, shared };

    // Tries to take the locks of `what` (empty: the whole program) for `folder` (created when
    // missing); never waits. Held until destroyed.
    explicit instance_lock(const std::filesystem::path& folder, std::string what = {},
                           sharing s = sharing::alone);
    ~instance_lock();
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    outcome result() const { return result_; }
    // Why the lock is unavailable, with the cause ("cannot open ...: Permission denied"); empty
    // otherwise.
    const std::string& problem() const { return problem_; }

private:
    // The two locks: each says what it found, with the cause when unavailable. The lock by name
    // and the closing of a handle are the platform files'.
    outcome take_file(const std::filesystem::path& folder, std::string& why);
    outcome take_name(const std::filesystem::path& folder, std::string& why);
    void release();
    static void close_handle(std::intptr_t& handle);

    std::string what_;
    sharing sharing_;

    outcome result_ = outcome::unavailable;
    std::string problem_;
    // File descriptors or HANDLEs; -1 (INVALID_HANDLE_VALUE) when none.
    std::intptr_t file_handle_ = -1;
    std::intptr_t name_handle_ = -1;
};
