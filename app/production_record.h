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
// Fields holding a comma, a quote or a line break are quoted, quotes doubled (RFC 4180); lines
// end with CRLF, as that RFC asks.
#include <chrono>
#include <filesystem>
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
    std::chrono::system_clock::time_point finished = std::chrono::system_clock::now();
};

// "production-record.csv" in the folder of the session log (diag.h's log_folder()); empty when
// there is no such folder.
std::filesystem::path default_production_record_path();

class production_record {
public:
    // Nothing is touched until the first line: a record nobody writes to leaves no file.
    explicit production_record(std::filesystem::path file = default_production_record_path());
    // Lines given are still written; a digest under way is given up (the line says so).
    ~production_record();
    production_record(const production_record&) = delete;
    production_record& operator=(const production_record&) = delete;

    const std::filesystem::path& path() const { return file_; }

    // Returns at once; the line is written on the record's thread, in the order given, whole in
    // one write or not at all (a short write is cut back). The file is opened as the program's
    // own (a link at its path is replaced, never followed) and closed after each line, so a maker
    // may copy it at any time. A line that cannot be written is dropped; see failure().
    void append(production_unit unit);
    // Returns once every line given so far is written.
    void flush() { writer_.flush(); }

    // Why a line could not be written ("Cannot write the production record P: No space left on
    // device"): the first such failure of this record, said once in the diagnostics as it
    // happened; empty while every line was written. After flush(), it covers every line given.
    std::string failure() const;

private:
    const std::filesystem::path file_;
    mutable std::mutex failure_m_;
    std::string failure_;
    job_thread writer_{"record"};  // last: its jobs use the members above
};

// One CSV field, quoted when it must be.
std::string csv_field(const std::string& text);
