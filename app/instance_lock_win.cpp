#include <windows.h>

#include <algorithm>
#include <system_error>

#include "instance_lock.h"

namespace fs = std::filesystem;

namespace {
std::string cause(DWORD error) { return std::system_category().message(static_cast<int>(error)); }
}  // namespace

instance_lock::outcome instance_lock::lock_file(const fs::path& folder, std::string& why)
{
    const fs::path file = folder / L"tavrix-programmer.lock";
    // Opened as it is, never through a reparse point (a link) found at the path; for reading
    // alone where this user may not write it (a lock needs no more).
    HANDLE h = INVALID_HANDLE_VALUE;
    for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD(GENERIC_READ)}) {
        h = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot open " + file.string() + ": " + cause(GetLastError());
        return outcome::unavailable;
    }
    // A lock on the handle: refused to any other handle, also one of this process.
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        file_handle_ = reinterpret_cast<std::intptr_t>(h);
        return outcome::taken;
    }
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION)
        return outcome::already_running;
    why = "cannot lock " + file.string() + ": " + cause(error);
    return outcome::unavailable;
}

instance_lock::outcome instance_lock::lock_name(const fs::path& folder, std::string& why)
{
    // A named mutex lives as long as a handle to it, in no folder; the session's namespace, named
    // by the folder's full path (a name holds no backslash).
    std::error_code ec;
    std::wstring name = fs::absolute(folder, ec).lexically_normal().wstring();
    std::replace(name.begin(), name.end(), L'\\', L'/');
    name = L"Local\\Tavrix Programmer lock " + name;
    const HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (!h) {
        why = "cannot take the lock by name: " + cause(error);
        return outcome::unavailable;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return outcome::already_running;
    }
    name_handle_ = reinterpret_cast<std::intptr_t>(h);
    return outcome::taken;
}

void instance_lock::release()
{
    for (std::intptr_t* handle : {&file_handle_, &name_handle_})
        if (*handle != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
            CloseHandle(reinterpret_cast<HANDLE>(*handle));
            *handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
        }
}
