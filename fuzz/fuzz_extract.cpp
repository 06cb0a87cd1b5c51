// Any archive, built in memory from the fuzzer's bytes (entries with any names, kinds, link
// targets and sizes), or the bytes themselves taken as a ZIP file. Extraction must end with a
// result and keep its promises: nothing written outside the destination, no link inside it, no
// cap passed, and a refused archive leaves the destination as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "extract.h"

namespace fs = std::filesystem;

namespace {

// Small caps, so that passing them costs the fuzzer little.
const extract_limits limits{{{"img", 1000}, {"esp/", 3000}}, 2000, 8000, 12};

const fs::path& root()
{
    static const fs::path r = fs::temp_directory_path() / ("tavrix_fuzz_extract_" + std::to_string(::getpid()));
    return r;
}

std::string build_zip(FuzzedDataProvider& in)
{
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (in.ConsumeBool())
        archive_write_set_options(a, "zip:compression=store");
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    const int count = in.ConsumeIntegralInRange(0, 16);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        archive_entry* e = archive_entry_new();
        const std::string name = in.ConsumeRandomLengthString(48);
        archive_entry_set_pathname(e, name.c_str());
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            archive_write_header(a, e);
            break;
        case 1:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, in.ConsumeRandomLengthString(48).c_str());
            archive_entry_set_perm(e, 0777);
            archive_write_header(a, e);
            break;
        default: {
            // Either a short text, or a run of one byte long enough to pass a cap.
            std::string data = in.ConsumeBool() ? in.ConsumeRandomLengthString(64)
                                                : std::string(in.ConsumeIntegralInRange(0, 9000), 'z');
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
            archive_write_header(a, e);
            archive_write_data(a, data.data(), data.size());
        }
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Path -> content ("->target" for a link, "/" for a folder) of everything under `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink())
            out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "/";
        else {
            std::ifstream f(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return out;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::cerr << "broken promise: " << what << "\n";
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool raw = in.ConsumeBool();
    const std::string zip = raw ? in.ConsumeRemainingBytesAsString() : build_zip(in);

    const fs::path dest = root() / "resource";
    fs::remove_all(root());
    fs::create_directories(dest / "esp");
    std::ofstream(root() / "outside.txt") << "outside";
    std::ofstream(dest / "img") << "old image";
    std::ofstream(root() / "in.zip", std::ios::binary) << zip;
    const auto before = snapshot(root());

    std::cout.setstate(std::ios::failbit);  // the diagnostic line, once per input
    const bool ok = extract_zip(root() / "in.zip", dest, limits);
    std::cout.clear();

    const auto after = snapshot(root());
    if (!ok) {
        check(after == before, "a refused archive changed the folder");
        return 0;
    }
    std::uintmax_t total = 0;
    for (const auto& [path, content] : after) {
        check(path.rfind("resource", 0) == 0 || before.count(path), "a file appeared outside the folder");
        check(path.rfind("resource", 0) == 0 || before.at(path) == content, "a file outside the folder changed");
        check(content.rfind("->", 0) != 0, "a link in the folder");
        if (path.rfind("resource/", 0) == 0 && content != "/" && !(path == "resource/img" && content == "old image")) {
            total += content.size();
            const std::string entry = path.substr(9);
            const std::uintmax_t cap = entry == "img" ? 1000 : entry.rfind("esp/", 0) == 0 ? 3000 : 2000;
            check(content.size() <= cap, "an entry passed its cap");
        }
    }
    check(total <= limits.total, "the archive passed its total cap");
    return 0;
}
