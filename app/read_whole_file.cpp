#include "read_whole_file.h"

#include <fstream>

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    // A folder opens as a stream on some systems but reads as nothing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in || size > max_bytes)
        return std::nullopt;
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        return std::nullopt;
    return bytes;
}
