#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unistd.h>

#include "../support/zip_writer.h"
#include "extract.h"

namespace fs = std::filesystem;

namespace {

class Extract : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("tavrix_extract_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "resource");
    }
    void TearDown() override { fs::remove_all(root_); }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Every path under root_ but the archive and the resource folder itself.
    std::set<std::string> tree() const
    {
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root_))
            if (e.path().filename() != "in.zip")
                out.insert(fs::relative(e.path(), root_).generic_string());
        return out;
    }
    fs::path root_;
};

}  // namespace

TEST_F(Extract, KeepsFolderPathsAndReplacesOnlyTheArchivesEntries)
{
    fs::create_directories(root_ / "resource/elrs_tx");
    std::ofstream(root_ / "resource/elrs_tx/ver.txt") << "kept";
    std::ofstream(root_ / "resource/elrs_tx/firmware.bin") << "old";
    write_zip(root_ / "in.zip", {{"elrs_tx/firmware.bin", std::string("new\0\xff", 5)},
                                 {"tavrix_radio_stm32.bin", "stm"}});
    ASSERT_TRUE(extract_zip(root_ / "in.zip", root_ / "resource"));
    EXPECT_EQ(read(root_ / "resource/elrs_tx/firmware.bin"), std::string("new\0\xff", 5));
    EXPECT_EQ(read(root_ / "resource/elrs_tx/ver.txt"), "kept");
    EXPECT_EQ(read(root_ / "resource/tavrix_radio_stm32.bin"), "stm");
}

TEST_F(Extract, RefusesArchivesWithEntriesThatLandOutsideAndWritesNothing)
{
    const std::vector<std::vector<zip_item>> unsafe = {
        {{"good.bin", "x"}, {"../escaped.bin", "x"}},
        {{"good.bin", "x"}, {"a/../../escaped.bin", "x"}},
        {{"good.bin", "x"}, {(root_ / "escaped.bin").string(), "x"}},
        {{"good.bin", "x"}, {"..\\escaped.bin", "x"}},
        {{"link", "../", true}, {"good.bin", "x"}},
        {{"link", "/tmp", true}},
    };
    const auto before = tree();
    for (const auto& items : unsafe) {
        write_zip(root_ / "in.zip", items);
        EXPECT_FALSE(extract_zip(root_ / "in.zip", root_ / "resource")) << items.back().name;
        EXPECT_EQ(tree(), before) << items.back().name;
    }
}

TEST_F(Extract, FailsOnAMissingFileOrOneThatIsNoZip)
{
    EXPECT_FALSE(extract_zip(root_ / "missing.zip", root_ / "resource"));
    std::ofstream(root_ / "in.zip") << "{\"message\": \"Not Found\"}";
    EXPECT_FALSE(extract_zip(root_ / "in.zip", root_ / "resource"));
    EXPECT_EQ(tree(), std::set<std::string>{"resource"});
}
