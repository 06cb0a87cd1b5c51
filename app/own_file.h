#pragma once
#include <filesystem>
#include <fstream>

// Opens `path` for writing as a regular file of the program's own: truncated, or with
// std::ios::app appended to. A link found at the path (a symbolic link, or a file that shares its
// data with other names through hard links) is removed first and replaced by a new file, so the
// write never lands where the link leads. Check the stream for failure as with any std::ofstream.
std::ofstream open_own_file(const std::filesystem::path& path, std::ios::openmode mode = std::ios::trunc);

// A new content for `path` that takes the place of the old one only once written whole: it is
// written beside it, as "<path>.part" opened as above, and renamed over `path` on commit. The
// rename replaces whatever is at `path`, a link included, without following it. Until then, and
// whenever the write or the rename fails, the previous file stays as it was.
class own_file_replacement {
public:
    explicit own_file_replacement(std::filesystem::path path);
    // Not committed: the temporary file goes.
    ~own_file_replacement();
    own_file_replacement(const own_file_replacement&) = delete;
    own_file_replacement& operator=(const own_file_replacement&) = delete;

    std::ofstream& stream() { return out_; }
    // Closes the file and puts it in place; false when a write or the rename failed.
    bool commit();

private:
    std::filesystem::path path_, temp_;
    std::ofstream out_;
    bool committed_ = false;
};
