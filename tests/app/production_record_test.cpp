// The production record's CSV file, read back with a CSV reader of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../support/platform_limits.h"
#include "../support/scratch_dir.h"
#include "diag.h"
#include "file_ops.h"
#include "production_record.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

using csv_row = std::vector<std::string>;

// RFC 4180: records end with CRLF, fields in quotes may hold commas, CRLF and doubled quotes.
// Anything else (a bare quote inside a field, a record without its CRLF) fails the test.
std::vector<csv_row> parse_csv(const std::string& text)
{
    std::vector<csv_row> rows;
    csv_row row;
    std::string field;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "unterminated quoted field";
                    return rows;
                }
                if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"')
                    field += text[++i];
                else if (text[i] == '"')
                    break;
                else
                    field += text[i];
            }
            ++i;
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                EXPECT_NE(text[i], '"') << "a quote inside an unquoted field";
                field += text[i++];
            }
        }
        row.push_back(field);
        field.clear();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (text.compare(i, 2, "\r\n") != 0) {
            ADD_FAILURE() << "a record does not end with CRLF at " << i;
            return rows;
        }
        i += 2;
        rows.push_back(row);
        row.clear();
    }
    return rows;
}

const csv_row header = {"time", "device", "target", "target_id", "version", "url",
                        "file", "sha256", "outcome", "reason", "seconds", "unit", "bridge"};

class ProductionRecord : public ::testing::Test {
protected:
    scratch_dir dir{"tavrix_record"};
    fs::path file = dir.path() / "state" / "production-record.csv";

    // One unit given to a record that then goes: the line given is written before it does.
    void record_one(const std::string& device, const std::string& local_file, const std::string& outcome)
    {
        production_record record(file);
        production_unit u;
        u.device = device;
        u.local_file = local_file;
        u.outcome = outcome;
        record.append(u);
    }
};

}  // namespace

// A row of three VTXs from a local file and a monitor from a release: one complete line each,
// after the column names, with the local file named by its name and digest.
TEST_F(ProductionRecord, EachUnitIsOneCompleteLine)
{
    write_file("fw dir/vtx.bin", "image bytes");
    const std::string digest = file_sha256("fw dir/vtx.bin").value();
    {
        production_record record(file);
        for (int unit = 1; unit <= 3; ++unit) {
            production_unit u;
            u.device = "VTX";
            u.target_name = "Race 5.8";
            u.target_id = 0x2A;
            u.local_file = "fw dir/vtx.bin";
            u.outcome = unit == 2 ? "failed" : "updated";
            u.reason = unit == 2 ? "Verify failed." : "";
            u.seconds = 11.26;
            u.unit_number = unit;
            u.bridge = "1-1." + std::to_string(unit);
            record.append(u);
        }
        production_unit m;
        m.device = "Monitor";
        m.release_version = "v2.0.1";
        m.release_url = "https://example.test/m.bin";
        m.outcome = "updated";
        m.seconds = 95;
        record.append(m);
        record.flush();
    }
    const auto rows = parse_csv(read_file(file));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], header);
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), header.size()) << i;
        EXPECT_TRUE(std::regex_match(rows[i][0], stamp)) << rows[i][0];
    }
    for (int unit = 1; unit <= 3; ++unit) {
        const csv_row expected_tail = {"VTX", "Race 5.8", "0x2A", "", "", "vtx.bin", digest,
                                       unit == 2 ? "failed" : "updated", unit == 2 ? "Verify failed." : "", "11.3",
                                       std::to_string(unit), "1-1." + std::to_string(unit)};
        EXPECT_EQ(csv_row(rows[unit].begin() + 1, rows[unit].end()), expected_tail) << unit;
    }
    EXPECT_EQ(csv_row(rows[4].begin() + 1, rows[4].end()),
              (csv_row{"Monitor", "", "", "v2.0.1", "https://example.test/m.bin", "", "", "updated", "", "95.0", "1", ""}));

    // A later session appends below, without a second header.
    record_one("Radio", "gone.zip", "refused");
    const auto more = parse_csv(read_file(file));
    ASSERT_EQ(more.size(), 6u);
    EXPECT_EQ(more[5][1], "Radio");
    EXPECT_EQ(more[5][7], "unreadable");
}

// A full disk part-way through a line: the line is cut back whole, the next one is not glued to a
// fragment, and the record says once that it could not write. A fragment an earlier version left
// is cut off before the next line.
TEST_F(ProductionRecord, ALineIsWrittenWholeOrNotAtAllAndAFailureIsSaidOnce)
{
    record_one("VTX", "", "updated");
    std::ofstream(file, std::ios::binary | std::ios::app) << "2026-12-17T11:28:38.788+00:00,VTX,,0x10,";
    record_one("Monitor", "", "updated");
    auto rows = parse_csv(read_file(file));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][1], "Monitor");

    const std::string before = read_file(file);
    const std::string full = std::make_error_code(std::errc::no_space_on_device).message();
    ::testing::internal::CaptureStdout();
    {
        production_record record(file);
        production_unit u;
        u.device = "Radio";
        u.outcome = "updated";
        // The record's steps: open, write (half of it lands, then the disk is full).
        file_faults::arm(2, file_faults::fault::no_space);
        record.append(u);
        record.flush();
        file_faults::arm(0, file_faults::fault::none);
        EXPECT_EQ(read_file(file), before) << "cut back to the last whole line";
        EXPECT_EQ(record.failure(), "Cannot write the production record " + file.string() + ": " + full);
        file_faults::arm(2, file_faults::fault::io_error);
        record.append(u);
        record.flush();
        file_faults::arm(0, file_faults::fault::none);
        EXPECT_EQ(record.failure(), "Cannot write the production record " + file.string() + ": " + full)
            << "the first failure stays";
        record.append(u);
    }
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "Cannot write the production record " + file.string() + ": " + full + "\n") << "said once";
    rows = parse_csv(read_file(file));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3][1], "Radio");
}

