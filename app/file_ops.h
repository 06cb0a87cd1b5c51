#pragma once
// The program's own file operations. Every write the program makes to its files (the resource
// folder, saved firmware, downloads, the record, the log) goes through these few steps, so that
//   - a file is flushed to the disk before the rename that publishes it, and the folder after,
//     which makes a power cut end like a kill: the old file or the new one;
//   - a test can fail any one step with a full disk or an I/O error, or end the process right
//     there (file_faults below), and check what a restart finds.
// Failures come back as error codes whose message is the system's ("No space left on device").
// Platform files: file_ops_posix.cpp, file_ops_win.cpp.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace file_ops {

// A file open for writing; closed when it goes.
class file {
public:
    file() = default;
    ~file();
    file(file&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    bool is_open() const { return handle_ != -1; }
    // All of `bytes` in one system call. A short write fails (with "No space left on device"):
    // the caller cuts the file back.
    bool write(std::string_view bytes, std::error_code& ec);
    // Onto the disk.
    bool sync(std::error_code& ec);
    // The file's size now (the end an append writes at).
    std::uintmax_t size(std::error_code& ec) const;
    bool truncate(std::uintmax_t size, std::error_code& ec);

private:
    friend file open_own(const std::filesystem::path& path, bool append, std::error_code& ec);
    // One system call's write (platform files); short counts as a full disk.
    bool write_once(std::string_view bytes, std::error_code& ec);
    std::intptr_t handle_ = -1;  // file descriptor or HANDLE (INVALID_HANDLE_VALUE is -1)
    std::filesystem::path path_;
};

// Opens `path` for writing as a regular file of the program's own: truncated, or appended to. A
// link found at the path (a symbolic link, or a file that shares its data with other names through
// hard links) is removed first and replaced by a new file, so the write never lands where the link
// leads.
file open_own(const std::filesystem::path& path, bool append, std::error_code& ec);

// Replaces whatever is at `to` (a link included, never followed); both in one folder.
bool rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// True when nothing is left at `path` (also when nothing was there).
bool remove(const std::filesystem::path& path, std::error_code& ec);
// A folder and what it holds; true when nothing is left.
bool remove_all(const std::filesystem::path& path, std::error_code& ec);
// A new folder (a folder already there is fine).
bool create_folder(const std::filesystem::path& path, std::error_code& ec);
// The folder's entries (names, renames) onto the disk. Nothing to do on Windows, whose renames
// are written through.
bool sync_folder(const std::filesystem::path& path, std::error_code& ec);

// The temporary name of a file being written beside its place.
inline constexpr const char* part_suffix = ".part";

namespace detail {
// Removes a link found at `path` (open_own's first step, shared by the platform files).
bool clear_link(const std::filesystem::path& path, std::error_code& ec);
}  // namespace detail

}  // namespace file_ops

// The fault seam of the tests: every step above (open, write, sync, truncate, rename, remove,
// folder creation, folder sync) is numbered from 1 in the order the process takes it, and the
// armed step fails or ends the process. Unarmed, steps are only counted.
namespace file_faults {

enum class fault {
    none,
    no_space,  // the step fails with ENOSPC (a write after writing half its bytes, as a full disk does)
    io_error,  // the step fails with EIO
    stop,      // the process ends right there, as at a kill (exit status stop_status)
};
inline constexpr int stop_status = 86;

// Counting starts again from 0; step `at` (from 1) meets `what`, and with `count` the steps after
// it too, up to `count` in all (a disk that stays full, one that went read-only).
void arm(unsigned long at, fault what, unsigned long count = 1);
// Steps taken since the last arm().
unsigned long steps();

// Taken by each step before it acts: true, with the error in `ec`, when the step is to fail.
bool meets_fault(std::error_code& ec);

// What a power cut would find: renames since the last arm() that published a file written
// through these steps but not flushed since (its new name could then lead to missing bytes).
// Kept by the steps as they succeed.
unsigned long unflushed_renames();
void note_written(const std::filesystem::path& file);
void note_flushed(const std::filesystem::path& file);
void note_renamed(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace file_faults
