/*
 * Asks Windows itself for a file's hard-link count, through a handle opened only to read its
 * attributes.
 */
#include "link_count.h"

#include <windows.h>

std::uintmax_t link_count(const std::filesystem::path& path, std::error_code& ec)
{
    // Opened for its attributes only, sharing everything: another program's open file is counted too.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Backup semantics lets a folder open too, and the reparse-point flag counts a link itself,
    // not what it leads to.
    if (file == INVALID_HANDLE_VALUE) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        // On failure this returns the largest value, as std::filesystem does on error.
        return static_cast<std::uintmax_t>(-1);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info);
    // The error is taken before CloseHandle, which could change GetLastError.
    if (!ok)
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    CloseHandle(file);
    if (!ok)
        return static_cast<std::uintmax_t>(-1);
    ec.clear();
    return info.nNumberOfLinks;
}
