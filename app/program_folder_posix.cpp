/*
 * Finds the running program's folder on Linux and macOS, and the user's state, cache and data
 * folders under the XDG variables or the home folder.
 */
#include "program_folder.h"

#include <cstdlib>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

std::filesystem::path program_folder()
{
#ifdef __APPLE__
    // The first call gets no buffer and only stores the length needed in size; the second fills a
    // buffer of that length.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size);
    _NSGetExecutablePath(buf.data(), &size);
    // weakly_canonical resolves links and dot parts, so the folder is where the file really lies.
    return std::filesystem::weakly_canonical(buf.data()).parent_path();
#else
    std::error_code ec;
    // /proc/self/exe links to the running file on Linux; when it cannot be read, the path is empty
    // and so is its parent.
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

namespace {

// The XDG base directory named by `variable`, or `fallback` under the home folder.
std::filesystem::path xdg_folder(const char* variable, const char* fallback)
{
    const char* set = std::getenv(variable);
    // An unset, empty or relative value counts as unset.
    if (set && *set == '/')
        return std::filesystem::path(set) / "tavrix-programmer";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    // With XDG_STATE_HOME unset and HOME=/home/u, the state folder is
    // /home/u/.local/state/tavrix-programmer.
    return std::filesystem::path(home) / fallback / "tavrix-programmer";
}

}  // namespace

std::filesystem::path user_state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path user_cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
