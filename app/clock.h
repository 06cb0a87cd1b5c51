#pragma once
// The one clock of the device, radio and download code. Every fixed pause and time-out goes
// through it, so tests can run a 65 s erase or a 34 s time-out in virtual time.
#include <atomic>
#include <chrono>

class clock_source {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~clock_source() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;
};

// Real time.
class system_clock_source : public clock_source {
public:
    time_point now() override;
    void sleep_for(duration d) override;
};

// Virtual time for tests: a sleep moves the clock on at once (and yields, so that threads
// polling each other still make progress). Time is shared by every thread that sleeps on it.
class virtual_clock : public clock_source {
public:
    time_point now() override;
    void sleep_for(duration d) override;
    void advance(duration d);

private:
    std::atomic<duration::rep> ticks_{0};
};

// The clock in use; the system clock unless a test installed another.
clock_source& the_clock();
void set_clock(clock_source* c);  // nullptr goes back to the system clock

inline void sleep_for(clock_source::duration d) { the_clock().sleep_for(d); }
inline clock_source::time_point clock_now() { return the_clock().now(); }

// Installs a virtual clock for the life of a scope (tests).
class scoped_virtual_clock {
public:
    scoped_virtual_clock() { set_clock(&clock_); }
    ~scoped_virtual_clock() { set_clock(nullptr); }
    virtual_clock& operator*() { return clock_; }
    virtual_clock* operator->() { return &clock_; }

private:
    virtual_clock clock_;
};
