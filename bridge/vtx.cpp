// VTX programming: probe, erase, target identity, image write with read-back, and the worker's
// handlers that chain one VTX after another.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "ch341.h"
#include "diag.h"
#include "extract.h"
#include "firmware_file.h"

namespace {

// Flash parts a VTX is built with (JEDEC manufacturer, type, capacity).
constexpr std::array<int, 3> vtx_flash_ids = {0xEF4014, 0x5E6014, 0x856014};

// The image lives in 64 KB block 0; the target identity byte starts the next sector.
constexpr uint32_t TARGET_ID_ADDRESS = 0x010000;
constexpr uintmax_t MAX_IMAGE = 65535;

// Where a VTX release archive's image is unpacked to: where a downloaded one goes.
const std::filesystem::path resource_folder = "resource";
const char* const archive_image_name = "FW";

// The whole file, or nothing when it cannot be read as it was sized.
std::optional<std::vector<uint8_t>> read_image(const std::string& path, uintmax_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)) || in.peek() != EOF)
        return std::nullopt;
    return bytes;
}

const char* answer_words(int answer) { return answer == TARGET_WRITE ? "write it" : "skip it"; }

std::string skipped_reason(int found)
{
    return "The VTX holds target ID " + hex_byte(found) + "; it was skipped and nothing was written.";
}

}  // namespace

std::optional<std::string> vtx_image_size_refusal(std::uintmax_t file_size, const std::string& what)
{
    if (file_size == 0 || file_size > MAX_IMAGE)
        return what + " holds " + std::to_string(file_size) + " bytes; a VTX image must be 1 to " +
               std::to_string(MAX_IMAGE) + " bytes.";
    return std::nullopt;
}

int ch341_class::connect_vtx()
{
    if (!open_bridge())
        return 0;
    // A VTX's flash answers the same through every select; other boards route elsewhere.
    flash_switch0();
    const int id0 = flash_read_id();
    flash_switch1();
    const int id1 = flash_read_id();
    flash_switch2();  // stays in force for the update that follows
    const int id2 = flash_read_id();
    const bool known = std::find(vtx_flash_ids.begin(), vtx_flash_ids.end(), id0) != vtx_flash_ids.end();
    return id0 == id1 && id1 == id2 && known ? 1 : 0;
}

bool ch341_class::flash_erase_vtx()
{
    flash_write_enable();
    flash_erase_block64();
    bool done = flash_wait_busy();
    flash_write_disable();
    if (!done)
        return false;
    flash_write_enable();
    flash_erase_section(TARGET_ID_ADDRESS);
    done = flash_wait_busy();
    flash_write_disable();
    return done;
}

bool ch341_class::flash_write_target_id()
{
    const auto id = uint8_t(target_id.load());
    flash_write_enable();
    flash_write_page(TARGET_ID_ADDRESS, 1, &id, 1);
    // The chip ignores the disable while it programs; it clears its latch itself when done.
    flash_write_disable();
    if (!flash_wait_busy())
        return false;
    // The byte tells the VTX what it is: one that did not take must not pass as written.
    flash_read_page(TARGET_ID_ADDRESS, 1);
    return check_read_back(TARGET_ID_ADDRESS, 1, &id, 1);
}

int ch341_class::flash_write_fw(const std::vector<uint8_t>& image)
{
    const size_t pages = (image.size() + PAGE_SIZE - 1) / PAGE_SIZE;
    write_crc = 0;
    read_crc = 0;
    // Each page is read back and compared byte by byte (two faults of equal weight cancel in the
    // sums) as soon as its end is seen.
    for (size_t p = 0; p < pages; ++p) {
        const size_t a = p * PAGE_SIZE;
        if (!flash_program_page(uint32_t(a), image.data() + a, image.size() - a, true))
            return 0;
    }
    return flash_program_finish() && write_crc == read_crc ? 1 : 0;
}

void ch341_class::handle_vtx_disconnected(int handled)
{
    if (connect_vtx())
        status.store_from(handled, VTX_CONNECTED);
}

