// The radio's flashing run as the device worker's states: probe, then the ELRS transmitter, the
// ELRS backpack and the STM32, one pass each. The serial work is done by my_radio.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ch341.h"
#include "diag.h"
#include "extract.h"
#include "firmware_file.h"
#include "program_radio.h"

namespace fs = std::filesystem;

const std::array<const char*, 9> radio_images = {
    "elrs_tx/bootloader.bin",       "elrs_tx/partitions.bin",       "elrs_tx/boot_app0.bin",
    "elrs_tx/firmware.bin",         "elrs_backpack/bootloader.bin", "elrs_backpack/partitions.bin",
    "elrs_backpack/boot_app0.bin",  "elrs_backpack/firmware.bin",   "tavrix_radio_stm32.bin",
};

const char* const radio_archive_without_images =
    "The archive holds none of the radio's images at its root (folders elrs_tx and elrs_backpack, file "
    "tavrix_radio_stm32.bin).";

namespace {

const fs::path& resource_folder = radio_resource_folder;

// What keeps the archive unpacked in `unpacked` from being flashed, or nothing. A file the archive
// lacks is taken from the resource folder, but an archive that brings none of the images would
// flash whatever an earlier run left there, so it is refused; so is one that cannot make a whole
// radio with the resource folder's copies (a part would fail after others were written), and
// one whose entry named as an image is no file, as it would put a folder where the good image
// stands.
std::string radio_archive_problem(const fs::path& unpacked)
{
    int brought = 0;
    std::string problem, empty_image;
    std::vector<std::string> missing;
    for (const char* image : radio_images) {
        std::error_code ec;
        const auto kind = fs::symlink_status(unpacked / image, ec);
        const bool in_archive = fs::is_regular_file(kind);
        const fs::path used = in_archive ? unpacked / image : resource_folder / image;
        const bool found = fs::is_regular_file(used, ec);
        const bool not_a_file = fs::exists(kind) && !in_archive;
        brought += in_archive;
        if (!found)
            missing.push_back(image);
        diag() << image << ": "
               << (in_archive   ? "from this archive"
                   : not_a_file ? "in this archive, but not a file"
                   : found      ? "from the resource folder"
                                : "in neither this archive nor the resource folder");
        if (not_a_file && problem.empty())
            problem = "The archive's " + std::string(image) + " is not a file.";
        if (found && fs::file_size(used, ec) == 0 && !ec && empty_image.empty())
            empty_image = (in_archive ? "The archive's " : "The resource folder's ") + std::string(image) + " is empty.";
    }
    if (!problem.empty())
        return problem;
    if (brought == 0)
        return radio_archive_without_images;
    if (!missing.empty())
        return radio_images_missing_reason(missing);
    return empty_image;
}

}  // namespace

int ch341_class::parse_radio_fw(const std::string& fw_path)
{
    // The images are checked where the archive was unpacked, before any of it is moved into the
    // resource folder: the one reading decides both, and a refused archive changes nothing there.
    std::optional<std::string> problem;  // set once the archive was read whole
    const auto check = [&problem](const fs::path& unpacked, std::string& why) {
        problem = radio_archive_problem(unpacked);
        why = *problem;
        return problem->empty();
    };
    std::string why;
    if (extract_zip(fw_path, resource_folder, radio_archive_limits, &why, check))
        return 1;
    if (problem && !problem->empty()) {
        fail_reason = *problem;
        return 0;
    }
    fail_reason = problem ? "The archive cannot be unpacked into the resource folder: " + why + "."
                          : "The file " + fw_path + " cannot be unpacked: " + why + ".";
    diag() << "Cannot extract radio firmware " << fw_path;
    return 0;
}

void ch341_class::handle_radio_disconnected(int handled)
{
    // Any control port that opens will do; its answer to the ping is not required.
    if (my_radio->radio_is_active() != 0)
        status.store_from(handled, RADIO_CONNECTED);
}

void ch341_class::handle_radio_update_elrs_tx(int handled)
{
    my_radio->port_failure.clear();
    start_unit();
    if (!parse_radio_fw(fw_path))
        return end_unit(handled, RADIO_FW_ERROR, FAILURE_REFUSED);
    // One change for the three parts: it is given back with the STM32's outcome.
    if (!begin_change(handled))
        return;  // cancelled or closed meanwhile: nothing is sent to the radio
    fw_index = 1;
    update_error_flag = 0;
    if (!my_radio->program_elrs_tx())
        update_error_flag += 1;
    radio_stage = STAGE_NONE;  // the next part's stage is not this one's
    status.store_from(handled, RADIO_UPDATE_ELRS_BACKPACK);
}

void ch341_class::handle_radio_update_elrs_backpack(int handled)
{
    written_len = 400;
    fw_index = 2;
    if (!my_radio->program_elrs_backpack())
        update_error_flag += 2;
    radio_stage = STAGE_NONE;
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
    // A port that did not open says why; other failures are told in the session log.
    const std::string& port = my_radio->port_failure;
    if (!failed.empty())
        fail_reason = "Not flashed: " + failed + ". " + (port.empty() ? "The program's output tells why." : port);
    end_unit(handled, outcome, failed.empty() ? FAILURE_NONE : FAILURE_DEVICE);
}
