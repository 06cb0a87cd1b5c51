#pragma once
// A C stream closed on every path. The firmware readers use stdio because it tells a short file
// (feof) from a failing one (ferror), which a partial read must distinguish.
#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;
