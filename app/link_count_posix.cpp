/*
 * Forwards to std::filesystem, whose count is the system's own here.
 */
#include "link_count.h"

std::uintmax_t link_count(const std::filesystem::path& path, std::error_code& ec)
{
    return std::filesystem::hard_link_count(path, ec);
}
