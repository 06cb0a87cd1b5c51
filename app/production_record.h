#pragma once
// The production record: one CSV line per finished unit (every device, every outcome), appended
// to a file a maker keeps beside the session log. Lines are written on the record's own thread:
// a local file's SHA-256 reads the whole file, and the file may sit on a slow disk, so the
// caller (the window's thread) never waits for either.
//
// Columns, after a header line written when the file is new:
//   time             local time with its UTC offset, ISO 8601 ("2026-05-04T13:07:02.042+02:00")
//   device           "VTX", "Monitor", "Event VRX", "Radio"
//   target,target_id the VTX target's name and ID ("0x2A"); empty for other devices
//   version,url      the release, for online firmware
//   file,sha256      the local file's name and SHA-256, for a local file
//   outcome          what became of the unit (the caller's word: "updated", "failed", ...)
//   reason           why, in the words shown to the user; empty after a success
//   seconds          time the unit took, to the tenth
//   unit             the unit's number in its row, from 1
//   bridge           the CH341A bridge's place ("1-1.4") where a run named it; empty otherwise
// (A file begun by an older version keeps its header: its new lines carry the last column more.)
// Fields holding a comma, a quote or a line break are quoted, quotes doubled (RFC 4180); lines
// end with CRLF, as that RFC asks.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "job_thread.h"

struct production_unit {
    std::string device;
    std::string target_name;  // VTX only
    int target_id = -1;       // VTX only; -1: none
    std::string release_version, release_url;  // online firmware
    std::string local_file;   // local firmware: its path (the record names the file and its digest)
    std::string outcome;
    std::string reason;
    double seconds = 0;
    int unit_number = 1;
    std::string bridge;
    std::chrono::system_clock::time_point finished = std::chrono::system_clock::now();
};

// "production-record.csv" in the folder of the session log (diag.h's log_folder()); empty when
// there is no such folder.
std::filesystem::path default_production_record_path();

// Whose file the record is written to.
enum class record_file {
    // The program's own, in its state folder: nothing is touched until the first line (a record
    // nobody writes to leaves no file); its folder is made when missing; it is opened for each
    // line as the program's own file (a link at its path is replaced, never followed) and closed
    // again, so a maker may copy it at any time.
    own,
    // A path the user gave, used as it stands like any tool's output file: opened at once for
    // appending and kept open, whatever is there (a device, a pipe, a link); nothing at the path
    // is ever removed or replaced, and no folder is made.
    users,
};

class production_record {
public:
    explicit production_record(std::filesystem::path file = default_production_record_path(),
                               record_file whose = record_file::own);
    // Lines given are still written; a digest under way is given up (the line says so).
    ~production_record();
    production_record(const production_record&) = delete;
    production_record& operator=(const production_record&) = delete;

    const std::filesystem::path& path() const { return file_; }
    // The user's file could not be opened: why, in words for the user; empty otherwise.
    const std::string& open_problem() const { return open_problem_; }
    // Why a line could not be written ("Cannot write the production record P: No space left on
    // device"): the first such failure of this record, said once in the diagnostics as it
    // happened; empty while every line was written. After flush(), it covers every line given.
    std::string failure() const;
    // A line given could not be written.
    bool failed() const { return !failure().empty(); }

    // Returns at once; the line is written on the record's thread, in the order given, in one
    // write. The file is opened as record_file says; the program's own is cut back after a short
    // write (a full disk), so no fragment stays, and the line is on the disk before the next. A
    // line that cannot be written is dropped; see failure().
    void append(production_unit unit);
    // Returns once every line given so far is written.
    void flush() { writer_.flush(); }

private:
    bool write(const std::string& line, std::error_code& ec);  // on the record's thread

    const std::filesystem::path file_;
    const record_file whose_;
    std::ofstream users_;     // the user's file, open from the start
    bool users_fresh_ = false;  // it was empty (or no regular file): the column names go first
    std::string open_problem_;
    mutable std::mutex failure_m_;
    std::string failure_;
    job_thread writer_{"record"};  // last: its jobs use the members above
};

// One CSV field, quoted when it must be.
std::string csv_field(const std::string& text);
