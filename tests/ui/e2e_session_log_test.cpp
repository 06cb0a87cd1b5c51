// The session log of whole runs, read back from a scratch state folder: what a user attaches to
// a report has to say which device, which firmware and how each run ended.
#include <algorithm>
#include <cstdlib>

#include "../support/session_log_lines.h"
#include "diag.h"
#include "e2e_fixture.h"
#include "sha256.h"

namespace {

// Fixture that points XDG_STATE_HOME at a scratch folder before opening the session log. On
// destruction it stops the threads, closes the log and puts the variable back as it was, so later
// tests see the environment unchanged.
class SessionLogThreaded : public e2e_test {
protected:
    SessionLogThreaded()
    {
        // The old value is kept only if one was set. Without one, the destructor unsets the
        // variable instead of setting it to an empty value.
        if (const char* old = std::getenv("XDG_STATE_HOME"))
            old_state_ = old;
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        // Opened after the variable is set; logged() reads the lines back from the
        // tavrix-programmer folder under the scratch state folder.
        session_log_open(log_folder());
    }
    ~SessionLogThreaded() override
    {
        // The threads are stopped first, so no run line is still being written when the log
        // closes.
        stop_threads();
        session_log_close();
        if (old_state_)
            ::setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

    // The log's lines without their time stamps; each must carry one. The runs' lines are
    // written on their own thread: all given so far are waited for.
    std::vector<std::string> logged() const
    {
        // The window may already be gone after a test resets it. Only when it exists are its
        // pending run lines flushed before reading.
        if (my_gui)
            my_gui->supervisor.runs.flush();
        return session_log_lines(dir.path() / "state" / "tavrix-programmer");
    }
    // The logged lines that start with `prefix`.
    std::vector<std::string> logged_starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& line : logged())
            if (line.starts_with(prefix))
                out.push_back(line);
        return out;
    }
    // Matches whole lines exactly, not substrings.
    static bool contains(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::optional<std::string> old_state_;
};

const std::string vtx_done =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";

}  // namespace

TEST_F(SessionLogThreaded, VtxRunFromALocalFileIsLoggedWithTheFilesSizeAndDigest)
{
    // 3 * 256 + 10 is 778 bytes, the size the expected source text names.
    const auto image = image_pattern(3 * 256 + 10, 4);
    start();
    const std::string file = write_firmware("vtx.bin", image);
    const std::string source =
        "VTX, firmware local file " + file + " (778 bytes, sha256 " + file_sha256(file).value() + ")";
    choose_local_file(file);
    click_flash();
    auto vtx = plug_vtx();
    ASSERT_TRUE(wait_for_text(QString::fromStdString(vtx_done)));
    // The second click acts as Cancel, which ends the repeat loop and produces the "cancelled" end
    // line and the row line.
    click_flash();  // Cancel ends the repeat loop
    stop_threads();

    // One VTX run logs five lines in this order: start, target, outcome, end and row. Each line
    // carries the same source text with the file's size and digest.
    EXPECT_EQ(logged_starting("Flash run"), (std::vector<std::string>{
                                                "Flash run start: " + source,
                                                "Flash run target: " + source + ", outcome: writes tavrix_freestyle_v1 (ID 0x10)",
                                                "Flash run outcome: " + source + ", outcome: " + vtx_done,
                                                "Flash run end: " + source + ", outcome: cancelled",
                                                "Flash run row: " + source + ", outcome: 1 VTX updated, 0 failed",
                                            }));
    const auto lines = logged();
    EXPECT_TRUE(contains(lines, "Selected target:tavrix_freestyle_v1")) << "diagnostics are logged too";
}

TEST_F(SessionLogThreaded, FailedDownloadIsLoggedWithTheReplyAndTheRunsOutcome)
{
    server.serve_status("/dl/v1.3.0/tavrix_freestyle.zip", 404);
    start();
    choose_version(0);
    click_flash();
    auto vtx = plug_vtx();
    ASSERT_TRUE(wait_for_text("Firmware update failed. Network error."));
    stop_threads();

    const std::string url = this->url("/dl/v1.3.0/tavrix_freestyle.zip");
    const std::string source = "VTX, firmware release v1.3.0 (" + url + ")";
    const auto lines = logged();
    // The line right after the download's start must be its failure.
    const auto at = std::find(lines.begin(), lines.end(), "Downloading " + url);
    ASSERT_NE(at, lines.end());
    // Guards at[1] so it does not read past the last line.
    ASSERT_LT(at + 1, lines.end());
    EXPECT_EQ(at[1], "Failed to download file.");
    EXPECT_EQ(logged_starting("Flash run"),
              (std::vector<std::string>{
                  "Flash run start: " + source,
                  "Flash run end: " + source + ", outcome: Firmware update failed. Network error.",
                  "Flash run row: " + source + ", outcome: 0 VTXs updated, 1 failed",
              }));
}

TEST_F(SessionLogThreaded, FailedCatalogueFetchIsLoggedWithItsCause)
{
    server.serve_status("/repos/tav-rix/monitor/releases", 403);
    start();
    ASSERT_TRUE(wait_for_text("Download firmware list failed"));
    stop_threads();

    // The expected ending holds the server's status and the URL; the catalogue file's name before
    // it is not pinned.
    const std::string cause = " not fetched: The server answered 403 for " + url("/repos/tav-rix/monitor/releases") + ".";
    const auto lines = logged();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Catalogue file ") && line.ends_with(cause);
    })) << "the fetch's cause is logged";
}

TEST_F(SessionLogThreaded, LocalFileRefusedAtFlashIsLoggedWithItsSizeAndReasonButNoRun)
{
    start();
    const std::string file = write_firmware("vtx.bin", std::vector<uint8_t>(65536, 0x5a));
    choose_local_file(file);
    click_flash();
    // 65536 is one more than the 65535-byte upper limit the reason states.
    const std::string reason = "The file holds 65536 bytes; a VTX image must be 1 to 65535 bytes.";
    EXPECT_EQ(gui()._statusbar_frame->label->toolTip(), QString::fromStdString(reason));
    stop_threads();

    const std::string text = "Firmware update failed. Firmware error";
    // A refusal at Flash logs only a "Flash run refused" line. That line has the file's size but
    // no digest, and no start, end or row lines are logged.
    EXPECT_EQ(logged_starting("Flash run"),
              (std::vector<std::string>{"Flash run refused: VTX, firmware local file " + file +
                                        " (65536 bytes), outcome: " + text}));
    EXPECT_TRUE(contains(logged(), text + " " + reason)) << "the reason is logged with the text";
}
