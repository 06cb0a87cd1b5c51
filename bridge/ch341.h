#pragma once
// The bridge object: the fields the device worker shares with the user interface, the SPI
// flash command layer, the VTX / monitor / Event VRX programming, and the device worker loop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ch341_library.h"
#include "clock.h"
#include "global_var.h"

class ch341_class {
public:
    // `library` is the bridge in use (serialised for both threads); null when none could be loaded.
    // `place`: where the bridge sits (its USB path), empty for the first bridge found.
    explicit ch341_class(std::shared_ptr<ch341_library> library, std::string place = {});

    const std::string& place() const { return place_; }

    ch341_library& library() { return *library_; }
    bool has_library() const { return library_ != nullptr; }

    // --- Fields that cross threads (handed over by the status word's release/acquire) ---
    status_word status{IDLE};
    std::string fw_path;
    std::atomic<int> target_id{0};
    std::atomic<long long> written_len{0};
    std::atomic<long long> to_write_len{100};
    std::atomic<int> monitor_connected{0};
    std::atomic<int> fw_index{0};
    // The step of the update under way (a work_stage_kind).
    std::atomic<int> work_stage{STAGE_NONE};
    // What to do with a VTX that holds another target than target_id (a vtx_target_answer).
    // Written by the front end before it stores VTX_UPDATE: TARGET_ASK, or the answer given in
    // advance (a forced run: TARGET_WRITE; a run that never overwrites: TARGET_SKIP); and, while
    // VTX_TARGET_MISMATCH stands, the user's answer. The worker only reads it.
    std::atomic<int> target_answer{TARGET_ASK};
    // The identity byte the VTX held at 0x010000 before its update (0xFF: blank); -1 before a
    // VTX was read, or when the bridge stopped answering that read. Written by the worker once
    // an update's image passed its checks, before it stores the next state.
    std::atomic<int> found_target_id{-1};
    // Why the last run was refused or failed, in words for the user; written before the failure
    // state is stored and read by the supervisor when it shows that state.
    std::string fail_reason;
    // What that failure was (a unit_failure), written with fail_reason.
    std::atomic<int> fail_kind{FAILURE_NONE};
    // Whether the last unit changed its device (erased or programmed any of it), written before
    // its outcome state is stored.
    std::atomic<bool> unit_changed{false};
    // Whether a device is being changed (a device_change_state). The worker claims it with
    // begin_change before the first erase or program of a unit and gives it back once the
    // unit's outcome is stored; the flow holds it while it cancels or ends a run.
    std::atomic<int> device_change{CHANGE_FREE};
    bool changing() const { return device_change.load() == CHANGE_RUNNING; }

    // --- The device worker's own fields ---
    int reconnect_vtx = 0;
    std::vector<uint8_t> vtx_image;  // the image of the update that waits for an answer
    int update_error_flag = 0;

    // One pass of the worker loop; false once it found STATUS_EXIT.
    bool worker_pass();
    // The probes' open of the bridge: false when there is none (or no bridge library).
    bool open_bridge();

    // --- SPI flash command layer (device worker only) ---
    static constexpr uint8_t WRITE_ENABLE = 0x06, WRITE_DISABLE = 0x04, READ_STATUS_REG1 = 0x05,
                             READ_STATUS_REG2 = 0x35, EWSR = 0x50, READ_DATA = 0x03, FAST_READ = 0x0B,
                             PAGE_PROGRAM = 0x02, SECTOR_ERASE_4K = 0x20, BLOCK_ERASE_32K = 0x52,
                             BLOCK_ERASE_64K = 0xD8, CHIP_ERASE = 0xC7, FLASH_STATUS = 5;
    // Status register 1: an operation in progress; the write enable latch.
    static constexpr int STATUS_BUSY = 0x01, STATUS_WEL = 0x02;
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
    // Status register 1, as received.
    int flash_read_status();
    int flash_is_busy();
    // Polls until the chip is idle, running `between_polls` (a pause, progress) after each busy
    // poll. False, with the reason stored, when the bridge stops answering, when the status
    // reads all ones for a second (the chip is gone), or when the chip stays busy past the
    // bound of the longest erase.
    bool flash_wait_busy(const std::function<void()>& between_polls = {});
    // false as flash_wait_busy.
    bool flash_erase_flash(uint32_t block);
    void flash_write_page(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size);
    void flash_read_page(uint32_t base_address, uint32_t length);
    // Page programs, several to a USB round trip. Before each page's write enable goes a status
    // read long enough to see the page before it end (its length learnt from the chip's
    // answers), and the read-back of that page when it asked for one: where that status ended
    // idle, the page is certain to have been taken and the read holds the page before. Where it
    // ended busy, the page is looked at once the chip is idle and sent again only when it was
    // not taken, so no byte is programmed twice between erases, whatever the chip's page time.
    // `written_len` grows by a page as each is seen done. False as flash_wait_busy.
    bool flash_program_page(uint32_t address, const uint8_t* fw, size_t fw_size, bool read_back);
    // A page of a region erased since it was last written: flash_program_page without
    // read-back, except that a page of all 0xFF (its fill included) is not sent, for the erase
    // left it so; it counts as done at once. The caller's read-back proves it.
    bool flash_program_erased_page(uint32_t address, const uint8_t* fw, size_t fw_size);
    // Sends the pages still queued, waits for the last one and reads it back. False as
    // flash_wait_busy, or when a page read back since the first of the run differed (the first
    // difference is the reason).
    bool flash_program_finish();
    // Reads [0, length) of the routed chip back in large exchanges, counting the bytes read in
    // `written_len`, and compares it with `expected`, then 0xFF past its end. False, with the
    // first differing address and both bytes stored as the reason, on a difference or a lost
    // bridge.
    bool flash_verify(uint32_t length, const uint8_t* expected, size_t expected_size);

