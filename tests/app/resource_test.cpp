/*
 * Tests for check_and_release_resource, each run in a fresh working directory. Each test compares
 * the "resource" folder it leaves there with get_resource_folder() file by file, and checks what
 * it reported through resource_problem and captured standard output. Faults armed with
 * file_faults::arm make a copy fail part-way, and each test disarms them before going on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../support/platform_limits.h"
#include "file_ops.h"
#include "program_folder.h"
#include "tavrix_programmer.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh working directory and restores the old one afterwards.
class ResourceRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_ = fs::current_path();
        // The process id and test name keep concurrent runs and separate tests out of each other's
        // folders. Removing first clears what an earlier run with the same id left behind.
        dir_ = fs::temp_directory_path() / ("tavrix_resource_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // The old directory is restored before removal, so the process is not left standing in a
        // deleted folder.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened reads as an empty string, which the comparisons then count
        // as a mismatch.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path old_, dir_;
};

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root)
{
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.insert(fs::relative(e.path(), root).generic_string());
    return out;
}

}  // namespace

TEST_F(ResourceRelease, NoResourceGivesAFullCopyWithSubFolders)
{
    const fs::path data = get_resource_folder();
    ASSERT_TRUE(fs::is_directory(data)) << data;
    // With no "resource" folder present, the call copies the whole data folder.
    check_and_release_resource();
    ASSERT_TRUE(fs::is_directory("resource"));
    auto expected = files_under(data);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(files_under("resource"), expected);
    for (const auto& f : expected)
        EXPECT_EQ(read(fs::path("resource") / f), read(data / f)) << f;
}

TEST_F(ResourceRelease, MissingOrCutDefaultsAreMendedNewerFilesKept)
{
    const fs::path data = get_resource_folder();
    const std::string releases = read(data / "radio_releases");
    // The shipped file must be longer than 8192 bytes, or the cut copy below would be the whole
    // file and no longer cut short.
    ASSERT_GT(releases.size(), 8192u);
    fs::create_directory("resource");
    // As a full disk left them under an earlier version: cut at 8192 bytes, and empty.
    std::ofstream("resource/radio_releases", std::ios::binary) << releases.substr(0, 8192);
    std::ofstream("resource/vtx_common", std::ios::binary);
    // A newer file fetched whole, shorter than the shipped copy: kept.
    std::ofstream("resource/vtx_releases", std::ios::binary) << "[]";
    // A radio image an archive brought: not a default, kept.
    std::ofstream("resource/tavrix_radio_stm32.bin", std::ios::binary) << "stm";
    testing::internal::CaptureStdout();
    check_and_release_resource();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(resource_problem, "");
    // The cut and empty files come back equal to the shipped copies, and so does radio.png, which
    // was never written here.
    for (const auto& f : files_under(data))
        if (f != "vtx_releases") {
            EXPECT_EQ(read(fs::path("resource") / f), read(data / f)) << f;
        }
    EXPECT_EQ(read("resource/vtx_releases"), "[]");
    EXPECT_EQ(read("resource/tavrix_radio_stm32.bin"), "stm");
    EXPECT_NE(said.find("Restored resource/radio_releases from the data folder: it was cut short"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Restored resource/radio.png from the data folder: it was missing"), std::string::npos) << said;

    // A file named "resource" is not replaced by a folder.
    fs::remove_all("resource");
    // Once "resource" is a plain file, the call must leave it, its bytes untouched.
    std::ofstream("resource") << "a file";
    testing::internal::CaptureStdout();
    check_and_release_resource();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_regular_file("resource"));
    EXPECT_EQ(read("resource"), "a file");
}

TEST_F(ResourceRelease, AFirstCopyThatFailsLeavesNoHalfFolderAndTheNextStartCopiesAgain)
{
    const fs::path data = get_resource_folder();
    // The disk fills at the fourth file step of the copy.
    file_faults::arm(4, file_faults::fault::no_space);
    testing::internal::CaptureStdout();
    check_and_release_resource();
    testing::internal::GetCapturedStdout();
    file_faults::arm(0, file_faults::fault::none);
    EXPECT_FALSE(fs::exists("resource"));
    // Neither the finished folder nor the "resource-unpacking" staging folder survives the failed
    // copy.
    EXPECT_FALSE(fs::exists("resource-unpacking"));
    EXPECT_NE(resource_problem.find(std::make_error_code(std::errc::no_space_on_device).message()), std::string::npos)
        << resource_problem;

    testing::internal::CaptureStdout();
    // With the fault disarmed, the next call copies the whole tree again.
    check_and_release_resource();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(resource_problem, "");
    EXPECT_EQ(files_under("resource"), files_under(data));
}

TEST_F(ResourceRelease, AnotherWorkingDirectoryGetsItsOwnFolder)
{
    check_and_release_resource();
    fs::create_directory("elsewhere");
    fs::current_path("elsewhere");
    // The folder is resolved against the current working directory, so a second directory gets a
    // complete copy of its own.
    check_and_release_resource();
    EXPECT_TRUE(fs::is_directory("resource"));
    EXPECT_EQ(files_under("resource"), files_under("../resource"));
}

TEST_F(ResourceRelease, AFolderThatCannotServeIsReportedWithItsCause)
{
    check_and_release_resource();
    EXPECT_EQ(resource_problem, "");

    // A file where the folder should be.
    fs::remove_all("resource");
    std::ofstream("resource") << "a file";
    testing::internal::CaptureStdout();
    check_and_release_resource();
    // The message names the absolute path under dir_, not the relative "resource".
    EXPECT_EQ(resource_problem, "Cannot use resource folder " + (dir_ / "resource").string() + ": it is not a folder");
    EXPECT_NE(testing::internal::GetCapturedStdout().find(resource_problem), std::string::npos);

    // A working directory that is gone: nothing can be created in it. (Windows does not let the
    // working directory be removed.)
#ifndef _WIN32
    fs::create_directory("gone");
    fs::current_path("gone");
    // The current directory is removed from under the process, so creating anything in it fails
    // with "no such file".
    fs::remove(dir_ / "gone");
    testing::internal::CaptureStdout();
    check_and_release_resource();
    testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(resource_problem.rfind("Cannot create resource folder ", 0), 0u) << resource_problem;
    EXPECT_NE(resource_problem.find(std::make_error_code(std::errc::no_such_file_or_directory).message()),
              std::string::npos)
        << resource_problem;
#endif
}

TEST_F(ResourceRelease, AReadOnlyFolderIsReported)
{
    if (!read_only_folders_stop_writes())
        GTEST_SKIP() << "a read-only folder stops no writes of this user's (the superuser, or on Windows)";
    fs::create_directory("resource");
    // Read and search without write: files in the folder can be read, but none can be made.
    fs::permissions("resource", fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStdout();
    check_and_release_resource();
    testing::internal::GetCapturedStdout();
    // Write permission comes back before the check, so TearDown can remove the folder whatever the
    // outcome.
    fs::permissions("resource", fs::perms::owner_all);
    EXPECT_EQ(resource_problem, "Cannot write in resource folder " + (dir_ / "resource").string() + ": " +
                                    std::make_error_code(std::errc::permission_denied).message());
}
