#include <windows.h>

#include "file_ops.h"

namespace fs = std::filesystem;

namespace file_ops {

namespace {
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

file::~file()
{
    if (handle_ != -1)
        CloseHandle(handle_of(handle_));
}

file open_own(const fs::path& path, bool append, std::error_code& ec)
{
    file out;
    if (!detail::clear_link(path, ec) || file_faults::meets_fault(ec))
        return out;
    // Shared for reading, so a user may copy the record at any time; never through a reparse
    // point (a link) found at the path.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return out;
    }
    LARGE_INTEGER zero{};
    if (append && !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        ec = last_error();
        CloseHandle(h);
        return out;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    out.path_ = path;
    return out;
}

bool file::write_once(std::string_view bytes, std::error_code& ec)
{
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        ec = last_error();
    else if (written != bytes.size())
        ec = std::make_error_code(std::errc::no_space_on_device);
    return !ec;
}

bool file::sync(std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    if (!FlushFileBuffers(handle_of(handle_)))
        ec = last_error();
    else
        file_faults::note_flushed(path_);
    return !ec;
}

std::uintmax_t file::size(std::error_code& ec) const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(handle_), &size)) {
        ec = last_error();
        return 0;
    }
    return static_cast<std::uintmax_t>(size.QuadPart);
}

bool file::truncate(std::uintmax_t size, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_of(handle_), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(handle_)))
        ec = last_error();
    return !ec;
}

bool rename(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    if (file_faults::meets_fault(ec))
        return false;
    // Written through: the rename is on the disk when this returns, as a folder sync makes it
    // elsewhere.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ec = last_error();
    else
        file_faults::note_renamed(from, to);
    return !ec;
}

bool sync_folder(const fs::path&, std::error_code& ec)
{
    // Still a step, so that the steps are numbered alike on every platform.
    return !file_faults::meets_fault(ec);
}

}  // namespace file_ops
