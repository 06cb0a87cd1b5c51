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

private:
    std::shared_ptr<ch341_library> library_;
};

extern std::unique_ptr<ch341_class> my_ch341;

// Thread "ch341": runs worker passes on my_ch341 until STATUS_EXIT.
void ch341_thread_proc();
