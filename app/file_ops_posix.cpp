/*
 * Implements the file steps on POSIX, with the descriptor held in the handle field. Each changing
 * step takes its fault step first, and it records a flush or a rename in file_faults only when the
 * system call succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_ops.h"

namespace fs = std::filesystem;

namespace file_ops {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

file::~file()
{
    if (handle_ != -1)
        ::close(fd_of(handle_));
}

file open_own(const fs::path& path, bool append, std::error_code& ec)
{
    file out;
    // clear_link's remove, if any, is a numbered step of its own, taken before open's step.
    if (!detail::clear_link(path, ec) || file_faults::meets_fault(ec))
        return out;
    // O_NOFOLLOW makes the open fail on a symbolic link that appeared after clear_link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0)
        ec = last_error();
    else
        out.handle_ = fd;
    // The path is kept even when the open failed; is_open() tells the caller which.
    out.path_ = path;
    return out;
}

bool file::write_once(std::string_view bytes, std::error_code& ec)
{
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0)
        ec = last_error();
    else if (static_cast<size_t>(n) != bytes.size())
        ec = std::make_error_code(std::errc::no_space_on_device);  // a regular file writes short when full
    return !ec;
}

bool file::sync(std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    if (::fsync(fd_of(handle_)) != 0)
        ec = last_error();
    else
        file_faults::note_flushed(path_);
    return !ec;
}

std::uintmax_t file::size(std::error_code& ec) const
{
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return 0;
    }
    return static_cast<std::uintmax_t>(st.st_size);
}

bool file::truncate(std::uintmax_t size, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) != 0)
        ec = last_error();
    return !ec;
}

bool rename(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    // std::rename here replaces an existing `to` in one step.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        ec = last_error();
    else
        file_faults::note_renamed(from, to);
    return !ec;
}

bool sync_folder(const fs::path& path, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Whichever call fails first sets the error; the descriptor is closed either way.
    if (fd < 0 || ::fsync(fd) != 0)
        ec = last_error();
    if (fd >= 0)
        ::close(fd);
    return !ec;
}

}  // namespace file_ops
