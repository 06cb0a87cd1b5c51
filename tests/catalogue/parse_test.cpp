/*
 * Exercises the catalogue reader `parse` step by step: the VTX header turns into named targets
 * with one-byte ids, the four release listings (JSON) turn into ordered version maps, and the
 * target picture strip (PNG) is checked and kept whole. Fixture tests write their input to the
 * parser's default paths inside a fresh scratch folder, call one step, and compare its 1 or 0
 * result, what it printed and the maps it filled. The header must run before the VTX listing,
 * whose assets only land on targets that already exist, and the strip step is given the number of
 * targets. A failing step keeps what earlier good input put in place.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "parse_file.h"
#include "../support/png_writer.h"
#include "../support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using targets_list = std::vector<std::pair<std::string, unsigned>>;
using versions_list = std::vector<std::pair<std::string, std::string>>;

// Flattens the targets into (name, id) pairs in the map's own iteration order, so comparisons
// check order too; the CRLF case expects {foo, bar}, which is the order read and not sorted order.
targets_list targets_of(const parse& p)
{
    targets_list out;
    for (const auto& [name, t] : p.vtx_info)
        out.emplace_back(name, t.id);
    return out;
}

// Flattens a version map into (tag, URL) pairs in iteration order; the listing-order case expects
// v1.0, v3.0, v2.0, so the map keeps the order releases were read.
versions_list versions_of(const version_map& m)
{
    versions_list out;
    for (const auto& [tag, asset] : m)
        out.emplace_back(tag, asset.url);
    return out;
}

// Both markers include their "\n": a marker with a trailing space, or one without a line end, is
// not recognised, as the header cases show.
const std::string start = "/* define VTX ID start */\n";
const std::string end = "/* define VTX ID end */\n";

// Each parser test runs on its own files in a fresh folder, through the default paths.
class Catalogue : public ::testing::Test {
protected:
    // Declared before `p_`, so it is constructed first and destroyed last, around the parser's
    // whole life.
    scratch_dir dir_{"tavrix_parse"};
    // A default-constructed parser, so every step reads from its default paths.
    parse p_;

    // Runs the header step on `text`, returning its result and what it printed.
    std::pair<int, std::string> header(const std::string& text)
    {
        // Written before capture starts, so only what the parse step prints is captured.
        write_file(p_.vtx_common_path, text);
        ::testing::internal::CaptureStdout();
        // 1 when the header was read without fault, 0 otherwise.
        int r = p_.parse_vtx_common();
        return {r, ::testing::internal::GetCapturedStdout()};
    }
};

// Needs TAVRIX_SOURCE_DIR set to the source tree; the shipped data sits in its data_folder.
fs::path data_folder() { return fs::path(std::getenv("TAVRIX_SOURCE_DIR")) / "data_folder"; }

}  // namespace

// --- the shipped defaults ---------------------------------------------------------------------

TEST_F(Catalogue, DefaultDataFolderParsesFullyInListingOrder)
{
    // Copied to "resource", where the default paths must lead for the steps below to find the
    // shipped files.
    fs::copy(data_folder(), "resource", fs::copy_options::recursive);
    // ASSERT, because every later check depends on the targets this step creates.
    ASSERT_EQ(p_.parse_vtx_common(), 1);
    // The header's order, kept as written.
    EXPECT_EQ(targets_of(p_), (targets_list{{"tavrix_freestyle_v1", 0x10}, {"tavrix_freestyle_v2", 0x11},
                                            {"tavrix_race", 0x20}, {"tavrix_race_pro", 0x21},
                                            {"tavrix_long_range", 0x30}, {"tavrix_nano", 0x40}}));
    // Given the count of targets just read, six here, so the strip gets one tile for each.
    EXPECT_EQ(p_.parse_vtx_tragets_image(static_cast<int>(p_.vtx_info.size())), 1);
    EXPECT_EQ(p_.parse_vtx_releases(), 1);
    EXPECT_EQ(p_.parse_monitor_releases(), 1);
    EXPECT_EQ(p_.parse_event_vrx_releases(), 1);
    EXPECT_EQ(p_.parse_radio_releases(), 1);

    // Six tiles over a 300 by 600 strip.
    EXPECT_EQ(p_.vtx_target_strip.tiles, 6);
    EXPECT_EQ(p_.vtx_target_strip.width, 300);
    EXPECT_EQ(p_.vtx_target_strip.height, 600);
    // The asset "tavrix_freestyle.zip" belongs to the first freestyle target.
    const auto& v1 = p_.vtx_info["tavrix_freestyle_v1"].versions;
    // The freestyle_v1 target gathers the "tavrix_freestyle.zip" asset of each of four releases.
    ASSERT_EQ(v1.size(), 4u);
    // The first entry is the first release in the listing.
    EXPECT_EQ(v1.begin()->first, "v1.3.0");
    EXPECT_EQ(v1.begin()->second.url,
              "https://github.com/tav-rix/tavrix-vtx/releases/download/v1.3.0/tavrix_freestyle.zip");
    // Release notes are kept as UTF-8 text, line ends and all, without change.
    EXPECT_EQ(v1.begin()->second.notes, "## Änderungen / Changes\n- Neues Ziel: Nano ✓\n- 修正: 功率表\n");
    EXPECT_EQ(p_.monitor_info.begin()->second.notes, "Brightness curve fixed.");
    EXPECT_EQ(versions_of(p_.vtx_info["tavrix_nano"].versions),
              (versions_list{{"v1.3.0",
                              "https://github.com/tav-rix/tavrix-vtx/releases/download/v1.3.0/tavrix_nano.zip"}}));
    // The monitor versions come in listing order, newest first as listed, each with its asset's
    // URL.
    EXPECT_EQ(versions_of(p_.monitor_info),
              (versions_list{{"v2.0.1", "https://github.com/tav-rix/monitor/releases/download/v2.0.1/monitor_v2.0.1.bin"},
                             {"v2.0.0", "https://github.com/tav-rix/monitor/releases/download/v2.0.0/monitor_v2.0.0.bin"},
                             {"v1.9.0", "https://github.com/tav-rix/monitor/releases/download/v1.9.0/monitor_v1.9.0.bin"}}));
    EXPECT_EQ(p_.event_vrx_info.size(), 2u);
    EXPECT_EQ(p_.radio_info.begin()->first, "v1.0.3");
}

