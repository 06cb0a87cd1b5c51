// The monitor: presence check through the FPGA flash's identity, first-contact read of the
// settings registers, the three-image container and its programming.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "ch341.h"
#include "clock.h"
#include "diag.h"
#include "file_ptr.h"
#include "firmware_file.h"

namespace {

constexpr int MONITOR_FLASH_ID = 0xEF4018;  // the FPGA's flash, behind flash select 1
constexpr uint32_t BLOCK_64K = 0x10000;
constexpr uint32_t MAX_7314_SIZE = 65536;   // sizes must stay below these
constexpr uint32_t MAX_IMAGE_SIZE = 10'000'000;

// Reads up to `size` bytes; a file that ends early just gives fewer.
std::vector<uint8_t> read_up_to(std::FILE* f, uint32_t size)
{
    std::vector<uint8_t> buf(size);
    buf.resize(std::fread(buf.data(), 1, size, f));
    return buf;
}

// A little-endian size field; one cut short by the end of the file is made of the bytes present.
uint32_t read_size_field(std::FILE* f)
{
    uint32_t v = 0;
    const auto bytes = read_up_to(f, 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        v |= uint32_t(bytes[i]) << (8 * i);
    return v;
}

}  // namespace

monitor_image_sizes read_monitor_image_sizes(std::FILE* f)
{
    read_up_to(f, 2);  // the first two bytes carry nothing we use
    monitor_image_sizes sizes;
    sizes.s7314 = read_size_field(f);
    sizes.fpga = read_size_field(f);
    sizes.s2947 = read_size_field(f);
    return sizes;
}

std::optional<std::string> monitor_image_sizes_refusal(const monitor_image_sizes& sizes, std::uintmax_t file_size)
{
    if (sizes.s7314 >= MAX_7314_SIZE || sizes.fpga >= MAX_IMAGE_SIZE || sizes.s2947 >= MAX_IMAGE_SIZE)
        return "The container declares images of " + std::to_string(sizes.s7314) + ", " + std::to_string(sizes.fpga) +
               " and " + std::to_string(sizes.s2947) + " bytes; they must stay below " + std::to_string(MAX_7314_SIZE) +
               ", " + std::to_string(MAX_IMAGE_SIZE) + " and " + std::to_string(MAX_IMAGE_SIZE) + ".";
    if (sizes.s7314 == 0 && sizes.fpga == 0 && sizes.s2947 == 0)
        return "The file holds " + std::to_string(file_size) + " bytes and declares no image: nothing would be written.";
    return std::nullopt;
}

int ch341_class::ch341read_i2c(uint8_t addr)
{
    library().CH341ReadI2C(nIndex, addr_fpga_device, addr, iobuffer.data());
    return iobuffer[0];
}

void ch341_class::read_setting()
{
    const std::array<std::pair<uint8_t, std::atomic<int>*>, 7> settings = {{
        {addr_brightness, &brightness},
        {addr_contrast, &contrast},
        {addr_saturation, &saturation},
        {addr_backlight, &backlight},
        {addr_cell_count, &cell_count},
        {addr_warning_cell_voltage, &warning_cell_voltage},
        {addr_osd, &osd},
    }};
    for (const auto& [reg, value] : settings)
        value->store(ch341read_i2c(reg));
    const int version = ch341read_i2c(addr_fpga_version);
    char line[80];
    std::snprintf(line, sizeof line, "cell:%d warning_cell:%d fpga_version:0x%2x", cell_count.load(),
                  warning_cell_voltage.load(), version);
    diag() << line;
}

int ch341_class::connect_monitor(clock_source::duration pause)
{
    if (!open_bridge())
        return 0;
    sleep_for(pause);
    flash_switch1();
    return flash_read_id() == MONITOR_FLASH_ID ? 1 : 0;
}

int ch341_class::parse_monitor_fw(const std::string& path)
{
    file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return fail(unreadable_file_reason(path));
    const monitor_image_sizes sizes = read_monitor_image_sizes(f.get());
    fw_7314_size = sizes.s7314;
    fw_fpga_size = sizes.fpga;
    fw_2947_size = sizes.s2947;
    std::error_code error;
    if (auto why = monitor_image_sizes_refusal(sizes, std::filesystem::file_size(path, error)))
        return fail(std::move(*why));
    fw_7314_buf = read_up_to(f.get(), fw_7314_size);
    fw_fpga_buf = read_up_to(f.get(), fw_fpga_size);
    fw_2947_buf = read_up_to(f.get(), fw_2947_size);
    // A short file is fine; a read error (a folder, a failing disk) is not.
    if (std::ferror(f.get()))
        return fail(unreadable_file_reason(path));
    // A last image cut short may be a trimmed 0xFF tail; one that never starts is a cut file.
    const std::array<std::pair<uint32_t, size_t>, 3> images = {
        {{fw_7314_size, fw_7314_buf.size()}, {fw_fpga_size, fw_fpga_buf.size()}, {fw_2947_size, fw_2947_buf.size()}}};
    for (size_t i = 0; i < images.size(); ++i)
        if (images[i].first > 0 && images[i].second == 0)
            return fail("The file ends before image " + std::to_string(i + 1) + " (" +
                        std::to_string(images[i].first) + " bytes) starts.");
    return 1;
}

bool ch341_class::fw_write_to_flash(const std::vector<uint8_t>& fw_buf, uint32_t fw_size)
{
    const uint32_t pages = (uint64_t(fw_size) + PAGE_SIZE - 1) / PAGE_SIZE;
    for (uint32_t p = 0; p < pages; ++p) {
        const uint32_t a = p * PAGE_SIZE;
        // The page before must be done before its block's neighbour is erased. A chip that
        // never leaves busy is gone (an unplugged board reads all ones).
        if (a % BLOCK_64K == 0 && !(flash_program_finish() && flash_erase_flash(a)))
            return false;
        const size_t held = a < fw_buf.size() ? fw_buf.size() - a : 0;
        if (!flash_program_erased_page(a, held ? fw_buf.data() + a : nullptr, held))
            return false;
    }
    return flash_program_finish();
}

void ch341_class::handle_monitor_check_alive(int)
{
    if (!connect_monitor(std::chrono::milliseconds(350))) {
        monitor_connected.store(0, std::memory_order_release);
        return;
    }
    if (monitor_connected.load(std::memory_order_acquire) == 0) {
        sleep_for(std::chrono::milliseconds(500));  // let the FPGA settle after plug-in
        read_setting();
        monitor_connected.store(1, std::memory_order_release);  // publishes the seven settings
    }
}

void ch341_class::handle_monitor_update(int handled)
{
    start_unit();
    if (!parse_monitor_fw(fw_path))
        return end_unit(handled, MONITOR_FW_ERROR, FAILURE_REFUSED);
    struct image {
        void (ch341_class::*select)();
        const char* chip;
        const std::vector<uint8_t>& buf;
        uint32_t size;
        // The pages written: the image, its last page filled up with 0xFF.
        uint32_t programmed() const { return uint32_t((uint64_t(size) + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE); }
    };
    const image images[] = {
        {&ch341_class::flash_switch0, "7314 flash", fw_7314_buf, fw_7314_size},
        {&ch341_class::flash_switch1, "FPGA flash", fw_fpga_buf, fw_fpga_size},
        {&ch341_class::flash_switch2, "2947 flash", fw_2947_buf, fw_2947_size},
    };
    // Progress counts every page written and every byte read back.
    long long total = 0;
    for (const auto& i : images)
        total += 2LL * i.programmed();
    to_write_len = total;
    if (!begin_change(handled))
        return;  // cancelled or closed meanwhile: the monitor stays as it was
    bool ok = true;
    for (const auto& i : images) {
        (this->*i.select)();
        routed_chip_ = i.chip;
        // Each 64 KB block is erased as the writing reaches it.
        work_stage = STAGE_WRITING;
        ok = fw_write_to_flash(i.buf, i.size);
        work_stage = STAGE_VERIFYING;
        ok = ok && flash_verify(i.programmed(), i.buf.data(), i.buf.size());
        if (!ok)
            break;
    }
    library().CH341CloseDevice(nIndex);
    flash_release();
    end_unit(handled, ok ? MONITOR_UPDATEDONE : MONITOR_FW_ERROR, ok ? FAILURE_NONE : FAILURE_DEVICE);
}
