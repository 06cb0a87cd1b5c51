#include <chrono>
#include <vector>

#include "ch341.h"
#include "clock.h"

namespace {

// The states the worker acts on, in the order the loop tests them. A handler receives the
// state it was started for and stores its outcome only from that state (status.store_from).
struct dispatch_row {
    int state;
    void (ch341_class::*handler)(int handled);
};

const std::vector<dispatch_row> dispatch_table = {
    {VTX_DISCONNECTED, &ch341_class::handle_vtx_disconnected},
    {VTX_UPDATE, &ch341_class::handle_vtx_update},
    {VTX_RECONNECT, &ch341_class::handle_vtx_reconnect},
    {VTX_TARGET_MISMATCH, &ch341_class::handle_vtx_target_mismatch},
    {MONITOR_CHECK_ALIVE, &ch341_class::handle_monitor_check_alive},
    {MONITOR_UPDATE, &ch341_class::handle_monitor_update},
    {EVENT_VRX_DISCONNECTED, &ch341_class::handle_event_vrx_disconnected},
    {EVENT_VRX_UPDATE, &ch341_class::handle_event_vrx_update},
    {RADIO_DISCONNECTED, &ch341_class::handle_radio_disconnected},
    {RADIO_UPDATE_ELRS_TX, &ch341_class::handle_radio_update_elrs_tx},
    {RADIO_UPDATE_ELRS_BACKPACK, &ch341_class::handle_radio_update_elrs_backpack},
    {RADIO_UPDATE_STM32, &ch341_class::handle_radio_update_stm32},
};

}  // namespace

bool ch341_class::worker_pass()
{
    const int state = status.load();
    if (state == STATUS_EXIT)
        return false;
    for (const auto& row : dispatch_table) {
        if (row.state == state) {
            (this->*row.handler)(state);
            return true;
        }
    }
    sleep_for(std::chrono::milliseconds(100));
    return true;
}

void ch341_class::start_unit()
{
    fail_reason.clear();
    fail_kind = FAILURE_NONE;
    unit_changed = false;
    work_stage = STAGE_NONE;
}

bool ch341_class::begin_change(int handled)
{
    int free = CHANGE_FREE;
    if (!device_change.compare_exchange_strong(free, CHANGE_RUNNING))
        return false;
    // A Cancel stores its state before it lets go of its hold: a claim after that sees it.
    if (status.load() != handled) {
        device_change.store(CHANGE_FREE);
        return false;
    }
    unit_changed = true;
    return true;
}

void ch341_class::end_unit(int handled, int state, unit_failure kind)
{
    fail_kind = kind;
    status.store_from(handled, state);
    // Only after the outcome is in the status word: a stop that finds the change given back
    // finds the outcome too.
    int running = CHANGE_RUNNING;
    device_change.compare_exchange_strong(running, CHANGE_FREE);
}

void ch341_thread_proc_on(ch341_class& bridge)
{
    while (bridge.worker_pass()) {
    }
}

void ch341_thread_proc() { ch341_thread_proc_on(*my_ch341); }
