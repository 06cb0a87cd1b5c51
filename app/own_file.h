#pragma once
#include <filesystem>
#include <fstream>

// Opens `path` for writing as a regular file of the program's own: truncated, or with
// std::ios::app appended to. A link found at the path (a symbolic link, or a file that shares its
// data with other names through hard links) is removed first and replaced by a new file, so the
// write never lands where the link leads. Check the stream for failure as with any std::ofstream.
std::ofstream open_own_file(const std::filesystem::path& path, std::ios::openmode mode = std::ios::trunc);
