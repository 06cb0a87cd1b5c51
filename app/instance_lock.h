#pragma once
// One running program per user. Two programs would interleave their commands on one bridge (a
// corrupt flash) and their lines in one session log, so a later start finds the first one
// through a lock on a file in the state folder and stops. The lock is the kernel's: it ends with
// the process that holds it, so a crashed run never keeps a later one from starting.
#include <cstdint>
#include <filesystem>
#include <string>

class instance_lock {
public:
    enum class outcome {
        taken,            // this process is the one running program
        already_running,  // another process holds the lock
        unavailable,      // the lock file cannot be used; see problem()
    };

    // Tries to take the lock on "tavrix-programmer.lock" in `folder` (created when missing);
    // never waits. Held until destroyed.
    explicit instance_lock(const std::filesystem::path& folder);
    ~instance_lock();
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    outcome result() const { return result_; }
    // Why the lock is unavailable, with the cause ("cannot open ...: Permission denied"); empty
    // otherwise.
    const std::string& problem() const { return problem_; }

private:
    outcome result_ = outcome::unavailable;
    std::string problem_;
    std::intptr_t handle_ = -1;  // file descriptor or HANDLE; -1 (INVALID_HANDLE_VALUE) when none
};
