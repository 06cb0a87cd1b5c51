#include "own_file.h"

#include "link_count.h"

namespace fs = std::filesystem;

std::ofstream open_own_file(const fs::path& path, std::ios::openmode mode)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    const bool shared = fs::is_regular_file(st) && link_count(path, ec) > 1;
    if ((fs::is_symlink(st) || shared) && !fs::remove(path, ec))
        return {};  // a stream that is not open: the caller's write fails
    return std::ofstream(path, std::ios::binary | mode);
}

own_file_replacement::own_file_replacement(fs::path path)
    : path_(std::move(path)), temp_(path_.string() + ".part"), out_(open_own_file(temp_))
{
}

own_file_replacement::~own_file_replacement()
{
    if (committed_)
        return;
    out_.close();
    std::error_code ec;
    fs::remove(temp_, ec);
}

bool own_file_replacement::commit()
{
    if (out_.is_open())  // closing a closed stream counts as a failure
        out_.close();
    if (!out_)
        return false;
    std::error_code ec;
    fs::rename(temp_, path_, ec);
    committed_ = !ec;
    return committed_;
}
