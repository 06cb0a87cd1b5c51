#pragma once
// State shared by the threads: the two status enumerations, the monitor settings and the
// bridge constants. Threads meet only through these atomics and the worker objects' fields.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum ch341_status : int {
    IDLE = 0,
    VTX_DISCONNECTED = 1,
    VTX_CONNECTED = 2,
    VTX_UPDATE = 3,
    VTX_UPDATEDONE = 4,
    VTX_FW_ERROR = 5,
    VTX_RECONNECT = 6,
    VTX_RECONNECTDONE = 7,
    VTX_UPDATE_FAILED = 8,
    // The VTX holds another target than the chosen one: nothing erased yet, the worker waits for
    // the front end's answer in target_answer while it keeps seeing the VTX.
    VTX_TARGET_MISMATCH = 9,
    // The unit ended with nothing written: the answer was to skip it, or it was removed while
    // the question stood (fail_reason says which). The front end goes on with VTX_RECONNECT.
    VTX_NOT_WRITTEN = 10,
    MONITOR_CHECK_ALIVE = 11,
    MONITOR_CONNECTED = 12,
    MONITOR_GET_FW = 13,
    MONITOR_UPDATE = 14,
    MONITOR_UPDATEDONE = 15,
    MONITOR_FW_ERROR = 16,
    EVENT_VRX_DISCONNECTED = 21,
    EVENT_VRX_CONNECTED = 22,
    EVENT_VRX_GET_FW = 23,
    EVENT_VRX_UPDATE = 24,
    EVENT_VRX_UPDATEDONE = 25,
    EVENT_VRX_FW_ERROR = 26,
    RADIO_DISCONNECTED = 31,
    RADIO_CONNECTED = 32,
    RADIO_GET_FW = 33,
    RADIO_UPDATE_ELRS_TX = 34,
    RADIO_UPDATE_ELRS_BACKPACK = 35,
    RADIO_UPDATE_STM32 = 36,
    RADIO_UPDATE_DONE = 37,
    RADIO_FW_ERROR = 38,
    RADIO_UPDATE_STM32_FAILED = 39,
    RADIO_UPDATE_ELRS_FAILED = 40,
    STATUS_EXIT = 255,
};

// The front end's answer to a VTX that holds another target (ch341_class::target_answer).
enum vtx_target_answer : int {
    TARGET_ASK = 0,    // no answer yet: the worker stores VTX_TARGET_MISMATCH and waits
    TARGET_WRITE = 1,  // write the chosen target over it
    TARGET_SKIP = 2,   // write nothing; wait for the next VTX
};

// What the device work is doing within its update state, for the front end to name: each bridge's
// in its ch341_class::work_stage, the radio's in radio_stage. Set by the workers as they pass
// from one step to the next; STAGE_NONE as an update starts.
enum work_stage_kind : int {
    STAGE_NONE = 0,
    STAGE_CONNECTING = 1,    // the radio's ESP bootloader is being reached
    STAGE_ERASING = 2,
    STAGE_ERASING_LONG = 3,  // the Event VRX's chip erases: about a minute with nothing else to see
    STAGE_WRITING = 4,
    STAGE_VERIFYING = 5,
};
extern std::atomic<int> radio_stage;

// Whether a device is being changed (ch341_class::device_change): the one fact that closing,
// Cancel and Ctrl-C ask, since a process that ends then leaves the device half written.
enum device_change_state : int {
    CHANGE_FREE = 0,     // no device is being changed, and the worker may start changing one
    CHANGE_RUNNING = 1,  // the worker erases or programs a device, until the unit's outcome is stored
    CHANGE_HELD = 2,     // the flow cancels or ends the run: no change may start meanwhile
};

// What a unit's failure was, stored by the device worker with its reason (ch341_class::fail_kind).
enum unit_failure : int {
    FAILURE_NONE = 0,
    FAILURE_REFUSED = 1,  // the firmware cannot be taken; nothing on the device was touched
    FAILURE_DEVICE = 2,   // the device failed: it stopped answering, or what was read back differed
    // Written, but the device cannot be read back (an Event VRX whose chips do not answer reads, or
    // an empty clip): nothing proves that it holds the firmware.
    FAILURE_UNVERIFIED = 3,
};

