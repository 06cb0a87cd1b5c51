#pragma once
// Virtual time for whole runs under test: every sleep moves the clock on at once and lets a
// little real time pass, so that workers polling their status words leave the processors to the
// others. A 65 s erase then takes a moment, whatever the load on the machine.
#include <functional>
#include <thread>

#include "clock.h"

namespace sim {

class paced_clock : public virtual_clock {
public:
    // Sees each sleep first (set before any thread starts): a simulated radio settles there.
    std::function<void(duration)> on_sleep;

    void sleep_for(duration d) override
    {
        if (on_sleep)
            on_sleep(d);
        virtual_clock::sleep_for(d);
        std::this_thread::sleep_for(d >= std::chrono::milliseconds(10) ? std::chrono::microseconds(1000)
                                                                        : std::chrono::microseconds(20));
    }
};

}  // namespace sim