    // --- VTX (device worker only) ---
    int connect_vtx();
    // Both false as flash_wait_busy.
    bool flash_erase_vtx();
    bool flash_write_target_id();
    // 1 when the page sums of the write and its read-back agree, else 0.
    int flash_write_fw(const std::vector<uint8_t>& image);
    // The identity byte at 0x010000; -1 when the bridge stopped answering (reason stored).
    int flash_read_target_id();
    void handle_vtx_disconnected(int handled);
    void handle_vtx_update(int handled);
    // One look while the target question stands: the VTX still there, then the answer.
    void handle_vtx_target_mismatch(int handled);
    void handle_vtx_reconnect(int handled);

    // --- Monitor: FPGA settings registers over I2C, three images in three flash chips ---
    // The FPGA answers at I2C device 0x65; registers 34..40 read back the live settings.
    static constexpr uint8_t addr_fpga_device = 101, addr_brightness = 34, addr_contrast = 35,
                             addr_saturation = 36, addr_backlight = 37, addr_cell_count = 38,
                             addr_warning_cell_voltage = 39, addr_osd = 40, addr_fpga_version = 255;
    // The images of the last container read: declared sizes, and the bytes the file held
    // (possibly fewer; the missing tail is programmed as 0xFF).
    uint32_t fw_7314_size = 0, fw_fpga_size = 0, fw_2947_size = 0;
    std::vector<uint8_t> fw_7314_buf, fw_fpga_buf, fw_2947_buf;

    int ch341read_i2c(uint8_t addr);
    void read_setting();
    int connect_monitor(clock_source::duration pause);
    int parse_monitor_fw(const std::string& path);
    // False when the chip stopped answering (unplugged during the run).
    bool fw_write_to_flash(const std::vector<uint8_t>& fw_buf, uint32_t fw_size);
    void handle_monitor_check_alive(int handled);
    void handle_monitor_update(int handled);

    // --- Event VRX: two flash chips behind output-pin routings, written with fixed delays ---
    static constexpr uint32_t FLASH_SET_7314 = 0xFFFF40FF, FLASH_SET_FPGA = 0xFFFF80FF;
    static constexpr uint32_t SELECT_FPGA_7314 = 0x80;
    static constexpr uint32_t buffer_size = 2560;  // one chunk: ten pages
    static constexpr uint32_t FLASH_BASE_ADDR = 0;
    std::vector<uint8_t> write_buffer;

    int connect_event_vrx();
    // Each returns false when a bridge call failed.
    bool FlashChipErase();
    bool write_SPI(uint32_t addr, const uint8_t* data_buf, uint32_t size);
    static void data_cpy(uint8_t* dest, size_t dst_off, const uint8_t* src, size_t src_off, size_t length);
    // FAILURE_NONE when written; FAILURE_REFUSED for a file the Event VRX cannot take (nothing
    // touched), FAILURE_DEVICE when the chips did not take the image. The change is claimed
    // from `handled` before the first erase.
    unit_failure write_event_vrx_fw_to_flash(const std::string& path, int handled);
    void handle_event_vrx_disconnected(int handled);
    void handle_event_vrx_update(int handled);