bool ch341_class::load_vtx_image()
{
    // A release archive chosen by hand is unpacked as a downloaded one is, for every VTX of
    // the row, so each is written from what the archive holds now.
    std::string path = fw_path;
    if (starts_as_zip(fw_path)) {
        path = (resource_folder / archive_image_name).string();
        std::error_code made;
        std::filesystem::create_directories(resource_folder, made);
        if (auto why = unpack_vtx_archive(fw_path, path); !why.empty())
            return fail(std::move(why));
    }
    // Sized and read once, so the bytes written are the bytes that passed the size test.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    to_write_len = error ? 0 : (long long)size;
    if (error)
        return fail(unreadable_file_reason(path));
    if (auto why = vtx_image_size_refusal(size))
        return fail(std::move(*why));
    auto image = read_image(path, size);
    if (!image)
        return fail(unreadable_file_reason(path));
    vtx_image = std::move(*image);
    return true;
}

int ch341_class::flash_read_target_id()
{
    flash_read_page(TARGET_ID_ADDRESS, 1);
    if (!exchanged_) {
        bridge_lost("read");
        return -1;
    }
    return iobuffer[HEAD_SIZE];
}

void ch341_class::handle_vtx_update(int handled)
{
    start_unit();
    routed_chip_ = "VTX flash";
    written_len = 0;
    if (!load_vtx_image())
        return end_unit(handled, VTX_FW_ERROR, FAILURE_REFUSED);
    // A VTX given another target than the one it was built as may not work at all: one that
    // holds another is erased only on the front end's word.
    const int found = flash_read_target_id();
    found_target_id = found;
    reconnect_vtx = 0;
    if (found < 0)
        return end_unit(handled, VTX_UPDATE_FAILED, FAILURE_DEVICE);
    const int chosen = target_id.load();
    diag() << "The VTX holds target ID " << hex_byte(found) << (found == 0xFF ? " (blank)" : "") << "; chosen "
           << hex_byte(chosen) << ".";
    if (found == 0xFF || found == chosen)
        return write_vtx(handled);
    const int answer = target_answer.load();
    if (answer == TARGET_ASK) {
        status.store_from(handled, VTX_TARGET_MISMATCH);
        return;
    }
    diag() << "Target ID " << hex_byte(found) << " differs; answer given in advance: " << answer_words(answer) << ".";
    if (answer == TARGET_WRITE)
        return write_vtx(handled);
    vtx_not_written(handled, skipped_reason(found), false);
}

void ch341_class::handle_vtx_target_mismatch(int handled)
{
    // The pace is the probe's own, as in the other waits for a VTX.
    if (!connect_vtx()) {
        const std::string removed = "The VTX was removed before the target question was answered";
        diag() << removed << ".";
        return vtx_not_written(handled, removed + "; nothing was written.", true);
    }
    const int answer = target_answer.load();
    if (answer == TARGET_ASK)
        return;
    diag() << "Target ID " << hex_byte(found_target_id.load()) << " differs; answer: " << answer_words(answer) << ".";
    if (answer == TARGET_WRITE)
        return write_vtx(handled);
    vtx_not_written(handled, skipped_reason(found_target_id.load()), false);
}

void ch341_class::vtx_not_written(int handled, std::string reason, bool gone)
{
    fail_reason = std::move(reason);
    // The reconnect wait that follows waits for this VTX to go first, unless it is gone.
    reconnect_vtx = gone ? 1 : 0;
    end_unit(handled, VTX_NOT_WRITTEN);
}

void ch341_class::write_vtx(int handled)
{
    if (!begin_change(handled))
        return;  // cancelled or closed meanwhile: the VTX stays as it was
    // A chip that never finishes an erase or program ends the run as failed. Each page is read
    // back as it is written, so writing is the last stage.
    work_stage = STAGE_ERASING;
    bool ok = flash_erase_vtx();
    work_stage = STAGE_WRITING;
    ok = ok && flash_write_target_id() && flash_write_fw(vtx_image) == 1;
    if (ok)
        diag() << "VTX written with target ID " << hex_byte(target_id.load()) << ".";
    reconnect_vtx = 0;
    end_unit(handled, ok ? VTX_UPDATEDONE : VTX_UPDATE_FAILED, ok ? FAILURE_NONE : FAILURE_DEVICE);
}

void ch341_class::handle_vtx_reconnect(int handled)
{
    // First the VTX just written must go, then one must come.
    const int present = connect_vtx();
    if (reconnect_vtx == 0) {
        if (!present)
            reconnect_vtx = 1;
    } else if (present) {
        reconnect_vtx = 0;
        status.store_from(handled, VTX_RECONNECTDONE);
    }
}
