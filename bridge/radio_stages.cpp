// The radio's flashing run as the device worker's states: probe, then the ELRS transmitter, the
// ELRS backpack and the STM32, one pass each. The serial work is done by my_radio.
#include <filesystem>
#include <string>

#include "ch341.h"
#include "diag.h"
#include "extract.h"
#include "program_radio.h"

namespace fs = std::filesystem;

namespace {

// The nine images a radio run flashes, as paths under the archive's root and the resource folder.
const char* const radio_images[] = {
    "elrs_tx/bootloader.bin",       "elrs_tx/partitions.bin",       "elrs_tx/boot_app0.bin",
    "elrs_tx/firmware.bin",         "elrs_backpack/bootloader.bin", "elrs_backpack/partitions.bin",
    "elrs_backpack/boot_app0.bin",  "elrs_backpack/firmware.bin",   "tavrix_radio_stm32.bin",
};

// Where an archive is unpacked first, to see which of the images it brings.
const fs::path resource_folder = "resource";
const fs::path staging_folder = resource_folder / ".radio_archive";

struct staging_cleanup {
    ~staging_cleanup()
    {
        std::error_code ec;
        fs::remove_all(staging_folder, ec);
    }
};

}  // namespace

int ch341_class::parse_radio_fw(const std::string& fw_path)
{
    // A file the archive lacks is taken from the resource folder, but an archive that brings none
    // of the images would flash whatever an earlier run left there, so it is refused. It is
    // unpacked aside first so that a refused archive changes nothing in the resource folder.
    std::error_code ec;
    fs::remove_all(staging_folder, ec);
    fs::create_directories(staging_folder, ec);
    staging_cleanup cleanup;
    std::string why;
    if (!extract_zip(fw_path, staging_folder, radio_archive_limits, &why)) {
        fail_reason = "The file " + fw_path + " cannot be unpacked: " + why + ".";
        diag() << "Cannot extract radio firmware " << fw_path;
        return 0;
    }
    int brought = 0;
    std::string empty_image;
    for (const char* image : radio_images) {
        const bool in_archive = fs::is_regular_file(staging_folder / image, ec);
        const fs::path used = in_archive ? staging_folder / image : resource_folder / image;
        const bool found = fs::is_regular_file(used, ec);
        brought += in_archive;
        diag() << image << ": "
               << (in_archive ? "from this archive"
                   : found    ? "from the resource folder"
                              : "in neither this archive nor the resource folder");
        if (found && fs::file_size(used, ec) == 0 && !ec && empty_image.empty())
            empty_image = (in_archive ? "The archive's " : "The resource folder's ") + std::string(image) + " is empty.";
    }
    if (brought == 0) {
        fail_reason = "The archive holds none of the radio's images at its root (folders elrs_tx and "
                      "elrs_backpack, file tavrix_radio_stm32.bin).";
        return 0;
    }
    if (!empty_image.empty()) {
        fail_reason = empty_image;
        return 0;
    }
    if (!extract_zip(fw_path, resource_folder, radio_archive_limits, &why)) {
        fail_reason = "The archive cannot be unpacked into the resource folder: " + why + ".";
        diag() << "Cannot extract radio firmware " << fw_path;
        return 0;
    }
    return 1;
}

void ch341_class::handle_radio_disconnected(int handled)
{
    // Any control port that opens will do; its answer to the ping is not required.
    if (my_radio->radio_is_active() != 0)
        status.store_from(handled, RADIO_CONNECTED);
}

void ch341_class::handle_radio_update_elrs_tx(int handled)
{
    if (!parse_radio_fw(fw_path)) {
        status.store_from(handled, RADIO_FW_ERROR);
        return;
    }
    fw_index = 1;
    update_error_flag = 0;
    if (!my_radio->program_elrs_tx())
        update_error_flag += 1;
    status.store_from(handled, RADIO_UPDATE_ELRS_BACKPACK);
}

void ch341_class::handle_radio_update_elrs_backpack(int handled)
{
    written_len = 400;
    fw_index = 2;
    if (!my_radio->program_elrs_backpack())
        update_error_flag += 2;
    status.store_from(handled, RADIO_UPDATE_STM32);
}

void ch341_class::handle_radio_update_stm32(int handled)
{
    written_len = 800;
    fw_index = 3;
    // The ESP modules' failures do not stop the run, but the STM32's outranks them.
    int outcome = RADIO_UPDATE_DONE;
    std::string failed;
    if (!my_radio->program_stm32()) {
        outcome = RADIO_UPDATE_STM32_FAILED;
        failed = "the STM32";
    } else if (update_error_flag != 0) {
        outcome = RADIO_UPDATE_ELRS_FAILED;
    }
    static const char* const esp_modules[] = {"the ELRS transmitter", "the ELRS backpack"};
    for (int i = 0; i < 2; ++i)
        if (update_error_flag & (1 << i))
            failed += (failed.empty() ? "" : ", ") + std::string(esp_modules[i]);
    if (!failed.empty())
        fail_reason = "Not flashed: " + failed + ". The program's output tells why.";
    status.store_from(handled, outcome);
}
