#include <cstdlib>

#include "diag.h"

std::filesystem::path log_folder()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !*local)
        return {};
    return std::filesystem::path(local) / L"Tavrix Programmer";
}

std::tm local_calendar_time(std::time_t t)
{
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}
