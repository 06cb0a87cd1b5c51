#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

// The whole content of a file as bytes, or nothing when it cannot be opened or read, or when it
// is larger than `max_bytes` (then nothing of it is read).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max());
