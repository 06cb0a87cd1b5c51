/*
 * Turns flash-run events into session log lines and queues them on writer_, the log's own
 * job_thread. Each public method takes the time on the caller's thread, then posts a job that
 * builds the text and passes it to log_line with that time. device_ and firmware_ are set by the
 * start jobs and read by later line jobs, so they are touched only on the writer's thread. A line
 * given before any start names what the last start left, which is empty strings at first.
 */
#include "run_log.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "diag.h"
#include "sha256.h"

namespace {

// "local file P (N bytes, sha256 H)"; without `digest_stop`, only the size is read.
std::string local_file_words(const std::string& path, const std::stop_token* digest_stop)
{
    // Also returned when the digest fails without a stop being requested, even though the size was
    // read.
    const std::string unreadable = "local file " + path + " (unreadable)";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return unreadable;
    const std::string sized = "local file " + path + " (" + std::to_string(size) + " bytes";
    if (!digest_stop)
        return sized + ")";
    if (const auto digest = file_sha256(path, *digest_stop))
        return sized + ", sha256 " + *digest + ")";
    // A failed digest counts as an ended program only when the stop was requested; otherwise the
    // file is treated as unreadable.
    return digest_stop->stop_requested() ? sized + ", sha256 not computed: the program ended)" : unreadable;
}

std::string run_line(const std::string& event, const std::string& device, const std::string& firmware,
                     const std::string& outcome)
{
    std::string text = "Flash run " + event + ": " + device + ", firmware " + firmware;
    // Start lines pass an empty outcome, so "Flash run start: X, firmware release 2 (u)" has no
    // outcome part.
    if (!outcome.empty())
        text += ", outcome: " + outcome;
    return text;
}

}  // namespace

run_log::run_log() = default;

run_log::~run_log() = default;

void run_log::start_release(const std::string& device, const std::string& version, const std::string& url)
{
    // The time is taken before posting, so a line queued behind a slow digest still carries the
    // moment it was given.
    const auto at = std::chrono::system_clock::now();
    writer_.post([=, this](const std::stop_token&) {
        device_ = device;
        firmware_ = "release " + version + " (" + url + ")";
        log_line(run_line("start", device_, firmware_, {}), at);
    });
}

void run_log::start_local(const std::string& device, const std::string& path)
{
    const auto at = std::chrono::system_clock::now();
    // The writer's stop token lets a digest of a large file be given up when the writer stops.
    writer_.post([=, this](const std::stop_token& stop) {
        device_ = device;
        firmware_ = local_file_words(path, &stop);
        log_line(run_line("start", device_, firmware_, {}), at);
    });
}

void run_log::line(const std::string& event, const std::string& outcome)
{
    const auto at = std::chrono::system_clock::now();
    writer_.post([=, this](const std::stop_token&) { log_line(run_line(event, device_, firmware_, outcome), at); });
}

void run_log::refused(const std::string& device, const std::string& path, const std::string& outcome)
{
    const auto at = std::chrono::system_clock::now();
    // Captures no this and passes a null token, so only the size is read and the run's device_ and
    // firmware_ stay untouched.
    writer_.post([=](const std::stop_token&) {
        log_line(run_line("refused", device, local_file_words(path, nullptr), outcome), at);
    });
}
