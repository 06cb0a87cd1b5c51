/*
 * Every now() and sleep goes through one atomic pointer to the clock in use; the virtual clock
 * keeps its time as an atomic tick count starting from zero.
 */
#include "clock.h"

#include <thread>

clock_source::time_point system_clock_source::now() { return std::chrono::steady_clock::now(); }

void system_clock_source::sleep_for(duration d) { std::this_thread::sleep_for(d); }

clock_source::time_point virtual_clock::now()
{
    return time_point(duration(ticks_.load(std::memory_order_acquire)));
}

void virtual_clock::sleep_for(duration d)
{
    advance(d);
    std::this_thread::yield();
}

void virtual_clock::advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

namespace {
system_clock_source real_clock;
std::atomic<clock_source*> current{&real_clock};
}  // namespace

clock_source& the_clock() { return *current.load(std::memory_order_acquire); }

// Null puts the real clock back, so the pointer is never null.
void set_clock(clock_source* c) { current.store(c ? c : &real_clock, std::memory_order_release); }
