/*
 * Tests extract_zip, which unpacks a zip archive into a resource folder. It replaces only the
 * archive's entries, refuses unsafe entries and archives over their limits, and puts everything
 * back when a later step fails. Each test writes its archive with write_zip under a temporary
 * root. It extracts into root_/resource and compares tree() snapshots to prove what changed and
 * what did not. file_faults makes file steps fail on purpose, and recover_unpacking is then run as
 * the next start would run it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "../support/platform_limits.h"
#include "../support/zip_writer.h"
#include "extract.h"
#include "file_ops.h"

namespace fs = std::filesystem;

namespace {

class Extract : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep concurrent runs and tests apart; removing first clears
        // what an aborted run left.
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
    static void write(const fs::path& p, const std::string& content)
    {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    // Every path under root_ but the archive, with each file's content and each link's target.
    std::set<std::string> tree() const
    {
        std::set<std::string> out;
        // Entries read "path=content", "path=->target" for links and "path=/" for folders, e.g.
        // "resource/a.bin=old a"; the archive is skipped because every extraction rewrites it.
        for (auto& e : fs::recursive_directory_iterator(root_))
            if (e.path().filename() != "in.zip")
                out.insert(fs::relative(e.path(), root_).generic_string() + "=" +
                           (e.is_symlink()        ? "->" + fs::read_symlink(e.path()).string()
                            : e.is_regular_file() ? read(e.path())
                                                  : std::string("/")));
        return out;
    }
    bool extract(const std::vector<zip_item>& items, const extract_limits& limits = radio_archive_limits)
    {
        // Standard output is captured only to keep the run quiet; the refusal's cause lands in
        // reason_.
        write_zip(root_ / "in.zip", items);
        testing::internal::CaptureStdout();
        const bool ok = extract_zip(root_ / "in.zip", root_ / "resource", limits, &reason_);
        testing::internal::GetCapturedStdout();
        return ok;
    }
    fs::path root_;
    std::string reason_;
};

}  // namespace

TEST_F(Extract, KeepsFolderPathsAndReplacesOnlyTheArchivesEntries)
{
    fs::create_directories(root_ / "resource/elrs_tx");
    write(root_ / "resource/elrs_tx/ver.txt", "kept");
    write(root_ / "resource/elrs_tx/firmware.bin", "old");
    // A "./" prefix and backslash separators map to plain relative paths. The explicit length 5
    // keeps the NUL and 0xFF bytes in the content.
    ASSERT_TRUE(extract({{"elrs_tx/firmware.bin", std::string("new\0\xff", 5)},
                         {"./tavrix_radio_stm32.bin", "stm"},
                         {"notes\\readme.txt", "read me"}}))
        << reason_;
    EXPECT_EQ(read(root_ / "resource/elrs_tx/firmware.bin"), std::string("new\0\xff", 5));
    EXPECT_EQ(read(root_ / "resource/elrs_tx/ver.txt"), "kept");
    EXPECT_EQ(read(root_ / "resource/tavrix_radio_stm32.bin"), "stm");
    EXPECT_EQ(read(root_ / "resource/notes/readme.txt"), "read me");
    // No staging folder may remain after success.
    for (const auto& path : tree())
        EXPECT_EQ(path.find(".unpacking"), std::string::npos) << "left over: " << path;
}

TEST_F(Extract, RefusesArchivesWithEntriesThatLandOutsideOrAreLinksAndWritesNothing)
{
    write(root_ / "victim.txt", "precious");
    write(root_ / "resource/vtx_common", "header");
    // Each archive that starts with a good entry shows that nothing is written when a later entry
    // is refused. Entries with true as their third member are links.
    const std::vector<std::vector<zip_item>> unsafe = {
        {{"good.bin", "x"}, {"../escaped.bin", "x"}},
        {{"good.bin", "x"}, {"a/../../escaped.bin", "x"}},
        {{"good.bin", "x"}, {(root_ / "escaped.bin").string(), "x"}},
        {{"good.bin", "x"}, {"..\\escaped.bin", "x"}},
        {{"good.bin", "x"}, {"C:escaped.bin", "x"}},
        {{"link", "../", true}, {"good.bin", "x"}},
        {{"link", "/tmp", true}},
        // Every link is refused, even one that looks inside: two such links chain out.
        {{"deep/l", "..", true}, {"vtx_common", "deep/l/../victim.txt", true}},
        {{"deep/l", "..\\..", true}, {"good.bin", "x"}},
        {{"good.bin", "x"}, {"same_folder", "good.bin", true}},
        {{".unpacking-0/x", "x"}},
    };
    const auto before = tree();
    for (const auto& items : unsafe) {
        // The last entry's name labels which archive failed.
        EXPECT_FALSE(extract(items)) << items.back().name;
        EXPECT_FALSE(reason_.empty()) << items.back().name;
        EXPECT_EQ(tree(), before) << items.back().name;
    }
}

TEST_F(Extract, LinksAlreadyInTheFolderAreReplacedNotFollowed)
{
    if (!symbolic_links_can_be_made(root_))
        GTEST_SKIP() << no_symbolic_links;
    // Left by an older version or put there by hand: a folder link and a file link leading out.
    fs::create_directories(root_ / "outside");
    write(root_ / "outside/firmware.bin", "outside file");
    write(root_ / "victim.txt", "precious");
    // Links inside resource lead outside before extraction; afterwards both paths are real, and
    // the targets outside keep their content.
    fs::create_directory_symlink(root_ / "outside", root_ / "resource/elrs_tx");
    fs::create_symlink(root_ / "victim.txt", root_ / "resource/tavrix_radio_stm32.bin");
    ASSERT_TRUE(extract({{"elrs_tx/firmware.bin", "fw"}, {"tavrix_radio_stm32.bin", "stm"}})) << reason_;
    EXPECT_FALSE(fs::is_symlink(root_ / "resource/elrs_tx"));
    EXPECT_FALSE(fs::is_symlink(root_ / "resource/tavrix_radio_stm32.bin"));
    EXPECT_EQ(read(root_ / "resource/elrs_tx/firmware.bin"), "fw");
    EXPECT_EQ(read(root_ / "resource/tavrix_radio_stm32.bin"), "stm");
    EXPECT_EQ(read(root_ / "outside/firmware.bin"), "outside file");
    EXPECT_EQ(read(root_ / "victim.txt"), "precious");
}

TEST_F(Extract, CapsByPurposeRefuseTheWholeArchiveAndKeepTheOldFiles)
{
    // Caps are in mebibytes: 4 MiB fits the ESP cap, and 4 MiB plus one byte does not.
    constexpr std::uintmax_t MiB = 1024 * 1024;
    write(root_ / "resource/tavrix_radio_stm32.bin", "old stm");
    write(root_ / "resource/FW", "old image");
    const std::string zeros_4m(4 * MiB, '\0');
    struct cap_case {
        const char* what;
        std::vector<zip_item> items;
        const extract_limits& limits;
        bool fits;
    } cases[] = {
        {"a VTX image of 65535 bytes", {{"TAVRIX_TX.bin", std::string(65535, 'v')}}, vtx_archive_limits, true},
        {"a VTX image one byte over", {{"TAVRIX_TX.bin", std::string(65536, 'v')}}, vtx_archive_limits, false},
        {"an ESP image of 4 MB", {{"elrs_tx/firmware.bin", zeros_4m}}, radio_archive_limits, true},
        {"an ESP image over 4 MB", {{"elrs_backpack/firmware.bin", zeros_4m + "x"}}, radio_archive_limits, false},
        {"an STM32 image over 2 MB", {{"tavrix_radio_stm32.bin", std::string(2 * MiB + 1, 's')}}, radio_archive_limits, false},
        {"an unnamed entry over 1 MB", {{"tavrix_radio_stm32.bin", "new"}, {"extra.bin", std::string(MiB + 1, 'e')}},
         radio_archive_limits, false},
        {"entries each within their cap, together over 16 MB",
         {{"tavrix_radio_stm32.bin", "new"}, {"elrs_tx/a", zeros_4m}, {"elrs_tx/b", zeros_4m},
          {"elrs_backpack/a", zeros_4m}, {"elrs_backpack/b", zeros_4m + "x"}},
         radio_archive_limits, false},
    };
    for (const auto& c : cases) {
        const auto before = tree();
        // A refused archive must leave the tree as it was and give a reason mentioning bytes.
        EXPECT_EQ(extract(c.items, c.limits), c.fits) << c.what << ": " << reason_;
        if (!c.fits) {
            EXPECT_EQ(tree(), before) << c.what;
            EXPECT_NE(reason_.find("bytes"), std::string::npos) << reason_;
        }
    }
}

TEST_F(Extract, TooManyEntriesAreRefused)
{
    std::vector<zip_item> items;
    // The loop runs max_entries + 1 times, one entry over the limit; after pop_back exactly
    // max_entries are accepted.
    for (std::size_t i = 0; i <= vtx_archive_limits.max_entries; ++i)
        items.push_back({"f" + std::to_string(i), ""});
    EXPECT_FALSE(extract(items, vtx_archive_limits));
    items.pop_back();
    EXPECT_TRUE(extract(items, vtx_archive_limits)) << reason_;
}

TEST_F(Extract, FailsOnAMissingFileOrOneThatIsNoZip)
{
    testing::internal::CaptureStdout();
    EXPECT_FALSE(extract_zip(root_ / "missing.zip", root_ / "resource", vtx_archive_limits));
    // A JSON error body saved under a zip's name must fail like a missing file.
    write(root_ / "in.zip", "{\"message\": \"Not Found\"}");
    EXPECT_FALSE(extract_zip(root_ / "in.zip", root_ / "resource", vtx_archive_limits));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot extract"), std::string::npos);
    // After both failures only the empty resource folder remains.
    EXPECT_EQ(tree(), std::set<std::string>{"resource=/"});
}

TEST_F(Extract, AFailurePartWayThroughTheMovePutsBackEverythingAlreadyReplaced)
{
    // Each archive ends with "b.bin", where a folder stands: by then the entries before it have
    // replaced files, links and files standing where folders go.
    fs::create_directories(root_ / "outside");
    write(root_ / "outside/firmware.bin", "outside file");
    // The folder at b.bin blocks the final entry of every archive, so each earlier replacement
    // must be undone.
    fs::create_directories(root_ / "resource/b.bin");
    write(root_ / "resource/b.bin/inside", "kept");
    write(root_ / "resource/a.bin", "old a");
    write(root_ / "resource/elrs_backpack", "a file where a folder goes");
    const bool links = symbolic_links_can_be_made(root_);
    if (links) {
        fs::create_directory_symlink(root_ / "outside", root_ / "resource/elrs_tx");
        // A relative link to a.bin inside the folder, replaced by the fourth archive's first
        // entry.
        fs::create_symlink("a.bin", root_ / "resource/link.bin");
    }
    const zip_item blocked{"b.bin", "new b"};
    const std::vector<std::vector<zip_item>> archives = {
        {{"a.bin", "new a"}, blocked},
        {{"new/deep/c.bin", "new c"}, {"new/d.bin", "new d"}, blocked},
        {{"elrs_tx/firmware.bin", "fw"}, {"elrs_backpack/firmware.bin", "fw"}, blocked},
        {{"link.bin", "new link"}, {"a.bin", "new a"}, {"folder/", ""}, blocked},
        {{"elrs_backpack/", ""}, {"a.bin", "new a"}, blocked},
    };
    const auto before = tree();
    for (const auto& items : archives) {
        EXPECT_FALSE(extract(items)) << items.front().name;
        EXPECT_NE(reason_.find("a folder stands where b.bin goes"), std::string::npos) << reason_;
        EXPECT_EQ(tree(), before) << items.front().name;
    }
    if (!links)
        GTEST_SKIP() << "checked without the links in the folder: " << no_symbolic_links;
}

TEST_F(Extract, AReplaceThatFailsPutsBackWhatWasMovedBeforeIt)
{
    if (!read_only_folders_stop_writes())
        GTEST_SKIP() << "a read-only folder stops no rename of this user's (the superuser, or on Windows)";
    fs::create_directories(root_ / "resource/locked");
    write(root_ / "resource/locked/f.bin", "old f");
    write(root_ / "resource/a.bin", "old a");
    // Without write permission on locked, replacing f.bin fails after a.bin has already been
    // replaced; the permission is restored at the end so TearDown can remove the folder.
    fs::permissions(root_ / "resource/locked", fs::perms::owner_write, fs::perm_options::remove);
    const auto before = tree();
    EXPECT_FALSE(extract({{"a.bin", "new a"}, {"locked/f.bin", "new f"}}));
    EXPECT_NE(reason_.find("cannot replace locked/f.bin"), std::string::npos) << reason_;
    EXPECT_EQ(tree(), before);
    fs::permissions(root_ / "resource/locked", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Extract, UnpackingFoldersOfAKilledRunAreRemovedByTheNextExtraction)
{
    // As a run killed while unpacking or while moving into place leaves them.
    const auto leave_staging_folders = [this] {
        // Staging names, including a plain file named ".unpacking-3", must all be gone after both
        // a successful and a refused extraction.
        for (const char* name : {".unpacking-0", ".unpacking-17", ".unpacking-new", ".unpacking-old"}) {
            fs::create_directories(root_ / "resource" / name / "elrs_tx");
            write(root_ / "resource" / name / "elrs_tx/firmware.bin", "half written");
        }
        write(root_ / "resource/.unpacking-3", "a file of that name too");
    };
    write(root_ / "resource/kept.bin", "kept");
    const auto clean = tree();
    const struct {
        const char* what;
        std::vector<zip_item> items;
        bool fits;
    } cases[] = {
        {"an archive that is extracted", {{"kept.bin", "kept"}}, true},
        {"an archive that is refused", {{"a.bin", "x"}, {"../escaped.bin", "x"}}, false},
    };
    for (const auto& c : cases) {
        leave_staging_folders();
        EXPECT_EQ(extract(c.items), c.fits) << c.what << ": " << reason_;
        EXPECT_EQ(tree(), clean) << c.what;
    }
}

// A disk that fails every step from some step on (it went read-only, or stays full): the move
// is undone, or, when even putting back fails, the originals are kept with the move's record and
// put back by the next start. Never a mix, never an original lost.
TEST_F(Extract, ADiskThatFailsFromAnyStepOnNeverLosesAnOriginal)
{
    const std::vector<std::string> names = {"elrs_tx/a.bin", "elrs_tx/b.bin", "elrs_backpack/a.bin",
                                            "tavrix_radio_stm32.bin"};
    std::vector<zip_item> items;
    for (const auto& n : names)
        items.push_back({n, "v2 " + n});
    write_zip(root_ / "in.zip", items);
    const auto lay_v1 = [&] {
        fs::remove_all(root_ / "resource");
        for (const auto& n : names) {
            fs::create_directories((root_ / "resource" / n).parent_path());
            write(root_ / "resource" / n, "v1 " + n);
        }
    };
    // How many files under the folder belong to `version`'s set, wherever they lie.
    const auto count_of = [&](const std::string& version) {
        int n = 0;
        for (auto& e : fs::recursive_directory_iterator(root_ / "resource"))
            n += e.is_regular_file() && read(e.path()).rfind(version, 0) == 0;
        return n;
    };
    const auto set_in_place = [&] {
        std::set<std::string> versions;
        for (const auto& n : names)
            versions.insert(read(root_ / "resource" / n).substr(0, 2));
        // Gives "v1" or "v2" when all four files share a prefix, otherwise "a mix".
        return versions.size() == 1 ? *versions.begin() : "a mix";
    };
    lay_v1();
    // A clean run with no fault counts how many file steps a full extraction takes.
    file_faults::arm(0, file_faults::fault::none);
    ASSERT_TRUE(extract(items)) << reason_;
    const unsigned long steps = file_faults::steps();
    bool kept_for_the_next_start = false;
    for (unsigned long k = 1; k <= steps; ++k) {
        SCOPED_TRACE("failing from step " + std::to_string(k) + " of " + std::to_string(steps));
        lay_v1();
        testing::internal::CaptureStdout();
        // From step k on, every step fails with an I/O error, as in the comment above the test.
        file_faults::arm(k, file_faults::fault::io_error, steps);
        reason_.clear();
        const bool done = extract_zip(root_ / "in.zip", root_ / "resource", radio_archive_limits, &reason_);
        file_faults::arm(0, file_faults::fault::none);
        testing::internal::GetCapturedStdout();
        // (After a success the set-aside originals may stay until the next start removes them.)
        if (!done) {
            // count_of searches the whole folder, so originals set aside in staging still count.
            EXPECT_EQ(count_of("v1"), int(names.size())) << "an original was lost: " << reason_;
        }
        // A journal left behind means putting back failed too, and the reason must say it waits
        // for the next start.
        if (fs::exists(root_ / "resource/.unpacking-journal")) {
            kept_for_the_next_start = true;
            EXPECT_NE(reason_.find("put back at the next start"), std::string::npos) << reason_;
        }
        std::string why;
        testing::internal::CaptureStdout();
        // After recovery all four files hold one version, the other version is gone everywhere,
        // and no staging remains.
        EXPECT_TRUE(recover_unpacking(root_ / "resource", why)) << why;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(set_in_place(), done ? "v2" : "v1");
        EXPECT_EQ(count_of(done ? "v1" : "v2"), 0);
        for (const auto& path : tree())
            EXPECT_EQ(path.find(".unpacking"), std::string::npos) << "left over: " << path;
    }
    // At least one k must reach the journal path, or that path went untested.
    EXPECT_TRUE(kept_for_the_next_start) << "no step where putting back failed too";
}

TEST_F(Extract, ExtractionsIntoOneFolderFromTwoThreadsBothComplete)
{
    // Large files lengthen each extraction so the two threads overlap; both archives write
    // "shared/x", whose final content is not checked.
    write_zip(root_ / "a.zip", {{"a.bin", std::string(200000, 'a')}, {"shared/x", "a"}});
    write_zip(root_ / "b.zip", {{"b.bin", std::string(200000, 'b')}, {"shared/x", "b"}});
    const auto extract_often = [this](const char* archive, int& failures) {
        for (int i = 0; i < 20; ++i)
            failures += !extract_zip(root_ / archive, root_ / "resource", radio_archive_limits);
    };
    int failures_a = 0, failures_b = 0;
    testing::internal::CaptureStdout();
    // std::ref lets the thread add to failures_a itself and not to a copy.
    std::thread other(extract_often, "a.zip", std::ref(failures_a));
    extract_often("b.zip", failures_b);
    other.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures_a + failures_b, 0);
    EXPECT_EQ(read(root_ / "resource/a.bin"), std::string(200000, 'a'));
    EXPECT_EQ(read(root_ / "resource/b.bin"), std::string(200000, 'b'));
}
