#include <cstdlib>

#include "diag.h"

std::filesystem::path log_folder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG base-directory rules: an unset, empty or relative value counts as unset.
    if (state && *state == '/')
        return std::filesystem::path(state) / "tavrix-programmer";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return std::filesystem::path(home) / ".local" / "state" / "tavrix-programmer";
}

std::tm local_calendar_time(std::time_t t)
{
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}
