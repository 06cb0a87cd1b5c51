#pragma once
// The program's own files changed whole or not at all (on the steps of file_ops.h): a new content
// is written beside its place and renamed in once whole and on the disk; a line is appended in one
// write, and cut back when the write fell short.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "file_ops.h"
#include "shared_files_lock.h"

// A new content for `path` that takes the place of the old one only once written whole: it is
// written beside it, as "<path>.part" (opened with file_ops::open_own: a link there is replaced,
// never followed), flushed and renamed over `path` on commit. The rename replaces whatever is at
// `path`, a link included, without following it. Until then, and whenever a step fails, the
// previous file stays as it was; the ".part" goes unless committed.
class own_file_replacement {
public:
    explicit own_file_replacement(std::filesystem::path path);
    ~own_file_replacement();
    own_file_replacement(const own_file_replacement&) = delete;
    own_file_replacement& operator=(const own_file_replacement&) = delete;

    // False once any write failed (then every later one does, and commit too).
    bool write(std::string_view bytes);
    // Flushes and closes the file, puts it in place and flushes its folder; false when a step
    // failed.
    bool commit();
    // The first failure's cause ("No space left on device"); clear while none.
    const std::error_code& error() const { return ec_; }

private:
    // From the opening of the ".part" to its rename or removal: a start of another program takes a
    // ".part" it finds for a killed run's leftover (the resource folder, saved firmware).
    shared_files_lock guard_{shared_files::resource};
    std::filesystem::path path_, temp_;
    // Before out_: its opening stores its failure here, which a later-constructed member would wipe.
    std::error_code ec_;
    file_ops::file out_;
    bool committed_ = false;
};

// `bytes` become the whole content of `path`, or nothing changes (as above).
bool write_whole(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);

// Appends `bytes` (whole lines ending in '\n') to the program's own file `path` in one write, with
// `header` before them when the file is new or empty. After a short or failed write the file is
// cut back to where it ended, and a fragment left by an earlier run (a file not ending in a line
// end) is cut off first, so no line is ever glued to a fragment. With `flush`, the lines are on
// the disk when this returns true (a line a power cut must not take).
enum class append_flush { no, yes };
bool append_whole(const std::filesystem::path& path, std::string_view bytes, std::string_view header,
                  append_flush flush, std::error_code& ec);