// --- target header ----------------------------------------------------------------------------

struct header_case {
    // Describes the case; also the test's printed name and, after cleaning, its suffix.
    const char* what;
    std::string text;
    // The expected step result, 1 or 0.
    int result;
    // The targets expected afterwards, in order; on failure those read before the fault.
    targets_list targets;
};

// gtest prints a parameter through this, so a failing case is named by its description rather than
// a byte dump.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.what; }

class HeaderRules : public Catalogue, public ::testing::WithParamInterface<header_case> {};

TEST_P(HeaderRules, TargetsIdsAndResult)
{
    const auto& c = GetParam();
    // Each case runs on a fresh fixture, so no target carries over between cases.
    auto [result, printed] = header(c.text);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(targets_of(p_), c.targets);
    // Failure prints exactly "something error\n"; success prints nothing.
    EXPECT_EQ(printed, c.result ? "" : "something error\n");
}

// Rules of the header reader: "defined" names a target in lower case, and the next VTX_ID gives
// its id in hexadecimal, so "0xA0" gives 160; an id of 0 makes no target, a name seen again keeps
// its first place, and reading only happens between markers.
INSTANTIATE_TEST_SUITE_P(
    VtxHeader, HeaderRules,
    ::testing::Values(
        header_case{"ids are hexadecimal, names lower case",
                    start + "#if defined FOO\n#define VTX_ID 0x10\n#elif defined FOO_V2\n#define VTX_ID 0xA0\n" + end,
                    1, {{"foo", 16}, {"foo_v2", 160}}},
        header_case{"else branch with 0x00 changes nothing",
                    start + "#if defined FOO\n#define VTX_ID 0x10\n#else\n#define VTX_ID 0x00\n#endif\n" + end,
                    1, {{"foo", 16}}},
        header_case{"0x00 never creates a target",
                    start + "#if defined FOO\n#define VTX_ID 0x00\n#elif defined BAR\n#define VTX_ID 0x22\n" + end,
                    1, {{"bar", 0x22}}},
        header_case{"a target defined twice keeps its place and takes the second id",
                    start + "#if defined A\n#define VTX_ID 0x10\n#elif defined B\n#define VTX_ID 0x20\n"
                            "#elif defined A\n#define VTX_ID 0x30\n" + end,
                    1, {{"a", 0x30}, {"b", 0x20}}},
        header_case{"CRLF and lone CR line ends read as LF",
                    "/* define VTX ID start */\r\n#if defined FOO\r\n#define VTX_ID 0x10\r\n"
                    "/* define VTX ID end */\r\n#if defined OUT\r#define VTX_ID 0x11\r"
                    "/* define VTX ID start */\r#elif defined BAR\r#define VTX_ID 0x12\r/* define VTX ID end */\r",
                    1, {{"foo", 0x10}, {"bar", 0x12}}},
        header_case{"a marker with a trailing space is no marker",
                    "/* define VTX ID start */ \n#if defined FOO\n#define VTX_ID 0x10\n" + end, 1, {}},
        header_case{"a start marker without a line end is no marker", "#if defined FOO\n/* define VTX ID start */",
                    1, {}},
        header_case{"lines outside blocks are ignored; the name carries across blocks",
                    "#if defined OUTSIDE\n#define VTX_ID 0x01\n" + start + "#if defined FOO\n" + end +
                        "#define VTX_ID 0x02\n" + start + "#define VTX_ID 0x03\n" + end,
                    1, {{"foo", 3}}},
        header_case{"words split at any run of white space; a word without 0x is hex",
                    start + "\t#if   defined\tMiXeD_Case \n  #define  VTX_ID\t\t1F\n" + end, 1, {{"mixed_case", 0x1f}}},
        header_case{"VTX_ID before any defined", start + "#define VTX_ID 0x10\n#if defined FOO\n" + end, 0, {}},
        header_case{"defined as the last word keeps earlier targets",
                    start + "#if defined FOO\n#define VTX_ID 0x10\n#elif defined\n#define VTX_ID 0x20\n" + end, 0,
                    {{"foo", 16}}},
        header_case{"VTX_ID as the last word", start + "#if defined FOO\n#define VTX_ID\n" + end, 0, {}},
        header_case{"a value that is no hexadecimal number",
                    start + "#if defined FOO\n#define VTX_ID 0x10\n#elif defined BAR\n#define VTX_ID 0xG1\n" + end, 0,
                    {{"foo", 16}}},
        header_case{"a bare 0x is no number", start + "#if defined FOO\n#define VTX_ID 0x\n" + end, 0, {}},
        header_case{"leading zeros are only zeros, however many",
                    start + "#if defined A\n#define VTX_ID 0x000000010\n#elif defined B\n#define VTX_ID 00000000000FF\n"
                            "#elif defined C\n#define VTX_ID 0x0000\n" + end,
                    1, {{"a", 0x10}, {"b", 0xff}, {"c", 0}}},
        header_case{"an ID above one byte is no valid ID",
                    start + "#if defined A\n#define VTX_ID 0xA0\n#elif defined B\n#define VTX_ID 0x1A0\n" + end, 0,
                    {{"a", 0xa0}}},
        header_case{"an ID far beyond any integer", start + "#if defined A\n#define VTX_ID 0x1" + std::string(40, '0') + "\n" + end,
                    0, {}},
        header_case{"an empty file", "", 1, {}}),
    [](const auto& info) {
        // Turns the description into a valid test name by replacing each non-alphanumeric
        // character with '_', e.g. "an empty file" becomes "an_empty_file".
        std::string n;
        for (char c : std::string(info.param.what))
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST_F(Catalogue, MissingHeaderPrintsTheDiagnosticAndKeepsTargets)
{
    // A target set up before the step, id 7 and no versions, to show that a failing read leaves it
    // in place.
    p_.vtx_info["kept"] = vtx_target{7, {}};
    ::testing::internal::CaptureStdout();
    // No header file was written, so the step fails.
    EXPECT_EQ(p_.parse_vtx_common(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "something error\n");
    EXPECT_EQ(targets_of(p_), (targets_list{{"kept", 7}}));
}

TEST_F(Catalogue, HugeHeaderLineDoesNotBreakTheReaderAndALargerHeaderIsNotRead)
{
    // The block after the huge line; its leading "\n" ends the huge line, so the marker line and
    // the target lines stay separate.
    const std::string targets = "\n#if defined FOO\n#define VTX_ID 0x10\n" + end;
    // Sized so that start, this line and the targets together come to exactly max_header_bytes.
    std::string huge(max_header_bytes - start.size() - targets.size(), 'x');
    // Every odd index becomes a space, giving one line of many one-letter words separated by
    // single spaces, the heaviest load on word splitting.
    for (size_t i = 1; i < huge.size(); i += 2)
        huge[i] = ' ';
    auto [result, printed] = header(start + huge + targets);
    // At exactly the bound the file is read and the target after the huge line is still found.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(targets_of(p_), (targets_list{{"foo", 16}}));

    // Replaces the parser with a default one, clearing the target from the first run.
    parse fresh;
    p_ = fresh;
    // One byte over the bound: the file is refused whole, before any target is taken from it.
    std::tie(result, printed) = header(start + huge + " " + targets);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "something error\n");
    EXPECT_TRUE(p_.vtx_info.empty());
}

// --- release listings -------------------------------------------------------------------------

namespace {

// One asset object; "name" and "uploader" are fields the reader must pass over.
std::string asset(const std::string& url)
{
    // Only browser_download_url varies; the other members stay the same in every asset.
    return R"({"name":"x","uploader":{"login":"bot","id":1},"browser_download_url":")" + url + R"("})";
}

// One release object with an author object and a non-ASCII body, which the listing reader must
// pass over; the assets are joined with commas.
std::string release(const std::string& tag, const std::vector<std::string>& urls)
{
    std::string assets;
    for (const auto& u : urls)
        assets += (assets.empty() ? "" : ",") + asset(u);
    return R"({"tag_name":")" + tag + R"(","author":{"login":"a","id":2},"body":"Änderung ✓","assets":[)" + assets + "]}";
}

std::string listing(const std::vector<std::string>& releases)
{
    // After "[" the size is 1, so a comma goes only before the second and later releases.
    std::string s = "[";
    for (const auto& r : releases)
        s += (s.size() > 1 ? "," : "") + r;
    return s + "]";
}

}  // namespace

// vtx_asset_target takes the last path part up to the first ".zip": "tavrix_freestyle" becomes
// "tavrix_freestyle_v1", case is kept, and a last part without ".zip" gives "", even when an
// earlier path part holds one.
TEST(VtxAssetName, LastPathPartUpToTheFirstZip)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/o/r/releases/download/v1/tavrix_race.zip", "tavrix_race"},
        {"https://h/download/v1/tavrix_freestyle.zip", "tavrix_freestyle_v1"},
        {"https://h/download/v1/tavrix_freestyle_v2.zip", "tavrix_freestyle_v2"},
        {"https://h/download/v1/tavrix_freestyle.zip.zip", "tavrix_freestyle_v1"},
        {"https://h/download/v1/Tavrix_Race.zip", "Tavrix_Race"},
        {"no_slash.zip", "no_slash"},
        {"https://h/a.zip/firmware.bin", ""},
        {"https://h/download/v1/tavrix_race.bin", ""},
    };
    for (const auto& [url, target] : cases)
        EXPECT_EQ(vtx_asset_target(url), target) << url;
}

