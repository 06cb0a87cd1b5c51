/*
 * Writes the production record's CSV lines. append turns a unit into one line on the writer
 * thread, computing the local file's digest there. write then sends the line either to the user's
 * stream, kept open since construction, or, for the program's own file, through append_whole. Only
 * the first write failure's message is kept, under its mutex, because failure() reads it from the
 * caller's thread.
 */
#include "production_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "diag.h"
#include "own_file.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

const char* const header =
    "time,device,target,target_id,version,url,file,sha256,outcome,reason,seconds,unit,bridge";

std::string record_line(const production_unit& u, const std::string& digest)
{
    char seconds[32];
    // One decimal place, so 12.34 seconds becomes 12.3.
    std::snprintf(seconds, sizeof seconds, "%.1f", u.seconds);
    // Thirteen fields in the header's order. A target_id of -1 and an empty local_file leave empty
    // fields, and only the file's name is kept, without its folder.
    const std::string fields[] = {
        local_timestamp(u.finished),
        u.device,
        u.target_name,
        u.target_id >= 0 ? hex_byte(u.target_id) : "",
        u.release_version,
        u.release_url,
        u.local_file.empty() ? "" : fs::path(u.local_file).filename().string(),
        digest,
        u.outcome,
        u.reason,
        seconds,
        std::to_string(u.unit_number),
        u.bridge,
    };
    std::string line;
    for (const auto& f : fields)
        line += (line.empty() ? "" : ",") + csv_field(f);
    return line + "\r\n";
}

}  // namespace

std::string csv_field(const std::string& text)
{
    // A field without a comma, quote, CR or LF goes out as it is; otherwise it is quoted with
    // inner quotes doubled, so a,"b" becomes "a,""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

fs::path default_production_record_path()
{
    const fs::path folder = log_folder();
    return folder.empty() ? fs::path() : folder / "production-record.csv";
}

production_record::production_record(fs::path file, record_file whose) : file_(std::move(file)), whose_(whose)
{
    if (whose == record_file::own)
        return;
    std::error_code ec;
    const auto st = fs::status(file_, ec);  // where a link leads: that is what is written
    // Fresh means the column names go before the first line: true for a missing or empty file and
    // for anything that is not a regular file, such as a pipe.
    users_fresh_ = !fs::is_regular_file(st) || fs::file_size(file_, ec) == 0;
    // errno is cleared so the message reports only a cause set by this open.
    errno = 0;
    users_.open(file_, std::ios::binary | std::ios::app);
    if (!users_)
        open_problem_ = "Cannot write the record " + file_.string() + ": " +
                        (errno ? std::strerror(errno) : "it cannot be opened") + ".";
}

production_record::~production_record() = default;

void production_record::append(production_unit unit)
{
    writer_.post([this, unit = std::move(unit)](const std::stop_token& stop) {
        std::string digest;
        if (!unit.local_file.empty()) {
            const auto sum = file_sha256(unit.local_file, stop);
            const bool readable = bool(std::ifstream(unit.local_file, std::ios::binary));
            // When there is no digest but the file still opens: if a stop was requested, the
            // hashing was given up; otherwise the field says unreadable.
            digest = sum ? *sum : readable && stop.stop_requested() ? "not computed: the program ended" : "unreadable";
        }
        std::error_code ec;
        if (write(record_line(unit, digest), ec))
            return;
        std::lock_guard lock(failure_m_);
        // Only the first failure is kept and logged; later ones leave it as it is.
        if (!failure_.empty())
            return;
        failure_ = "Cannot write the production record " + file_.string() + ": " + ec.message();
        diag() << failure_;
    });
}

std::string production_record::failure() const
{
    std::lock_guard lock(failure_m_);
    return failure_;
}

bool production_record::write(const std::string& line, std::error_code& ec)
{
    if (whose_ == record_file::users) {
        // A pipe or a device cannot be cut back: the line goes in one write, as it is.
        const std::string text = std::exchange(users_fresh_, false) ? header + std::string("\r\n") + line : line;
        errno = 0;
        if ((users_ << text).flush())
            return true;
        // EIO is reported when the stream failed without setting errno.
        ec = std::error_code(errno ? errno : EIO, std::generic_category());
        return false;
    }
    if (file_.has_parent_path())
        fs::create_directories(file_.parent_path(), ec);
    // A new file (or one that replaced a link) starts with the column names.
    return append_whole(file_, line, std::string(header) + "\r\n", append_flush::yes, ec);
}
