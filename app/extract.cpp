#include "extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

reader open_zip(const std::filesystem::path& file)
{
    reader r(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(r.get());
    if (archive_read_open_filename(r.get(), file.string().c_str(), 10240) != ARCHIVE_OK)
        return reader(nullptr, &archive_read_free);
    return r;
}

// A path stays inside the destination when it is relative and never climbs with "..".
// Backslashes count as separators, since they are on Windows.
bool stays_inside(const char* name)
{
    if (!name || !*name)
        return false;
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    std::filesystem::path p(n);
    if (n[0] == '/' || p.has_root_name() || p.has_root_directory() ||
        (n.size() > 1 && n[1] == ':'))
        return false;
    for (const auto& part : p)
        if (part == "..")
            return false;
    return true;
}

bool entry_is_safe(archive_entry* e)
{
    if (!stays_inside(archive_entry_pathname(e)))
        return false;
    if (const char* hard = archive_entry_hardlink(e); hard && !stays_inside(hard))
        return false;
    if (archive_entry_filetype(e) == AE_IFLNK) {
        // A symbolic link is resolved from its own folder, so check the link joined to it.
        const char* target = archive_entry_symlink(e);
        if (!target || std::filesystem::path(target).is_absolute())
            return false;
        auto joined = (std::filesystem::path(archive_entry_pathname(e)).parent_path() / target)
                          .lexically_normal();
        if (joined.empty() || *joined.begin() == "..")
            return false;
    }
    return true;
}

bool all_entries_safe(const std::filesystem::path& file)
{
    auto r = open_zip(file);
    if (!r)
        return false;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
        if (!entry_is_safe(e))
            return false;
    }
    return rc == ARCHIVE_EOF;
}

}  // namespace

bool extract_zip(const std::filesystem::path& file, const std::filesystem::path& dest)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || !all_entries_safe(file))
        return false;
    auto r = open_zip(file);
    if (!r)
        return false;
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                &archive_write_free);
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(out.get());

    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
        archive_entry_set_pathname(e, (dest / archive_entry_pathname(e)).string().c_str());
        if (const char* hard = archive_entry_hardlink(e))
            archive_entry_set_hardlink(e, (dest / hard).string().c_str());
        if (archive_write_header(out.get(), e) != ARCHIVE_OK)
            return false;
        const void* block;
        size_t size;
        la_int64_t offset;
        int d;
        while ((d = archive_read_data_block(r.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                return false;
        }
        if (d != ARCHIVE_EOF || archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return false;
    }
    return rc == ARCHIVE_EOF && archive_write_close(out.get()) == ARCHIVE_OK;
}
