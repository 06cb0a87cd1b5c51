// The flash runs' lines in the session log, read back from a scratch log folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "../support/scratch_dir.h"
#include "../support/session_log_lines.h"
#include "diag.h"
#include "run_log.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

class RunLog : public ::testing::Test {
protected:
    RunLog() { session_log_open(dir.path() / "logs"); }
    ~RunLog() override { session_log_close(); }

    // The log's lines without their time stamps; each must carry one.
    std::vector<std::string> logged() const { return session_log_lines(dir.path() / "logs"); }

    scratch_dir dir{"tavrix_run_log"};
};

}  // namespace

TEST_F(RunLog, EachRunsLinesNameItsDeviceAndFirmwareInTheOrderGiven)
{
    std::ofstream("fw.bin", std::ios::binary) << "firmware bytes";
    const std::string digest = file_sha256("fw.bin").value();
    {
        run_log runs;
        runs.start_local("VTX", "fw.bin");
        runs.line("outcome", "Firmware updated.");
        runs.line("end", "cancelled");
        runs.start_release("Monitor", "v2.0.1", "https://h/m.bin");
        runs.line("end", "Firmware updated.");
        runs.refused("Event VRX", "fw.bin", "Firmware update failed. Firmware error");
        runs.start_local("Radio", "gone.zip");
        runs.line("end", "Firmware update failed, Firmware error.");
        runs.flush();
        const std::string local = "VTX, firmware local file fw.bin (14 bytes, sha256 " + digest + ")";
        EXPECT_EQ(logged(), (std::vector<std::string>{
                                "Flash run start: " + local,
                                "Flash run outcome: " + local + ", outcome: Firmware updated.",
                                "Flash run end: " + local + ", outcome: cancelled",
                                "Flash run start: Monitor, firmware release v2.0.1 (https://h/m.bin)",
                                "Flash run end: Monitor, firmware release v2.0.1 (https://h/m.bin), outcome: Firmware updated.",
                                "Flash run refused: Event VRX, firmware local file fw.bin (14 bytes), outcome: Firmware "
                                "update failed. Firmware error",
                                "Flash run start: Radio, firmware local file gone.zip (unreadable)",
                                "Flash run end: Radio, firmware local file gone.zip (unreadable), outcome: Firmware update "
                                "failed, Firmware error.",
                            }));
    }
}

// The digest of a 4 GB file takes seconds. start_local returns without it; the log's end
// (here just after) gives it up and still writes every line it was given.
TEST_F(RunLog, DigestOfALargeFileRunsOnTheLogsThreadAndIsGivenUpWhenTheLogEnds)
{
    std::ofstream("big.bin", std::ios::binary);
    fs::resize_file("big.bin", std::uintmax_t(4) << 30);  // sparse: no room, no time to make
    {
        run_log runs;
        runs.start_local("Monitor", "big.bin");
        runs.line("end", "cancelled");
    }
    const std::string firmware =
        "Monitor, firmware local file big.bin (4294967296 bytes, sha256 not computed: the program ended)";
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "Flash run start: " + firmware,
                            "Flash run end: " + firmware + ", outcome: cancelled",
                        }));
}
