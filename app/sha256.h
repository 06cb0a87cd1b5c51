#pragma once
#include <filesystem>
#include <optional>
#include <string>

// SHA-256 of a file's bytes as 64 lower-case hex digits; nothing when the file cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);
