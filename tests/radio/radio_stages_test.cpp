#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "../support/random_bytes.h"
#include "../support/zip_writer.h"
#include "ch341.h"
#include "extract.h"
#include "firmware_file.h"
#include "sim_radio_fixture.h"
#include "xmodem.h"

namespace fs = std::filesystem;

namespace {

const char* const ESP_IMAGES[] = {"bootloader.bin", "partitions.bin", "boot_app0.bin", "firmware.bin"};

// A radio archive with the images of the named parts ("elrs_tx", "elrs_backpack", "stm32"). The
// firmware of the part `too_large` holds 4 MB: written at 0x10000 it would pass the end of its
// module's 4 MB flash, so the module's bootloader refuses it.
std::vector<zip_item> archive_items(const std::vector<std::string>& parts, const std::string& too_large = {})
{
    std::vector<zip_item> items;
    unsigned seed = 1;
    for (const auto& part : parts) {
        if (part == "stm32") {
            items.push_back({"tavrix_radio_stm32.bin", random_bytes(3000, seed++)});
            continue;
        }
        for (const char* image : ESP_IMAGES)
            items.push_back({part + "/" + image,
                             random_bytes(part == too_large && std::string(image) == "firmware.bin" ? 4u << 20 : 2000,
                                          seed++)});
    }
    return items;
}

// The resource folder as an earlier archive of the named parts left it.
void earlier_archive(const std::vector<std::string>& parts)
{
    write_zip("old.zip", archive_items(parts));
    ASSERT_TRUE(extract_zip("old.zip", "resource", radio_archive_limits));
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

class ThreadedRadioStages : public sim_radio_test {
protected:
    // Runs a radio update from its first stage as the device worker does, one pass per stage.
    int run_update(const std::string& archive)
    {
        worker.fw_path = archive;
        worker.status.store(RADIO_UPDATE_ELRS_TX);
        for (int pass = 0; pass < 3; ++pass) {
            const int s = worker.status.load();
            if (s != RADIO_UPDATE_ELRS_TX && s != RADIO_UPDATE_ELRS_BACKPACK && s != RADIO_UPDATE_STM32)
                break;
            EXPECT_TRUE(worker.worker_pass());
        }
        return worker.status.load();
    }

    std::string stm32_file()
    {
        std::ifstream f("resource/tavrix_radio_stm32.bin", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    ch341_class worker{nullptr};
};

TEST_F(ThreadedRadioStages, ProbeStoresConnectedForAnyControlPortThatOpens)
{
    for (const char* reply : {"Tavrix radio\r\n", "something else\r\n"}) {
        sim::radio::options o;
        o.ping_reply = reply;
        start(o);
        worker.status.store(RADIO_DISCONNECTED);
        const auto before = clock_now();
        EXPECT_TRUE(worker.worker_pass());
        EXPECT_EQ(worker.status.load(), RADIO_CONNECTED) << reply;
        // A second before opening the port and a second for the reply.
        EXPECT_EQ(clock_now() - before, std::chrono::seconds(2));
    }
    // No radio: the probe finds nothing, stores nothing and takes no time, so it runs again at once.
    radio_->unplug();
    worker.status.store(RADIO_DISCONNECTED);
    const auto before = clock_now();
    EXPECT_TRUE(worker.worker_pass());
    EXPECT_EQ(worker.status.load(), RADIO_DISCONNECTED);
    EXPECT_EQ(clock_now(), before);
}

namespace {

struct esp_part {
    const char* folder;
    const char* chip;
    uint32_t addresses[4];
};
const esp_part ESP_PARTS[] = {
    {"elrs_tx", "esp32", {0x1000, 0x8000, 0xe000, 0x10000}},
    {"elrs_backpack", "esp32c3", {0x0, 0x8000, 0xe000, 0x10000}},
};

}  // namespace

TEST_F(ThreadedRadioStages, FinalStatusFollowsTheStagesThatFailed)
{
    const std::vector<std::string> all = {"elrs_tx", "elrs_backpack", "stm32"};
    struct {
        const char* what;
        std::vector<std::string> archive;
        std::vector<std::string> already_in_resource;  // from an earlier extraction
        std::string too_large;                         // the part whose module refuses its image
        sim::radio::xmodem_answer xmodem;
        int outcome;
        int error_flag;
    } cases[] = {
        {"everything flashed", all, {}, {}, sim::radio::xmodem_answer::receive, RADIO_UPDATE_DONE, 0},
        {"archive with only the STM32 image", {"stm32"}, {"elrs_tx", "elrs_backpack"}, {},
         sim::radio::xmodem_answer::receive, RADIO_UPDATE_DONE, 0},
        {"transmitter refuses its image", all, {}, "elrs_tx", sim::radio::xmodem_answer::receive,
         RADIO_UPDATE_ELRS_FAILED, 1},
        {"backpack refuses its image", all, {}, "elrs_backpack", sim::radio::xmodem_answer::receive,
         RADIO_UPDATE_ELRS_FAILED, 2},
        {"STM32 refuses the transfer", all, {}, {}, sim::radio::xmodem_answer::cancel, RADIO_UPDATE_STM32_FAILED, 0},
        {"STM32 and transmitter fail", all, {}, "elrs_tx", sim::radio::xmodem_answer::cancel,
         RADIO_UPDATE_STM32_FAILED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("resource");
        fs::create_directories("resource");
        if (!c.already_in_resource.empty())
            earlier_archive(c.already_in_resource);
        sim::radio::options o;
        o.xmodem = c.xmodem;
        start(o);
        write_zip("fw.zip", archive_items(c.archive, c.too_large));
        EXPECT_EQ(run_update("fw.zip"), c.outcome);
        EXPECT_EQ(worker.update_error_flag, c.error_flag);
        EXPECT_EQ(my_radio->ser, nullptr);
        // Every module whose stage succeeded holds its four images at their addresses.
        for (int i = 0; i < 2; ++i) {
            if (c.error_flag & (1 << i))
                continue;
            const auto& part = ESP_PARTS[i];
            sim::esp_rom* module = radio_->esp_module(part.chip);
            ASSERT_NE(module, nullptr) << part.chip;
            const auto flash = module->flash();
            for (int k = 0; k < 4; ++k) {
                std::ifstream f(std::string("resource/") + part.folder + "/" + ESP_IMAGES[k], std::ios::binary);
                const std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                ASSERT_FALSE(image.empty());
                EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + part.addresses[k],
                                       [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
                    << part.folder << "/" << ESP_IMAGES[k];
            }
        }
    }
}

TEST_F(ThreadedRadioStages, StmImageGoesOverXmodemAndEspFailuresDoNotStopTheRun)
{
    sim::radio::options o;
    o.esp_port_appears = false;  // both ESP stages fail
    start(o);
    write_zip("fw.zip", archive_items({"elrs_tx", "elrs_backpack", "stm32"}));
    EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_ELRS_FAILED);
    EXPECT_EQ(worker.update_error_flag, 3);
    EXPECT_EQ(worker.fw_index, 3);
    EXPECT_EQ(worker.written_len, 800);
    EXPECT_EQ(my_radio->ser, nullptr);
    const auto commands = radio_->commands();
    for (const char* c : {"ATPGTX", "ATPGBP", "ATPROG", "XXX", "ccc"})
        EXPECT_TRUE(contains(commands, c)) << c;
    ASSERT_TRUE(radio_->stm32_image_complete());
    const auto image = radio_->stm32_image();
    const std::string sent = stm32_file();
    ASSERT_EQ(image.size(), (sent.size() + 127) / 128 * 128);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), image.begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<long>(sent.size()), image.end(), [](uint8_t b) { return b == xmodem::PAD; }));
}

TEST_F(ThreadedRadioStages, StmFailureOutranksEspFailures)
{
    struct {
        const char* what;
        sim::radio::xmodem_answer xmodem;
        std::vector<std::string> parts;
        int unplug_after_blocks;
        bool port_returns;
        bool xxx_sent, ccc_sent;
    } cases[] = {
        {"receiver cancels the opening", sim::radio::xmodem_answer::cancel, {"stm32"}, -1, true, true, true},
        {"radio pulled out during the transfer", sim::radio::xmodem_answer::receive, {"stm32"}, 2, true, true, false},
        {"port not back after the restart", sim::radio::xmodem_answer::receive, {"stm32"}, -1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("resource");
        fs::create_directories("resource");
        earlier_archive({"elrs_tx", "elrs_backpack"});
        sim::radio::options o;
        o.esp_port_appears = false;
        o.xmodem = c.xmodem;
        o.unplug_after_blocks = c.unplug_after_blocks;
        o.returns_after_prog = c.port_returns;
        start(o);
        write_zip("fw.zip", archive_items(c.parts));
        EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_STM32_FAILED);
        EXPECT_EQ(my_radio->ser, nullptr);  // the port was closed on the failing path too
        const auto commands = radio_->commands();
        EXPECT_TRUE(contains(commands, "ATPROG"));
        EXPECT_EQ(contains(commands, "XXX"), c.xxx_sent);
        EXPECT_EQ(contains(commands, "ccc"), c.ccc_sent);
    }
}

TEST_F(ThreadedRadioStages, NoControlPortFailsEveryStage)
{
    start();
    radio_->unplug();
    write_zip("fw.zip", archive_items({"elrs_tx", "elrs_backpack", "stm32"}));
    EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_STM32_FAILED);
    EXPECT_EQ(worker.update_error_flag, 3);
}

TEST_F(ThreadedRadioStages, ArchiveThatCannotBeExtractedSendsNothing)
{
    struct {
        const char* what;
        std::vector<zip_item> items;  // empty: a file that is no ZIP
    } cases[] = {
        {"not a ZIP", {}},
        {"an entry would land outside", {{"tavrix_radio_stm32.bin", "image"}, {"../outside.bin", "x"}}},
        {"an absolute entry", {{"/tmp/radio_test_absolute.bin", "x"}}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("resource");
        fs::create_directories("resource");
        if (c.items.empty())
            write_file("fw.zip", "this is no archive");
        else
            write_zip("fw.zip", c.items);
        EXPECT_EQ(run_update("fw.zip"), RADIO_FW_ERROR);
        EXPECT_EQ(worker.status.load(), RADIO_FW_ERROR);
        EXPECT_TRUE(radio_->commands().empty());
        EXPECT_FALSE(fs::exists("outside.bin"));
        EXPECT_FALSE(fs::exists("resource/tavrix_radio_stm32.bin"));  // nothing of it was written
    }
    EXPECT_FALSE(fs::exists("/tmp/radio_test_absolute.bin"));
    // A missing archive is the same.
    EXPECT_EQ(run_update("no-such-file.zip"), RADIO_FW_ERROR);
}

TEST_F(ThreadedRadioStages, CancelDuringAStageEndsTheChain)
{
    sim::radio::options o;
    o.esp_port_appears = false;
    start(o);
    earlier_archive({"elrs_tx", "elrs_backpack"});
    write_zip("fw.zip", archive_items({"stm32"}));
    worker.fw_path = "fw.zip";
    worker.status.store(RADIO_UPDATE_ELRS_TX);
    worker.worker_pass();
    ASSERT_EQ(worker.status.load(), RADIO_UPDATE_ELRS_BACKPACK);
    worker.status.store(IDLE);  // the user cancelled
    worker.worker_pass();      // idles
    EXPECT_EQ(worker.status.load(), IDLE);
    EXPECT_FALSE(contains(radio_->commands(), "ATPGBP"));
}

namespace {

// Every path in the resource folder with a digest of its content ("/" for a folder), short
// enough to read in a failure.
std::map<std::string, std::string> resource_tree()
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator("resource")) {
        std::ifstream f(e.path(), std::ios::binary);
        out[e.path().generic_string()] =
            e.is_directory() ? "/" : std::to_string(std::hash<std::string>{}({std::istreambuf_iterator<char>(f), {}}));
    }
    return out;
}

// The archive's items with every path moved under one top folder, as some ZIP tools make them.
std::vector<zip_item> under_folder(std::vector<zip_item> items, const std::string& folder)
{
    for (auto& item : items)
        item.name = folder + "/" + item.name;
    return items;
}

}  // namespace

