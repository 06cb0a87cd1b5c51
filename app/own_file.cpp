#include "own_file.h"

namespace fs = std::filesystem;

std::ofstream open_own_file(const fs::path& path, std::ios::openmode mode)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    const bool shared = fs::is_regular_file(st) && fs::hard_link_count(path, ec) > 1;
    if ((fs::is_symlink(st) || shared) && !fs::remove(path, ec))
        return {};  // a stream that is not open: the caller's write fails
    return std::ofstream(path, std::ios::binary | mode);
}
