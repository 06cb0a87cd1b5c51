#include <windows.h>

#include <string>

#include "threads.h"

void set_current_thread_name(const std::string& name)
{
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}
