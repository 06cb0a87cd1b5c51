// Saved firmware on its own: what a tab without network is offered, and what is never kept.
// Downloads through the worker, on the loopback server, are in download_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware_cache.h"
#include "sha256.h"
#include "../support/random_bytes.h"
#include "../support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class FirmwareCache : public ::testing::Test {
protected:
    // Keeps `body` as a download of `url` for `device`, version `version`; its digest.
    std::string keep(const std::string& device, const std::string& version, const std::string& url,
                     const std::string& body)
    {
        write_file("download", body);
        saved_firmware about;
        about.device = device;
        about.version = version;
        about.url = url;
        about.sha256 = file_sha256("download").value();
        EXPECT_TRUE(cache_.keep("download", about)) << url;
        return about.sha256;
    }

    scratch_dir dir_{"tavrix_firmware_cache"};
    int ticks_ = 0;
    firmware_cache cache_{"cache", 10000,
                          [this] { return std::chrono::system_clock::time_point{} + std::chrono::hours(++ticks_); }};
};

std::vector<std::string> versions_of(const std::vector<saved_firmware>& saved)
{
    std::vector<std::string> out;
    for (const auto& s : saved)
        out.push_back(s.version + " " + s.url);
    return out;
}

}  // namespace

// One entry per version, the most recently saved first; the VTX's by target; an asset published
// again under the same address replaces the earlier file.
TEST_F(FirmwareCache, SavedVersionsAreWhatATabWithoutNetworkOffers)
{
    keep("monitor", "v1", "https://h/m/v1/monitor.bin", random_bytes(100, 1));
    keep("monitor", "v2", "https://h/m/v2/monitor.bin", random_bytes(100, 2));
    keep("radio", "v9", "https://h/r/v9/radio.zip", random_bytes(100, 3));
    keep("vtx", "v1", "https://h/v/v1/tavrix_race.zip", random_bytes(100, 4));
    keep("vtx", "v1", "https://h/v/v1/tavrix_freestyle.zip", random_bytes(100, 5));
    keep("vtx", "v2", "https://h/v/v2/tavrix_freestyle.zip", random_bytes(100, 6));
    const std::string old_v1 = cache_.saved_versions("monitor").back().sha256;
    keep("monitor", "v1", "https://h/m/v1/monitor.bin", random_bytes(100, 7));  // published again

    EXPECT_EQ(versions_of(cache_.saved_versions("monitor")),
              (std::vector<std::string>{"v1 https://h/m/v1/monitor.bin", "v2 https://h/m/v2/monitor.bin"}));
    EXPECT_FALSE(fs::exists(fs::path("cache") / old_v1));
    EXPECT_EQ(versions_of(cache_.saved_versions("radio")), std::vector<std::string>{"v9 https://h/r/v9/radio.zip"});
    EXPECT_EQ(versions_of(cache_.saved_versions("event-vrx")), std::vector<std::string>{});
    EXPECT_EQ(versions_of(cache_.saved_versions("vtx", "tavrix_freestyle_v1")),
              (std::vector<std::string>{"v2 https://h/v/v2/tavrix_freestyle.zip", "v1 https://h/v/v1/tavrix_freestyle.zip"}));
    EXPECT_EQ(versions_of(cache_.saved_versions("vtx", "tavrix_race")),
              std::vector<std::string>{"v1 https://h/v/v1/tavrix_race.zip"});
    EXPECT_EQ(cache_.saved_versions("vtx").size(), 2u) << "one per version";

    // An entry whose file is gone is not offered.
    fs::remove(cache_.saved_versions("radio")[0].path);
    EXPECT_TRUE(cache_.saved_versions("radio").empty());
}

