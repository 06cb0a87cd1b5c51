#pragma once
#include <cstdint>
#include <filesystem>
#include <system_error>

// How many names the regular file at `path` has (hard links). Platform file: std::filesystem
// counts 1 for every file on Windows, where the count has to be asked of the file itself.
std::uintmax_t link_count(const std::filesystem::path& path, std::error_code& ec);
