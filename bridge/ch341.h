#pragma once
// The bridge object: the fields the device worker shares with the user interface, the SPI
// flash command layer, the VTX / monitor / Event VRX programming, and the device worker loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ch341_library.h"
#include "global_var.h"

class ch341_class {
public:
    // `library` is the bridge in use (serialised for both threads); null when none could be loaded.
    explicit ch341_class(std::shared_ptr<ch341_library> library);

    ch341_library& library() { return *library_; }

    // --- Fields that cross threads (handed over by the status word's release/acquire) ---
    status_word status{IDLE};
    std::string fw_path;
    std::atomic<int> target_id{0};
    std::atomic<long long> written_len{0};
    std::atomic<long long> to_write_len{100};
    std::atomic<int> monitor_connected{0};
    std::atomic<int> fw_index{0};

    // --- The device worker's own fields ---
    int reconnect_vtx = 0;
    int update_error_flag = 0;

    // One pass of the worker loop; false once it found STATUS_EXIT.
    bool worker_pass();

    // --- SPI flash command layer (device worker only) ---
    static constexpr uint8_t WRITE_ENABLE = 0x06, WRITE_DISABLE = 0x04, READ_STATUS_REG1 = 0x05,
                             READ_STATUS_REG2 = 0x35, EWSR = 0x50, READ_DATA = 0x03, FAST_READ = 0x0B,
                             PAGE_PROGRAM = 0x02, SECTOR_ERASE_4K = 0x20, BLOCK_ERASE_32K = 0x52,
                             BLOCK_ERASE_64K = 0xD8, CHIP_ERASE = 0xC7, FLASH_STATUS = 5;
    std::vector<uint8_t> iobuffer = std::vector<uint8_t>(0x10008);
    uint32_t ilength = 0;
    uint64_t write_crc = 0;
    uint64_t read_crc = 0;

    void set_stream(bool cs);
    void stream_spi4();
    void flash_switch0();
    void flash_switch1();
    void flash_switch2();
    void flash_release();
    int flash_read_id();
    void flash_write_enable();
    void flash_write_disable();
    void flash_erase_block64();
    void flash_erase_block64_m(uint32_t addr);
    void flash_erase_section(uint32_t addr);
    int flash_is_busy();
    // false when the chip stays busy past its bound (board pulled out, dead chip) or the
    // bridge stops answering.
    bool flash_wait_busy();
    // false as flash_wait_busy.
    bool flash_erase_flash(uint32_t block);
    void flash_write_page(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size);
    void flash_read_page(uint32_t base_address, uint32_t length);

    // --- VTX (device worker only) ---
    int connect_vtx();
    // Both false as flash_wait_busy.
    bool flash_erase_vtx();
    bool flash_write_target_id();
    // 1 when the page sums of the write and its read-back agree, else 0.
    int flash_write_fw(const std::vector<uint8_t>& image);
    void handle_vtx_disconnected(int handled);
    void handle_vtx_update(int handled);
    void handle_vtx_reconnect(int handled);

private:
    // One command: stream mode 129 around the exchange of `length` bytes, 128 after it.
    void exchange(uint32_t length);
    void put_address(uint8_t command, uint32_t address);
    void route(uint32_t data);

    bool exchanged_ = true;  // whether the last SPI exchange reached the bridge

    std::shared_ptr<ch341_library> library_;
};

extern std::unique_ptr<ch341_class> my_ch341;

// Thread "ch341": runs worker passes on my_ch341 until STATUS_EXIT.
void ch341_thread_proc();
