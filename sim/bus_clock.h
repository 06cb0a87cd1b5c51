#pragma once
// Time on the simulated SPI bus. The simulated bridge clocks a transfer's bytes one after
// another but sleeps their time once, after the transfer; meanwhile the time already clocked is
// owed here, so that the chips behind it see each byte at the moment it would cross a real bus
// (a status read long enough to outlast a page program shows the chip going idle within it).
#include "clock.h"

namespace sim {

// Bus time clocked on this thread and not slept yet.
inline thread_local clock_source::duration bus_time_owed{0};

// Now, as the chip at the end of the bus sees it.
inline clock_source::time_point bus_now() { return clock_now() + bus_time_owed; }

}  // namespace sim