// Scoped because IDLE is shared with ch341_status; the values are what the status word holds.
namespace download_status {
enum : int {
    FILE_PARSE = -1,
    IDLE = 0,
    DOWNLOAD_VTX_FW = 1,
    DOWNLOAD_VTX_FW_DONE = 2,
    DOWNLOAD_VTX_FW_FAILED = 3,
    DOWNLOAD_MONITOR_FW = 10,
    DOWNLOAD_MONITOR_FW_DONE = 11,
    DOWNLOAD_MONITOR_FW_FAILED = 12,
    DOWNLOAD_EVENT_VRX_FW = 20,
    DOWNLOAD_EVENT_VRX_FW_DONE = 21,
    DOWNLOAD_EVENT_VRX_FW_FAILED = 22,
    DOWNLOAD_RADIO_FW = 30,
    DOWNLOAD_RADIO_FW_DONE = 31,
    DOWNLOAD_RADIO_FW_FAILED = 32,
    DOWNLOAD_EXIT = 255,
};
}
// Every member but IDLE is unique; download_status::IDLE has ch341_status IDLE's value, 0.
using download_status::FILE_PARSE;
using download_status::DOWNLOAD_VTX_FW;
using download_status::DOWNLOAD_VTX_FW_DONE;
using download_status::DOWNLOAD_VTX_FW_FAILED;
using download_status::DOWNLOAD_MONITOR_FW;
using download_status::DOWNLOAD_MONITOR_FW_DONE;
using download_status::DOWNLOAD_MONITOR_FW_FAILED;
using download_status::DOWNLOAD_EVENT_VRX_FW;
using download_status::DOWNLOAD_EVENT_VRX_FW_DONE;
using download_status::DOWNLOAD_EVENT_VRX_FW_FAILED;
using download_status::DOWNLOAD_RADIO_FW;
using download_status::DOWNLOAD_RADIO_FW_DONE;
using download_status::DOWNLOAD_RADIO_FW_FAILED;
using download_status::DOWNLOAD_EXIT;

// A worker's status word. The side that hands work over writes its fields first and then
// stores with release; the side that takes it loads with acquire before reading them. Every
// store wakes a worker that waits for the word to change.
class status_word {
public:
    explicit status_word(int initial = 0) : value_(initial) {}
    int load() const { return value_.load(std::memory_order_acquire); }
    void store(int v) {
        value_.store(v, std::memory_order_release);
        wake();
    }
    // A worker's own store: taken only while the word still holds the state it handled, so a
    // cancel or an exit stored meanwhile stays.
    bool store_from(int handled, int next) {
        const bool taken = value_.compare_exchange_strong(handled, next, std::memory_order_acq_rel,
                                                          std::memory_order_acquire);
        if (taken)
            wake();
        return taken;
    }
    // Blocks while the word holds `seen`; the value that replaced it, loaded as load() does.
    int wait_while(int seen) const {
        std::unique_lock<std::mutex> lock(mutex_);
        int now = seen;
        changed_.wait(lock, [&] { return (now = load()) != seen; });
        return now;
    }

private:
    // Passing through the mutex after the store orders it against a waiter's test of the
    // value: the waiter either sees the new value or is asleep when the notice comes.
    void wake() {
        { std::lock_guard<std::mutex> passed(mutex_); }
        changed_.notify_all();
    }

    std::atomic<int> value_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Monitor settings, 0..255 each: written by the device worker at first contact and by the
// monitor tab; read by the refresh supervisor after monitor_connected became 1.
extern std::atomic<int> brightness;
extern std::atomic<int> contrast;
extern std::atomic<int> saturation;
extern std::atomic<int> backlight;
extern std::atomic<int> cell_count;
extern std::atomic<int> warning_cell_voltage;
extern std::atomic<int> osd;

constexpr uint32_t nIndex = 0;      // bridge device index
constexpr int PAGE_SIZE = 256;      // flash page size
constexpr int HEAD_SIZE = 4;        // page-program command header length

// Puts the seven monitor settings back to their start values (tests, and a fresh program).
void reset_monitor_settings();
