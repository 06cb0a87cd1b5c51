#pragma once
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// SHA-256 of a file's bytes as 64 lower-case hex digits; nothing when the file cannot be read,
// or when `stop` is requested before the end (a large file takes seconds).
std::optional<std::string> file_sha256(const std::filesystem::path& path, const std::stop_token& stop = {});
// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
