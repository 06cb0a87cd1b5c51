#include "own_file.h"

#include <algorithm>
#include <fstream>
#include <string>

#include "shared_files_lock.h"

namespace fs = std::filesystem;

own_file_replacement::own_file_replacement(fs::path path)
    : path_(std::move(path)), temp_(path_.string() + file_ops::part_suffix), out_(file_ops::open_own(temp_, false, ec_))
{
}

own_file_replacement::~own_file_replacement()
{
    if (committed_)
        return;
    out_ = {};
    // Not a step of its own: the cleaning up after one that failed (or a write given up).
    std::error_code ignored;
    fs::remove(temp_, ignored);
}

bool own_file_replacement::write(std::string_view bytes)
{
    return !ec_ && out_.write(bytes, ec_);
}

bool own_file_replacement::commit()
{
    if (ec_ || !out_.sync(ec_))
        return false;
    out_ = {};  // closed before the rename: Windows renames no open file
    if (!file_ops::rename(temp_, path_, ec_))
        return false;
    committed_ = true;
    // The new name onto the disk. The file is in place whole whatever this says.
    std::error_code ignored;
    file_ops::sync_folder(path_.has_parent_path() ? path_.parent_path() : fs::path("."), ignored);
    return true;
}

bool write_whole(const fs::path& path, std::string_view bytes, std::error_code& ec)
{
    own_file_replacement out(path);
    const bool done = out.write(bytes) && out.commit();
    ec = out.error();
    return done;
}

namespace {

// Where the last line of `path` ends: its size when it ends with a line end (or is empty), else
// just after the last line end in it (0 when it holds none).
std::uintmax_t end_of_last_line(const fs::path& path, std::uintmax_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::string tail;
    for (std::uintmax_t end = size; end > 0;) {
        const std::uintmax_t piece = std::min<std::uintmax_t>(end, 4096);
        tail.resize(piece);
        in.seekg(static_cast<std::streamoff>(end - piece));
        if (!in.read(tail.data(), static_cast<std::streamsize>(piece)))
            return size;  // unreadable: left as it is
        const auto at = tail.rfind('\n');
        if (at != std::string::npos)
            return end - piece + at + 1;
        end -= piece;
    }
    return 0;
}

}  // namespace

bool append_whole(const fs::path& path, std::string_view bytes, std::string_view header, append_flush flush,
                  std::error_code& ec)
{
    // Other programs append to the same record and log: a fragment cut off, or a line cut back to
    // the old end after a failed write, must be only this write's, never a line appended meanwhile.
    const shared_files_lock guard(shared_files::lines);
    file_ops::file out = file_ops::open_own(path, true, ec);
    if (!out.is_open())
        return false;
    std::uintmax_t end = out.size(ec);
    if (ec)
        return false;
    if (const auto whole = end_of_last_line(path, end); whole != end) {
        if (!out.truncate(whole, ec))
            return false;
        end = whole;
    }
    std::string text;
    if (end == 0)
        text = header;
    text += bytes;
    if (out.write(text, ec) && (flush == append_flush::no || out.sync(ec)))
        return true;
    // Not said to be written, so not kept either.
    std::error_code ignored;
    out.truncate(end, ignored);
    return false;
}