TEST_F(ProductionRecord, FieldsWithCommasQuotesAndLineBreaksReadBackWhole)
{
    const std::vector<std::string> texts = {
        "plain", "a, b", "say \"no\"", "two\nlines", "crlf\r\nend", "\"", ",", "", " spaced ",
    };
    {
        production_record record(file);
        for (const auto& t : texts) {
            production_unit u;
            u.device = "Event VRX";
            u.target_name = t;
            u.reason = t;
            u.outcome = "failed";
            record.append(u);
        }
    }
    const auto rows = parse_csv(read_file(file));
    ASSERT_EQ(rows.size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(rows[i + 1].size(), header.size()) << texts[i];
        EXPECT_EQ(rows[i + 1][2], texts[i]);
        EXPECT_EQ(rows[i + 1][9], texts[i]);
    }
}

// A link planted at the record's path (pointing at a file of the user's, or sharing its data as
// a hard link) is replaced by the record's own file; what it led to stays as it was.
TEST_F(ProductionRecord, NeverWritesThroughALink)
{
    const bool symbolic_too = symbolic_links_can_be_made(dir.path());
    for (const bool symbolic : {true, false}) {
        if (symbolic && !symbolic_too)
            continue;
        fs::remove_all(file.parent_path());
        write_file("victim.txt", "keep me\n");
        fs::create_directories(file.parent_path());
        if (symbolic)
            fs::create_symlink(dir.path() / "victim.txt", file);
        else
            fs::create_hard_link("victim.txt", file);
        record_one("VTX", "", "updated");
        EXPECT_EQ(read_file("victim.txt"), "keep me\n") << symbolic;
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file))) << symbolic;
        EXPECT_EQ(fs::hard_link_count(file), 1u) << symbolic;
        const auto rows = parse_csv(read_file(file));
        ASSERT_EQ(rows.size(), 2u) << symbolic;
        EXPECT_EQ(rows[0], header);
        EXPECT_EQ(rows[1][1], "VTX");
    }
    if (!symbolic_too)
        GTEST_SKIP() << "the hard link was checked; the symbolic one not: " << no_symbolic_links;
}

// A file the user named is theirs: appended to where its path leads (a link stays a link), with
// the column names only when it was empty; one that cannot be opened says so at once, and its
// missing folder is not made.
TEST_F(ProductionRecord, AUsersFileIsAppendedToWhereItLeads)
{
    const bool symbolic_too = symbolic_links_can_be_made(dir.path());
    const struct {
        const char* what;
        std::string before;
        bool through_link;
    } cases[] = {
        {"empty", "", false},
        {"with lines", "earlier line\r\n", false},
        {"behind a link", "", true},
    };
    for (const auto& c : cases) {
        if (c.through_link && !symbolic_too)
            continue;
        write_file("users.csv", c.before);
        fs::remove("link.csv");
        if (c.through_link)
            fs::create_symlink(dir.path() / "users.csv", "link.csv");
        {
            production_record record(c.through_link ? "link.csv" : "users.csv", record_file::users);
            EXPECT_EQ(record.open_problem(), "") << c.what;
            production_unit u;
            u.device = "Radio";
            u.outcome = "updated";
            record.append(u);
            record.flush();
            EXPECT_FALSE(record.failed()) << c.what;
        }
        if (c.through_link)
            EXPECT_TRUE(fs::is_symlink("link.csv"));
        const std::string text = read_file("users.csv");
        ASSERT_TRUE(text.starts_with(c.before)) << c.what;
        const auto rows = parse_csv(text.substr(c.before.size()));
        ASSERT_EQ(rows.size(), c.before.empty() ? 2u : 1u) << c.what << ": " << text;
        if (c.before.empty())
            EXPECT_EQ(rows[0], header) << c.what;
        EXPECT_EQ(rows.back()[1], "Radio") << c.what;
    }

    const production_record missing(dir.path() / "missing" / "users.csv", record_file::users);
    EXPECT_TRUE(missing.open_problem().starts_with("Cannot write the record ")) << missing.open_problem();
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    if (!symbolic_too)
        GTEST_SKIP() << "the plain files were checked; the link not: " << no_symbolic_links;
}

// The digest of a 4 GB file takes seconds: append returns without it, and a record ended
// meanwhile still writes the line, saying the digest was not computed.
TEST_F(ProductionRecord, DigestRunsOnTheRecordsThreadAndIsGivenUpAtTheEnd)
{
    std::ofstream("big.bin", std::ios::binary);
    fs::resize_file("big.bin", std::uintmax_t(4) << 30);  // sparse: no room, no time to make
    record_one("Monitor", "big.bin", "updated");
    const auto rows = parse_csv(read_file(file));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][6], "big.bin");
    EXPECT_EQ(rows[1][7], "not computed: the program ended");
}

TEST(ProductionRecordPath, SitsBesideTheSessionLog)
{
    EXPECT_EQ(default_production_record_path().filename(), "production-record.csv");
    EXPECT_EQ(default_production_record_path().parent_path(), log_folder());
}
