/*
 * Finds the running program's folder from its module path, and gives one folder under LOCALAPPDATA
 * for state, cache and data alike.
 */
#include <windows.h>

#include "program_folder.h"

#include <cstdlib>

std::filesystem::path program_folder()
{
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // n is the count of characters written, so the path is built from exactly those.
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

std::filesystem::path user_state_folder()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !*local)
        return {};
    return std::filesystem::path(local) / L"Tavrix Programmer";
}

std::filesystem::path user_cache_folder() { return user_state_folder(); }
std::filesystem::path user_data_folder() { return user_state_folder(); }
