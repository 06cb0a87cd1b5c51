// Writing the program's own files on Windows, run under Wine: a replacement takes the old file's
// place only when committed (the rename replaces an existing file there), and the user folders
// lie under %LOCALAPPDATA%.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "own_file.h"
#include "program_folder.h"

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so the "\r\n" line endings are compared exactly as they were
// written; a file that does not open reads as empty.
std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class OwnFileWin : public testing::Test {
protected:
    // A folder per process id, emptied first so nothing left by an earlier run is seen; every test
    // starts with "listing" holding "last good copy".
    OwnFileWin() : folder_(fs::temp_directory_path() / ("tavrix_own_" + std::to_string(GetCurrentProcessId())))
    {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::ofstream(folder_ / "listing", std::ios::binary) << "last good copy";
    }
    ~OwnFileWin() override
    {
        // Errors are swallowed so that a folder which cannot be removed does not make the
        // destructor throw.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

}  // namespace

TEST_F(OwnFileWin, ACommittedReplacementTakesTheOldFilesPlace)
{
    own_file_replacement fresh(folder_ / "listing");
    EXPECT_TRUE(fresh.write("fetched whole"));
    EXPECT_EQ(read(folder_ / "listing"), "last good copy") << "in place only once committed";
    EXPECT_TRUE(fresh.commit());
    EXPECT_EQ(read(folder_ / "listing"), "fetched whole");
    EXPECT_FALSE(fs::exists(folder_ / "listing.part"));
}

TEST_F(OwnFileWin, AnAbandonedReplacementLeavesTheOldFile)
{
    {
        // Leaving this scope without a commit must keep the old contents and leave no
        // "listing.part" behind.
        own_file_replacement cut_short(folder_ / "listing");
        EXPECT_TRUE(cut_short.write("half"));
    }
    EXPECT_EQ(read(folder_ / "listing"), "last good copy");
    EXPECT_FALSE(fs::exists(folder_ / "listing.part"));
}

TEST_F(OwnFileWin, ALineIsAppendedWholeAfterTheHeaderOfANewFile)
{
    std::error_code ec;
    // The header is written only while the file is new: the second call, given the same header,
    // adds just its line.
    ASSERT_TRUE(append_whole(folder_ / "record.csv", "one\r\n", "head\r\n", append_flush::yes, ec)) << ec.message();
    ASSERT_TRUE(append_whole(folder_ / "record.csv", "two\r\n", "head\r\n", append_flush::yes, ec)) << ec.message();
    EXPECT_EQ(read(folder_ / "record.csv"), "head\r\none\r\ntwo\r\n");
    // A fragment left by a run cut short is cut off before the next line.
    std::ofstream(folder_ / "record.csv", std::ios::binary | std::ios::app) << "frag";
    // "frag" has no line ending, and the expected text shows it dropped and the header not written
    // again.
    ASSERT_TRUE(append_whole(folder_ / "record.csv", "three\r\n", "head\r\n", append_flush::yes, ec)) << ec.message();
    EXPECT_EQ(read(folder_ / "record.csv"), "head\r\none\r\ntwo\r\nthree\r\n");
}

TEST(UserFoldersWin, BothLieUnderLocalAppData)
{
    // The variable is saved and put back at the end, so the change does not outlast the test.
    const std::wstring old = _wgetenv(L"LOCALAPPDATA") ? _wgetenv(L"LOCALAPPDATA") : L"";
    _wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\pilot\\AppData\\Local");
    EXPECT_EQ(user_cache_folder(), fs::path(L"C:\\Users\\pilot\\AppData\\Local\\Tavrix Programmer"));
    // On Windows the cache and state folders are the same path.
    EXPECT_EQ(user_state_folder(), user_cache_folder());
    _wputenv_s(L"LOCALAPPDATA", old.c_str());
}
