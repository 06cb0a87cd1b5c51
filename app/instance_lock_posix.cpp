#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "instance_lock.h"

namespace fs = std::filesystem;

instance_lock::instance_lock(const fs::path& folder)
{
    if (folder.empty()) {
        problem_ = "no state folder (HOME is not set)";
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / "tavrix-programmer.lock";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A link where the lock file belongs is no file of ours: replaced, never followed.
    if (fd < 0 && errno == ELOOP && fs::remove(file, ec))
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem_ = "cannot open " + file.string() + ": " +
                   std::generic_category().message(errno);
        return;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second instance_lock in the same
    // process is refused too, and no other descriptor's close drops it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        handle_ = fd;
        result_ = outcome::taken;
        return;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        result_ = outcome::already_running;
        return;
    }
    problem_ = "cannot lock " + file.string() + ": " +
               std::generic_category().message(error);
}

instance_lock::~instance_lock()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}
