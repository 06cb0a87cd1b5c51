#include <windows.h>

#include <string>

#include "threads.h"

void set_current_thread_name(const std::string& name)
{
    // Looked up at run time: Windows before 10 (1607) lacks the function, and a program that
    // imported it would not start there; older tool chains do not declare it either.
    using set_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<set_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set)
        return;
    std::wstring wide(name.begin(), name.end());
    set(GetCurrentThread(), wide.c_str());
}
