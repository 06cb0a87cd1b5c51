#include <fcntl.h>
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

instance_lock::outcome instance_lock::take_name(const fs::path& folder, std::string& why)
{
#ifdef __linux__
    // An abstract socket's name lives as long as the socket, in no folder: bound by one process
    // at a time, released by the kernel when it ends. Named by the folder's full path and the
    // thing locked (hashed to fit the name's 107 bytes), so each has its own; a path holds no
    // NUL, which parts them.
    std::error_code ec;
    const fs::path full = fs::absolute(folder, ec).lexically_normal();
    const std::string key = what_.empty() ? full.string() : full.string() + '\0' + what_;
    const std::string name = "tavrix-programmer-lock-" + sha256_hex(key).substr(0, 32);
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

void instance_lock::close_handle(std::intptr_t& handle)
{
    if (handle >= 0)
        ::close(static_cast<int>(handle));
    handle = -1;
}
