#include <windows.h>

#include <system_error>

#include "instance_lock.h"

namespace fs = std::filesystem;

instance_lock::instance_lock(const fs::path& folder)
{
    if (folder.empty()) {
        problem_ = "no state folder (LOCALAPPDATA is not set)";
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / L"tavrix-programmer.lock";
    // Opened as it is, never through a reparse point (a link) found at the path.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        problem_ = "cannot open " + file.string() + ": " +
                   std::system_category().message(static_cast<int>(GetLastError()));
        return;
    }
    // A lock on the handle: refused to any other handle, also one of this process.
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        handle_ = reinterpret_cast<std::intptr_t>(h);
        result_ = outcome::taken;
        return;
    }
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION) {
        result_ = outcome::already_running;
        return;
    }
    problem_ = "cannot lock " + file.string() + ": " +
               std::system_category().message(static_cast<int>(error));
}

instance_lock::~instance_lock()
{
    if (handle_ != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
