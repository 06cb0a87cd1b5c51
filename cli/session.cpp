/*
 * Holds the Ctrl-C count and drives a supervisor every 100 ms until its face holds the catalogue.
 */
#include "session.h"

#include <chrono>

#include "clock.h"

namespace cli {

std::atomic<int> interrupts{0};

void pause_one_pass() { sleep_for(std::chrono::milliseconds(100)); }

bool await_catalogue(flow::supervisor& s, const quiet_face& f)
{
    // Only presses after this call end the wait.
    const int seen = interrupts.load();
    while (!f.catalogue) {
        if (interrupts.load() != seen)
            return false;
        s.supervise();
        if (!f.catalogue)
            pause_one_pass();
    }
    return true;
}

}  // namespace cli
