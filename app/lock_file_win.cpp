#include <windows.h>

#include <system_error>

#include "lock_file.h"

namespace fs = std::filesystem;

namespace lock_file {

namespace {
std::string cause(DWORD error) { return std::system_category().message(static_cast<int>(error)); }
}  // namespace

result take(const fs::path& file, bool wait, std::intptr_t& handle, std::string& why, bool shared)
{
    // Opened as it is, never through a reparse point (a link) found at the path; for reading
    // alone where this user may not write it.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD(GENERIC_READ)}) {
        h = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot open " + file.string() + ": " + cause(GetLastError());
        return result::unavailable;
    }
    // A lock on the handle: refused to (or waited for by) any other handle, also one of this
    // process. A handle opened for synchronous use waits here until the lock is granted.
    OVERLAPPED at{};
    if (LockFileEx(h, (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0, &at)) {
        handle = reinterpret_cast<std::intptr_t>(h);
        return result::taken;
    }
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION)
        return result::held_elsewhere;
    why = "cannot lock " + file.string() + ": " + cause(error);
    return result::unavailable;
}

void give_up(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace lock_file
