/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over bytes in memory or
 * piece by piece over a file read in 64 KiB blocks. Both paths end in hex_of, which spells each
 * digest byte as two lower-case hex digits.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

namespace {

std::string hex_of(const unsigned char* md, unsigned len)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high nibble comes first, so the byte 0xa7 becomes "a7".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex_of(md, len);
}

std::optional<std::string> file_sha256(const std::filesystem::path& path, const std::stop_token& stop)
{
    std::error_code ec;
    // A folder or a missing path yields nothing before any opening is tried.
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    // In pieces: firmware archives are read once, never held whole for this.
    std::array<char, 64 * 1024> piece;
    // The last short read fails read() but leaves gcount() above zero, so that final piece is
    // still hashed; the stop is checked once per piece.
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0)
        if (stop.stop_requested() || EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(in.gcount())) != 1)
            return std::nullopt;
    // bad() tells a read error apart from the normal end of the file.
    if (in.bad())
        return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return std::nullopt;
    return hex_of(md, len);
}
