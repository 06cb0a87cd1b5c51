#pragma once
// The session log's account of flash runs: a line as a run starts, after each outcome it shows
// and as it ends, each naming the device and the firmware. A local file is named with its size
// and SHA-256. The digest reads the whole file, seconds for a large one, so it is computed on
// the log's own thread, never on the caller's; that thread writes every line, in the order the
// lines were given, each stamped with the moment it was given.
#include <string>

#include "job_thread.h"

class run_log {
public:
    run_log();
    // Lines already given are still written; a digest under way is given up.
    ~run_log();
    run_log(const run_log&) = delete;
    run_log& operator=(const run_log&) = delete;

    // A run starts on `device` with the release `version`, fetched from `url`.
    void start_release(const std::string& device, const std::string& version, const std::string& url);
    // A run starts on `device` with the local file at `path`.
    void start_local(const std::string& device, const std::string& path);
    // An outcome of the running run, or its end ("outcome", "end"), with the text the user saw.
    void line(const std::string& event, const std::string& outcome);
    // A local file refused before any run started, named with its size but no digest: the file
    // may be far too large to read.
    void refused(const std::string& device, const std::string& path, const std::string& outcome);

    // Returns once every line given so far is written.
    void flush() { writer_.flush(); }

private:
    // The running run, as its start line named it (the log's thread only).
    std::string device_;
    std::string firmware_;

    job_thread writer_{"run_log"};  // last: its jobs use the members above
};
