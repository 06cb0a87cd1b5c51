#include <gtest/gtest.h>

#include <thread>

#include "ch341.h"
#include "clock.h"

TEST(StatusWord, WorkerStoreIsDroppedWhenTheUserInterfaceStoredMeanwhile)
{
    struct {
        int stored_by_ui;
        bool taken;
        int left;
    } cases[] = {
        {VTX_UPDATE, true, VTX_UPDATEDONE},  // nothing happened meanwhile
        {IDLE, false, IDLE},                 // cancel
        {STATUS_EXIT, false, STATUS_EXIT},   // window closed
        {MONITOR_CHECK_ALIVE, false, MONITOR_CHECK_ALIVE},  // tab change
    };
    for (const auto& c : cases) {
        status_word w(VTX_UPDATE);
        w.store(c.stored_by_ui);
        EXPECT_EQ(w.store_from(VTX_UPDATE, VTX_UPDATEDONE), c.taken);
        EXPECT_EQ(w.load(), c.left);
    }
}

TEST(WorkerLoop, ExitEndsTheLoopAndStatesWithoutHandlerIdleOneTenthSecond)
{
    scoped_virtual_clock clock;
    ch341_class worker(nullptr);
    for (int state : std::initializer_list<int>{IDLE, MONITOR_CONNECTED, MONITOR_GET_FW, EVENT_VRX_GET_FW, RADIO_GET_FW, VTX_CONNECTED,
                      VTX_UPDATEDONE, RADIO_UPDATE_DONE, 99}) {
        worker.status.store(state);
        auto before = clock->now();
        EXPECT_TRUE(worker.worker_pass());
        EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(100)) << state;
        EXPECT_EQ(worker.status.load(), state);
    }
    worker.status.store(STATUS_EXIT);
    EXPECT_FALSE(worker.worker_pass());
}

TEST(ThreadedWorkerLoop, ExitStoredWhileIdlingEndsTheThread)
{
    my_ch341 = std::make_unique<ch341_class>(nullptr);
    std::thread worker(ch341_thread_proc);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    my_ch341->status.store(STATUS_EXIT);
    worker.join();  // a hang here fails the test by its time-out
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
    my_ch341.reset();
}