// An archive is flashed with what the resource folder holds beside it; when the two cannot make a
// whole radio, nothing is sent (a part would fail after others were written), the resource folder
// stays as it was, and the reason lists what is missing.
TEST_F(ThreadedRadioStages, ArchiveThatCannotMakeAWholeRadioIsRefusedWithWhatIsMissing)
{
    const std::vector<std::string> tx_images = {"elrs_tx/bootloader.bin", "elrs_tx/partitions.bin",
                                                "elrs_tx/boot_app0.bin", "elrs_tx/firmware.bin"};
    struct {
        const char* what;
        std::function<void()> resource;
        std::vector<std::string> archive;
        std::vector<std::string> missing;
    } cases[] = {
        {"the transmitter's images nowhere", [] { earlier_archive({"elrs_backpack"}); }, {"stm32"}, tx_images},
        {"a folder at the STM32 image's name",
         [] {
             earlier_archive({"elrs_backpack"});
             fs::create_directories("resource/tavrix_radio_stm32.bin/inside");
         },
         {"elrs_tx"},
         {"tavrix_radio_stm32.bin"}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("resource");
        fs::create_directories("resource");
        c.resource();
        const auto before = resource_tree();
        write_zip("fw.zip", archive_items(c.archive));
        EXPECT_EQ(run_update("fw.zip"), RADIO_FW_ERROR);
        EXPECT_TRUE(radio_->commands().empty()) << "nothing sent to the radio";
        EXPECT_EQ(worker.fail_reason, radio_images_missing_reason(c.missing));
        EXPECT_EQ(resource_tree(), before);
        EXPECT_EQ(worker.fail_kind.load(), FAILURE_REFUSED);
        EXPECT_FALSE(worker.unit_changed.load());
    }
}

TEST_F(ThreadedRadioStages, ArchiveWithoutTheImagesOrWithAnEmptyOrNoFileOneIsRefusedWithNothingSent)
{
    const auto all = archive_items({"elrs_tx", "elrs_backpack", "stm32"});
    auto empty_stm32 = archive_items({"elrs_tx", "stm32"});
    empty_stm32.back().content.clear();
    auto empty_esp = archive_items({"elrs_backpack"});
    empty_esp[1].content.clear();
    struct {
        const char* what;
        std::vector<zip_item> items;
        std::string reason_word;  // a word the reason must hold
    } cases[] = {
        {"everything under a top folder", under_folder(all, "radio_v3"), "none"},
        {"unrelated files only", {{"readme.txt", "hello"}}, "none"},
        {"an empty STM32 image", empty_stm32, "tavrix_radio_stm32.bin is empty"},
        {"an empty ESP image", empty_esp, "elrs_backpack/partitions.bin is empty"},
        // Entries named as images that are no files: a folder would take the good image's place.
        {"a folder entry named as the STM32 image",
         {{"elrs_tx/firmware.bin", "fw"}, {"tavrix_radio_stm32.bin/", ""}},
         "tavrix_radio_stm32.bin is not a file"},
        {"a file below the STM32 image's name",
         {{"elrs_tx/firmware.bin", "fw"}, {"tavrix_radio_stm32.bin/inside.bin", "x"}},
         "tavrix_radio_stm32.bin is not a file"},
        {"a folder entry named as an ESP image",
         {{"tavrix_radio_stm32.bin", "stm"}, {"elrs_backpack/firmware.bin/", ""}},
         "elrs_backpack/firmware.bin is not a file"},
    };
    // No ESP port: an archive let through by mistake fails at once instead of flashing.
    sim::radio::options o;
    o.esp_port_appears = false;
    start(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A complete set from an earlier run: none of it may be flashed for this archive.
        fs::remove_all("resource");
        fs::create_directories("resource");
        write_zip("old.zip", all);
        ASSERT_TRUE(extract_zip("old.zip", "resource", radio_archive_limits));
        const auto before = resource_tree();
        worker.fail_reason.clear();
        write_zip("fw.zip", c.items);
        EXPECT_EQ(run_update("fw.zip"), RADIO_FW_ERROR);
        EXPECT_TRUE(radio_->commands().empty());
        EXPECT_NE(worker.fail_reason.find(c.reason_word), std::string::npos) << worker.fail_reason;
        // A refused archive leaves the resource folder as it was.
        EXPECT_EQ(resource_tree(), before);
    }
}

TEST_F(ThreadedRadioStages, EachImageIsSaidToComeFromTheArchiveOrTheResourceFolder)
{
    sim::radio::options o;
    o.esp_port_appears = false;  // only the unpacking matters here
    start(o);
    write_zip("old.zip", archive_items({"elrs_backpack"}));
    ASSERT_TRUE(extract_zip("old.zip", "resource", radio_archive_limits));
    write_zip("fw.zip", archive_items({"elrs_tx", "stm32"}));
    testing::internal::CaptureStdout();
    run_update("fw.zip");
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"elrs_tx/bootloader.bin: from this archive\n", "elrs_tx/firmware.bin: from this archive\n",
                             "elrs_backpack/bootloader.bin: from the resource folder\n",
                             "elrs_backpack/firmware.bin: from the resource folder\n",
                             "tavrix_radio_stm32.bin: from this archive\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // The archive's files replaced nothing it did not hold, and nothing of the unpacking is left.
    EXPECT_TRUE(fs::exists("resource/elrs_backpack/firmware.bin"));
    for (const auto& e : fs::directory_iterator("resource"))
        EXPECT_EQ(e.path().filename().string().rfind(".unpacking", 0), std::string::npos) << e.path();
}

TEST_F(ThreadedRadioStages, StmImageThatIsAFolderOrCannotBeReadWholeFailsTheStage)
{
    // A kernel attribute file: it claims 4096 bytes and reads as a few, as a file whose read
    // breaks off part-way does.
    const fs::path short_read = "/sys/devices/system/cpu/online";
    struct {
        const char* what;
        fs::path needs;  // a file the case is built on; empty for none
        std::function<void()> make_image;
    } cases[] = {
        {"a read that ends before the file's size", short_read,
         [&] { fs::create_symlink(short_read, "resource/tavrix_radio_stm32.bin"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.needs.empty() && !fs::exists(c.needs))
            GTEST_SKIP() << "no " << c.needs << " on this machine to read part-way";
        fs::remove_all("resource");
        fs::create_directories("resource");
        c.make_image();
        earlier_archive({"elrs_backpack"});
        sim::radio::options o;
        o.esp_port_appears = false;
        start(o);
        write_zip("fw.zip", archive_items({"elrs_tx"}));
        EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_STM32_FAILED);
        EXPECT_TRUE(contains(radio_->commands(), "XXX"));
        EXPECT_FALSE(contains(radio_->commands(), "ccc"));
        EXPECT_TRUE(radio_->stm32_image().empty()) << "no block was sent";
        EXPECT_FALSE(radio_->stm32_image_complete());
        EXPECT_EQ(my_radio->ser, nullptr);
    }
}

// The ESP modules' port is listed but cannot be opened (it went away): the run says so in its
// reason, instead of pointing at the program's output.
TEST_F(ThreadedRadioStages, APortThatDoesNotOpenGivesTheRunsReason)
{
    sim::radio::options o;
    o.esp_port_appears = false;
    start(o, {{"/dev/no-such-esp-port", "USB Serial QinHeng Electronics CH340 serial converter"}});
    write_zip("fw.zip", archive_items({"elrs_tx", "elrs_backpack", "stm32"}));
    EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_ELRS_FAILED);
    EXPECT_EQ(worker.fail_reason,
              "Not flashed: the ELRS transmitter, the ELRS backpack. Cannot open /dev/no-such-esp-port: the port is "
              "gone. Check the cable and connect the radio again.");
}

// A run on named ports: the named ESP port is used though a CH340 port is listed (here it is
// missing, so both ESP stages fail and say so); the named control port is opened by its name and,
// as it comes back under a new name after the STM32's restart, found by its description.
// The radio's lines are in-process: a pseudo-terminal's number, freed by the restart, may be taken
// at once by another test's pseudo-terminal, and the old name would then open a stranger's port.
TEST_F(ThreadedRadioStages, ARunOnNamedPortsUsesThoseNames)
{
    sim::radio::options o;
    o.in_process = true;
    start(o);
    my_radio->use_ports({radio_->ports().at(0).name, "/dev/no-such-named-esp-port"});
    write_zip("fw.zip", archive_items({"elrs_tx", "elrs_backpack", "stm32"}));
    EXPECT_EQ(run_update("fw.zip"), RADIO_UPDATE_ELRS_FAILED);
    EXPECT_EQ(worker.fail_reason,
              "Not flashed: the ELRS transmitter, the ELRS backpack. Cannot open /dev/no-such-named-esp-port: the "
              "port is gone. Check the cable and connect the radio again.");
    EXPECT_FALSE(radio_->esp_module("esp32")->blocks_written()) << "the listed CH340 port was left alone";
    ASSERT_TRUE(radio_->stm32_image_complete());
    const std::string sent = stm32_file();
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), radio_->stm32_image().begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}
