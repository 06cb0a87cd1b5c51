#pragma once
// Writes real PNG files with zlib, for tests of code that links no image library.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

inline void put_big_endian32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// One chunk: length, type, data and the CRC of type and data.
inline std::string png_chunk(const std::string& type, const std::string& data)
{
    std::string chunk;
    put_big_endian32(chunk, static_cast<uint32_t>(data.size()));
    const std::string typed = type + data;
    chunk += typed;
    put_big_endian32(chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                        static_cast<uInt>(typed.size()))));
    return chunk;
}

inline const std::string png_signature("\x89PNG\r\n\x1a\n", 8);

// The IHDR chunk of an 8-bit RGBA picture of `width` x `height`.
inline std::string png_header_chunk(uint32_t width, uint32_t height)
{
    std::string ihdr;
    put_big_endian32(ihdr, width);
    put_big_endian32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    return png_chunk("IHDR", ihdr);
}

// An 8-bit RGBA picture whose pixel (x, y) is `argb(x, y)` (as 0xAARRGGBB).
inline std::string png_of(int width, int height, const std::function<uint32_t(int x, int y)>& argb)
{
    std::string rows;
    for (int y = 0; y < height; ++y) {
        rows += '\0';  // filter: none
        for (int x = 0; x < width; ++x) {
            const uint32_t p = argb(x, y);
            for (int shift : {16, 8, 0, 24})
                rows += static_cast<char>((p >> shift) & 0xFF);
        }
    }
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
             static_cast<uLong>(rows.size()));
    packed.resize(packed_size);
    return png_signature + png_header_chunk(width, height) + png_chunk("IDAT", packed) + png_chunk("IEND", "");
}
