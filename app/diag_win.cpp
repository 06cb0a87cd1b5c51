/*
 * Local calendar time and UTC offset on Windows, from localtime_s and _mkgmtime.
 */
#include "diag.h"

std::tm local_calendar_time(std::time_t t)
{
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

long utc_offset_seconds(std::time_t t, const std::tm& local)
{
    std::tm as_utc = local;
    return static_cast<long>(_mkgmtime(&as_utc) - t);
}
