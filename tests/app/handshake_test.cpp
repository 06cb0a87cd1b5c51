#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// A thread asleep on the word wakes for every store that changes it, the front end's and a
// worker's own, and returns the value that replaced what it saw; a store of the same value
// leaves it asleep until the next one. Each round hands over only once the waiter has seen the
// value before (a hang here fails the test by its time-out).
TEST(StatusWord, AWaiterWakesForEachStoreThatChangesIt)
{
    status_word w(IDLE);
    std::vector<int> seen;
    std::atomic<int> waiting_on{-1};
    std::thread waiter([&] {
        for (int now = IDLE; now != STATUS_EXIT;) {
            waiting_on.store(now);
            now = w.wait_while(now);
            seen.push_back(now);
        }
    });
    auto when_waiting_on = [&](int v) {
        while (waiting_on.load() != v)
            std::this_thread::yield();
    };
    when_waiting_on(IDLE);
    w.store(IDLE);  // no change
    w.store(DOWNLOAD_MONITOR_FW);
    when_waiting_on(DOWNLOAD_MONITOR_FW);
    EXPECT_TRUE(w.store_from(DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE));
    when_waiting_on(DOWNLOAD_MONITOR_FW_DONE);
    w.store(STATUS_EXIT);
    waiter.join();
    EXPECT_EQ(seen, (std::vector<int>{DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE, STATUS_EXIT}));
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
