// Any bytes as a VTX target header: the reader must end with a result, never crash or hang, and
// keep its promise that every target it stored has a lower-case name.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parse_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ordered_map<vtx_target> targets;
    read_vtx_header(std::string(reinterpret_cast<const char*>(data), size), targets);
    for (const auto& [name, target] : targets)
        for (unsigned char c : name)
            if (std::isupper(c) || std::isspace(c))
                std::abort();
    return 0;
}
