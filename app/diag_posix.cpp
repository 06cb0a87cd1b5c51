/*
 * Local calendar time and UTC offset from localtime_r and tm_gmtoff.
 */
#include "diag.h"

std::tm local_calendar_time(std::time_t t)
{
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

long utc_offset_seconds(std::time_t, const std::tm& local) { return local.tm_gmtoff; }
