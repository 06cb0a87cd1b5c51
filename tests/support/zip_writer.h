#pragma once
// Builds real ZIP files for tests with libarchive's writer.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

struct zip_item {
    std::string name;        // a name ending in "/" is a folder entry, as ZIP tools write them
    std::string content;     // file content, or the link target for a symbolic link
    bool symlink = false;
};

inline void write_zip(const std::filesystem::path& file, const std::vector<zip_item>& items)
{
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, file.string().c_str());
    for (const auto& it : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        if (!it.name.empty() && it.name.back() == '/') {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            archive_write_header(a, e);
        } else if (it.symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, it.content.c_str());
            archive_entry_set_perm(e, 0777);
            archive_write_header(a, e);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
            archive_write_header(a, e);
            archive_write_data(a, it.content.data(), it.content.size());
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}
