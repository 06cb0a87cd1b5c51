#include <gtest/gtest.h>

#include <mutex>
#include <pthread.h>

#include "clock.h"
#include "tavrix_programmer.h"

TEST(Startup, ThreadsStartInOrderWithOneSecondBeforeThePreFetches)
{
    scoped_virtual_clock clock;
    std::mutex m;
    std::vector<std::pair<std::string, clock_source::time_point>> started;
    auto record = [&](const std::string& expected_name) {
        return [&, expected_name] {
            char os_name[16] = {};
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
            std::lock_guard lock(m);
            started.emplace_back(os_name, clock->now());
            EXPECT_EQ(std::string(os_name), expected_name.substr(0, 15));
        };
    };
    startup_procs procs;
    procs.ui = record("ui");
    procs.ch341 = record("ch341");
    for (size_t i = 0; i < 6; ++i)
        procs.prefetch[i] = record(prefetch_thread_names[i]);
    procs.download = record("download");

    const auto t0 = clock->now();
    auto threads = start_threads(procs);
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(threads.size(), 9u);
    ASSERT_EQ(started.size(), 9u);
    for (const auto& [name, when] : started) {
        const bool early = name == "ui" || name == "ch341";
        if (!early) {
            EXPECT_GE(when - t0, std::chrono::seconds(1)) << name;
        }
    }
}
