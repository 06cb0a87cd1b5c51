#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lock_file.h"

namespace fs = std::filesystem;

namespace lock_file {

namespace {
std::string cause(int error) { return std::generic_category().message(error); }

int open_for_lock(const fs::path& file)
{
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A folder or a file this user may not write (left by a run under another user) still holds
    // a lock on a file opened for reading.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}
}  // namespace

result take(const fs::path& file, bool wait, std::intptr_t& handle, std::string& why, bool shared)
{
    int fd = open_for_lock(file);
    // A link where the lock file belongs is no file of ours: replaced, never followed.
    std::error_code ec;
    if (fd < 0 && errno == ELOOP && fs::remove(file, ec))
        fd = open_for_lock(file);
    if (fd < 0) {
        why = "cannot open " + file.string() + ": " + cause(errno);
        return result::unavailable;
    }
    // flock, not fcntl: its lock belongs to this open file, so another opening in this process
    // is kept out too, and no other descriptor's close drops it.
    int done;
    while ((done = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (done == 0) {
        handle = fd;
        return result::taken;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return result::held_elsewhere;
    why = "cannot lock " + file.string() + ": " + cause(error);
    return result::unavailable;
}

void give_up(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace lock_file
