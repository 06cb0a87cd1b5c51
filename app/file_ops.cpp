/*
 * Holds the platform-independent half of the program's file steps and the tests' fault seam. Every
 * step calls meets_fault before it acts; that call advances one process-wide step counter and,
 * while the counter is inside the armed window, fails the step or ends the process. Beside the
 * counter, a set under unflushed_m tracks files written but not synced, and a rename that moves
 * such a file is counted as an unflushed publish. arm() resets the counter, the set and the count,
 * so a test arms before the steps it measures.
 */
#include "file_ops.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "link_count.h"

namespace fs = std::filesystem;

namespace file_faults {
namespace {
std::atomic<unsigned long> taken{0};
std::atomic<unsigned long> armed_at{0};
std::atomic<unsigned long> armed_count{0};
std::atomic<fault> armed{fault::none};
std::mutex unflushed_m;
std::set<fs::path> unflushed;  // written, not flushed since
// Guarded by unflushed_m, like the set.
unsigned long unflushed_published = 0;
}  // namespace

unsigned long unflushed_renames()
{
    std::lock_guard lock(unflushed_m);
    return unflushed_published;
}

void note_written(const fs::path& file)
{
    std::lock_guard lock(unflushed_m);
    unflushed.insert(file);
}

void note_flushed(const fs::path& file)
{
    std::lock_guard lock(unflushed_m);
    unflushed.erase(file);
}

void note_renamed(const fs::path& from, const fs::path& to)
{
    std::lock_guard lock(unflushed_m);
    // The file replaced at `to` is gone, so its unflushed mark goes too; only a rename of an
    // unflushed `from` counts and carries the mark to the new name.
    unflushed.erase(to);
    if (unflushed.erase(from)) {
        ++unflushed_published;
        unflushed.insert(to);
    }
}

void arm(unsigned long at, fault what, unsigned long count)
{
    armed = what;
    armed_at = at;
    armed_count = count;
    taken = 0;
    std::lock_guard lock(unflushed_m);
    unflushed.clear();
    unflushed_published = 0;
}

unsigned long steps() { return taken.load(); }

bool meets_fault(std::error_code& ec)
{
    // Window check, for example arm(5, no_space, 2): steps 5 and 6 fail, step 4 passes (4 < 5),
    // and step 7 passes (7 - 5 = 2, not below 2). Unarmed, armed_count is 0, so every step passes.
    const unsigned long step = ++taken;
    if (step < armed_at.load() || step - armed_at.load() >= armed_count.load())
        return false;
    switch (armed.load()) {
    case fault::none:
        return false;
    case fault::stop:
        // No destructor, no buffered output: what a kill leaves behind.
        std::_Exit(stop_status);
    case fault::no_space:
        ec = std::make_error_code(std::errc::no_space_on_device);
        return true;
    case fault::io_error:
        ec = std::make_error_code(std::errc::io_error);
        return true;
    }
    return false;
}

}  // namespace file_faults

namespace file_ops {

namespace detail {
bool clear_link(const fs::path& path, std::error_code& ec)
{
    std::error_code missing;
    const auto st = fs::symlink_status(path, missing);
    // A regular file with more than one hard link shares its data with other names. A failed
    // status or link count is ignored, so a missing path needs nothing removed.
    const bool shared = fs::is_regular_file(st) && link_count(path, missing) > 1;
    if (!fs::is_symlink(st) && !shared)
        return true;
    return file_ops::remove(path, ec);
}
}  // namespace detail

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        // The old contents move into `gone`, whose destructor closes the old handle at the end of
        // this block.
        file gone(std::move(*this));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

bool file::write(std::string_view bytes, std::error_code& ec)
{
    if (file_faults::meets_fault(ec)) {
        // A disk that fills takes the first part of a write: so does the fault.
        std::error_code ignored;
        // The fault writes half the bytes for real, so 10 bytes leave 5 on the disk, and those
        // bytes mark the file unflushed.
        if (ec == std::errc::no_space_on_device && write_once(bytes.substr(0, bytes.size() / 2), ignored))
            file_faults::note_written(path_);
        return false;
    }
    // Also a short write leaves bytes to flush.
    file_faults::note_written(path_);
    return write_once(bytes, ec);
}

bool remove(const fs::path& path, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    fs::remove(path, ec);
    return !ec;
}

bool remove_all(const fs::path& path, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    fs::remove_all(path, ec);
    return !ec;
}

bool create_folder(const fs::path& path, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    fs::create_directory(path, ec);
    return !ec;
}

}  // namespace file_ops
