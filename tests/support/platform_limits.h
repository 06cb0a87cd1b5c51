#pragma once
// What the file system lets a test do here, for tests of cases a platform cannot set up; such a
// test skips and says why.
#include <filesystem>
#include <system_error>
#ifndef _WIN32
#include <unistd.h>
#endif

// Whether a folder made read-only stops this process writing in it: not for the superuser, and
// not on Windows, where a folder's read-only attribute does not stop writing in it.
inline bool read_only_folders_stop_writes()
{
#ifdef _WIN32
    return false;
#else
    return ::geteuid() != 0;
#endif
}

// Whether symbolic links can be made in `folder` (Windows allows them only with a privilege or
// in developer mode).
inline bool symbolic_links_can_be_made(const std::filesystem::path& folder)
{
    const auto link = folder / ".link_probe";
    std::error_code ec;
    std::filesystem::create_symlink("target", link, ec);
    if (ec)
        return false;
    std::filesystem::remove(link, ec);
    return true;
}

inline constexpr const char* no_symbolic_links = "symbolic links cannot be made here (Windows without the privilege)";