TEST_F(FirmwareCache, WhatCannotBeKeptIsNotKeptAndSaysWhy)
{
    write_file("download", random_bytes(100, 1));
    const std::string sha = file_sha256("download").value();
    write_file("large", random_bytes(10001, 1));
    const struct {
        const char* what;
        const char* file;
        saved_firmware about;
        const char* reason;
    } cases[] = {
        {"no digest", "download", {"monitor", "v1", "https://h/fw", "", {}, 0, {}, {}}, "it has no valid published digest"},
        {"a digest that would lead out", "download", {"monitor", "v1", "https://h/fw", "../" + sha.substr(3), {}, 0, {}, {}},
         "it has no valid published digest"},
        {"a line end in the version", "download", {"monitor", "v1\nurl=x", "https://h/fw", sha, {}, 0, {}, {}},
         "its version or address holds a line end"},
        {"larger than the bound", "large", {"monitor", "v1", "https://h/fw", file_sha256("large").value(), {}, 0, {}, {}},
         "its 10001 bytes exceed the bound of 10000 bytes"},
        {"no file", "missing", {"monitor", "v1", "https://h/fw", sha, {}, 0, {}, {}}, "cannot read missing"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(cache_.keep(c.file, c.about)) << c.what;
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(std::string("Cannot save the firmware for offline use: ") + c.reason), std::string::npos)
            << c.what << ": " << printed;
        EXPECT_TRUE(!fs::exists("cache") || fs::is_empty("cache")) << c.what;
        EXPECT_FALSE(fs::exists("../" + sha.substr(3))) << c.what;
    }
}

// Files of ours left over (a write cut short, a file whose description is gone) go at the next
// save; files of other names in the folder are not ours and stay.
TEST_F(FirmwareCache, LeftoversGoAtTheNextSaveOthersStay)
{
    const std::string orphan(64, 'b');
    fs::create_directories("cache");
    for (const auto& name : {orphan, orphan + ".part", std::string(64, 'c') + ".info.part", std::string("notes.txt"),
                                   orphan + ".bak"})
        write_file(fs::path("cache") / name, "x");
    const std::string sha = keep("radio", "v1", "https://h/fw", random_bytes(100, 1));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("cache"))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{sha, sha + ".info", orphan + ".bak", "notes.txt"}));
}

// take() marks the file used, hands over the very bytes, and leaves `to` as it was when nothing is saved.
TEST_F(FirmwareCache, TakeHandsOverTheSavedBytesAndMarksThemUsed)
{
    const std::string body = random_bytes(300, 4);
    const std::string sha = keep("event-vrx", "v3", "https://h/evrx", body);
    write_file("to", "as it was");
    saved_firmware other;
    other.sha256 = std::string(64, 'd');
    EXPECT_FALSE(cache_.take(other, "to"));
    EXPECT_EQ(read_file("to"), "as it was");

    saved_firmware about;
    about.sha256 = sha;
    about.version = "v3-renamed";
    EXPECT_TRUE(cache_.take(about, "to"));
    EXPECT_EQ(read_file("to"), body);
    const auto saved = cache_.saved_versions("event-vrx");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].version, "v3-renamed");
    EXPECT_EQ(saved[0].url, "https://h/evrx") << "kept where not given";
    EXPECT_EQ(saved[0].saved, "1970-01-01T01:00:00.000Z");
    EXPECT_EQ(saved[0].used, "1970-01-01T02:00:00.000Z");
}

// A size in the description that disagrees with a file whose bytes have their digest: the
// description is what is damaged, said so, and written again; the file serves.
TEST_F(FirmwareCache, ASizeThatDisagreesIsADamagedDescriptionNotDamagedBytes)
{
    const std::string body = random_bytes(300, 9);
    const std::string sha = keep("monitor", "v1", "https://h/m", body);
    const fs::path info = fs::path("cache") / (sha + ".info");
    std::string text = read_file(info);
    text.replace(text.find("size=300"), 8, "size=299");
    write_file(info, text);
    saved_firmware about;
    about.sha256 = sha;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(cache_.take(about, "to"));
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file("to"), body);
    EXPECT_NE(said.find("its description is damaged (size=299, the file holds 300 bytes)"), std::string::npos) << said;
    EXPECT_EQ(said.find("no longer have the digest"), std::string::npos) << said;
    EXPECT_NE(read_file(info).find("size=300\n"), std::string::npos) << "described again";
}