TEST_F(Catalogue, VtxListingFillsTheTargetsInListingOrder)
{
    // The targets the header would have created; assets only attach to targets that already exist.
    p_.vtx_info["tavrix_freestyle_v1"] = vtx_target{1, {}};
    p_.vtx_info["tavrix_race"] = vtx_target{2, {}};
    write_file(p_.vtx_releases_path,
               listing({release("v2.0", {"https://h/v2.0/tavrix_freestyle.zip", "https://h/v2.0/tavrix_race.zip"}),
                        release("v1.0", {"https://h/v1.0/tavrix_race.zip"})}));
    // The v2.0 release holds one asset for each target, so each gets a v2.0 entry from the same
    // release.
    EXPECT_EQ(p_.parse_vtx_releases(), 1);
    EXPECT_EQ(versions_of(p_.vtx_info["tavrix_freestyle_v1"].versions),
              (versions_list{{"v2.0", "https://h/v2.0/tavrix_freestyle.zip"}}));
    EXPECT_EQ(versions_of(p_.vtx_info["tavrix_race"].versions),
              (versions_list{{"v2.0", "https://h/v2.0/tavrix_race.zip"}, {"v1.0", "https://h/v1.0/tavrix_race.zip"}}));
    // Reading versions leaves the header's id alone.
    EXPECT_EQ(p_.vtx_info["tavrix_race"].id, 2u);
}

