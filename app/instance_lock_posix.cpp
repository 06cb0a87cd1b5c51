#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "instance_lock.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {
std::string cause(int error) { return std::generic_category().message(error); }
}  // namespace

instance_lock::outcome instance_lock::lock_file(const fs::path& folder, std::string& why)
{
    const fs::path file = folder / "tavrix-programmer.lock";
    const auto open_lock = [&file] {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A lock works on a file opened for reading alone: a folder or a file this user may not
        // write (left by a run under another user) still holds it.
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd;
    };
    int fd = open_lock();
    // A link where the lock file belongs is no file of ours: replaced, never followed.
    std::error_code ec;
    if (fd < 0 && errno == ELOOP && fs::remove(file, ec))
        fd = open_lock();
    if (fd < 0) {
        why = "cannot open " + file.string() + ": " + cause(errno);
        return outcome::unavailable;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second instance_lock in the same
    // process is refused too, and no other descriptor's close drops it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        file_handle_ = fd;
        return outcome::taken;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return outcome::already_running;
    why = "cannot lock " + file.string() + ": " + cause(error);
    return outcome::unavailable;
}

instance_lock::outcome instance_lock::lock_name(const fs::path& folder, std::string& why)
{
#ifdef __linux__
    // An abstract socket's name lives as long as the socket, in no folder: bound by one process
    // at a time, released by the kernel when it ends. Named by the folder's full path (hashed to
    // fit the name's 107 bytes), so each state folder has its own.
    std::error_code ec;
    const fs::path full = fs::absolute(folder, ec).lexically_normal();
    const std::string name = "tavrix-programmer-lock-" + sha256_hex(full.string()).substr(0, 32);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "cannot take the lock by name: " + cause(errno);
        return outcome::unavailable;
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        name_handle_ = fd;
        return outcome::taken;
    }
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE)
        return outcome::already_running;
    why = "cannot take the lock by name: " + cause(error);
    return outcome::unavailable;
#else
    (void)folder;
    why = "no lock by name on this system";
    return outcome::unavailable;
#endif
}

void instance_lock::release()
{
    for (std::intptr_t* handle : {&file_handle_, &name_handle_})
        if (*handle >= 0) {
            ::close(static_cast<int>(*handle));
            *handle = -1;
        }
}
