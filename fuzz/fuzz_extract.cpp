// Any archive, built in memory from the fuzzer's bytes (entries with any names, kinds, link
// targets and sizes), or the bytes themselves taken as a ZIP file, extracted into a folder that
// already holds files, folders and links where the entries go, and the unpacking folders of a
// killed run. Extraction must end with a result and keep its promises: nothing written outside
// the destination, no new link inside it, no cap passed, no unpacking folder left, and a refused
// archive, however far it got, leaves the destination as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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

// Names the fixture below uses too, so that entries often land on something already there.
const char* const known_names[] = {"img", "esp", "esp/", "esp/x", "esp/x/", "esp/x/y", "b", "b/", "b/c", "b/c/"};

std::string entry_name(FuzzedDataProvider& in)
{
    if (in.ConsumeBool())
        return known_names[in.ConsumeIntegralInRange<std::size_t>(0, std::size(known_names) - 1)];
    return in.ConsumeRandomLengthString(48);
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
        const std::string name = entry_name(in);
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

// What stands at a path: its kind and, for a file its content, for a link its target. Kept
// apart so that a file whose bytes look like a link target is never taken for one.
struct node {
    enum kind { file, folder, link } kind;
    std::string content;
    bool operator==(const node&) const = default;
};

// Path -> node of everything under `dir`.
std::map<std::string, node> snapshot(const fs::path& dir)
{
    std::map<std::string, node> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink())
            out[rel] = {node::link, fs::read_symlink(it->path()).string()};
        else if (it->is_directory())
            out[rel] = {node::folder, {}};
        else {
            std::ifstream f(it->path(), std::ios::binary);
            out[rel] = {node::file, std::string(std::istreambuf_iterator<char>(f), {})};
        }
    }
    return out;
}

// What the destination holds before the extraction: at each of a few names nothing, a file, a
// folder with a file, or a link to a file or folder outside; and perhaps an unpacking folder left
// by a killed run, under any name one may have had.
void make_fixture(FuzzedDataProvider& in, const fs::path& dest)
{
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "outside";
    for (const char* name : {"img", "esp", "esp/x", "b", "b/c"}) {
        const fs::path at = dest / name;
        if (!fs::is_directory(at.parent_path()))
            continue;
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            break;
        case 1:
            std::ofstream(at) << "old " << name;
            break;
        case 2:
            fs::create_directory(at);
            std::ofstream(at / "kept") << "kept";
            break;
        case 3:
            fs::create_symlink(outside / "file", at);
            break;
        default:
            fs::create_directory_symlink(outside, at);
        }
    }
    if (in.ConsumeBool()) {
        const std::string name = in.ConsumeBool() ? std::to_string(in.ConsumeIntegral<std::uint16_t>())
                                                  : in.ConsumeBool() ? "new" : "old";
        fs::create_directories(dest / (".unpacking-" + name) / "esp");
        std::ofstream(dest / (".unpacking-" + name) / "esp" / "x") << "half written";
    }
}

bool unpacking(const std::pair<const std::string, node>& entry)
{
    return entry.first.rfind("resource/.unpacking-", 0) == 0;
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

    const fs::path dest = root() / "resource";
    fs::remove_all(root());
    fs::create_directories(dest);
    make_fixture(in, dest);
    const std::string zip = raw ? in.ConsumeRemainingBytesAsString() : build_zip(in);
    std::ofstream(root() / "in.zip", std::ios::binary) << zip;
    auto before = snapshot(root());
    std::erase_if(before, unpacking);

    std::cout.setstate(std::ios::failbit);  // the diagnostic line, once per input
    const bool ok = extract_zip(root() / "in.zip", dest, limits);
    std::cout.clear();

    const auto after = snapshot(root());
    check(std::none_of(after.begin(), after.end(), unpacking), "an unpacking folder was left");
    if (!ok) {
        check(after == before, "a refused archive changed the folder");
        return 0;
    }
    std::uintmax_t total = 0;
    for (const auto& [path, what] : after) {
        const bool kept = before.count(path) && before.at(path) == what;
        check(path.rfind("resource", 0) == 0 || kept, "a file outside the folder appeared or changed");
        check(what.kind != node::link || kept, "a new link in the folder");
        if (path.rfind("resource/", 0) == 0 && what.kind == node::file && !kept) {
            const std::string& content = what.content;
            total += content.size();
            const std::string entry = path.substr(9);
            const std::uintmax_t cap = entry == "img" ? 1000 : entry.rfind("esp/", 0) == 0 ? 3000 : 2000;
            check(content.size() <= cap, "an entry passed its cap");
        }
    }
    check(total <= limits.total, "the archive passed its total cap");
    return 0;
}
