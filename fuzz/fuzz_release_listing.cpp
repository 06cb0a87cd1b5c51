// Any bytes as a release listing, stored the way the VTX and version steps store it: the reader
// must end with a result, whatever the JSON holds, without a crash or a sanitizer report.
#include <cstdint>
#include <string>

#include "parse_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    version_map versions;
    ordered_map<vtx_target> targets;
    targets["tavrix_freestyle_v1"];
    targets["tavrix_race"];
    read_release_listing(text, [&](const std::string& tag, const release_asset& asset) {
        versions[tag] = asset;
        auto t = targets.find(vtx_asset_target(asset.url));
        if (t == targets.end())
            return size % 2 == 0;  // both: stop at a foreign asset, and read on past it
        t.value().versions[tag] = asset;
        return true;
    });
    return 0;
}