TEST_F(Catalogue, VtxListingStopsAtTheFirstBadAssetKeepingEarlierVersions)
{
    struct bad_case {
        const char* what;
        std::string bad_url;
    } cases[] = {
        {"target the header lacks", "https://h/v2/unknown.zip"},
        {"name differs in case", "https://h/v2/Foo.zip"},
        {"no .zip", "https://h/v2/foo.bin"},
    };
    // Each bad URL sits between two good assets of v2, to show where reading stops.
    for (const auto& c : cases) {
        // A fresh parser for each case, so versions read in one case do not show in the next.
        parse p;
        p.vtx_info["foo"] = vtx_target{1, {}};
        p.vtx_info["bar"] = vtx_target{2, {}};
        write_file(p.vtx_releases_path,
                   listing({release("v2", {"https://h/v2/foo.zip", c.bad_url, "https://h/v2/bar.zip"}),
                            release("v1", {"https://h/v1/bar.zip"})}));
        // An asset naming an unknown target, a name in other case or one without ".zip" fails the
        // whole step.
        EXPECT_EQ(p.parse_vtx_releases(), 0) << c.what;
        // Assets before the failing one stay: foo keeps v2.
        EXPECT_EQ(versions_of(p.vtx_info["foo"].versions), (versions_list{{"v2", "https://h/v2/foo.zip"}})) << c.what;
        // bar's v2 asset comes after the bad one and v1 is a later release, so bar gets nothing.
        EXPECT_TRUE(p.vtx_info["bar"].versions.empty()) << c.what << ": nothing after the failing asset is read";
    }
}

struct listing_case {
    const char* what;
    // The whole file written to each of the three listing paths.
    std::string text;
    int result;
    // The versions each of the three maps should hold afterwards, in order.
    versions_list versions;
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.what; }

class ListingRules : public Catalogue, public ::testing::WithParamInterface<listing_case> {};