    // --- Radio (device worker only; the serial work is my_radio's) ---
    // 1 when the whole radio archive was extracted into the resource folder, else 0.
    int parse_radio_fw(const std::string& fw_path);
    void handle_radio_disconnected(int handled);
    void handle_radio_update_elrs_tx(int handled);
    void handle_radio_update_elrs_backpack(int handled);
    void handle_radio_update_stm32(int handled);

private:
    // A unit's first step: no reason, no failure, nothing changed yet.
    void start_unit();
    // Claims the device change for the unit started from `handled`; false when the flow holds
    // it or has stored another state meanwhile: then nothing may be changed.
    bool begin_change(int handled);
    // Stores the unit's outcome `state` from `handled` (a failure of `kind`), then gives the
    // device change back.
    void end_unit(int handled, int state, unit_failure kind = FAILURE_NONE);
    // The image of the VTX update at fw_path, read and checked whole, in vtx_image; false, with
    // the reason stored, for a file the VTX cannot take.
    bool load_vtx_image();
    // Erase, identity and image, then the outcome stored from `handled`.
    void write_vtx(int handled);
    // The unit ends unwritten with `reason`; `gone`: the VTX has already been removed.
    void vtx_not_written(int handled, std::string reason, bool gone);
    // Prints `reason` and keeps it for the user interface; always false.
    bool fail(std::string reason);
    // fail() with the reason for a bridge that stopped answering while the routed chip was
    // `doing` (written, read back, busy).
    bool bridge_lost(const char* doing);
    // Compares `length` bytes just read at `address` (in iobuffer after the header) as
    // flash_verify does.
    bool check_read_back(uint32_t address, uint32_t length, const uint8_t* expected, size_t expected_size);
    // One command: stream mode 129 around the exchange of `length` bytes, 128 after it.
    void exchange(uint32_t length);
    // The same for a command whose reply is not needed now: it travels with the next exchange,
    // which then also reports its failure. `reply`, when given, holds the received bytes once
    // that exchange has succeeded.
    void post(uint32_t length, uint8_t* reply = nullptr);
    void put_read_frame(uint32_t base_address, uint32_t length);
    void add_read_sum(uint32_t length);

    // A page program frame (header and 256 bytes, past the source filled with 0xFF) in iobuffer;
    // the bytes count into write_crc.
    void put_page_frame(uint32_t base_address, uint32_t length, const uint8_t* fw, size_t fw_size);
    // A page to program, and the frame that programs it.
    struct page_in_program {
        uint32_t address;
        bool read_back;
        std::array<uint8_t, HEAD_SIZE + PAGE_SIZE> frame;
    };
    // The length of a status read that covers a page program, learnt from what the chip answers.
    struct status_pad {
        uint32_t length = 144;  // status bytes: a typical page program (0.7 ms) at 1.5 MHz, and some
        uint32_t longest_busy = 0;
        bool seen = false, too_short = false;
        // The statuses a pad read; true when the chip was idle by its end. `learn`: whether
        // they time a page program (and so count for the length).
        bool observe(const uint8_t* statuses, uint32_t n, bool learn);
        // After a batch: the longest where the chip was still busy, else just what it needed.
        void learn();
    };
    // Sends the queued pages in one batch and sees each one taken, done and read back.
    bool send_pages();
    // A page whose status pad ended busy: taken or not, once the chip is idle; sent alone again
    // when it was not.
    bool settle_page(const page_in_program& page);
    // Polls until the page is done and reads it back when it asked for that.
    bool finish_page(const page_in_program& page);
    // A page seen done: its read-back (in iobuffer) compared, its progress counted.
    void page_done(const page_in_program& page);
    std::vector<page_in_program> queued_;
    // The last page of the batch sent: taken, its end not seen yet.
    std::optional<page_in_program> programming_;
    // After a round trip (the batch's first page), and right after the page before (the others).
    status_pad first_pad_, inner_pad_;
    bool waited_since_batch_ = false;  // the last batch's pages were settled after it was sent
    bool pages_same_ = true;
    void put_address(uint8_t command, uint32_t address);
    void route(uint32_t data);

    bool exchanged_ = true;  // whether the last SPI exchange reached the bridge
    // The chip the SPI lines are routed to, named in failure reasons.
    const char* routed_chip_ = "flash";

    std::shared_ptr<ch341_library> library_;
    const std::string place_;
};

// The bridge of a run on one bridge, and the first of a bench.
extern std::unique_ptr<ch341_class> my_ch341;
// A bench's further bridges, each with its own worker thread; set before the threads start.
extern std::vector<std::unique_ptr<ch341_class>> more_bridges;
// my_ch341 (when set), then the further bridges.
std::vector<ch341_class*> all_bridges();

// A worker thread ("ch341"): runs worker passes on `bridge` until STATUS_EXIT.
void ch341_thread_proc_on(ch341_class& bridge);
// The same on my_ch341.
void ch341_thread_proc();
