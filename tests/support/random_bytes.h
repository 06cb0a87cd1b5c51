#pragma once
// Seeded random bytes for test images and bodies: the same seed always gives the same bytes.
#include <random>
#include <string>

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}
