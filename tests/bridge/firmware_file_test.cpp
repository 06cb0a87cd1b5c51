// The check of a firmware file as it is chosen: sizes, and the kinds of file another device
// takes, on small real files (real ZIPs).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"
#include "firmware_file.h"

namespace {

// Bytes that form no container: no digits up front, size fields far past any bound.
std::string vtx_image(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(0xE0 + i % 31);
    return s;
}

std::string le32(uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Two unused bytes, three sizes, the images; `cut` bytes of the last one's 0xFF tail left off.
std::string monitor_container(uint32_t a, uint32_t b, uint32_t c, size_t cut = 0)
{
    std::string s = "\x01\x02" + le32(a) + le32(b) + le32(c) + std::string(a + b, 'm') + std::string(c, '\xFF');
    return s.substr(0, s.size() - cut);
}

// The first region's length in 8 digits, the first region, the second.
std::string event_vrx_container(size_t first, size_t second)
{
    char head[9];
    std::snprintf(head, sizeof head, "%08zu", first);
    return head + std::string(first, 'e') + std::string(second, 'f');
}

class FirmwareFile : public ::testing::Test {
protected:
    scratch_dir dir{"tavrix_firmware_file"};

    // An image in the resource folder, as an earlier radio archive left it.
    static void write_resource_image(const char* image)
    {
        const auto file = radio_resource_folder / image;
        std::filesystem::create_directories(file.parent_path());
        write_file(file.string(), "earlier");
    }
};

const std::string vtx_takes = "a VTX image (.bin) or VTX release archive (.zip)";
const std::string monitor_takes = "a monitor firmware file (.bin)";
const std::string event_vrx_takes = "an Event VRX firmware file (.bin)";
const std::string radio_takes = "a radio release archive (.zip)";

}  // namespace

TEST_F(FirmwareFile, EachTabRefusesAnotherDevicesFileWithItsReason)
{
    write_file("vtx.bin", vtx_image(1000));
    write_file("vtx_max.bin", vtx_image(65535));
    write_file("vtx_over.bin", vtx_image(65536));
    write_file("empty.bin", "");
    write_file("monitor.bin", monitor_container(300, 500, 200));
    write_file("monitor_trimmed.bin", monitor_container(300, 500, 200, 150));
    write_file("event_vrx.bin", event_vrx_container(3000, 2000));
    write_file("event_vrx_bad_head.bin", "12x45678" + std::string(100, 'e'));
    write_file("not_a_zip.zip", "PK\x03\x04 then nothing a ZIP reader takes");
    write_zip("vtx_release.zip", {{"TAVRIX_TX.bin", vtx_image(1000)}, {"notes/readme.txt", "notes"}});
    write_zip("vtx_release_over.zip", {{"TAVRIX_TX.bin", vtx_image(65536)}});
    write_zip("vtx_image_in_folder.zip", {{"build/TAVRIX_TX.bin", vtx_image(1000)}});
    write_zip("radio.zip", {{"elrs_tx/firmware.bin", "esp"}, {"tavrix_radio_stm32.bin", "stm32"}});
    // The other seven images, as an earlier archive left them; radio_lone.zip's seven are not all there.
    write_zip("radio_lone.zip", {{"elrs_tx/bootloader.bin", "b"}, {"tavrix_radio_stm32.bin", "stm32"}});
    for (const char* image : radio_images)
        if (std::string(image) != "elrs_tx/firmware.bin" && std::string(image) != "tavrix_radio_stm32.bin")
            write_resource_image(image);
    const std::string no_vtx_image = "The ZIP archive holds no TAVRIX_TX.bin at its root: it is not a VTX release archive.";
    const std::string no_radio_image = radio_archive_without_images;

    struct {
        const char* file;
        device_kind device;
        std::optional<std::string> refusal;  // nothing: accepted
    } cases[] = {
        // VTX tab: an image within the block, or a release archive holding one.
        {"vtx.bin", device_kind::vtx, std::nullopt},
        {"vtx_max.bin", device_kind::vtx, std::nullopt},
        {"vtx_over.bin", device_kind::vtx, "The file holds 65536 bytes; a VTX image must be 1 to 65535 bytes."},
        {"empty.bin", device_kind::vtx, "The file holds 0 bytes; a VTX image must be 1 to 65535 bytes."},
        {"vtx_release.zip", device_kind::vtx, std::nullopt},
        {"vtx_release_over.zip", device_kind::vtx,
         "The archive's TAVRIX_TX.bin holds 65536 bytes; a VTX image must be 1 to 65535 bytes."},
        {"vtx_image_in_folder.zip", device_kind::vtx, no_vtx_image},
        {"radio.zip", device_kind::vtx, no_vtx_image},
        {"monitor.bin", device_kind::vtx, "The file is a monitor firmware file, not " + vtx_takes + "."},
        {"event_vrx.bin", device_kind::vtx, "The file is an Event VRX firmware file, not " + vtx_takes + "."},
        // Monitor tab: its container, trimmed tail or not; no ZIP, no Event VRX file.
        {"monitor.bin", device_kind::monitor, std::nullopt},
        {"monitor_trimmed.bin", device_kind::monitor, std::nullopt},
        {"vtx_release.zip", device_kind::monitor, "The file is a ZIP archive, not " + monitor_takes + "."},
        {"radio.zip", device_kind::monitor, "The file is a ZIP archive, not " + monitor_takes + "."},
        {"event_vrx.bin", device_kind::monitor, "The file is an Event VRX firmware file, not " + monitor_takes + "."},
        // Event VRX tab: its container, checked as the worker checks it.
        {"event_vrx.bin", device_kind::event_vrx, std::nullopt},
        {"event_vrx_bad_head.bin", device_kind::event_vrx,
         "The file does not start with the first region's length in 8 decimal digits."},
        {"monitor.bin", device_kind::event_vrx, "The file is a monitor firmware file, not " + event_vrx_takes + "."},
        {"monitor_trimmed.bin", device_kind::event_vrx,
         "The file is a monitor firmware file, not " + event_vrx_takes + "."},
        {"vtx_release.zip", device_kind::event_vrx, "The file is a ZIP archive, not " + event_vrx_takes + "."},
        // Radio tab: a ZIP that brings at least one of its images.
        {"radio.zip", device_kind::radio, std::nullopt},
        {"radio_lone.zip", device_kind::radio,
         "Neither the archive nor the resource folder holds elrs_tx/firmware.bin: the radio cannot be flashed whole."},
        {"vtx_release.zip", device_kind::radio, no_radio_image},
        {"vtx.bin", device_kind::radio, "The file is not a ZIP archive; the radio takes " + radio_takes + "."},
        {"monitor.bin", device_kind::radio, "The file is a monitor firmware file, not " + radio_takes + "."},
        {"event_vrx.bin", device_kind::radio, "The file is an Event VRX firmware file, not " + radio_takes + "."},
        // Unreadable: missing, a folder.
        {"missing.bin", device_kind::vtx, "Cannot read the firmware file missing.bin."},
        {"notes", device_kind::monitor, "Cannot read the firmware file notes."},
    };
    std::filesystem::create_directory("notes");
    for (const auto& c : cases)
        EXPECT_EQ(firmware_file_refusal(c.device, c.file), c.refusal) << c.file << " on tab " << int(c.device);

    // A ZIP that does not read as one is refused with the reader's words on both ZIP tabs.
    for (auto device : {device_kind::vtx, device_kind::radio}) {
        const auto why = firmware_file_refusal(device, "not_a_zip.zip");
        ASSERT_TRUE(why) << int(device);
        EXPECT_EQ(why->rfind("The file cannot be read as a ZIP archive: ", 0), 0u) << *why;
    }
}

TEST_F(FirmwareFile, KindsAreToldByTheFirstBytesAndTheSize)
{
    write_file("vtx.bin", vtx_image(1000));
    write_file("monitor.bin", monitor_container(300, 500, 200));
    // Sizes that fit the bounds but not the file's length: no monitor container.
    write_file("monitor_too_long.bin", monitor_container(300, 500, 200) + "extra");
    write_file("monitor_last_never_starts.bin", monitor_container(300, 500, 200, 200));
    write_file("event_vrx.bin", event_vrx_container(10, 1));
    write_file("event_vrx_no_second.bin", event_vrx_container(10, 0));
    write_zip("a.zip", {{"x", "y"}});
    struct {
        const char* file;
        firmware_file_kind kind;
    } cases[] = {
        {"vtx.bin", firmware_file_kind::other},
        {"monitor.bin", firmware_file_kind::monitor_container},
        {"monitor_too_long.bin", firmware_file_kind::other},
        {"monitor_last_never_starts.bin", firmware_file_kind::other},
        {"event_vrx.bin", firmware_file_kind::event_vrx_container},
        {"event_vrx_no_second.bin", firmware_file_kind::other},
        {"a.zip", firmware_file_kind::zip},
        {"missing", firmware_file_kind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firmware_kind(c.file), c.kind) << c.file;
}

TEST_F(FirmwareFile, RadioArchiveImagesAreCountedByTheirPathsAtTheRoot)
{
    write_zip("all.zip", {{"elrs_tx/bootloader.bin", "b"}, {"elrs_tx/partitions.bin", "p"},
                          {"elrs_tx/boot_app0.bin", "a"}, {"elrs_tx/firmware.bin", "f"},
                          {"elrs_backpack/bootloader.bin", "b"}, {"elrs_backpack/partitions.bin", "p"},
                          {"elrs_backpack/boot_app0.bin", "a"}, {"elrs_backpack/firmware.bin", "f"},
                          {"tavrix_radio_stm32.bin", "s"}, {"notes.txt", "not an image"}});
    write_zip("stm32_only.zip", {{"tavrix_radio_stm32.bin", "s"}});
    write_zip("in_a_folder.zip", {{"v3/tavrix_radio_stm32.bin", "s"}, {"v3/elrs_tx/firmware.bin", "f"}});
    write_file("not_a_zip.zip", "PK\x03\x04 then nothing a ZIP reader takes");
    struct {
        const char* file;
        std::optional<int> count;
    } cases[] = {
        {"all.zip", 9},
        {"stm32_only.zip", 1},
        {"in_a_folder.zip", 0},
        {"not_a_zip.zip", std::nullopt},
        {"missing.zip", std::nullopt},
    };
    for (const char* image : radio_images)
        write_resource_image(image);
    for (const auto& c : cases)
        EXPECT_EQ(radio_archive_image_count(c.file), c.count) << c.file;
    // The rest must be there to be counted on: without them the archive is refused, not counted.
    std::filesystem::remove(radio_resource_folder / "elrs_backpack/firmware.bin");
    EXPECT_EQ(radio_archive_image_count("all.zip"), 9);
    EXPECT_EQ(radio_archive_image_count("stm32_only.zip"), std::nullopt);
}
