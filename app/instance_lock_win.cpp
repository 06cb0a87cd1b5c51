#include <windows.h>

#include <algorithm>
#include <system_error>

#include "instance_lock.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {
std::string cause(DWORD error) { return std::system_category().message(static_cast<int>(error)); }
}  // namespace

instance_lock::outcome instance_lock::take_name(const fs::path& folder, std::string& why)
{
    // A named mutex lives as long as a handle to it, in no folder; the session's namespace, named
    // by the folder's full path (a name holds no backslash) and a hash of the thing locked.
    std::error_code ec;
    std::wstring name = fs::absolute(folder, ec).lexically_normal().wstring();
    std::replace(name.begin(), name.end(), L'\\', L'/');
    name = L"Local\\Tavrix Programmer lock " + name;
    if (!what_.empty())
        name += L" " + fs::path(sha256_hex(what_).substr(0, 32)).wstring();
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

void instance_lock::close_handle(std::intptr_t& handle)
{
    if (handle != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}