// The three version listings share one reader; each is checked on its own file and map.
TEST_P(ListingRules, VersionsAndResult)
{
    const auto& c = GetParam();
    // Pairs each listing's path with the map it fills, so one loop writes all three files and
    // another checks all three maps.
    const std::pair<std::string*, version_map*> listings[] = {
        {&p_.monitor_releases_path, &p_.monitor_info},
        {&p_.event_vrx_releases_path, &p_.event_vrx_info},
        {&p_.radio_releases_path, &p_.radio_info},
    };
    for (const auto& [path, map] : listings)
        write_file(*path, c.text);
    // The same text must give the same result from each of the three steps.
    EXPECT_EQ(p_.parse_monitor_releases(), c.result);
    EXPECT_EQ(p_.parse_event_vrx_releases(), c.result);
    EXPECT_EQ(p_.parse_radio_releases(), c.result);
    for (const auto& [path, map] : listings)
        EXPECT_EQ(versions_of(*map), c.versions) << *path;
}

// Rules of the shared listing reader: releases stay in listing order, the last asset's URL wins, a
// release without assets is skipped even without a tag, and a tag seen again keeps its first place
// but takes the later URL. A structural fault fails the step and keeps versions read before it;
// unused fields may hold anything.
INSTANTIATE_TEST_SUITE_P(
    ReleaseListing, ListingRules,
    ::testing::Values(
        listing_case{"listing order kept, not sorted",
                     listing({release("v1.0", {"https://h/1"}), release("v3.0", {"https://h/3"}),
                              release("v2.0", {"https://h/2"})}),
                     1, {{"v1.0", "https://h/1"}, {"v3.0", "https://h/3"}, {"v2.0", "https://h/2"}}},
        listing_case{"several assets: the last one's URL", listing({release("v1", {"https://h/a", "https://h/b"})}), 1,
                     {{"v1", "https://h/b"}}},
        listing_case{"a release without assets is not offered",
                     listing({release("v2", {}), release("v1", {"https://h/1"})}), 1, {{"v1", "https://h/1"}}},
        listing_case{"a tag seen twice keeps its first place",
                     listing({release("v1", {"https://h/old"}), release("v2", {"https://h/2"}),
                              release("v1", {"https://h/new"})}),
                     1, {{"v1", "https://h/new"}, {"v2", "https://h/2"}}},
        listing_case{"an empty array", "[]", 1, {}},
        listing_case{"a release without assets needs no tag", R"([{"assets":[]}])", 1, {}},
        listing_case{"malformed JSON keeps nothing", "[{\"tag_name\":\"v1\",", 0, {}},
        listing_case{"an error object instead of an array", R"({"message":"Not Found","status":"404"})", 0, {}},
        listing_case{"a tag that is a number; earlier versions stay",
                     "[" + release("v2", {"https://h/2"}) + R"(,{"tag_name":3,"assets":[)" + asset("https://h/3") + "]}]",
                     0, {{"v2", "https://h/2"}}},
        listing_case{"assets missing", "[" + release("v2", {"https://h/2"}) + R"(,{"tag_name":"v1"}])", 0,
                     {{"v2", "https://h/2"}}},
        listing_case{"assets not an array", R"([{"tag_name":"v1","assets":{"a":1}}])", 0, {}},
        listing_case{"a URL that is null", R"([{"tag_name":"v1","assets":[{"browser_download_url":null}]}])", 0, {}},
        listing_case{"a release that is no object", R"([["v1"]])", 0, {}},
        listing_case{"brackets that do not close in order", R"([{"tag_name":"v\"]","assets":[]}]])", 0, {}},
        listing_case{"quoted brackets and escaped quotes do not count",
                     R"([{"body":"[{\"]}","tag_name":"v1","assets":[)" + asset("https://h/1") + "]}]", 1,
                     {{"v1", "https://h/1"}}},
        listing_case{"a release whose structure breaks before its tag; earlier versions stay",
                     "[" + release("v2", {"https://h/2"}) + R"(,{"name":"x" "tag_name":"v1","assets":[]}])", 0,
                     {{"v2", "https://h/2"}}},
        listing_case{"stray bytes inside a release, its braces still balanced; earlier versions stay",
                     "[" + release("v2", {"https://h/2"}) + ",{\"tag_name\":\"v1\",\"assets\":[],\"x\":{\"y\":1\x01\x02\"eyes\": 0 } } ]",
                     0, {{"v2", "https://h/2"}}},
        listing_case{"a used field's bytes that are no UTF-8 read as U+FFFD",
                     "[{\"tag_name\":\"v\xff\",\"assets\":[" + asset("https://h/1") + "]}]", 1,
                     {{"v\xEF\xBF\xBD", "https://h/1"}}},
        // Each maximal part of a sequence that could have begun a character is one U+FFFD; an
        // overlong form, a surrogate or a lone follower is one for each byte; good ones stay.
        listing_case{"ill-formed sequences among good ones in a used field",
                     "[{\"tag_name\":\"\xe2\x82|\xc0\xaf|\xed\xa0\x80|\x80|\xc3\xa9\xf0\x9f\x98\x80\xf4\x90\",\"assets\":[" +
                         asset("https://h/1") + "]}]",
                     1,
                     {{"\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                       "\xEF\xBF\xBD|\xc3\xa9\xf0\x9f\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD",
                       "https://h/1"}}},
        // Fields that are not used never decide.
        listing_case{"numbers beyond 64 bits and beyond double range in ignored fields",
                     R"([{"id":123456789012345678901234567890,"size":1e999,"tag_name":"v1","assets":[{"id":-1e-99999,)"
                     R"("browser_download_url":"https://h/1","download_count":18446744073709551616}]}])",
                     1, {{"v1", "https://h/1"}}},
        listing_case{"bytes that are no UTF-8 in ignored fields",
                     "[{\"body\":\"\xc3\x28 \xed\xa0\x80 \xff\",\"tag_name\":\"v1\",\"assets\":[{\"name\":\"\xfe\","
                     "\"browser_download_url\":\"https://h/1\"}]}]",
                     1, {{"v1", "https://h/1"}}},
        listing_case{"deep nesting in ignored fields",
                     "[{\"reactions\":" + std::string(100000, '[') + std::string(100000, ']') +
                         ",\"tag_name\":\"v1\",\"assets\":[{\"uploader\":" + [] {
                             // Nests 20000 objects around the number 1 and closes them with 20000
                             // braces, inside a field the reader must skip.
                             std::string deep;
                             for (int i = 0; i < 20000; ++i)
                                 deep += "{\"a\":";
                             return deep + "1" + std::string(20000, '}');
                         }() + ",\"browser_download_url\":\"https://h/1\"}]}]",
                     1, {{"v1", "https://h/1"}}}),
    [](const auto& info) {
        // Same cleaning as in the header suite: each non-alphanumeric character becomes '_'.
        std::string n;
        for (char c : std::string(info.param.what))
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

// The asset's published digest and the release's notes ride along with each version. Both are
// optional: whatever they hold, the listing reads as before and the version is still offered.
TEST_F(Catalogue, DigestAndNotesAreKeptWithEachVersionAndNeverFailTheListing)
{
    // A well-formed digest of 64 hex digits.
    const std::string hex(64, 'a');
    // 22 mixed-case hex digits plus 42 more make the 64 a digest needs; read back in lower case.
    const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
    struct extra_case {
        const char* what;
        // Each string ends in a comma, since it is spliced in before tag_name or before
        // browser_download_url.
        std::string release_fields, asset_fields;  // JSON members added to the release, the asset
        std::string sha256, notes;
    } cases[] = {
        {"digest and notes", R"("body":"- fix\r\n- more",)", R"("digest":"sha256:)" + hex + R"(",)", hex, "- fix\r\n- more"},
        {"upper-case digits are read in lower case", "", R"("digest":"sha256:)" + mixed + R"(",)",
         "0123456789abcdefabcdef" + std::string(42, 'f'), ""},
        {"no digest, no notes (older releases)", "", "", "", ""},
        {"null digest and notes", R"("body":null,)", R"("digest":null,)", "", ""},
        {"another algorithm", "", R"("digest":"sha512:)" + hex + R"(",)", "", ""},
        {"a digit short", "", R"("digest":"sha256:)" + hex.substr(1) + R"(",)", "", ""},
        {"a digit too many", "", R"("digest":"sha256:)" + hex + R"(0",)", "", ""},
        {"not hex", "", R"("digest":"sha256:)" + hex.substr(1) + R"(g",)", "", ""},
        {"bare hex without its algorithm", "", R"("digest":")" + hex + R"(",)", "", ""},
        {"digest and notes of the wrong kind", R"("body":7,)", R"("digest":{"sha256":"x"},)", "", ""},
        {"notes with an escape that is no JSON", R"("body":"bad \x escape",)", "", "", ""},
    };
    // A fresh parser for each case, so the single map entry checked is the one this case wrote.
    for (const auto& c : cases) {
        parse p;
        // The release's fields go in before its tag; the asset's fields go in before its URL.
        write_file(p.monitor_releases_path, "[{" + c.release_fields + R"("tag_name":"v1","assets":[{)" +
                                                 c.asset_fields + R"("browser_download_url":"https://h/1"}]}])");
        // ASSERT, so a failed step stops the case before begin() is dereferenced on an empty map.
        ASSERT_EQ(p.parse_monitor_releases(), 1) << c.what;
        ASSERT_EQ(p.monitor_info.size(), 1u) << c.what;
        const release_asset& got = p.monitor_info.begin()->second;
        EXPECT_EQ(got.url, "https://h/1") << c.what;
        // A digest that fails any rule is kept as "", never as a wrong value.
        EXPECT_EQ(got.sha256, c.sha256) << c.what;
        EXPECT_EQ(got.notes, c.notes) << c.what;
    }
}

TEST_F(Catalogue, EachVtxAssetKeepsItsOwnDigestAndItsReleasesNotes)
{
    // Targets the header would create; both are named by the asset URLs below.
    p_.vtx_info["foo"] = vtx_target{1, {}};
    p_.vtx_info["bar"] = vtx_target{2, {}};
    const std::string a(64, '1'), b(64, '2');
    write_file(p_.vtx_releases_path,
               R"([{"tag_name":"v2","body":"notes of v2","assets":[)"
               R"({"browser_download_url":"https://h/v2/foo.zip","digest":"sha256:)" + a + R"("},)"
               R"({"browser_download_url":"https://h/v2/bar.zip","digest":"sha256:)" + b + R"("}]},)"
               R"({"tag_name":"v1","assets":[{"browser_download_url":"https://h/v1/foo.zip"}]}])");
    ASSERT_EQ(p_.parse_vtx_releases(), 1);
    // Builds the expected asset from its URL, digest and notes, for comparison with ==.
    const auto asset_of = [](std::string url, std::string sha256, std::string notes) {
        release_asset r{std::move(url)};
        r.sha256 = std::move(sha256);
        r.notes = std::move(notes);
        return r;
    };
    // Notes come from the release, shared by its assets; the digest comes from each asset.
    EXPECT_EQ(p_.vtx_info["foo"].versions["v2"], asset_of("https://h/v2/foo.zip", a, "notes of v2"));
    EXPECT_EQ(p_.vtx_info["bar"].versions["v2"], asset_of("https://h/v2/bar.zip", b, "notes of v2"));
    // v1 has neither digest nor body, so both are "".
    EXPECT_EQ(p_.vtx_info["foo"].versions["v1"], asset_of("https://h/v1/foo.zip", "", ""));
}

TEST_F(Catalogue, ListingsLargerThanTheBoundAreNotRead)
{
    // A one-release listing whose asset URL ends in "1.zip", so it names target "1" for the VTX
    // step too.
    const std::string head = listing({release("v1", {"https://h/1.zip"})});
    // Padded with spaces, which are JSON white space, to exactly max_listing_bytes.
    const std::string fits = head + std::string(max_listing_bytes - head.size(), ' ');
    // The target "1.zip" names, so the VTX step can place the asset.
    p_.vtx_info["1"] = vtx_target{1, {}};
    // At the bound all four steps read the file; one byte more and all four refuse it.
    for (const auto& [text, result] : {std::pair{fits, 1}, std::pair{fits + " ", 0}}) {
        for (const auto* path : {&p_.vtx_releases_path, &p_.monitor_releases_path, &p_.event_vrx_releases_path,
                                 &p_.radio_releases_path})
            write_file(*path, text);
        EXPECT_EQ(p_.parse_vtx_releases(), result);
        EXPECT_EQ(p_.parse_monitor_releases(), result);
        EXPECT_EQ(p_.parse_event_vrx_releases(), result);
        EXPECT_EQ(p_.parse_radio_releases(), result);
    }
}

TEST_F(Catalogue, MissingListingsGiveZeroAndEmptyMaps)
{
    // No file was written in the fresh folder, so every step fails.
    EXPECT_EQ(p_.parse_vtx_releases(), 0);
    EXPECT_EQ(p_.parse_monitor_releases(), 0);
    EXPECT_EQ(p_.parse_event_vrx_releases(), 0);
    EXPECT_EQ(p_.parse_radio_releases(), 0);
    // A failed read adds no versions.
    EXPECT_TRUE(p_.monitor_info.empty());
}

// --- picture strip ----------------------------------------------------------------------------

namespace {

// A strip of `bands` bands of 100 rows (the last one `last_rows` high).
std::string strip_png(int bands, int last_rows = 100)
{
    // 300 wide; height 100 × (bands − 1) + last_rows, so strip_png(2, 50) is 150 rows. Each pixel
    // combines y / 100 shifted left by 16 with x, so bands and columns differ.
    return png_of(300, 100 * (bands - 1) + last_rows, [](int x, int y) { return 0xFF000000u | (y / 100) << 16 | x; });
}

}  // namespace

TEST_F(Catalogue, StripIsKeptWholeWithATileForEachTargetItHasABandFor)
{
    // One full band of 100 rows and a second cut to 50, 150 rows in all.
    const std::string png = strip_png(2, 50);
    struct {
        // num is the target count passed in; tiles is what is expected, the smaller of num and the
        // band count.
        int num, tiles;
    } cases[] = {
        {0, 0},
        {1, 1},
        {2, 2},
        {10000, 2},  // a target beyond the strip gets no tile; the band cut short still counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.num);
        // Written again in each case, so every case starts from the same file.
        write_file(p_.vtx_tragets_image_path, png);
        EXPECT_EQ(p_.parse_vtx_tragets_image(c.num), 1);
        EXPECT_EQ(p_.vtx_target_strip.tiles, c.tiles);
        EXPECT_EQ(p_.vtx_target_strip.width, 300);
        // Size is read from the picture itself, whatever the count.
        EXPECT_EQ(p_.vtx_target_strip.height, 150);
        // The file is kept byte for byte, not decoded here.
        EXPECT_EQ(p_.vtx_target_strip.png, png);
    }
}

TEST_F(Catalogue, UnsoundStripGivesZeroAndKeepsNothing)
{
    // Nothing written yet, so the strip file is missing.
    EXPECT_EQ(p_.parse_vtx_tragets_image(2), 0) << "missing";
    const std::string png = strip_png(2);
    // The header chunk of a 300 by 200 picture, the size strip_png(2) writes.
    const std::string ihdr = png_header_chunk(300, 200);
    // Offset of the chunk after the header chunk: signature plus header chunk.
    const size_t idat = png_signature.size() + ihdr.size();
    std::string bad_crc = png;
    // A chunk begins with 4 bytes of length and 4 of type, so +8 is its first data byte and +10
    // the eleventh; flipping it leaves the stored CRC wrong.
    bad_crc[idat + 8 + 10] ^= 0x01;  // one bit of the picture data
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut in half", png.substr(0, png.size() / 2)},
        {"cut before IEND", png.substr(0, png.size() - 12)},
        {"not a picture", "not a picture"},
        {"empty", ""},
        {"a chunk with a wrong CRC", bad_crc},
        {"no IHDR first", png_signature + png.substr(idat)},
        {"no picture data", png_signature + ihdr + png_chunk("IEND", "")},
        {"a width of 0", png_signature + png_header_chunk(0, 200) + png.substr(idat)},
        {"a chunk longer than the file", png_signature + ihdr + png_chunk("IDAT", "x").substr(0, 9)},
    };
    for (const auto& c : cases) {
        write_file(p_.vtx_tragets_image_path, c.bytes);
        EXPECT_EQ(p_.parse_vtx_tragets_image(2), 0) << c.what;
    }
    // No case was sound and none came before, so nothing was kept: no tiles, no bytes.
    EXPECT_EQ(p_.vtx_target_strip.tiles, 0);
    EXPECT_TRUE(p_.vtx_target_strip.png.empty());
}

TEST_F(Catalogue, StripTooLargeToBeOneIsRefusedUndecoded)
{
    // Small as a file, but decoded it would pass the bound: refused from its header alone (its
    // picture data is not even whole).
    const std::string png = strip_png(2);
    // Offset just after the header chunk, where the rest of the 300 by 200 strip's chunks begin.
    const size_t idat = png_signature.size() + png_header_chunk(300, 200).size();
    // Integer division makes (wide − 1) × 1000 at most max_strip_pixels and wide × 1000 above it;
    // with a bound of 4000500, wide is 4001, giving 4001000 over and 4000000 within.
    const int wide = static_cast<int>(max_strip_pixels / 1000) + 1;
    // Only the header chunk changes, and the data that follows no longer fits its size, so refusal
    // rests on the header's size alone.
    write_file(p_.vtx_tragets_image_path, png_signature + png_header_chunk(wide, 1000) + png.substr(idat));
    EXPECT_EQ(p_.parse_vtx_tragets_image(2), 0);
    write_file(p_.vtx_tragets_image_path, png_signature + png_header_chunk(wide - 1, 1000) + png.substr(idat));
    // Within the bound the strip is accepted without decoding; the mismatched data is left for the
    // window.
    EXPECT_EQ(p_.parse_vtx_tragets_image(2), 1) << "at the bound, kept for the window to decode";
    // A good strip with bytes after its end: read up to the file bound, refused beyond it.
    write_file(p_.vtx_tragets_image_path, png + std::string(max_strip_bytes - png.size(), '\0'));
    EXPECT_EQ(p_.parse_vtx_tragets_image(2), 1);
    // One byte over the file bound: refused.
    write_file(p_.vtx_tragets_image_path, png + std::string(max_strip_bytes - png.size() + 1, '\0'));
    EXPECT_EQ(p_.parse_vtx_tragets_image(2), 0);
    // The refused file leaves the strip read just before it, two tiles and 200 rows.
    EXPECT_EQ(p_.vtx_target_strip.tiles, 2);
    EXPECT_EQ(p_.vtx_target_strip.height, 200) << "the last sound strip stays";
}
